import { describe, expect, it } from 'vitest';
import {
  findNode,
  jumpHostUsers,
  folderOfNode,
  layoutTree,
  movedRecord,
  normalizeFilter,
  parseDrop,
  parseExpanded,
  visibleIds,
  type TreeData,
  type TreeEntry,
} from '../src/treeLogic';
import type { Connection, Folder } from '../src/types';
import type { TreeNode } from '../src/treeLogic';
import { conn as make } from './connectionFixture';

const folder = (id: string, name: string, parentId: string | null = null): Folder => ({ id, name, parentId });
const conn = (id: string, name: string, folderId: string | null, host = `${id}.lan`): Connection =>
  make({ id, name, folderId, host });
const en = new Intl.Collator('en').compare;

// a / b / c holds "deep"; x is empty; "top" lives at the top level; "lost" names a folder that is gone.
const tree: TreeData = {
  folders: [folder('a', 'Alpha'), folder('b', 'Beta', 'a'), folder('c', 'Gamma', 'b'), folder('x', 'Empty')],
  connections: [conn('deep', 'Deep Box', 'c', 'db.internal'), conn('top', 'zeta', null), conn('lost', 'Lost', 'gone')],
};

/** The shown rows as "depth name" lines, open folders marked with a slash. */
function lines(entries: readonly TreeEntry[]): string[] {
  return entries.flatMap((e) =>
    e.kind === 'folder'
      ? [`${e.depth} ${e.folder.name}${e.open ? '/' : ''}`, ...lines(e.children)]
      : [`${e.depth} ${e.connection.name}`],
  );
}

describe('the rows of the tree', () => {
  it('shows folders first, then connections, each by name, and only open folders show their children', () => {
    expect(lines(layoutTree(tree, new Set(), '', en))).toEqual(['0 Alpha', '0 Empty', '0 zeta']);
    expect(lines(layoutTree(tree, new Set(['a', 'b']), '', en))).toEqual(['0 Alpha/', '1 Beta/', '2 Gamma', '0 Empty', '0 zeta']);
  });

  it('never shows a connection whose folder is gone', () => {
    const all = lines(layoutTree(tree, new Set(['a', 'b', 'c']), '', en));
    expect(all).not.toContain('0 Lost');
    expect(all).toContain('3 Deep Box');
  });

  it.each([
    ['deep', ['0 Alpha/', '1 Beta/', '2 Gamma/', '3 Deep Box']],
    ['  DB.INTERNAL ', ['0 Alpha/', '1 Beta/', '2 Gamma/', '3 Deep Box']],
    ['zet', ['0 zeta']],
    ['nothing-like-it', []],
  ])('a filter %j opens the folders down to the matches and hides the rest', (typed, expected) => {
    expect(lines(layoutTree(tree, new Set(), normalizeFilter(typed), en))).toEqual(expected);
  });

  it('sorts with the collator it is given', () => {
    const names: TreeData = { folders: [], connections: [conn('1', 'b', null), conn('2', 'A', null), conn('3', 'a', null)] };
    const order = (cmp: (a: string, b: string) => number) => lines(layoutTree(names, new Set(), '', cmp));
    expect(order(en)).toEqual(['0 a', '0 A', '0 b']);
    expect(order((x, y) => (x < y ? -1 : x > y ? 1 : 0))).toEqual(['0 A', '0 a', '0 b']);
  });

  it('survives folders that name each other as parents', () => {
    const looped: TreeData = { folders: [folder('p', 'P', 'q'), folder('q', 'Q', 'p'), folder('r', 'R')], connections: [] };
    expect(lines(layoutTree(looped, new Set(['p', 'q']), '', en))).toEqual(['0 R']);
  });

  it('lists the visible ids in row order', () => {
    expect(visibleIds(layoutTree(tree, new Set(['a']), '', en))).toEqual(['a', 'b', 'x', 'top']);
  });
});

