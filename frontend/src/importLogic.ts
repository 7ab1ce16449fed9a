// The import dialog's rules, without the page: the first selection, the select-all box, the button's text, the
// cells of a preview row with their chips, the lines of skipped sessions and finding the import's new root.
import type { Translate } from './i18n';
import type { Connection, Folder, ImportItem, ImportPreview } from './types';

export type ImportSourceName = 'mobaxterm' | 'putty';
export type SkippedEntry = ImportPreview['skipped'][number];

/** The root folder's name key of a source. */
export function rootNameKey(source: string): string {
  return source === 'putty' ? 'import.rootPutty' : 'import.rootMoba';
}

/** The dialog title's key of a source. */
export function titleKey(source: string): string {
  return source === 'putty' ? 'import.titlePutty' : 'import.titleMoba';
}

/** The menu label's key of a source. */
export function menuLabelKey(source: string): string {
  return source === 'putty' ? 'import.fromPutty' : 'import.fromMoba';
}

/** The first selection: every item that is not a duplicate. */
export function initialSelection(items: readonly ImportItem[]): Set<number> {
  const selected = new Set<number>();
  items.forEach((item, index) => {
    if (!item.duplicate) selected.add(index);
  });
  return selected;
}

export interface SelectAllState {
  checked: boolean;
  indeterminate: boolean;
  disabled: boolean;
}

/** Checked when there are items and all are selected, mixed when some are, disabled without items. */
export function selectAllState(total: number, selected: number): SelectAllState {
  return {
    checked: total > 0 && selected === total,
    indeterminate: selected > 0 && selected < total,
    disabled: total === 0,
  };
}

/** The selection after the select-all box changed to `checked`: every item (duplicates too), or none. */
export function selectAll(total: number, checked: boolean): Set<number> {
  const selected = new Set<number>();
  if (checked) for (let i = 0; i < total; i++) selected.add(i);
  return selected;
}

/** The confirm button's text and whether it is disabled. */
export function submitState(t: Translate, selected: number): { text: string; disabled: boolean } {
  return selected > 0 ? { text: t('import.actionN', { n: selected }), disabled: false } : { text: t('import.action'), disabled: true };
}

/** The selected items in preview order. */
export function selectedItems(items: readonly ImportItem[], selection: ReadonlySet<number>): ImportItem[] {
  return items.filter((_, index) => selection.has(index));
}

export interface Chip {
  text: string;
  tip: string | null;
  warn: boolean;
}

export interface RowCells {
  folder: string;
  name: string;
  nameTip: string | null;
  protocol: string;
  host: string;
  user: string;
  chips: Chip[];
}

/**
 * The saved connection a duplicate item matches, by the back-end's rule: the same host (trimmed, in any case),
 * port, protocol and user. Null when the item is no duplicate or the page's tree has no such connection.
 */
export function duplicateMatch(item: ImportItem, connections: readonly Connection[]): Connection | null {
  if (!item.duplicate) return null;
  const host = item.host.trim().toLowerCase();
  return (
    connections.find(
      (c) => c.protocol === item.protocol && c.port === item.port && c.username === item.username && c.host.trim().toLowerCase() === host,
    ) ?? null
  );
}

/** The texts of an item's row (all shown as text, never as markup); `match` names the saved connection it duplicates. */
export function rowCells(t: Translate, item: ImportItem, match: Connection | null = null): RowCells {
  const chips: Chip[] = [];
  for (const note of item.notes) {
    if (note === 'passwordNotImported') chips.push({ text: t('import.note.password'), tip: null, warn: false });
    else if (note === 'ppkKey') chips.push({ text: t('import.note.ppk'), tip: t('import.note.ppkTip'), warn: true });
  }
  if (item.duplicate) {
    const text = match ? t('import.note.duplicateOf', { name: match.name }) : t('import.note.duplicate');
    chips.push({ text, tip: t('import.note.duplicateTip'), warn: true });
  }
  return {
    folder: item.folder.length > 0 ? item.folder.join(' / ') : t('import.rootFolder'),
    name: item.name,
    nameTip: item.keyPath,
    protocol: item.protocol.toUpperCase(),
    host: `${item.host}:${item.port}`,
    user: item.username,
    chips,
  };
}

/** One line of the skipped list: its folders and name, a dash, and the reason. */
export function skippedLine(t: Translate, entry: SkippedEntry): string {
  const reason = entry.reason === 'noHost' ? t('import.skipped.noHost') : t('import.skipped.type', { kind: entry.kind });
  return `${[...entry.folder, entry.name].join(' / ')} — ${reason}`;
}

/** The import's new root: a top-level folder named rootName whose id was not there before. */
export function findNewRoot(folders: readonly Folder[], before: ReadonlySet<string>, rootName: string): Folder | null {
  return folders.find((f) => f.parentId === null && f.name === rootName && !before.has(f.id)) ?? null;
}
