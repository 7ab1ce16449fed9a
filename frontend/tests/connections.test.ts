// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { deleteConfirmation } from '../src/connections';
import { setLanguage } from '../src/i18n';
import type { TreeData } from '../src/treeLogic';
import { conn } from './connectionFixture';

const tree: TreeData = {
  folders: [{ id: 'f', name: 'Office', parentId: null }],
  connections: [
    conn({ id: 'bastion', name: 'bastion', folderId: 'f' }),
    conn({ id: 'db', name: 'db', jumpHostId: 'bastion' }),
    conn({ id: 'app', name: 'app', jumpHostId: 'bastion' }),
    conn({ id: 'lone', name: 'lone' }),
  ],
};

describe('the question before a delete', () => {
  afterEach(() => setLanguage('en'));

  it('keeps the plain question when nothing goes through what is deleted', () => {
    expect(deleteConfirmation(tree, { kind: 'connection', connection: tree.connections[3]! })).toBe('Delete the connection “lone”?');
  });

  it('names the connections that will connect directly, for a connection and for its folder', () => {
    expect(deleteConfirmation(tree, { kind: 'connection', connection: tree.connections[0]! })).toBe(
      'Delete the connection “bastion”?\n\nThese connections use it as their jump host and will then connect directly: “app”, “db”',
    );
    expect(deleteConfirmation(tree, { kind: 'folder', folder: tree.folders[0]! })).toBe(
      'Delete the folder “Office” and everything inside it?\n\n' +
        'These connections use one inside it as their jump host and will then connect directly: “app”, “db”',
    );
    setLanguage('es');
    expect(deleteConfirmation(tree, { kind: 'connection', connection: tree.connections[0]! })).toContain('«bastion»?\n\nEstas conexiones');
  });
});