describe('nodes, drops and moves', () => {
  it('finds folders before connections and gives the folder for new items', () => {
    expect(findNode(tree, 'b')).toEqual({ kind: 'folder', folder: tree.folders[1] });
    expect(findNode(tree, 'deep')?.kind).toBe('connection');
    expect(findNode(tree, 'nope')).toBeNull();
    expect(folderOfNode(findNode(tree, 'b'))).toBe('b');
    expect(folderOfNode(findNode(tree, 'deep'))).toBe('c');
    expect(folderOfNode(findNode(tree, 'top'))).toBeNull();
    expect(folderOfNode(null)).toBeNull();
  });

  it.each([
    ['connection:top', 'a', { kind: 'connection', id: 'top' }],
    ['folder:b', null, { kind: 'folder', id: 'b' }],
    ['folder:a', 'a', null],
    ['connection:', 'a', null],
    ['file:x', 'a', null],
    ['https://example.test/', 'a', null],
    ['no colon', null, null],
  ])('a drop of %j on %j asks for %j', (text, target, expected) => {
    expect(parseDrop(text, target)).toEqual(expected);
  });

  it('moves only what is not already there, changing nothing else', () => {
    expect(movedRecord(tree, 'connection', 'deep', 'c')).toBeNull();
    expect(movedRecord(tree, 'folder', 'b', 'a')).toBeNull();
    expect(movedRecord(tree, 'folder', 'missing', null)).toBeNull();
    expect(movedRecord(tree, 'connection', 'deep', null)).toEqual({ connection: { ...tree.connections[0], folderId: null } });
    expect(movedRecord(tree, 'folder', 'c', 'x')).toEqual({ folder: { id: 'c', name: 'Gamma', parentId: 'x' } });
  });

  it.each([
    [null, []],
    ['["a","b"]', ['a', 'b']],
    ['[1,"a",null]', ['a']],
    ['{"a":1}', []],
    ['not json', []],
  ])('the stored expanded folders %j read as %j', (stored, ids) => {
    expect([...parseExpanded(stored)]).toEqual(ids);
  });
});

describe('the connections that lose their jump host with a delete', () => {
  // bastion (top) and inner (in b) are jump hosts; "via" connections go through them, one of them from inside a.
  const jumps: TreeData = {
    folders: [folder('a', 'Alpha'), folder('b', 'Beta', 'a'), folder('loop1', 'L1', 'loop2'), folder('loop2', 'L2', 'loop1')],
    connections: [
      make({ id: 'bastion', name: 'bastion', folderId: null }),
      make({ id: 'inner', name: 'inner', folderId: 'b' }),
      make({ id: 'viaB', name: 'B via bastion', folderId: null, jumpHostId: 'bastion' }),
      make({ id: 'viaA', name: 'a via bastion', folderId: 'a', jumpHostId: 'bastion' }),
      make({ id: 'viaInnerOut', name: 'outside', folderId: null, jumpHostId: 'inner' }),
      make({ id: 'viaInnerIn', name: 'inside', folderId: 'a', jumpHostId: 'inner' }),
      make({ id: 'looped', name: 'looped', folderId: 'loop1', jumpHostId: 'bastion' }),
    ],
  };
  const names = (node: TreeNode) => jumpHostUsers(jumps, node, en).map((c) => c.name);
  const connNode = (id: string): TreeNode => findNode(jumps, id)!;

  it('names every connection going through a deleted one, by name, and none that goes with it', () => {
    expect(names(connNode('bastion'))).toEqual(['a via bastion', 'B via bastion', 'looped']);
    expect(names(connNode('viaB'))).toEqual([]);
    // Deleting a removes inner (in b below a) and the connection inside a that used it; only the outside one is left.
    expect(names(findNode(jumps, 'a')!)).toEqual(['outside']);
    expect(names(findNode(jumps, 'b')!)).toEqual(['inside', 'outside']);
  });

  it('ends on folders whose parents form a loop', () => {
    expect(names(findNode(jumps, 'loop1')!)).toEqual([]);
  });
});
