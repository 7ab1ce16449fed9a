// The command client: every call from the page to the back-end goes through here. A rejected command becomes a
// BackendError whose text is rendered, in the language current when it is read, from the reply's parts.
import { translator } from './i18n';
import { createChannel, invoke, listen, type IpcChannel } from './ipc';
import { errorStrings } from './strings/errors';
import type {
  ChatItem,
  ChatSummary,
  Connection,
  CopilotEvent,
  Folder,
  HostStats,
  ImportItem,
  ImportPreview,
  LocalShell,
  Part,
  RdpInput,
  SerialOptions,
  SerialPort,
  SettingsInput,
  SettingsView,
  SftpListing,
  Snippet,
  StateSnapshot,
  TransferProgress,
  TunnelStatus,
  UpdateInfo,
} from './types';

const tError = translator(errorStrings);

function isCoded(part: Part): part is { code: string; params?: Record<string, string> | null } {
  return typeof part === 'object' && part !== null && 'code' in part;
}

/** The text of a list of parts in the current language, outermost cause first. */
export function renderParts(parts: readonly Part[]): string {
  return parts
    .map((part) => {
      if (isCoded(part)) return tError(part.code, part.params ?? {});
      return String((part as { text?: unknown }).text ?? '');
    })
    .join(': ');
}

function partsOf(reason: unknown): Part[] {
  if (typeof reason === 'object' && reason !== null && Array.isArray((reason as { parts?: unknown }).parts)) {
    return (reason as { parts: Part[] }).parts;
  }
  if (reason instanceof Error) return [{ text: reason.message }];
  return [{ text: typeof reason === 'string' ? reason : JSON.stringify(reason) ?? String(reason) }];
}

export class BackendError extends Error {
  readonly parts: Part[];

  constructor(reason: unknown) {
    super();
    this.parts = partsOf(reason);
  }

  has(code: string): boolean {
    return this.parts.some((part) => isCoded(part) && part.code === code);
  }

  override toString(): string {
    return renderParts(this.parts);
  }
}

// The message is worked out on every read, so an error kept on screen follows a language switch.
Object.defineProperty(BackendError.prototype, 'message', {
  get(this: BackendError) {
    return renderParts(this.parts);
  },
  configurable: true,
});
Object.defineProperty(BackendError.prototype, 'name', { value: 'BackendError', configurable: true, writable: true });

/** The text of any failure: a back-end error's rendered parts, an Error's message, or the value itself. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await invoke(name, args)) as T;
  } catch (reason) {
    throw new BackendError(reason);
  }
}

// ---- Session frames ----

export type SessionMessage =
  | { kind: 'output'; data: Uint8Array }
  | { kind: 'frame'; x: number; y: number; width: number; height: number; rgba: Uint8ClampedArray }
  | { kind: 'desktopSize'; width: number; height: number }
  | { kind: 'notice'; parts: Part[]; text: string }
  | { kind: 'stats'; stats: HostStats }
  | { kind: 'tunnels'; tunnels: TunnelStatus[] }
  | { kind: 'clipboard'; text: string }
  | { kind: 'closed'; parts: Part[]; error: string | null };

const utf8 = new TextDecoder('utf-8');

function toBytes(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  throw new TypeError('a session frame must be bytes');
}

/** The first byte of each session frame, by message kind: the same numbers as the back end's `FrameTag`. */
export const FRAME_TAGS = {
  output: 0,
  frame: 1,
  desktopSize: 2,
  notice: 3,
  closed: 4,
  stats: 5,
  tunnels: 6,
  clipboard: 16,
} as const;

/**
 * One binary session frame to one session message; the first byte is the tag. A tag this page does not know is
 * reported as a notice and the session goes on.
 */
