// The connection tree of the sidebar: it shows the snapshot it is given, keeps only the expanded folders and the
// selection, and hands every action (open, edit, remove, move, menus) to the handlers of the main module.
import { emptySnapshot } from './api';
import { currentLocale, translator } from './i18n';
import { mainStrings, treeStrings } from './strings';
import {
  dragText,
  findNode,
  folderOfNode,
  layoutTree,
  normalizeFilter,
  parseDrop,
  parseExpanded,
  type TreeEntry,
  type TreeNode,
} from './treeLogic';
import type { Connection, StateSnapshot } from './types';
import { el, icon, type MenuEntry } from './ui';

export type { TreeNode } from './treeLogic';

export const EXPANDED_KEY = 'zolt.tree.expanded';

const tTree = translator(treeStrings);
const tMain = translator(mainStrings);

export interface TreeHandlers {
  open(connection: Connection): void;
  edit(node: TreeNode): void;
  remove(node: TreeNode): void;
  selectionChanged(node: TreeNode | null): void;
  contextMenu(node: TreeNode | null, x: number, y: number): void;
  move(kind: 'folder' | 'connection', id: string, folderId: string | null): void;
}

/** A collator of the current language, so names sort as its readers expect. */
export function nameCompare(): (a: string, b: string) => number {
  return new Intl.Collator(currentLocale()).compare;
}

function readExpanded(): Set<string> {
  try {
    return parseExpanded(localStorage.getItem(EXPANDED_KEY));
  } catch {
    return new Set();
  }
}

export class ConnectionTree {
  readonly root: HTMLElement;
  private readonly handlers: TreeHandlers;
  tree: StateSnapshot = emptySnapshot;
  readonly expanded: Set<string>;
  selectedId: string | null = null;
  filter = '';

  constructor(root: HTMLElement, handlers: TreeHandlers) {
    this.root = root;
    this.handlers = handlers;
    this.expanded = readExpanded();
    root.setAttribute('role', 'tree');
    if (root.tabIndex < 0) root.tabIndex = 0;
    this.wire();
  }

  setTree(snapshot: StateSnapshot): void {
    this.tree = snapshot;
    if (this.selectedId !== null && !findNode(snapshot, this.selectedId)) this.select(null);
    this.render();
  }

  setFilter(text: string): void {
    this.filter = normalizeFilter(text);
    this.render();
  }

  selection(): TreeNode | null {
    return findNode(this.tree, this.selectedId);
  }

  find(id: string): TreeNode | null {
    return findNode(this.tree, id);
  }

  /** The folder that something new made from the selection goes into. */
  selectionFolder(): string | null {
    return folderOfNode(this.selection());
  }

  select(id: string | null): void {
    this.selectedId = id;
    this.handlers.selectionChanged(this.selection());
    let chosen: HTMLElement | null = null;
    for (const row of this.rows()) {
      const on = id !== null && row.dataset.id === id;
      row.classList.toggle('selected', on);
      row.setAttribute('aria-selected', String(on));
      if (on) chosen = row;
    }
    chosen?.scrollIntoView({ block: 'nearest' });
  }

  expand(folderId: string): void {
    this.expanded.add(folderId);
    this.storeExpanded();
    this.render();
  }

  toggle(folderId: string, open: boolean = !this.expanded.has(folderId)): void {
    if (open) this.expanded.add(folderId);
    else this.expanded.delete(folderId);
    this.storeExpanded();
    this.render();
  }

  render(): void {
    const entries = layoutTree(this.tree, this.expanded, this.filter, nameCompare());
    if (entries.length === 0) {
      this.root.replaceChildren(el('p', 'tree-empty', tTree(this.filter !== '' ? 'tree.noMatch' : 'tree.empty')));
      return;
    }
    const list = el('ul', 'tree-list');
    list.setAttribute('role', 'group');
    for (const entry of entries) list.append(this.item(entry));
    this.root.replaceChildren(list);
  }

