import { describe, expect, it, vi } from 'vitest';
import { treeMenuItems, type TreeMenuActions } from '../src/tree';
import type { MenuEntry } from '../src/ui';
import { conn } from './connectionFixture';

const actions = (): TreeMenuActions => ({
  open: vi.fn(),
  edit: vi.fn(),
  duplicate: vi.fn(),
  forgetSecret: vi.fn(),
  remove: vi.fn(),
  newConnection: vi.fn(),
  newFolder: vi.fn(),
  importItems: () => [{ label: 'MobaXterm', action: vi.fn() }],
});

const labels = (items: MenuEntry[]) => items.map((i) => (i === 'separator' ? '—' : `${i.label}${i.danger ? '!' : ''}${i.shortcut ? ` [${i.shortcut}]` : ''}`));

describe('the tree menu', () => {
  const folder = { kind: 'folder' as const, folder: { id: 'f', parentId: null, name: 'Prod' } };
  const node = { kind: 'connection' as const, connection: conn({ id: 'c', folderId: 'f' }) };

  it('on the empty area offers new items at the top level and the import sources', () => {
    const a = actions();
    const items = treeMenuItems(null, [], a);
    expect(labels(items)).toEqual(['New connection here', 'New folder here', '—', 'MobaXterm']);
    (items[1] as { action: () => void }).action();
    expect(a.newFolder).toHaveBeenCalledWith(null);
  });

  it('on a folder makes new items inside it and renames, moves or deletes it', () => {
    const a = actions();
    const items = treeMenuItems(folder, [], a);
    expect(labels(items)).toEqual(['New connection here', 'New folder here', '—', 'Rename / move [F2]', 'Delete folder! [Del]']);
    (items[0] as { action: () => void }).action();
    expect(a.newConnection).toHaveBeenCalledWith('f');
  });

  it('on a connection offers forgetting its password only when one is saved', () => {
    const without = labels(treeMenuItems(node, [], actions()));
    expect(without).toEqual([
      'Connect [Enter]',
      '—',
      'Edit [F2]',
      'Duplicate',
      '—',
      'New connection here',
      'New folder here',
      '—',
      'Delete! [Del]',
    ]);
    const a = actions();
    const items = treeMenuItems(node, ['c'], a);
    expect(labels(items)[4]).toBe('Forget saved password');
    (items[4] as { action: () => void }).action();
    expect(a.forgetSecret).toHaveBeenCalledWith(node.connection);
    (items[6] as { action: () => void }).action();
    expect(a.newConnection).toHaveBeenCalledWith('f');
  });
});