export function decodeSessionFrame(message: Uint8Array | ArrayBuffer | readonly number[]): SessionMessage {
  const bytes = toBytes(message);
  if (bytes.length === 0) throw new RangeError('empty session frame');
  const tag = bytes[0];
  const body = bytes.subarray(1);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const json = (): unknown => JSON.parse(utf8.decode(body));
  switch (tag) {
    case FRAME_TAGS.output:
      return { kind: 'output', data: body };
    case FRAME_TAGS.frame:
      return {
        kind: 'frame',
        x: view.getUint16(1, true),
        y: view.getUint16(3, true),
        width: view.getUint16(5, true),
        height: view.getUint16(7, true),
        rgba: new Uint8ClampedArray(bytes.buffer, bytes.byteOffset + 9, Math.max(0, bytes.length - 9)),
      };
    case FRAME_TAGS.desktopSize:
      return { kind: 'desktopSize', width: view.getUint16(1, true), height: view.getUint16(3, true) };
    case FRAME_TAGS.notice: {
      const parts = [json() as Part];
      return { kind: 'notice', parts, text: renderParts(parts) };
    }
    case FRAME_TAGS.stats:
      return { kind: 'stats', stats: json() as HostStats };
    case FRAME_TAGS.tunnels:
      return { kind: 'tunnels', tunnels: json() as TunnelStatus[] };
    case FRAME_TAGS.clipboard:
      return { kind: 'clipboard', text: utf8.decode(body) };
    case FRAME_TAGS.closed: {
      const value = json();
      const parts = Array.isArray(value) ? (value as Part[]) : [];
      return { kind: 'closed', parts, error: parts.length > 0 ? renderParts(parts) : null };
    }
    default: {
      const text = `unknown session frame (tag ${tag})`;
      return { kind: 'notice', parts: [{ text }], text };
    }
  }
}

/**
 * A channel of session frames. A handler that returns a promise (a terminal feeding its widget) has consumed the
 * message once the promise settles; the channel acknowledges it to the back-end then, which lets the session
 * read on (see the window's delivery acknowledgements).
 */
export function sessionChannel(handler: (message: SessionMessage) => void | Promise<void>): IpcChannel {
  return createChannel((message) => handler(decodeSessionFrame(message as Uint8Array)));
}

export function jsonChannel<T>(handler: (message: T) => void): IpcChannel {
  return createChannel((message) => handler((typeof message === 'string' ? JSON.parse(message) : message) as T));
}

// ---- Clipboard and broadcast events ----

export async function copyText(text: string): Promise<void> {
  try {
    await invoke('plugin:clipboard-manager|write_text', { text });
  } catch {
    await navigator.clipboard.writeText(text);
  }
}

/**
 * Puts a secret on the clipboard through the window, which takes it off again after `clearAfterMs` unless something
 * else has been copied since, and keeps it from clipboard managers. Rejects where the window has no such command.
 */
export async function writeSecretText(text: string, clearAfterMs: number): Promise<void> {
  await invoke('plugin:clipboard-manager|write_secret', {
    text,
    clearAfterMs: Math.min(0xffffffff, Math.max(0, Math.round(clearAfterMs))),
  });
}

export async function readClipboardText(): Promise<string> {
  try {
    const value = await invoke('plugin:clipboard-manager|read_text');
    if (typeof value === 'string') return value;
  } catch {
    // fall through to the web clipboard
  }
  return navigator.clipboard.readText();
}

export function listenEvent<T = unknown>(name: string, handler: (event: { payload: T }) => void): Promise<number> {
  return listen(name, (event) => handler({ payload: event.payload as T }));
}

// ---- Shared defaults ----

export const defaultSerialOptions: SerialOptions = {
  baudRate: 9600,
  dataBits: 8,
  parity: 'none',
  stopBits: 1,
  flowControl: 'none',
};

export function serialSummary(options: SerialOptions): string {
  return `${options.baudRate} ${options.dataBits}${options.parity.charAt(0).toUpperCase()}${options.stopBits}`;
}

export const emptySnapshot: StateSnapshot = Object.freeze({
  folders: [],
  connections: [],
  savedSecrets: [],
  vaultKeys: [],
  vault: { status: 'missing', keystoreError: null },
}) as StateSnapshot;