  private item(entry: TreeEntry): HTMLLIElement {
    const li = el('li');
    li.setAttribute('role', 'none');
    li.append(this.row(entry));
    if (entry.kind === 'folder' && entry.open && entry.children.length > 0) {
      const group = el('ul', 'tree-list');
      group.setAttribute('role', 'group');
      for (const child of entry.children) group.append(this.item(child));
      li.append(group);
    }
    return li;
  }

  private row(entry: TreeEntry): HTMLElement {
    const node: TreeNode = entry.kind === 'folder' ? { kind: 'folder', folder: entry.folder } : { kind: 'connection', connection: entry.connection };
    const id = entry.kind === 'folder' ? entry.folder.id : entry.connection.id;
    const row = el('div', `node ${entry.kind === 'folder' ? 'folder' : entry.connection.protocol}`);
    row.dataset.id = id;
    row.draggable = true;
    row.setAttribute('role', 'treeitem');
    row.style.paddingLeft = `${4 + 18 * entry.depth}px`;
    if (id === this.selectedId) row.classList.add('selected');
    row.setAttribute('aria-selected', String(id === this.selectedId));
    if (entry.kind === 'folder') {
      row.setAttribute('aria-expanded', String(entry.open));
      row.append(
        icon(entry.open ? 'chevron-down' : 'chevron-right', 'chevron'),
        icon(entry.open ? 'folder-open' : 'folder', 'kind'),
        el('span', 'label', entry.folder.name),
      );
    } else {
      const c = entry.connection;
      row.append(icon('chevron-right', 'chevron placeholder'), icon(c.protocol, 'kind'), el('span', 'label', c.name));
      const vaultKey = c.sshAuth.kind === 'vaultKey';
      if (vaultKey || this.tree.savedSecrets.includes(c.id)) {
        const saved = el('span', 'saved');
        saved.title = tTree(vaultKey ? 'tree.vaultKey' : 'tree.savedSecret');
        saved.append(icon('key'));
        row.append(saved);
      }
      row.append(el('span', 'detail', c.host));
    }
    row.addEventListener('dragstart', (event) => {
      event.dataTransfer?.setData('text/plain', dragText(node));
      if (event.dataTransfer) event.dataTransfer.effectAllowed = 'move';
    });
    if (entry.kind === 'folder') this.dropTarget(row, entry.folder.id);
    return row;
  }

  private dropTarget(row: HTMLElement, folderId: string): void {
    row.addEventListener('dragover', (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
      row.classList.add('drop-target');
    });
    row.addEventListener('dragleave', () => row.classList.remove('drop-target'));
    row.addEventListener('drop', (event) => {
      event.preventDefault();
      event.stopPropagation();
      row.classList.remove('drop-target');
      this.dropped(event.dataTransfer?.getData('text/plain') ?? '', folderId);
    });
  }

  private dropped(text: string, target: string | null): void {
    const drop = parseDrop(text, target);
    if (!drop) return;
    if (target !== null) this.expand(target);
    this.handlers.move(drop.kind, drop.id, target);
  }

  private rows(): HTMLElement[] {
    return [...this.root.querySelectorAll<HTMLElement>('.node')];
  }

  private rowNode(target: EventTarget | null): { row: HTMLElement; node: TreeNode } | null {
    const row = (target as Element | null)?.closest<HTMLElement>('.node');
    if (!row || !this.root.contains(row)) return null;
    const node = this.find(row.dataset.id ?? '');
    return node ? { row, node } : null;
  }

  private storeExpanded(): void {
    try {
      localStorage.setItem(EXPANDED_KEY, JSON.stringify([...this.expanded]));
    } catch {
      // not remembered
    }
  }

