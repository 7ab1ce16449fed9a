// The import dialog: a preview of the sessions of MobaXterm or PuTTY in a table with their notes and the sessions
// that were skipped, the user's choice of items, and the import under a new top-level folder. Every text that
// comes from a file is set as text, never as markup.
import { api, errorText } from './api';
import { applyTranslations, onLanguageChange, translator } from './i18n';
import {
  findNewRoot,
  initialSelection,
  menuLabelKey,
  rootNameKey,
  duplicateMatch,
  rowCells,
  selectAll,
  selectAllState,
  selectedItems,
  skippedLine,
  submitState,
  titleKey,
  type ImportSourceName,
} from './importLogic';
import { importStrings } from './strings';
import type { ImportPreview, StateSnapshot } from './types';
import { byId, el, icon, type MenuItem } from './ui';
import { nativeDialogs, type DialogPorts } from './vault';

const t = translator(importStrings);

/** The import commands the dialog sends (the real ones unless a test gives its own). */
export type ImportCommands = Pick<typeof api, 'importSources' | 'importPreview' | 'importApply'>;

export interface ImportDialogDeps {
  snapshot(): StateSnapshot;
  apply(snapshot: StateSnapshot): void;
  expand(folderId: string): void;
  commands?: ImportCommands;
  dialogs?: DialogPorts;
}

export class ImportDialog {
  private sources: string[] = ['mobaxterm'];
  private source: ImportSourceName = 'mobaxterm';
  private preview: ImportPreview = { items: [], skipped: [] };
  private selection = new Set<number>();
  private readonly commands: ImportCommands;
  private readonly dialogs: DialogPorts;
  private readonly dialog = byId<HTMLDialogElement>('import-dialog');
  private readonly submit = byId<HTMLButtonElement>('import-submit');
  private readonly selectAllBox = byId<HTMLInputElement>('import-select-all');
  private readonly rows = byId<HTMLTableSectionElement>('import-rows');
  private readonly boxes: HTMLInputElement[] = [];
  /** Settles when the answer of import_sources has been taken (for tests). */
  readonly ready: Promise<void>;

  constructor(private readonly deps: ImportDialogDeps) {
    this.commands = deps.commands ?? api;
    this.dialogs = deps.dialogs ?? nativeDialogs;
    byId<HTMLFormElement>('import-form').addEventListener('submit', (event) => {
      const submitter = event.submitter as HTMLButtonElement | null;
      if (submitter && submitter.value !== 'import') return;
      event.preventDefault();
      void this.importSelected();
    });
    this.selectAllBox.addEventListener('change', () => {
      this.selection = selectAll(this.preview.items.length, this.selectAllBox.checked);
      this.updateCounts();
    });
    this.ready = this.commands.importSources().then(
      (sources) => {
        if (Array.isArray(sources) && sources.length > 0) this.sources = sources.map(String);
      },
      () => undefined,
    );
    onLanguageChange(() => this.onLanguage());
    this.onLanguage();
  }

  /** One item per source, whose action starts that source's import. */
  menuItems(): MenuItem[] {
    return this.sources.map((source) => ({
      label: t(menuLabelKey(source)),
      icon: 'upload',
      action: () => void this.start(source === 'putty' ? 'putty' : 'mobaxterm'),
    }));
  }

  /** Previews one source and opens the dialog, or tells why it cannot. */
  async start(source: ImportSourceName): Promise<void> {
    let path: string | null = null;
    if (source === 'mobaxterm') {
      try {
        path = await this.dialogs.openFile({
          title: t('import.pickFile'),
          multiple: false,
          directory: false,
          filters: [
            { name: t('import.pickFile'), extensions: ['mxtsessions', 'ini'] },
            { name: t('import.allFiles'), extensions: ['*'] },
          ],
        });
      } catch {
        path = null;
      }
      if (path === null) return;
    }
    let preview: ImportPreview;
    try {
      preview = await this.commands.importPreview(source, path);
    } catch (error) {
      await this.dialogs.message(errorText(error), 'Halcyra', 'error');
      return;
    }
    if (preview.items.length === 0 && preview.skipped.length === 0) {
      await this.dialogs.message(t('import.empty'), 'Halcyra', 'info');
      return;
    }
    this.source = source;
    this.preview = preview;
    this.selection = initialSelection(preview.items);
    byId('import-error').textContent = '';
    this.render();
    if (!this.dialog.open) this.dialog.showModal();
  }