// ---- The command objects ----

type KeySource = { pem: string } | { path: string };
const call = invokeCommand;

export const api = {
  treeList: () => call<StateSnapshot>('tree_list'),
  saveFolder: (folder: Folder) => call<StateSnapshot>('tree_save_folder', { folder }),
  saveConnection: (connection: Connection, secret: string | null, forgetSecret: boolean) =>
    call<StateSnapshot>('tree_save_connection', { connection, secret, forgetSecret }),
  deleteNode: (id: string) => call<StateSnapshot>('tree_delete', { id }),

  sshOpen: (connectionId: string, secret: string | null, remember: boolean, cols: number, rows: number, onEvent: IpcChannel) =>
    call<string>('ssh_open', { connectionId, secret, remember, cols, rows, onEvent }),
  sshWrite: (sessionId: string, data: string) => call<void>('ssh_write', { sessionId, data }),
  sshResize: (sessionId: string, cols: number, rows: number) => call<void>('ssh_resize', { sessionId, cols, rows }),

  rdpOpen: (
    connectionId: string,
    secret: string | null,
    remember: boolean,
    width: number,
    height: number,
    onEvent: IpcChannel,
    acceptNewCertificate = false,
  ) => call<string>('rdp_open', { connectionId, secret, remember, width, height, onEvent, acceptNewCertificate }),
  rdpInput: (sessionId: string, inputs: RdpInput[]) => call<void>('rdp_input', { sessionId, inputs }),
  rdpResize: (sessionId: string, width: number, height: number) => call<void>('rdp_resize', { sessionId, width, height }),
  rdpClipboard: (sessionId: string, text: string) => call<void>('rdp_clipboard', { sessionId, text }),

  localShells: () => call<LocalShell[]>('local_shells'),
  localOpen: (shellId: string | null, cols: number, rows: number, onEvent: IpcChannel) =>
    call<string>('local_open', { shellId, cols, rows, onEvent }),
  localWrite: (sessionId: string, data: string) => call<void>('local_write', { sessionId, data }),
  localResize: (sessionId: string, cols: number, rows: number) => call<void>('local_resize', { sessionId, cols, rows }),
  localClose: (sessionId: string) => call<void>('local_close', { sessionId }),

  serialPorts: () => call<SerialPort[]>('serial_ports'),
  serialOpen: (connectionId: string, onEvent: IpcChannel) => call<string>('serial_open', { connectionId, onEvent }),
  serialWrite: (sessionId: string, data: string) => call<void>('serial_write', { sessionId, data }),
  serialBreak: (sessionId: string) => call<void>('serial_break', { sessionId }),
  serialClose: (sessionId: string) => call<void>('serial_close', { sessionId }),

  closeSession: (sessionId: string) => call<void>('session_close', { sessionId }),
  saveTextFile: (path: string, contents: string) => call<void>('save_text_file', { path, contents }),

  sftpList: (sessionId: string, path: string) => call<SftpListing>('sftp_list', { sessionId, path }),
  sftpDownload: (sessionId: string, remotePaths: string[], localDir: string, onProgress: IpcChannel) =>
    call<void>('sftp_download', { sessionId, remotePaths, localDir, onProgress }),
  sftpUpload: (sessionId: string, localPaths: string[], remoteDir: string, onProgress: IpcChannel) =>
    call<void>('sftp_upload', { sessionId, localPaths, remoteDir, onProgress }),
  sftpMkdir: (sessionId: string, dir: string, name: string) => call<void>('sftp_mkdir', { sessionId, dir, name }),
  sftpRename: (sessionId: string, from: string, to: string) => call<void>('sftp_rename', { sessionId, from, to }),
  sftpDelete: (sessionId: string, path: string, isDir: boolean) => call<void>('sftp_delete', { sessionId, path, isDir }),

  vaultCreate: (password: string, remember: boolean) => call<StateSnapshot>('vault_create', { password, remember }),
  vaultUnlock: (password: string, remember: boolean) => call<StateSnapshot>('vault_unlock', { password, remember }),
  vaultLock: () => call<StateSnapshot>('vault_lock'),
  vaultExport: (password: string, path: string) => call<void>('vault_export', { password, path }),
  vaultImport: (password: string, path: string, remember: boolean) =>
    call<StateSnapshot>('vault_import', { password, path, remember }),
  vaultAuthorize: (password: string) => call<void>('vault_authorize', { password }),
  vaultChangePassword: (current: string, next: string) => call<void>('vault_change_password', { current, new: next }),
  vaultRevealSecret: (connectionId: string) => call<string>('vault_reveal_secret', { connectionId }),
  vaultSetSecret: (connectionId: string, secret: string) => call<StateSnapshot>('vault_set_secret', { connectionId, secret }),
  vaultForgetSecret: (connectionId: string) => call<StateSnapshot>('vault_forget_secret', { connectionId }),
  vaultKeyImport: (name: string, source: KeySource, passphrase: string | null) =>
    call<StateSnapshot>('vault_key_import', {
      name,
      pem: 'pem' in source ? source.pem : null,
      path: 'path' in source ? source.path : null,
      passphrase,
    }),
  vaultKeyGenerate: (name: string, comment: string) => call<StateSnapshot>('vault_key_generate', { name, comment }),
  vaultKeyRename: (keyId: string, name: string) => call<StateSnapshot>('vault_key_rename', { keyId, name }),
  vaultKeyDelete: (keyId: string) => call<StateSnapshot>('vault_key_delete', { keyId }),
  vaultKeyExport: (keyId: string, path: string) => call<void>('vault_key_export', { keyId, path }),

  updateCheck: () => call<UpdateInfo>('update_check'),
  updateOpenPage: (page: 'download', lang: string) => call<void>('update_open_page', { page, lang }),

  importSources: () => call<string[]>('import_sources'),
  importPreview: (source: string, path: string | null) => call<ImportPreview>('import_preview', { source, path }),
  importApply: (items: ImportItem[], rootName: string) => call<StateSnapshot>('import_apply', { items, rootName }),

  snippetList: () => call<Snippet[]>('snippet_list'),
  snippetSave: (snippet: Snippet) => call<Snippet[]>('snippet_save', { snippet }),
  snippetDelete: (id: string) => call<Snippet[]>('snippet_delete', { id }),

  logStart: (key: string, name: string, dir: string | null) => call<string>('log_start', { key, name, dir }),
  logAppend: (key: string, text: string) => call<void>('log_append', { key, text }),
  logStop: (key: string) => call<void>('log_stop', { key }),
  logFolder: (dir: string | null) => call<string>('log_folder', { dir }),
  logOpenFolder: (dir: string | null) => call<void>('log_open_folder', { dir }),
};

export const copilotApi = {
  settings: () => call<SettingsView>('copilot_settings'),
  saveSettings: (settings: SettingsInput) => call<SettingsView>('copilot_save_settings', { settings }),
  setKey: (provider: 'anthropic' | 'openai', key: string | null) => call<SettingsView>('copilot_set_key', { provider, key }),
  test: (settings: SettingsInput, apiKey: string | null) => call<string>('copilot_test', { settings, apiKey }),
  regenerateToken: () => call<SettingsView>('mcp_regenerate_token'),
  chats: () => call<ChatSummary[]>('copilot_chats'),
  chat: (id: string) => call<{ id: string; title: string; items: ChatItem[] }>('copilot_chat', { id }),
  deleteChat: (id: string) => call<void>('copilot_delete_chat', { id }),
  send: (chatId: string | null, text: string, sessionId: string | null, lang: string, onEvent: IpcChannel) =>
    call<string>('copilot_send', { chatId, text, sessionId, lang, onEvent }),
  stop: (chatId: string) => call<void>('copilot_stop', { chatId }),
  approve: (requestId: string, approved: boolean) => call<void>('agent_approve', { requestId, approved }),
};

export type { CopilotEvent, TransferProgress };
