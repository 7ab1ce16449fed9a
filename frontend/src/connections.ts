// The saved connections on the page: the tree with its handlers and menu, the toolbar buttons that act on the
// selection, and the editors and open flow. The tab manager, the vault dialog, the vault manager and the import
// menu come from the page's wiring (main.ts), which may build them after this.
import { api, errorText } from './api';
import { Editors, type TabOpener, type VaultManagerOpener } from './editor';
import type { VaultGate } from './editorLogic';
import { translator } from './i18n';
import { mainStrings } from './strings';
import { ConnectionTree, nameCompare, treeMenuItems, type TreeNode } from './tree';
import { jumpHostUsers, movedRecord, type TreeData } from './treeLogic';
import type { StateSnapshot } from './types';
import { byId, showContextMenu, type MenuEntry } from './ui';

const tMain = translator(mainStrings);

export interface ConnectionsDeps {
  snapshot(): StateSnapshot;
  apply(snapshot: StateSnapshot): void;
  messageBox(message: string, kind?: 'info' | 'warning' | 'error'): Promise<void>;
  // Each null until the page has built it.
  tabs(): TabOpener | null;
  vault(): VaultGate | null;
  vaultManager(): VaultManagerOpener | null;
  importItems(): MenuEntry[];
}

function button(id: string): HTMLButtonElement {
  return byId<HTMLButtonElement>(id);
}

/** The question before deleting a node, naming the connections that lose their jump host with it. */
export function deleteConfirmation(tree: TreeData, node: TreeNode): string {
  const text =
    node.kind === 'folder'
      ? tMain('confirm.deleteFolder', { name: node.folder.name })
      : tMain('confirm.deleteConn', { name: node.connection.name });
  const users = jumpHostUsers(tree, node, nameCompare());
  if (users.length === 0) return text;
  const names = users.map((c) => `“${c.name}”`).join(', ');
  return `${text}\n\n${tMain(node.kind === 'folder' ? 'confirm.jumpUsersFolder' : 'confirm.jumpUsers', { names })}`;
}

export interface Connections {
  tree: ConnectionTree;
  editors: Editors;
}

export function setupConnections(deps: ConnectionsDeps): Connections {
  const fail = (key: string, error: unknown) => void deps.messageBox(tMain(key, { error: errorText(error) }), 'error');

  const remove = async (node: TreeNode) => {
    if (!window.confirm(deleteConfirmation(deps.snapshot(), node))) return;
    try {
      deps.apply(await api.deleteNode(node.kind === 'folder' ? node.folder.id : node.connection.id));
    } catch (error) {
      fail('error.delete', error);
    }
  };

  const move = async (kind: 'folder' | 'connection', id: string, folderId: string | null) => {
    const record = movedRecord(deps.snapshot(), kind, id, folderId);
    if (!record) return;
    try {
      deps.apply('folder' in record ? await api.saveFolder(record.folder) : await api.saveConnection(record.connection, null, false));
    } catch (error) {
      fail('error.move', error);
    }
  };

  let editors: Editors | null = null;
  const edit = (node: TreeNode) => {
    if (node.kind === 'folder') editors?.editFolder(node.folder);
    else editors?.editConnection(node.connection);
  };
  const open = (connection: StateSnapshot['connections'][number]) => void editors?.openSavedConnection(connection);

  const tree = new ConnectionTree(document.getElementById('tree') as HTMLElement, {
    open,
    edit,
    remove: (node) => void remove(node),
    move: (kind, id, folderId) => void move(kind, id, folderId),
    selectionChanged: (node) => {
      button('btn-connect').disabled = node?.kind !== 'connection';
      button('btn-edit').disabled = node === null;
      button('btn-duplicate').disabled = node?.kind !== 'connection';
      button('btn-delete').disabled = node === null;
    },
    contextMenu: (node, x, y) => {
      const items = treeMenuItems(node, deps.snapshot().savedSecrets, {
        open,
        edit,
        remove: (n) => void remove(n),
        duplicate: (c) => editors?.editConnection(c, true),
        forgetSecret: async (c) => {
          try {
            deps.apply(await api.saveConnection(c, null, true));
          } catch (error) {
            void deps.messageBox(errorText(error), 'error');
          }
        },
        newConnection: (folderId) => editors?.editConnection(null, false, folderId),
        newFolder: (folderId) => editors?.editFolder(null, folderId),
        importItems: () => deps.importItems(),
      });
      // Without import sources the menu ends at the items above.
      if (items[items.length - 1] === 'separator') items.pop();
      showContextMenu(x, y, items);
    },
  });

  editors = new Editors({
    tree,
    snapshot: deps.snapshot,
    apply: deps.apply,
    vault: deps.vault,
    vaultManager: deps.vaultManager,
    tabs: deps.tabs,
  });
  const ed = editors;

  const filter = document.getElementById('tree-filter') as HTMLInputElement;
  filter.addEventListener('input', () => tree.setFilter(filter.value));

  button('btn-new-conn').addEventListener('click', () => ed.editConnection(null));
  button('empty-new-conn').addEventListener('click', () => ed.editConnection(null));
  button('btn-new-folder').addEventListener('click', () => ed.editFolder(null));
  button('btn-connect').addEventListener('click', () => {
    const node = tree.selection();
    if (node?.kind === 'connection') void ed.openSavedConnection(node.connection);
  });
  button('btn-edit').addEventListener('click', () => {
    const node = tree.selection();
    if (node) edit(node);
  });
  button('btn-duplicate').addEventListener('click', () => {
    const node = tree.selection();
    if (node?.kind === 'connection') ed.editConnection(node.connection, true);
  });
  button('btn-delete').addEventListener('click', () => {
    const node = tree.selection();
    if (node) void remove(node);
  });

  return { tree, editors: ed };
}