  private rootName(): string {
    return t(rootNameKey(this.source));
  }

  private onLanguage(): void {
    applyTranslations(importStrings);
    if (this.dialog.open) this.render();
  }

  private render(): void {
    byId('import-title-text').textContent = t(titleKey(this.source));
    byId('import-hint').textContent = t('import.hint', { root: this.rootName() });
    byId('import-found').textContent = t('import.found', { n: this.preview.items.length });
    this.rows.replaceChildren();
    this.boxes.length = 0;
    const connections = this.deps.snapshot().connections;
    this.preview.items.forEach((item, index) => {
      const cells = rowCells(t, item, duplicateMatch(item, connections));
      const row = el('tr');
      if (item.duplicate) row.classList.add('dup');
      const box = el('input');
      box.type = 'checkbox';
      box.setAttribute('aria-label', item.name);
      box.addEventListener('change', () => {
        if (box.checked) this.selection.add(index);
        else this.selection.delete(index);
        this.updateCounts();
      });
      this.boxes.push(box);
      const check = el('td', 'import-check');
      check.append(box);
      const name = el('td', 'import-name', cells.name);
      if (cells.nameTip !== null) name.title = cells.nameTip;
      const notes = el('td', 'import-notes');
      for (const chip of cells.chips) {
        const span = el('span', chip.warn ? 'import-chip warn' : 'import-chip', chip.text);
        if (chip.tip !== null) span.title = chip.tip;
        notes.append(span);
      }
      row.append(
        check,
        el('td', 'import-folder', cells.folder),
        name,
        el('td', 'import-protocol', cells.protocol),
        el('td', 'import-host', cells.host),
        el('td', 'import-user', cells.user),
        notes,
      );
      this.rows.append(row);
    });
    const skipped = byId<HTMLDetailsElement>('import-skipped');
    skipped.hidden = this.preview.skipped.length === 0;
    byId('import-skipped-summary').textContent = t('import.skipped', { n: this.preview.skipped.length });
    byId('import-skipped-list').replaceChildren(
      ...this.preview.skipped.map((entry) => el('li', undefined, skippedLine(t, entry))),
    );
    this.updateCounts();
  }

  private updateCounts(): void {
    const total = this.preview.items.length;
    byId('import-selected').textContent = t('import.selected', { n: this.selection.size });
    const all = selectAllState(total, this.selection.size);
    this.selectAllBox.checked = all.checked;
    this.selectAllBox.indeterminate = all.indeterminate;
    this.selectAllBox.disabled = all.disabled;
    const button = submitState(t, this.selection.size);
    this.submit.textContent = button.text;
    this.submit.disabled = button.disabled;
    this.boxes.forEach((box, index) => {
      box.checked = this.selection.has(index);
    });
  }

  private async importSelected(): Promise<void> {
    const items = selectedItems(this.preview.items, this.selection);
    if (items.length === 0) return;
    const before = new Set(this.deps.snapshot().folders.map((f) => f.id));
    const rootName = this.rootName();
    this.submit.disabled = true;
    try {
      const snapshot = await this.commands.importApply(items, rootName);
      this.deps.apply(snapshot);
      const root = findNewRoot(snapshot.folders, before, rootName);
      if (root) this.deps.expand(root.id);
      this.dialog.close('import');
    } catch (error) {
      byId('import-error').textContent = errorText(error);
    } finally {
      this.submit.disabled = this.selection.size === 0;
    }
  }
}
