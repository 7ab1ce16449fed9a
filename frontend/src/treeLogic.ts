// The connection tree's rules without the page: which rows show (filter, expanded folders, order), finding
// nodes, the folder of a selection, drag texts and what a drop changes.
import type { Connection, Folder, StateSnapshot } from './types';

export type TreeNode = { kind: 'folder'; folder: Folder } | { kind: 'connection'; connection: Connection };
export type TreeData = Pick<StateSnapshot, 'folders' | 'connections'>;
export type Compare = (a: string, b: string) => number;

export interface FolderEntry {
  kind: 'folder';
  folder: Folder;
  depth: number;
  open: boolean;
  children: TreeEntry[];
}
export interface ConnectionEntry {
  kind: 'connection';
  connection: Connection;
  depth: number;
}
export type TreeEntry = FolderEntry | ConnectionEntry;

/** The filter as the tree keeps it: trimmed and lower-cased. */
export function normalizeFilter(text: string): string {
  return text.trim().toLowerCase();
}

/** Whether a connection shows under a (normalized) filter: its name or host holds the text, in any case. */
export function matchesFilter(connection: Connection, filter: string): boolean {
  if (filter === '') return true;
  return connection.name.toLowerCase().includes(filter) || connection.host.toLowerCase().includes(filter);
}

/**
 * The entries to render from the top level down. Without a filter every folder shows and its children only when
 * it is expanded; with one only folders holding a match somewhere below show, all of them open. Connections
 * whose folder is missing are never reached, and a parent loop in damaged data cannot make the walk run away.
 */
export function layoutTree(tree: TreeData, expanded: ReadonlySet<string>, filter: string, compare: Compare): TreeEntry[] {
  const byName = <T extends { name: string }>(a: T, b: T) => compare(a.name, b.name);
  const folderKids = new Map<string | null, Folder[]>();
  for (const folder of tree.folders) {
    const list = folderKids.get(folder.parentId) ?? [];
    list.push(folder);
    folderKids.set(folder.parentId, list);
  }
  const connKids = new Map<string | null, Connection[]>();
  for (const connection of tree.connections) {
    if (!matchesFilter(connection, filter)) continue;
    const list = connKids.get(connection.folderId) ?? [];
    list.push(connection);
    connKids.set(connection.folderId, list);
  }
  const seen = new Set<string>();
  const level = (parent: string | null, depth: number): TreeEntry[] => {
    const out: TreeEntry[] = [];
    for (const folder of [...(folderKids.get(parent) ?? [])].sort(byName)) {
      if (seen.has(folder.id)) continue;
      seen.add(folder.id);
      const children = level(folder.id, depth + 1);
      if (filter !== '') {
        if (!holdsConnection(children)) continue;
        out.push({ kind: 'folder', folder, depth, open: true, children });
      } else {
        const open = expanded.has(folder.id);
        out.push({ kind: 'folder', folder, depth, open, children: open ? children : [] });
      }
    }
    for (const connection of [...(connKids.get(parent) ?? [])].sort(byName)) {
      out.push({ kind: 'connection', connection, depth });
    }
    return out;
  };
  return level(null, 0);
}

function holdsConnection(entries: readonly TreeEntry[]): boolean {
  return entries.some((e) => e.kind === 'connection' || holdsConnection(e.children));
}

/** The ids of the rows in the order they show. */
export function visibleIds(entries: readonly TreeEntry[]): string[] {
  const out: string[] = [];
  const walk = (list: readonly TreeEntry[]) => {
    for (const entry of list) {
      if (entry.kind === 'folder') {
        out.push(entry.folder.id);
        walk(entry.children);
      } else out.push(entry.connection.id);
    }
  };
  walk(entries);
  return out;
}

/** The folder with that id as a folder node, else the connection, else null. */
export function findNode(tree: TreeData, id: string | null): TreeNode | null {
  if (id === null) return null;
  const folder = tree.folders.find((f) => f.id === id);
  if (folder) return { kind: 'folder', folder };
  const connection = tree.connections.find((c) => c.id === id);
  return connection ? { kind: 'connection', connection } : null;
}

/** The folder a new item goes into when made from this selection: the folder itself, a connection's folder, or the top. */
export function folderOfNode(node: TreeNode | null): string | null {
  if (!node) return null;
  return node.kind === 'folder' ? node.folder.id : node.connection.folderId;
}

/** The text a dragged row carries. */
export function dragText(node: TreeNode): string {
  return node.kind === 'folder' ? `folder:${node.folder.id}` : `connection:${node.connection.id}`;
}

/** What a drop on a folder (or on the top level, null) asks for, or null when it is to be ignored. */
export function parseDrop(text: string, target: string | null): { kind: 'folder' | 'connection'; id: string } | null {
  const colon = text.indexOf(':');
  if (colon < 0) return null;
  const kind = text.slice(0, colon);
  const id = text.slice(colon + 1);
  if (id === '' || id === target) return null;
  if (kind !== 'folder' && kind !== 'connection') return null;
  return { kind, id };
}

/** The record to save for moving an item into a folder, or null when it is already there (or unknown). */
export function movedRecord(
  tree: TreeData,
  kind: 'folder' | 'connection',
  id: string,
  folderId: string | null,
): { folder: Folder } | { connection: Connection } | null {
  if (kind === 'connection') {
    const connection = tree.connections.find((c) => c.id === id);
    if (!connection || connection.folderId === folderId) return null;
    return { connection: { ...connection, folderId } };
  }
  const folder = tree.folders.find((f) => f.id === id);
  if (!folder || folder.parentId === folderId) return null;
  return { folder: { ...folder, parentId: folderId } };
}

/** The expanded folders kept in storage: a JSON list of ids; anything else gives none. */
export function parseExpanded(text: string | null): Set<string> {
  if (text === null) return new Set();
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return new Set();
    return new Set(value.filter((v): v is string => typeof v === 'string'));
  } catch {
    return new Set();
  }
}

/**
 * The connections that stay after deleting this node but go through one that goes with it: the store clears
 * their jump host, so they connect directly afterwards. Sorted by name.
 */
export function jumpHostUsers(tree: TreeData, node: TreeNode, compare: Compare): Connection[] {
  const removed = new Set<string>();
  if (node.kind === 'connection') removed.add(node.connection.id);
  else {
    const folders = new Set([node.folder.id]);
    // Grows the set to every folder below; a parent loop in damaged data ends when nothing new is added.
    for (let grew = true; grew; ) {
      grew = false;
      for (const f of tree.folders) {
        if (f.parentId !== null && folders.has(f.parentId) && !folders.has(f.id)) {
          folders.add(f.id);
          grew = true;
        }
      }
    }
    for (const c of tree.connections) if (c.folderId !== null && folders.has(c.folderId)) removed.add(c.id);
  }
  return tree.connections
    .filter((c) => !removed.has(c.id) && c.jumpHostId !== null && removed.has(c.jumpHostId))
    .sort((a, b) => compare(a.name, b.name));
}
