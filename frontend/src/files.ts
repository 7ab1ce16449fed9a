// The Files tab of the sidebar: one remote folder of the focused SSH session over SFTP, with folder navigation,
// following the terminal's folder, transfers with a progress bar, new folders, renames, deletes and `cd` into the
// terminal. Names, paths and errors from the server are set as text, never as markup.
import { api, copyText, errorText, invokeCommand, jsonChannel } from './api';
import {
  ListingGuard,
  Places,
  cdCommand,
  checkedName,
  folderToList,
  formatSize,
  modeText,
  modifiedText,
  parentPath,
  progressView,
  renamedPath,
  statusText,
  type Place,
} from './filesLogic';
import { currentLocale, onLanguageChange, translator } from './i18n';
import type { IpcChannel } from './ipc';
import { filesStrings } from './strings';
import type { SftpEntry, TransferProgress } from './types';
import { byId, el, focusReturner, icon, showContextMenu, showPrompt, type MenuEntry } from './ui';

/** What the panel is given of the focused SSH tab. */
export interface FilesTarget {
  sessionId: string | null;
  cwd: string | null;
  send(text: string): void;
}

/** The commands the panel sends (the real ones unless a test gives its own). */
export type FilesCommands = Pick<typeof api, 'sftpList' | 'sftpDownload' | 'sftpUpload' | 'sftpMkdir' | 'sftpRename' | 'sftpDelete'>;

/** The window's dialogs and services the panel uses. */
export interface FilesPorts {
  commands: FilesCommands;
  progressChannel(handler: (p: TransferProgress) => void): IpcChannel;
  pickFolder(title: string, start: string | null): Promise<string | null>;
  pickFiles(title: string): Promise<string[]>;
  downloadFolder(): Promise<string | null>;
  confirm(message: string): Promise<boolean>;
  alert(message: string): Promise<void>;
  copy(text: string): Promise<void>;
}

function pathsOf(reply: unknown): string[] {
  if (typeof reply === 'string' && reply !== '') return [reply];
  if (Array.isArray(reply)) return reply.filter((p): p is string => typeof p === 'string' && p !== '');
  return [];
}

export const windowPorts: FilesPorts = {
  commands: api,
  progressChannel: (handler) => jsonChannel<TransferProgress>(handler),
  async pickFolder(title, start) {
    const options: Record<string, unknown> = { title, directory: true, multiple: false };
    if (start) options.defaultPath = start;
    return pathsOf(await invokeCommand('plugin:dialog|open', { options }))[0] ?? null;
  },
  async pickFiles(title) {
    return pathsOf(await invokeCommand('plugin:dialog|open', { options: { title, multiple: true, directory: false } }));
  },
  async downloadFolder() {
    try {
      const dir = await invokeCommand<string>('plugin:path|resolve_directory', { directory: 'download' });
      return typeof dir === 'string' && dir !== '' ? dir : null;
    } catch {
      return null;
    }
  },
  async confirm(message) {
    try {
      return (await invokeCommand('plugin:dialog|message', { message, title: 'Halcyra', kind: 'warning', buttons: 'okCancel' })) === true;
    } catch {
      return window.confirm(message);
    }
  },
  async alert(message) {
    try {
      await invokeCommand('plugin:dialog|message', { message, title: 'Halcyra', kind: 'error' });
    } catch {
      window.alert(message);
    }
  },
  copy: (text) => copyText(text),
};

export interface FilesPanel {
  setTarget(target: FilesTarget | null): void;
}

const TRANSFER_HIDE_MS = 4000;

