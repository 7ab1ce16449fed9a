// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installDialogShim } from './dialogShim';
import { BackendError, emptySnapshot } from '../src/api';
import { setLanguage, translator } from '../src/i18n';
import { ImportDialog, type ImportCommands } from '../src/importDialog';
import {
  findNewRoot,
  initialSelection,
  duplicateMatch,
  rowCells,
  selectAll,
  selectAllState,
  skippedLine,
  submitState,
} from '../src/importLogic';
import { importStrings } from '../src/strings';
import { conn } from './connectionFixture';
import type { ImportItem, ImportPreview, StateSnapshot } from '../src/types';
import type { DialogPorts } from '../src/vault';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));
const t = translator(importStrings);

function item(name: string, extra: Partial<ImportItem> = {}): ImportItem {
  return {
    folder: [],
    name,
    protocol: 'ssh',
    host: `${name}.lan`,
    port: 22,
    username: 'root',
    keyPath: null,
    notes: ['passwordNotImported'],
    duplicate: false,
    ...extra,
  };
}

describe('import rules', () => {
  it('selects the items that are not duplicates and states the controls', () => {
    const items = [item('a'), item('b', { duplicate: true }), item('c')];
    expect([...initialSelection(items)]).toEqual([0, 2]);
    expect(selectAllState(3, 2)).toEqual({ checked: false, indeterminate: true, disabled: false });
    expect(selectAllState(3, 3)).toEqual({ checked: true, indeterminate: false, disabled: false });
    expect(selectAllState(3, 0)).toEqual({ checked: false, indeterminate: false, disabled: false });
    expect(selectAllState(0, 0)).toEqual({ checked: false, indeterminate: false, disabled: true });
    expect([...selectAll(3, true)]).toEqual([0, 1, 2]);
    expect(selectAll(3, false).size).toBe(0);
    expect(submitState(t, 2)).toEqual({ text: 'Import (2)', disabled: false });
    expect(submitState(t, 0)).toEqual({ text: 'Import', disabled: true });
  });

  it('gives the cells, chips and skipped lines', () => {
    const keyed = item('db', { folder: ['Servers', 'Linux'], keyPath: 'C:\\k.PPK', notes: ['passwordNotImported', 'ppkKey'], duplicate: true, port: 2222 });
    expect(rowCells(t, keyed)).toEqual({
      folder: 'Servers / Linux',
      name: 'db',
      nameTip: 'C:\\k.PPK',
      protocol: 'SSH',
      host: 'db.lan:2222',
      user: 'root',
      chips: [
        { text: 'password not imported', tip: null, warn: false },
        { text: '.ppk key', tip: t('import.note.ppkTip'), warn: true },
        { text: 'already exists', tip: t('import.note.duplicateTip'), warn: true },
      ],
    });
    expect(rowCells(t, keyed, conn({ name: 'db (prod)' })).chips[2]).toEqual({
      text: 'already exists as “db (prod)”',
      tip: t('import.note.duplicateTip'),
      warn: true,
    });
    expect(rowCells(t, item('x', { protocol: 'rdp' })).folder).toBe('(root)');
    expect(rowCells(t, item('x', { protocol: 'rdp' })).protocol).toBe('RDP');
    expect(skippedLine(t, { folder: ['Lab'], name: 'router', kind: 'Telnet', reason: 'unsupportedType' })).toBe(
      'Lab / router — Telnet not supported',
    );
    expect(skippedLine(t, { folder: [], name: 'x', kind: 'SSH', reason: 'noHost' })).toBe('x — no host');
  });

  it('finds the saved connection a duplicate matches by the same rule as the back end', () => {
    const saved = [
      conn({ id: 'other-port', name: 'wrong port', host: 'db.lan', port: 2200, username: 'root' }),
      conn({ id: 'other-user', name: 'wrong user', host: 'db.lan', port: 22, username: 'ops' }),
      conn({ id: 'rdp', name: 'wrong protocol', protocol: 'rdp', host: 'db.lan', port: 22, username: 'root' }),
      conn({ id: 'hit', name: 'Database', host: ' DB.lan ', port: 22, username: 'root' }),
    ];
    expect(duplicateMatch(item('db', { duplicate: true }), saved)?.id).toBe('hit');
    // Not a duplicate by the back end's word, or no longer in the page's tree: no name.
    expect(duplicateMatch(item('db'), saved)).toBeNull();
    expect(duplicateMatch(item('db', { duplicate: true, username: 'nobody' }), saved)).toBeNull();
  });

  it('finds the new root among folders of the same name', () => {
    const folders = [
      { id: 'old', parentId: null, name: 'Imported from PuTTY' },
      { id: 'sub', parentId: 'new', name: 'Imported from PuTTY' },
      { id: 'new', parentId: null, name: 'Imported from PuTTY' },
    ];
    expect(findNewRoot(folders, new Set(['old']), 'Imported from PuTTY')?.id).toBe('new');
    expect(findNewRoot(folders, new Set(['old', 'new']), 'Imported from PuTTY')).toBeNull();
  });
});

