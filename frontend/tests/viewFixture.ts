// What the terminal views' tests share: a saved connection, the options a view opens with, a fresh page and
// back-end for each test, and the back-end commands a view sent.
import { setLanguage } from '../src/i18n';
import type { ViewOptions } from '../src/sessionView';
import type { Connection } from '../src/types';
import { closeContextMenu } from '../src/ui';
import { backend, type Backend } from './terminalFakes';

export const GREY = '\x1b[90m';
export const RED = '\x1b[31m';
export const YELLOW = '\x1b[33m';
export const RESET = '\x1b[0m';

export function connection(over: Partial<Connection> = {}): Connection {
  return {
    id: 'c1',
    folderId: null,
    name: 'web 01/prod',
    protocol: 'ssh',
    host: '127.0.0.1',
    port: 2222,
    username: 'alice',
    sshAuth: { kind: 'password' },
    rdp: { width: 1280, height: 800, domain: null },
    jumpHostId: null,
    tunnels: [],
    serial: { baudRate: 9600, dataBits: 8, parity: 'none', stopBits: 1, flowControl: 'none' },
    ...over,
  } as Connection;
}

export function viewOptions(over: Partial<ViewOptions> = {}) {
  const events: string[] = [];
  const options: ViewOptions = {
    secret: 'pw',
    remember: true,
    onConnected: (remember) => void events.push(`connected:${remember}`),
    onStateChange: () => void events.push('state'),
    ...over,
  };
  return { options, events };
}

/** An empty English page without a context menu, and a new back-end stand-in. */
export function freshBackend(): Backend {
  setLanguage('en');
  document.body.replaceChildren();
  closeContextMenu();
  return backend();
}

/** The back-end commands sent, without the dialogs' and the clipboard's. */
export const sentCommands = (b: Backend) =>
  b.calls.filter(([name]) => name !== 'saveDialog' && name !== 'copyText').map(([name, ...args]) => [name, ...args]);