export function createFilesPanel(onFirstSession: () => void, ports: FilesPorts = windowPorts): FilesPanel {
  const t = translator(filesStrings);
  const panel = byId('files-panel');
  const list = byId('files-list');
  const pathField = byId<HTMLInputElement>('files-path');
  const empty = byId('files-empty');
  const status = byId('files-status');
  const follow = byId('files-follow');
  const transfer = byId('files-transfer');
  const transferLabel = transfer.querySelector<HTMLElement>('.transfer-label')!;
  const transferFill = transfer.querySelector<HTMLElement>('.transfer-fill')!;

  const places = new Places();
  const guard = new ListingGuard();
  let target: FilesTarget | null = null;
  let place: Place | null = null;
  let folder: string | null = null; // the folder of the listing shown
  let entries: SftpEntry[] = [];
  let selection = new Set<string>();
  let statusOf: () => string = () => '';
  let hideTimer: ReturnType<typeof setTimeout> | null = null;

  const session = () => target?.sessionId ?? null;
  const setStatus = (make: () => string) => {
    statusOf = make;
    status.textContent = make();
  };

  // ---- Listing ----

  async function listFolder(path: string): Promise<void> {
    const sessionId = session();
    if (sessionId === null) return;
    const ticket = guard.start();
    setStatus(() => t('files.loading'));
    try {
      const listing = await ports.commands.sftpList(sessionId, path);
      if (!guard.current(ticket, sessionId, session())) return;
      entries = listing.entries;
      folder = listing.path;
      if (place) place.path = listing.path;
      pathField.value = listing.path;
      selection = new Set();
      draw();
      const shown = entries;
      setStatus(() => statusText(t, shown));
    } catch (failure) {
      // Only the newest listing of the session it was made for may report.
      if (!guard.current(ticket, sessionId, session())) return;
      setStatus(() => errorText(failure));
    }
  }

  function row(entry: SftpEntry | null): HTMLElement {
    const r = el('div', 'file-row');
    r.setAttribute('role', 'option');
    if (entry === null) {
      r.append(icon('up'), el('span', 'file-name', '..'));
      r.addEventListener('dblclick', () => void listFolder(parentPath(folder ?? '/')));
      return r;
    }
    const locale = currentLocale();
    if (selection.has(entry.path)) r.classList.add('selected');
    if (entry.name.startsWith('.')) r.classList.add('hidden-file');
    let tip = `${entry.path}\n${modeText(entry.mode)}  ${modifiedText(entry.modified, locale)}`;
    if (entry.isLink) tip += `\n${t('files.symlink')}`;
    r.title = tip;
    r.dataset.path = entry.path;
    r.append(icon(entry.isDir ? 'folder' : 'file'), el('span', 'file-name', entry.name));
    if (entry.isLink) r.append(icon('link', 'file-link'));
    r.append(el('span', 'file-size', entry.isDir ? '' : formatSize(entry.size, locale)));
    r.addEventListener('click', (event) => {
      if (event.ctrlKey || event.metaKey) {
        if (selection.has(entry.path)) selection.delete(entry.path);
        else selection.add(entry.path);
      } else {
        selection = new Set([entry.path]);
      }
      draw();
    });
    r.addEventListener('dblclick', () => {
      if (entry.isDir) void listFolder(entry.path);
      else void download([entry]);
    });
    r.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (!selection.has(entry.path)) selection = new Set([entry.path]);
      draw();
      showContextMenu(event.clientX, event.clientY, entryMenu(entry));
    });
    return r;
  }

  function draw(): void {
    const rows: HTMLElement[] = [];
    if (folder !== null && folder !== '/') rows.push(row(null));
    for (const entry of entries) rows.push(row(entry));
    list.replaceChildren(...rows);
  }

  const selected = () => entries.filter((e) => selection.has(e.path));

  // ---- Menus ----

  function typeCd(path: string): void {
    const command = cdCommand(path);
    if (command === null) {
      setStatus(() => t('files.invalidName'));
      return;
    }
    target?.send(command);
  }

  function entryMenu(entry: SftpEntry): MenuEntry[] {
    const chosen = selected();
    const files = chosen.filter((e) => !e.isDir);
    const items: MenuEntry[] = [];
    if (entry.isDir) items.push({ label: t('files.open'), icon: 'folder-open', action: () => void listFolder(entry.path) });
    items.push(
      {
        label: files.length > 1 ? t('files.downloadMany', { n: files.length }) : t('files.download'),
        icon: 'download',
        disabled: files.length === 0,
        action: () => void download(files),
      },
      {
        label: t('files.openInTerminal'),
        icon: 'ssh',
        action: () => typeCd(entry.isDir ? entry.path : (folder ?? parentPath(entry.path))),
      },
      'separator',
      { label: t('files.rename'), icon: 'rename', disabled: chosen.length !== 1, action: () => void rename(entry) },
      { label: t('files.copyPath'), icon: 'copy', action: () => void ports.copy(entry.path) },
      'separator',
      { label: t('files.delete'), icon: 'delete', danger: true, action: () => void remove(chosen) },
    );
    return items;
  }

  function folderMenu(): MenuEntry[] {
    const shown = folder ?? '';
    return [
      { label: t('files.uploadHere'), icon: 'upload', action: () => void upload() },
      { label: t('files.newFolder'), icon: 'folder-plus', action: () => void makeFolder() },
      { label: t('files.refresh'), icon: 'refresh', action: () => void listFolder(shown) },
      'separator',
      { label: t('files.openFolderInTerminal'), icon: 'ssh', action: () => typeCd(shown) },
      { label: t('files.copyPath'), icon: 'copy', action: () => void ports.copy(shown) },
    ];
  }

  // ---- Transfers ----

  function showProgress(verb: string, p: TransferProgress): void {
    const view = progressView(t, verb, p, currentLocale());
    transfer.hidden = false;
    transferLabel.textContent = view.label;
    transferFill.style.width = `${view.percent}%`;
  }

  async function runTransfer(verb: string, start: (channel: IpcChannel) => Promise<void>): Promise<void> {
    const channel = ports.progressChannel((p) => showProgress(verb, p));
    try {
      await start(channel);
      transferLabel.textContent = t('files.transferDone', { verb });
    } catch (failure) {
      transfer.hidden = false;
      transferLabel.textContent = t('files.transferFailed', { error: errorText(failure) });
    }
    if (hideTimer !== null) clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      transfer.hidden = true;
      hideTimer = null;
    }, TRANSFER_HIDE_MS);
  }

  async function download(chosen: readonly SftpEntry[]): Promise<void> {
    const sessionId = session();
    if (sessionId === null || chosen.length === 0) return;
    const dir = await ports.pickFolder(t('files.downloadTo'), await ports.downloadFolder());
    if (dir === null) return;
    const paths = chosen.map((e) => e.path);
    await runTransfer(t('files.downloading'), (channel) => ports.commands.sftpDownload(sessionId, paths, dir, channel));
  }

  async function upload(): Promise<void> {
    const sessionId = session();
    if (sessionId === null) return;
    const destination = folder ?? '';
    const files = await ports.pickFiles(t('files.uploadTo', { path: destination }));
    if (files.length === 0) return;
    await runTransfer(t('files.uploading'), (channel) => ports.commands.sftpUpload(sessionId, files, destination, channel));
    if (folder === destination && session() === sessionId) await listFolder(destination);
  }

  // ---- Folder commands ----

  async function makeFolder(): Promise<void> {
    const sessionId = session();
    if (sessionId === null) return;
    const parent = folder ?? '';
    const value = await showPrompt({
      title: t('files.newFolderTitle'),
      label: t('files.inside', { path: parent }),
      action: t('files.create'),
      value: '',
      submit: async (text) => {
        const name = checkedName(text);
        if (name === null) throw new Error(t('files.invalidName'));
        await ports.commands.sftpMkdir(sessionId, parent, name);
      },
    });
    if (value !== null) await listFolder(parent);
  }

  async function rename(entry: SftpEntry): Promise<void> {
    const sessionId = session();
    if (sessionId === null) return;
    const value = await showPrompt({
      title: t('files.renameTitle'),
      label: entry.path,
      value: entry.name,
      action: t('files.renameAction'),
      submit: async (text) => {
        const name = checkedName(text);
        if (name === null) throw new Error(t('files.invalidName'));
        await ports.commands.sftpRename(sessionId, entry.path, renamedPath(entry.path, name));
      },
    });
    if (value !== null && folder !== null) await listFolder(folder);
  }

  async function remove(chosen: readonly SftpEntry[]): Promise<void> {
    const sessionId = session();
    if (sessionId === null || chosen.length === 0) return;
    const question =
      chosen.length === 1 ? t('files.confirmDeleteOne', { name: chosen[0]!.name }) : t('files.confirmDeleteMany', { n: chosen.length });
    // The window's own box leaves the page's focus where it can no longer be seen.
    const back = focusReturner();
    try {
      if (!(await ports.confirm(question))) return;
      for (const entry of chosen) {
        try {
          await ports.commands.sftpDelete(sessionId, entry.path, entry.isDir);
        } catch (failure) {
          await ports.alert(errorText(failure));
          break;
        }
      }
      if (folder !== null) await listFolder(folder);
    } finally {
      back();
    }
  }

  // ---- Toolbar ----

  byId('files-up').addEventListener('click', () => void listFolder(parentPath(folder ?? '/')));
  byId('files-home').addEventListener('click', () => void listFolder(''));
  byId('files-refresh').addEventListener('click', () => void listFolder(folder ?? ''));
  byId('files-upload').addEventListener('click', () => void upload());
  byId('files-download').addEventListener('click', () => void download(selected().filter((e) => !e.isDir)));
  byId('files-mkdir').addEventListener('click', () => void makeFolder());
  follow.addEventListener('click', () => {
    if (session() === null || place === null) return;
    place.follow = !place.follow;
    follow.classList.toggle('on', place.follow);
    if (place.follow && target?.cwd) void listFolder(target.cwd);
  });
  pathField.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    void listFolder(pathField.value.trim() || '/');
  });
  list.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (session() !== null) showContextMenu(event.clientX, event.clientY, folderMenu());
  });

  onLanguageChange(() => {
    if (session() === null) return;
    draw();
    status.textContent = statusOf();
  });

  return {
    setTarget(next) {
      const previous = session();
      target = next;
      const sessionId = session();
      if (sessionId === null) {
        panel.classList.add('disconnected');
        empty.hidden = false;
        list.replaceChildren();
        pathField.value = '';
        setStatus(() => '');
        place = null;
        folder = null;
        entries = [];
        selection = new Set();
        return;
      }
      panel.classList.remove('disconnected');
      empty.hidden = true;
      const taken = places.take(sessionId, next!.cwd);
      place = taken.place;
      if (taken.fresh) onFirstSession();
      follow.classList.toggle('on', place.follow);
      const path = folderToList(previous, { sessionId, cwd: next!.cwd }, place, folder);
      if (path !== null) void listFolder(path);
    },
  };
}