  private wire(): void {
    const root = this.root;
    root.addEventListener('click', (event) => {
      const hit = this.rowNode(event.target);
      if (!hit) return;
      this.select(hit.row.dataset.id ?? null);
      if (hit.node.kind === 'folder' && (event.target as Element).closest('.chevron')) {
        event.stopPropagation();
        this.toggle(hit.node.folder.id);
      }
    });
    root.addEventListener('dblclick', (event) => {
      const hit = this.rowNode(event.target);
      if (!hit) return;
      if (hit.node.kind === 'connection') this.handlers.open(hit.node.connection);
      else if (!(event.target as Element).closest('.chevron')) this.toggle(hit.node.folder.id);
    });
    root.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      const hit = this.rowNode(event.target);
      if (hit) {
        this.select(hit.row.dataset.id ?? null);
        root.focus();
        this.handlers.contextMenu(this.selection(), event.clientX, event.clientY);
      } else {
        this.select(null);
        this.handlers.contextMenu(null, event.clientX, event.clientY);
      }
    });
    root.addEventListener('keydown', (event) => {
      if (this.key(event.key)) {
        event.preventDefault();
        event.stopPropagation();
      }
    });
    // The empty area takes drops for the top level.
    root.addEventListener('dragover', (event) => {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    });
    root.addEventListener('drop', (event) => {
      event.preventDefault();
      this.dropped(event.dataTransfer?.getData('text/plain') ?? '', null);
    });
  }

  /** Handles a key on the focused tree; true when the key was the tree's. */
  private key(key: string): boolean {
    const node = this.selection();
    switch (key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        const ids = this.rows().map((r) => r.dataset.id ?? '');
        if (ids.length === 0) return true;
        const at = this.selectedId === null ? -1 : ids.indexOf(this.selectedId);
        let next = 0;
        if (at >= 0) next = key === 'ArrowDown' ? Math.min(at + 1, ids.length - 1) : Math.max(at - 1, 0);
        this.select(ids[next] ?? null);
        return true;
      }
      case 'ArrowRight':
      case 'ArrowLeft':
        if (node?.kind === 'folder') this.toggle(node.folder.id, key === 'ArrowRight');
        return true;
      case 'Enter':
        if (node?.kind === 'connection') this.handlers.open(node.connection);
        else if (node?.kind === 'folder') this.toggle(node.folder.id);
        return true;
      case 'F2':
        if (node) this.handlers.edit(node);
        return true;
      case 'Delete':
        if (node) this.handlers.remove(node);
        return true;
      default:
        return false;
    }
  }
}

// ---- The context menu ----

export interface TreeMenuActions {
  open(connection: Connection): void;
  edit(node: TreeNode): void;
  duplicate(connection: Connection): void;
  forgetSecret(connection: Connection): void;
  remove(node: TreeNode): void;
  newConnection(folderId: string | null): void;
  newFolder(folderId: string | null): void;
  /** The import dialog's entries, one per import source. */
  importItems(): MenuEntry[];
}

export function treeMenuItems(node: TreeNode | null, savedSecrets: readonly string[], actions: TreeMenuActions): MenuEntry[] {
  const folderId = folderOfNode(node);
  const here: MenuEntry[] = [
    { label: tMain('menu.newConnHere'), icon: 'plus', action: () => actions.newConnection(folderId) },
    { label: tMain('menu.newFolderHere'), icon: 'folder-plus', action: () => actions.newFolder(folderId) },
  ];
  if (node === null) return [...here, 'separator', ...actions.importItems()];
  if (node.kind === 'folder') {
    return [
      ...here,
      'separator',
      { label: tMain('menu.renameMove'), icon: 'rename', shortcut: 'F2', action: () => actions.edit(node) },
      { label: tMain('menu.deleteFolder'), icon: 'delete', shortcut: 'Del', danger: true, action: () => actions.remove(node) },
    ];
  }
  const c = node.connection;
  const items: MenuEntry[] = [
    { label: tMain('menu.connect'), icon: 'play', shortcut: 'Enter', action: () => actions.open(c) },
    'separator',
    { label: tMain('menu.edit'), icon: 'rename', shortcut: 'F2', action: () => actions.edit(node) },
    { label: tMain('menu.duplicate'), icon: 'copy', action: () => actions.duplicate(c) },
  ];
  if (savedSecrets.includes(c.id)) items.push({ label: tMain('menu.forgetSecret'), icon: 'key', action: () => actions.forgetSecret(c) });
  items.push('separator', ...here, 'separator', {
    label: tMain('menu.delete'),
    icon: 'delete',
    shortcut: 'Del',
    danger: true,
    action: () => actions.remove(node),
  });
  return items;
}
