// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from '../src/api';
import { createFilesPanel, type FilesCommands, type FilesPorts, type FilesTarget } from '../src/files';
import {
  cdCommand,
  checkedName,
  formatSize,
  modeText,
  modifiedText,
  parentPath,
  progressView,
  renamedPath,
  shellQuote,
} from '../src/filesLogic';
import { setLanguage, translator } from '../src/i18n';
import { filesStrings } from '../src/strings';
import type { SftpEntry, SftpListing, TransferProgress } from '../src/types';
import { installDialogShim } from './dialogShim';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));
const t = translator(filesStrings);

describe('the texts of the files panel', () => {
  it('formats sizes in the locale', () => {
    expect([1023, 1024, 1536, 10240, 1048576, 5 * 1024 ** 4, 2048 * 1024 ** 4].map((n) => formatSize(n, 'en'))).toEqual([
      '1023 B',
      '1 KB',
      '1.5 KB',
      '10 KB',
      '1 MB',
      '5 TB',
      '2,048 TB',
    ]);
    expect(formatSize(1536, 'pt-BR')).toBe('1,5 KB');
  });

  it('shows the permission bits and the local date', () => {
    expect(modeText(0o755)).toBe('rwxr-xr-x');
    expect(modeText(0o100644)).toBe('rw-r--r--');
    expect(modeText(0o120777)).toBe('rwxrwxrwx');
    expect(modeText(null)).toBe('');
    expect(modifiedText(0, 'en')).toBe('');
    expect(modifiedText(null, 'en')).toBe('');
    const when = 1700000000;
    expect(modifiedText(when, 'en')).toBe(
      new Intl.DateTimeFormat('en', { dateStyle: 'short', timeStyle: 'short' }).format(new Date(when * 1000)),
    );
  });

  it('finds parents, renames inside the folder and quotes for the shell', () => {
    expect(['/', '/home', '/home/user', '/home/user/', 'rel/x'].map(parentPath)).toEqual(['/', '/', '/home', '/home', 'rel']);
    expect(renamedPath('/a.txt', 'b.txt')).toBe('/b.txt');
    expect(renamedPath('/home/user/x', checkedName('  y  ')!)).toBe('/home/user/y');
    expect([checkedName(''), checkedName('   '), checkedName('a/b')]).toEqual([null, null, null]);
    expect(shellQuote("/tmp/it's")).toBe("'/tmp/it'\\''s'");
    expect(cdCommand("/tmp/it's")).toBe("cd '/tmp/it'\\''s'\r");
  });

  it('refuses to type paths with control characters', () => {
    for (const bad of ['/tmp/a\u0003b', '/tmp/x\ry', '/tmp/\u001b[31m', '/tmp/\u007f', '/tmp/\u009b1', '/tmp/\u0000']) {
      expect(cdCommand(bad)).toBeNull();
    }
    expect(cdCommand('/tmp/é ✓ \u00a0')).toBe("cd '/tmp/é ✓ \u00a0'\r");
  });

  it('labels progress with the counter only for several files', () => {
    const p = (index: number, count: number, done: number, total: number): TransferProgress => ({ file: 'a.bin', index, count, done, total });
    expect(progressView(t, 'Downloading', p(1, 1, 512, 1024), 'en')).toEqual({
      label: 'Downloading a.bin — 512 B of 1 KB',
      percent: 50,
    });
    expect(progressView(t, 'Uploading', p(2, 3, 1, 3), 'en')).toEqual({ label: 'Uploading 2/3 · a.bin — 1 B of 3 B', percent: 33 });
    expect(progressView(t, 'Uploading', p(1, 1, 2048, 0), 'en')).toEqual({ label: 'Uploading a.bin — 2 KB', percent: 100 });
  });
});

// ---- The panel on the real markup ----