describe('ImportDialog', () => {
  let snapshot: StateSnapshot;
  let commands: { [K in keyof ImportCommands]: ReturnType<typeof vi.fn> };
  let dialogs: { [K in keyof DialogPorts]: ReturnType<typeof vi.fn> };
  let expand: ReturnType<typeof vi.fn>;
  let dialog: ImportDialog;
  const preview: ImportPreview = {
    items: [
      item('web', { folder: ['A'] }),
      item('db', { duplicate: true }),
      item('<b>x</b>', { host: '<img src=x onerror=alert(1)>' }),
      item('desk', { protocol: 'rdp', port: 3389 }),
      item('e'),
    ],
    skipped: [{ folder: ['A'], name: 'tel', kind: 'Telnet', reason: 'unsupportedType' }],
  };

  const el = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
  const boxes = () => [...document.querySelectorAll<HTMLInputElement>('#import-rows input[type=checkbox]')];
  const submit = () => el<HTMLButtonElement>('import-submit');

  beforeEach(async () => {
    installDialogShim();
    setLanguage('en');
    document.body.innerHTML = body;
    snapshot = {
      ...emptySnapshot,
      folders: [{ id: 'f0', parentId: null, name: 'Imported from MobaXterm' }],
      connections: [conn({ id: 'saved-db', name: 'Main database', host: 'db.lan', port: 22, username: 'root' })],
    };
    commands = {
      importSources: vi.fn().mockResolvedValue(['mobaxterm', 'putty']),
      importPreview: vi.fn().mockResolvedValue(preview),
      importApply: vi.fn(),
    };
    dialogs = {
      message: vi.fn().mockResolvedValue(undefined),
      confirm: vi.fn(),
      openFile: vi.fn().mockResolvedValue('/home/me/s.mxtsessions'),
      saveFile: vi.fn(),
    };
    expand = vi.fn();
    dialog = new ImportDialog({
      snapshot: () => snapshot,
      apply: (s) => {
        snapshot = s;
      },
      expand,
      commands: commands as unknown as ImportCommands,
      dialogs: dialogs as unknown as DialogPorts,
    });
    await dialog.ready;
  });
  afterEach(() => setLanguage('en'));

  it('offers one menu item per source', () => {
    expect(dialog.menuItems().map((m) => [m.label, m.icon])).toEqual([
      ['From MobaXterm (.mxtsessions or MobaXterm.ini)…', 'upload'],
      ['From PuTTY (sessions saved in ~/.putty)…', 'upload'],
    ]);
  });

  it('keeps MobaXterm alone when the sources cannot be asked', async () => {
    commands.importSources.mockRejectedValue(new Error('down'));
    const other = new ImportDialog({ snapshot: () => snapshot, apply: () => {}, expand, commands: commands as unknown as ImportCommands, dialogs: dialogs as unknown as DialogPorts });
    await other.ready;
    expect(other.menuItems().map((m) => m.label)).toEqual(['From MobaXterm (.mxtsessions or MobaXterm.ini)…']);
  });

  it('previews a file and renders the table, counts and skipped list', async () => {
    await dialog.start('mobaxterm');
    expect(dialogs.openFile).toHaveBeenCalledWith({
      title: 'MobaXterm sessions file',
      multiple: false,
      directory: false,
      filters: [
        { name: 'MobaXterm sessions file', extensions: ['mxtsessions', 'ini'] },
        { name: 'All files', extensions: ['*'] },
      ],
    });
    expect(commands.importPreview).toHaveBeenCalledWith('mobaxterm', '/home/me/s.mxtsessions');
    expect(el<HTMLDialogElement>('import-dialog').open).toBe(true);
    expect(el('import-title-text').textContent).toBe('Import from MobaXterm');
    expect(el('import-hint').textContent).toContain('“Imported from MobaXterm”');
    expect(el('import-found').textContent).toBe('5 sessions found');
    expect(el('import-selected').textContent).toBe('4 selected');
    expect(boxes().map((b) => b.checked)).toEqual([true, false, true, true, true]);
    const rows = [...document.querySelectorAll('#import-rows tr')];
    expect(rows[1]?.classList.contains('dup')).toBe(true);
    expect(rows[1]?.textContent).toContain('already exists as “Main database”');
    // File texts stay text.
    expect(document.querySelector('#import-rows b, #import-rows img')).toBeNull();
    expect(rows[2]?.textContent).toContain('<img src=x onerror=alert(1)>:22');
    expect(el('import-skipped').hidden).toBe(false);
    expect(el('import-skipped-summary').textContent).toBe('1 session skipped');
    expect(el('import-skipped-list').textContent).toBe('A / tel — Telnet not supported');
    const all = el<HTMLInputElement>('import-select-all');
    expect([all.checked, all.indeterminate]).toEqual([false, true]);
    expect(submit().textContent).toBe('Import (4)');

    all.checked = true;
    all.dispatchEvent(new Event('change'));
    expect(boxes().every((b) => b.checked)).toBe(true);
    expect(submit().textContent).toBe('Import (5)');
    all.checked = false;
    all.dispatchEvent(new Event('change'));
    expect(boxes().some((b) => b.checked)).toBe(false);
    expect([submit().textContent, submit().disabled]).toEqual(['Import', true]);
    boxes()[0]!.checked = true;
    boxes()[0]!.dispatchEvent(new Event('change'));
    boxes()[3]!.checked = true;
    boxes()[3]!.dispatchEvent(new Event('change'));
    expect([all.checked, all.indeterminate]).toEqual([false, true]);
    expect(submit().textContent).toBe('Import (2)');
    expect(el('import-selected').textContent).toBe('2 selected');
  });

  it('ends without a dialog on a cancelled choice, a failure and an empty preview', async () => {
    dialogs.openFile.mockResolvedValueOnce(null);
    await dialog.start('mobaxterm');
    expect(commands.importPreview).not.toHaveBeenCalled();
    commands.importPreview.mockRejectedValueOnce(new BackendError({ parts: [{ code: 'import.mobaxterm.invalid', params: {} }] }));
    await dialog.start('mobaxterm');
    expect(dialogs.message).toHaveBeenLastCalledWith(
      'This file does not look like a MobaXterm export (no [Bookmarks] section found)',
      'Halcyra',
      'error',
    );
    commands.importPreview.mockResolvedValueOnce({ items: [], skipped: [] });
    await dialog.start('putty');
    expect(commands.importPreview).toHaveBeenLastCalledWith('putty', null);
    expect(dialogs.message).toHaveBeenLastCalledWith('No sessions found.', 'Halcyra', 'info');
    expect(el<HTMLDialogElement>('import-dialog').open).toBe(false);
  });

  it('opens previews of duplicates only or of skipped sessions only with nothing to import', async () => {
    commands.importPreview.mockResolvedValueOnce({ items: [item('a', { duplicate: true })], skipped: [] });
    await dialog.start('putty');
    expect(el('import-title-text').textContent).toBe('Import from PuTTY');
    expect([submit().textContent, submit().disabled]).toEqual(['Import', true]);
    expect(el<HTMLInputElement>('import-select-all').checked).toBe(false);
    expect(el('import-skipped').hidden).toBe(true);
    commands.importPreview.mockResolvedValueOnce({ items: [], skipped: preview.skipped });
    await dialog.start('putty');
    expect(boxes()).toHaveLength(0);
    expect(el<HTMLInputElement>('import-select-all').disabled).toBe(true);
    expect(el('import-skipped').hidden).toBe(false);
  });

  it('imports the selection, expands the new root, and keeps the dialog open on a failure', async () => {
    await dialog.start('mobaxterm');
    commands.importApply.mockRejectedValueOnce(
      new BackendError({ parts: [{ code: 'file.write', params: { path: '/data/connections.tmp' } }, { text: 'Is a directory' }] }),
    );
    submit().click();
    await vi.waitFor(() => expect(el('import-error').textContent).not.toBe(''));
    expect(el('import-error').textContent).toContain('/data/connections.tmp');
    expect(el<HTMLDialogElement>('import-dialog').open).toBe(true);
    expect(submit().disabled).toBe(false);
    const [items, rootName] = commands.importApply.mock.calls[0]!;
    expect((items as ImportItem[]).map((i) => i.name)).toEqual(['web', '<b>x</b>', 'desk', 'e']);
    expect(rootName).toBe('Imported from MobaXterm');

    const reply: StateSnapshot = {
      ...emptySnapshot,
      folders: [...snapshot.folders, { id: 'f1', parentId: null, name: 'Imported from MobaXterm' }, { id: 'f2', parentId: 'f1', name: 'A' }],
    };
    commands.importApply.mockResolvedValueOnce(reply);
    submit().click();
    await vi.waitFor(() => expect(expand).toHaveBeenCalledWith('f1'));
    expect(snapshot).toBe(reply);
    expect(el<HTMLDialogElement>('import-dialog').open).toBe(false);
  });

  it('renders again in the new language while open', async () => {
    await dialog.start('putty');
    setLanguage('es');
    expect(el('import-title-text').textContent).toBe('Importar desde PuTTY');
    expect(el('import-hint').textContent).toContain('Importado de PuTTY');
    expect(dialog.menuItems()[1]?.label).toBe('Desde PuTTY (sesiones guardadas en ~/.putty)…');
    expect(document.querySelector('#import-list th[data-i18n="import.col.host"]')?.textContent).toBe('Host');
    setLanguage('zh');
    expect(dialog.menuItems()[1]?.label).toBe('从 PuTTY 导入（保存在 ~/.putty 中的会话）…');
    setLanguage('pt');
    expect(dialog.menuItems()[1]?.label).toBe('Do PuTTY (sessões salvas em ~/.putty)…');
  });
});