const entry = (name: string, over: Partial<SftpEntry> = {}): SftpEntry => ({
  name,
  path: `/srv/${name}`,
  isDir: false,
  isLink: false,
  size: 10,
  modified: 1700000000,
  mode: 0o100644,
  ...over,
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const rows = () => [...$('files-list').querySelectorAll('.file-row')].map((r) => r.querySelector('.file-name')!.textContent);
const menuLabels = () => [...document.querySelectorAll('.context-menu .menu-label')].map((m) => m.textContent);
const clickMenu = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.context-menu .menu-item')].find((b) => b.textContent === label)!.click();

function setup(listing: (sessionId: string, path: string) => Promise<SftpListing>, over: Partial<FilesPorts> = {}) {
  const commands = {
    sftpList: vi.fn(listing),
    sftpDownload: vi.fn(async () => {}),
    sftpUpload: vi.fn(async () => {}),
    sftpMkdir: vi.fn(async () => {}),
    sftpRename: vi.fn(async () => {}),
    sftpDelete: vi.fn(async () => {}),
  };
  const ports: FilesPorts = {
    commands: commands as unknown as FilesCommands,
    progressChannel: (handler) => ({ id: 1, handler }) as never,
    pickFolder: vi.fn(async () => '/local/dl'),
    pickFiles: vi.fn(async () => ['/local/a.txt']),
    downloadFolder: vi.fn(async () => '/home/me/Downloads'),
    confirm: vi.fn(async () => true),
    alert: vi.fn(async () => {}),
    copy: vi.fn(async () => {}),
    ...over,
  };
  const firstSeen = vi.fn();
  const panel = createFilesPanel(firstSeen, ports);
  const sent: string[] = [];
  const target = (sessionId: string | null, cwd: string | null): FilesTarget => ({ sessionId, cwd, send: (text) => sent.push(text) });
  return { panel, commands, ports, firstSeen, sent, target };
}

const folderOf = (path: string, names: SftpEntry[]): SftpListing => ({ path, entries: names });

beforeEach(() => {
  document.body.innerHTML = body;
  installDialogShim();
  setLanguage('en');
});

describe('the files panel', () => {
  it('is disconnected without a session and lists the terminal folder of a new session', async () => {
    const { panel, commands, firstSeen, target } = setup(async (_s, path) =>
      folderOf(path || '/home/u', [entry('d', { isDir: true, path: `${path}/d` }), entry('.hidden'), entry('f')]),
    );
    panel.setTarget(null);
    expect($('files-panel').classList.contains('disconnected')).toBe(true);
    expect($('files-empty').hidden).toBe(false);

    panel.setTarget(target('s1', '/srv'));
    expect($('files-panel').classList.contains('disconnected')).toBe(false);
    expect($('files-status').textContent).toBe('Loading…');
    await settle();
    expect(commands.sftpList).toHaveBeenCalledWith('s1', '/srv');
    expect(firstSeen).toHaveBeenCalledTimes(1);
    expect(rows()).toEqual(['..', 'd', '.hidden', 'f']);
    expect($('files-list').querySelectorAll('.hidden-file').length).toBe(1);
    expect($<HTMLInputElement>('files-path').value).toBe('/srv');
    expect($('files-status').textContent).toBe('1 folder · 2 files');

    // The same cwd again lists nothing; a new one lists it; a focused non-SSH tab disconnects.
    panel.setTarget(target('s1', '/srv'));
    expect(commands.sftpList).toHaveBeenCalledTimes(1);
    panel.setTarget(target('s1', '/tmp'));
    await settle();
    expect(commands.sftpList).toHaveBeenLastCalledWith('s1', '/tmp');
    panel.setTarget(null);
    expect($('files-list').children.length).toBe(0);
    expect($<HTMLInputElement>('files-path').value).toBe('');
  });

  it('keeps each session its own place and follow flag', async () => {
    const { panel, commands, firstSeen, target } = setup(async (_s, path) => folderOf(path || '/home/u', []));
    panel.setTarget(target('s1', '/one'));
    await settle();
    // Follow off, then somewhere else: focusing the tab again keeps the folder.
    $('files-follow').click();
    expect($('files-follow').classList.contains('on')).toBe(false);
    $<HTMLInputElement>('files-path').value = ' /elsewhere ';
    $('files-path').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await settle();
    expect(commands.sftpList).toHaveBeenLastCalledWith('s1', '/elsewhere');

    panel.setTarget(target('s2', null));
    await settle();
    expect(commands.sftpList).toHaveBeenLastCalledWith('s2', '');
    expect($('files-follow').classList.contains('on')).toBe(true);
    panel.setTarget(target('s1', '/one'));
    await settle();
    expect(commands.sftpList).toHaveBeenLastCalledWith('s1', '/elsewhere');
    expect($('files-follow').classList.contains('on')).toBe(false);
    expect(firstSeen).toHaveBeenCalledTimes(2);
  });

  it('shows only the newest listing, and no error of another session', async () => {
    const answers = new Map<string, Deferred<SftpListing>>();
    const { panel, target } = setup((_s, path) => {
      const d = deferred<SftpListing>();
      answers.set(path, d);
      return d.promise;
    });
    panel.setTarget(target('s1', '/a'));
    await settle();
    answers.get('/a')!.resolve(folderOf('/a', [entry('x', { isDir: true, path: '/a/x' }), entry('y', { isDir: true, path: '/a/y' })]));
    await settle();
    const dbl = (name: string) =>
      [...$('files-list').querySelectorAll('.file-row')].find((r) => r.textContent?.includes(name))!.dispatchEvent(
        new MouseEvent('dblclick', { bubbles: true }),
      );
    dbl('x');
    dbl('y');
    answers.get('/a/y')!.resolve(folderOf('/a/y', [entry('from-y')]));
    await settle();
    answers.get('/a/x')!.resolve(folderOf('/a/x', [entry('from-x')]));
    await settle();
    expect(rows()).toEqual(['..', 'from-y']);

    // A failing listing of s1 that answers after the focus moved to s2 does not land in s2's status line.
    $('files-refresh').click();
    panel.setTarget(target('s2', '/b'));
    answers.get('/a/y')!.reject(new BackendError({ parts: [{ code: 'sftp.list', params: { path: '/a/y' } }] }));
    answers.get('/b')!.resolve(folderOf('/b', []));
    await settle();
    expect($('files-status').textContent).toBe('0 folders · 0 files');
    // No newer listing, but the focus went to a tab without a session: the late error is dropped too.
    $('files-refresh').click();
    panel.setTarget(null);
    answers.get('/b')!.reject(new BackendError({ parts: [{ code: 'sftp.list', params: { path: '/b' } }] }));
    await settle();
    expect($('files-status').textContent).toBe('');
    panel.setTarget(target('s2', '/b'));
    answers.get('/b')!.resolve(folderOf('/b', []));
    await settle();
    $('files-refresh').click();
    answers.get('/b')!.reject(new BackendError({ parts: [{ code: 'sftp.list', params: { path: '/b' } }] }));
    await settle();
    expect($('files-status').textContent).toBe("Couldn't list /b");
  });

  it('types cd only for safe paths, and sets server names as text', async () => {
    const evil = entry('<img src=x onerror=alert(1)>', { isDir: true, path: '/srv/<img src=x onerror=alert(1)>' });
    const ctrl = entry('bad\u0003name', { isDir: true, path: '/srv/bad\u0003name' });
    const quote = entry("it's", { isDir: true, path: "/srv/it's" });
    const { panel, sent, target } = setup(async () => folderOf('/srv', [evil, ctrl, quote]));
    panel.setTarget(target('s1', '/srv'));
    await settle();
    expect($('files-list').querySelector('img')).toBeNull();
    const rowOf = (path: string) => [...$('files-list').querySelectorAll<HTMLElement>('.file-row')].find((r) => r.dataset.path === path)!;
    rowOf("/srv/it's").dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    clickMenu('Open in terminal');
    expect(sent).toEqual(["cd '/srv/it'\\''s'\r"]);
    rowOf('/srv/bad\u0003name').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    clickMenu('Open in terminal');
    expect(sent).toHaveLength(1);
    expect($('files-status').textContent).toBe('Invalid name.');
  });

  it('downloads only the selected files and deletes the whole selection after asking', async () => {
    const files = [entry('dir', { isDir: true }), entry('a'), entry('b')];
    const { panel, commands, ports, target } = setup(async () => folderOf('/srv', files));
    panel.setTarget(target('s1', '/srv'));
    await settle();
    const rowOf = (name: string) => $('files-list').querySelector<HTMLElement>(`[data-path="/srv/${name}"]`)!;
    rowOf('dir').click();
    rowOf('a').dispatchEvent(new MouseEvent('click', { ctrlKey: true, bubbles: true }));
    rowOf('b').dispatchEvent(new MouseEvent('click', { ctrlKey: true, bubbles: true }));
    expect($('files-list').querySelectorAll('.selected').length).toBe(3);
    rowOf('a').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    expect(menuLabels()).toEqual(['Download 2 files…', 'Open in terminal', 'Rename…', 'Copy path', 'Delete']);
    clickMenu('Download 2 files…');
    await settle();
    await settle();
    expect(ports.pickFolder).toHaveBeenCalledWith('Download to folder…', '/home/me/Downloads');
    expect(commands.sftpDownload).toHaveBeenCalledWith('s1', ['/srv/a', '/srv/b'], '/local/dl', expect.anything());

    rowOf('a').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    commands.sftpDelete.mockImplementationOnce(async () => {}).mockImplementationOnce(async () => {
      throw new BackendError({ parts: [{ code: 'sftp.rmdir', params: { path: '/srv/a' } }] });
    });
    clickMenu('Delete');
    await settle();
    await settle();
    expect(ports.confirm).toHaveBeenCalledWith("Delete 3 items from the server? This can't be undone.");
    expect(commands.sftpDelete.mock.calls).toEqual([
      ['s1', '/srv/dir', true],
      ['s1', '/srv/a', false],
    ]);
    expect(ports.alert).toHaveBeenCalledWith("Couldn't delete the folder /srv/a (it must be empty)");
  });

  it('shows upload progress, relists the destination and refuses a bad folder name', async () => {
    let report: ((p: TransferProgress) => void) | null = null;
    const upload = deferred<void>();
    const { panel, commands, target } = setup(async () => folderOf('/srv', []), {
      progressChannel: (handler) => {
        report = handler;
        return {} as never;
      },
    });
    commands.sftpUpload.mockImplementation(() => upload.promise);
    panel.setTarget(target('s1', '/srv'));
    await settle();
    $('files-upload').click();
    await settle();
    expect(commands.sftpUpload).toHaveBeenCalledWith('s1', ['/local/a.txt'], '/srv', expect.anything());
    report!({ file: 'a.txt', index: 1, count: 1, done: 5, total: 10 });
    expect($('files-transfer').hidden).toBe(false);
    expect($('files-transfer').querySelector('.transfer-label')!.textContent).toBe('Uploading a.txt — 5 B of 10 B');
    expect($('files-transfer').querySelector<HTMLElement>('.transfer-fill')!.style.width).toBe('50%');
    const listed = commands.sftpList.mock.calls.length;
    upload.resolve();
    await settle();
    await settle();
    expect($('files-transfer').querySelector('.transfer-label')!.textContent).toBe('Uploading: done');
    expect(commands.sftpList.mock.calls.length).toBe(listed + 1);

    $('files-mkdir').click();
    const field = ($('prompt-form') as HTMLFormElement).elements.namedItem('value') as HTMLInputElement;
    field.value = 'a/b';
    ($('prompt-form') as HTMLFormElement).requestSubmit($('prompt-ok'));
    await settle();
    expect($('prompt-error').textContent).toBe('Invalid name.');
    expect(commands.sftpMkdir).not.toHaveBeenCalled();
    field.value = ' new ';
    ($('prompt-form') as HTMLFormElement).requestSubmit($('prompt-ok'));
    await settle();
    expect(commands.sftpMkdir).toHaveBeenCalledWith('s1', '/srv', 'new');
  });
});
