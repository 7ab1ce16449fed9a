// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from '../src/api';
import { setLanguage } from '../src/i18n';
import { defaultShell, LOCAL_SHELL_KEY, LocalShellMenu, LocalShellView } from '../src/localShellView';
import { SerialView } from '../src/serialView';
import type { ViewOptions } from '../src/sessionView';
import { SshView } from '../src/sshView';
import { TabManager } from '../src/tabs';
import type { Connection, LocalShell } from '../src/types';
import { closeContextMenu } from '../src/ui';
import { backend, closed, output, settle, type Backend } from './terminalFakes';

const GREY = '\x1b[90m';
const RED = '\x1b[31m';
const YELLOW = '\x1b[33m';
const RESET = '\x1b[0m';

function connection(over: Partial<Connection> = {}): Connection {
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

function viewOptions(over: Partial<ViewOptions> = {}) {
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

let b: Backend;
beforeEach(() => {
  setLanguage('en');
  document.body.replaceChildren();
  closeContextMenu();
  b = backend();
});

const commands = () => b.calls.filter(([name]) => name !== 'saveDialog' && name !== 'copyText').map(([name, ...args]) => [name, ...args]);

describe('the SSH view', () => {
  it('opens with the widget size, adopts the session and sends what is typed', async () => {
    const { options, events } = viewOptions();
    const view = SshView(connection(), options, document.body, b.deps);
    const widget = b.widgets[0]!;
    expect(widget.written).toBe(`${GREY}Connecting to alice@127.0.0.1:2222…${RESET}\r\n`);
    expect(commands()).toEqual([['ssh_open', 'c1', 'pw', true, 80, 24]]);
    widget.type('x');
    expect(commands()).toHaveLength(1);
    // The grid changed while the open was under way: the reply sends the size it has now.
    widget.cols = 100;
    widget.rows = 30;
    b.opens[0]!.resolve('s1');
    await settle();
    expect(commands().slice(1)).toEqual([['ssh_resize', 's1', 100, 30]]);
    expect(events).toEqual(['connected:true', 'state']);
    expect(view.target?.()).toEqual({ sessionId: 's1', protocol: 'ssh', name: 'web 01/prod' });
    widget.type('ls\r');
    widget.resize(90, 20);
    view.ssh?.().send('uptime\r');
    expect(commands().slice(2)).toEqual([
      ['ssh_write', 's1', 'ls\r'],
      ['ssh_resize', 's1', 90, 20],
      ['ssh_write', 's1', 'uptime\r'],
    ]);
  });

  it('writes output, notices and both kinds of end, then reconnects on Enter with a new channel', async () => {
    const { options, events } = viewOptions({ secret: null, remember: false });
    const view = SshView(connection(), options, document.body, b.deps);
    const widget = b.widgets[0]!;
    b.opens[0]!.resolve('s1');
    await settle();
    const channel = b.channels[0]!;
    await channel.deliver({ kind: 'notice', parts: [{ text: 'trusted' }], text: 'trusted' });
    await channel.deliver(output('$ '));
    await channel.deliver(closed());
    expect(widget.written).toContain(`${YELLOW}trusted${RESET}\r\n$ \r\n${GREY}[session closed]${RESET}\r\n`);
    expect(widget.written).toContain(`${GREY}Press Enter to reconnect.${RESET}\r\n`);
    expect(view.target?.().sessionId).toBeNull();
    expect(events).toEqual(['connected:false', 'state', 'state']);
    // While the prompt waits, typing goes nowhere.
    widget.type('ls');
    expect(commands().filter(([n]) => n === 'ssh_write')).toHaveLength(0);
    widget.type('\r');
    expect(b.channels).toHaveLength(2);
    expect(commands().at(-1)).toEqual(['ssh_open', 'c1', null, false, 80, 24]);
    b.opens[1]!.resolve('s2');
    await settle();
    await b.channels[1]!.deliver(closed('Connection lost: broken pipe'));
    expect(widget.written).toContain(`\r\n${RED}[session closed: Connection lost: broken pipe]${RESET}\r\n`);
  });

  it('shows a failed open with the vault hint when no secret was typed, and keeps the tab', async () => {
    const view = SshView(connection(), viewOptions({ secret: null }).options, document.body, b.deps);
    const widget = b.widgets[0]!;
    b.opens[0]!.reject(new BackendError({ parts: [{ code: 'net.connect', params: { target: '127.0.0.1:1' } }, { text: 'refused' }] }));
    await settle();
    expect(widget.written).toMatch(/\x1b\[31mConnection failed: .*refused\x1b\[0m\r\n/);
    expect(widget.written).toContain(`${GREY}Used the vault password. If it changed, edit the connection to update it.${RESET}`);
    expect(widget.written).toContain('Press Enter to reconnect.');
    view.dispose();

    b = backend();
    SshView(connection(), viewOptions({ secret: 'typed' }).options, document.body, b.deps);
    b.opens[0]!.reject('refused');
    await settle();
    expect(b.widgets[0]!.written).toContain(`${RED}Connection failed: refused${RESET}`);
    expect(b.widgets[0]!.written).not.toContain('vault password');
  });

  it('does not adopt a session whose channel closed before the reply, nor one that answers after disposal', async () => {
    const { options, events } = viewOptions();
    SshView(connection(), options, document.body, b.deps);
    const widget = b.widgets[0]!;
    // Frames may come before the reply of the open.
    await b.channels[0]!.deliver(output('motd\r\n'));
    await b.channels[0]!.deliver(closed('gone'));
    b.opens[0]!.resolve('s1');
    await settle();
    expect(widget.written).toContain('motd\r\n');
    expect(widget.written).toContain('[session closed: gone]');
    expect(commands().filter(([n]) => n === 'ssh_resize')).toHaveLength(0);
    expect(events).toEqual(['state']);

    const late = backend();
    const view = SshView(connection(), viewOptions().options, document.body, late.deps);
    view.dispose();
    expect(late.widgets[0]!.disposed).toBe(true);
    late.opens[0]!.resolve('s9');
    await settle();
    expect(late.calls.map(([n, ...a]) => [n, ...a]).slice(1)).toEqual([['session_close', 's9']]);
  });

  it('acknowledges output only once the widget has parsed it', async () => {
    SshView(connection(), viewOptions().options, document.body, b.deps);
    const widget = b.widgets[0]!;
    widget.autoParse = false;
    widget.parseOne();
    let consumed = false;
    const delivery = b.channels[0]!.deliver(output('x'.repeat(100))).then(() => (consumed = true));
    await settle();
    expect(consumed).toBe(false);
    widget.parseOne();
    await delivery;
    expect(consumed).toBe(true);
  });

  it('follows the host monitor: the bar fills, the working directory is kept, the bar greys when the session ends', async () => {
    const { options, events } = viewOptions();
    const view = SshView(connection(), options, document.body, b.deps);
    b.opens[0]!.resolve('s1');
    await settle();
    const stats = {
      hostname: 'web-01', cpuPercent: null, memUsedKb: 1, memTotalKb: 2, rxBytesPerSec: null, txBytesPerSec: null,
      uptimeSecs: 60, sessions: 1, cwd: '/srv', disks: [],
    };
    await b.channels[0]!.deliver({ kind: 'stats', stats });
    await b.channels[0]!.deliver({ kind: 'stats', stats });
    const bar = document.querySelector('.monitor-bar') as HTMLElement;
    expect(bar.hidden).toBe(false);
    expect(bar.textContent).toContain('web-01');
    expect(view.ssh?.().cwd).toBe('/srv');
    expect(events).toEqual(['connected:true', 'state', 'state']);
    await b.channels[0]!.deliver(closed());
    expect(bar.classList.contains('stale')).toBe(true);
    b.widgets[0]!.type('\r');
    b.opens[1]!.resolve('s2');
    await settle();
    expect(bar.classList.contains('stale')).toBe(false);
    expect(view.ssh?.().cwd).toBeNull();
  });

  it('asks the credentials again through relogin; a cancel leaves the prompt armed', async () => {
    const next = connection({ id: 'c2', username: 'bob' });
    const answers: Array<{ connection: Connection; secret: string; remember: boolean } | null> = [null, { connection: next, secret: 'new', remember: true }];
    const relogin = vi.fn(async () => answers.shift() ?? null);
    const view = SshView(connection(), viewOptions({ relogin }).options, document.body, b.deps);
    const widget = b.widgets[0]!;
    b.opens[0]!.reject('denied');
    await settle();
    widget.type('\r');
    await settle();
    expect(relogin).toHaveBeenCalledTimes(1);
    expect(b.opens).toHaveLength(1);
    expect(widget.written.match(/Press Enter to reconnect/g)).toHaveLength(2);
    widget.type('\r');
    await settle();
    expect(commands().at(-1)).toEqual(['ssh_open', 'c2', 'new', true, 80, 24]);
    expect(widget.written).toContain('Connecting to bob@127.0.0.1:2222…');
    expect(view.ssh?.().connection.id).toBe('c2');
  });

  it('saves the output under a proposed name and alerts on a failure', async () => {
    SshView(connection(), viewOptions().options, document.body, b.deps);
    const widget = b.widgets[0]!;
    widget.bufferLines = ['$ echo hi  ', 'hi', '', ''];
    b.saveDialogAnswer = '/tmp/out.log';
    const host = document.querySelector('.terminal-host') as HTMLElement;
    host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 5, clientY: 5 }));
    const items = [...document.querySelectorAll('.context-menu .menu-item')] as HTMLButtonElement[];
    expect(items.map((i) => [i.textContent, i.disabled])).toEqual([
      ['CopyCtrl+Shift+C', true],
      ['PasteCtrl+Shift+V', true],
      ['Select all', false],
      ['Find in terminal…Ctrl+F', false],
      ['Save output as file…', false],
      ['Clear scrollback', false],
      ['Highlight keywords (errors, warnings, IPs)', false],
      ['Log this session to a file', false],
      ['Choose the logs folder…', false],
      ['Open the logs folder', false],
      ['MultiExec: type in all SSH sessions', false],
    ]);
    items[4]!.click();
    await settle();
    expect(b.calls.find(([n]) => n === 'saveDialog')).toEqual(['saveDialog', 'web_01_prod-2026-03-01-14-05.log', 'Text']);
    expect(b.saved).toEqual([['/tmp/out.log', '$ echo hi\nhi\n']]);
    // A cancelled dialog saves nothing; a failed save shows its text in an alert.
    b.saveDialogAnswer = null;
    host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    (document.querySelectorAll('.context-menu .menu-item')[4] as HTMLButtonElement).click();
    await settle();
    expect(b.saved).toHaveLength(1);
    expect(b.alerts).toEqual([]);
    b.deps.saveTextFile = async () => {
      throw new Error('Could not write /tmp/out.log');
    };
    b.saveDialogAnswer = '/tmp/out.log';
    host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    (document.querySelectorAll('.context-menu .menu-item')[4] as HTMLButtonElement).click();
    await settle();
    expect(b.alerts).toEqual(['Could not write /tmp/out.log']);
  });

  it('copies with Ctrl+Shift+C and pastes with Ctrl+Shift+V, keeping both keys from the widget', async () => {
    SshView(connection(), viewOptions().options, document.body, b.deps);
    const widget = b.widgets[0]!;
    b.opens[0]!.resolve('s1');
    await settle();
    widget.selected = 'picked';
    const key = (k: string, extra: KeyboardEventInit = {}) =>
      widget.keyHook(new KeyboardEvent('keydown', { key: k, ctrlKey: true, shiftKey: true, ...extra }));
    expect(key('C')).toBe(false);
    expect(key('V')).toBe(false);
    expect(key('x')).toBe(true);
    expect(widget.keyHook(new KeyboardEvent('keyup', { key: 'V', ctrlKey: true, shiftKey: true }))).toBe(true);
    await settle();
    expect(b.calls).toContainEqual(['copyText', 'picked']);
    expect(widget.pasted).toEqual(['clip']);
    expect(commands()).toContainEqual(['ssh_write', 's1', 'clip']);
  });
});

describe('the serial view', () => {
  const serial = (over: Partial<Connection> = {}) =>
    connection({ protocol: 'serial', host: '/dev/ttyUSB0', name: 'console', ...over });

  it('opens, writes, and reopens from the prompt or the menu after a close that beat the reply', async () => {
    SerialView(serial(), document.body, b.deps);
    const widget = b.widgets[0]!;
    expect(widget.written).toBe(`${GREY}Opening /dev/ttyUSB0 (9600 8N1)…${RESET}\r\n`);
    await b.channels[0]!.deliver(closed());
    b.opens[0]!.resolve('p1');
    await settle();
    expect(widget.written).toContain(`${GREY}Serial port closed.${RESET}`);
    expect(widget.written).not.toContain('Connected to');
    widget.type('x');
    expect(commands().filter(([n]) => n === 'serial_write')).toHaveLength(0);
    const host = document.querySelector('.terminal-host') as HTMLElement;
    host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    const items = () => [...document.querySelectorAll('.context-menu .menu-item')] as HTMLButtonElement[];
    const byLabel = (label: string) => items().find((i) => i.textContent === label)!;
    expect(byLabel('Send BREAK').disabled).toBe(true);
    expect(byLabel('Reconnect').disabled).toBe(false);
    byLabel('Reconnect').click();
    expect(b.opens).toHaveLength(2);
    // A second open while one is under way does nothing.
    widget.type('\r');
    expect(b.opens).toHaveLength(2);
    b.opens[1]!.resolve('p2');
    await settle();
    expect(widget.written).toContain(`${GREY}Connected to /dev/ttyUSB0. Press Enter if nothing shows up.${RESET}`);
    widget.type('AT\r');
    host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    expect(byLabel('Reconnect').disabled).toBe(true);
    byLabel('Send BREAK').click();
    expect(commands().slice(-2)).toEqual([
      ['serial_write', 'p2', 'AT\r'],
      ['serial_break', 'p2'],
    ]);
    await b.channels[1]!.deliver(closed('device unplugged'));
    expect(widget.written).toContain(`${RED}[session closed: device unplugged]${RESET}`);
    widget.type('\r');
    expect(b.opens).toHaveLength(3);
  });

  it('shows a failed open and closes a port that answers after disposal', async () => {
    const view = SerialView(serial({ serial: { baudRate: 115200, dataBits: 7, parity: 'even', stopBits: 2, flowControl: 'none' } }), document.body, b.deps);
    expect(b.widgets[0]!.written).toContain('(115200 7E2)');
    b.opens[0]!.reject('busy');
    await settle();
    expect(b.widgets[0]!.written).toContain(`${RED}Could not open the port: busy${RESET}`);
    b.widgets[0]!.type('\r');
    view.dispose();
    b.opens[1]!.resolve('p3');
    await settle();
    expect(commands().at(-1)).toEqual(['serial_close', 'p3']);
  });
});

describe('the local shell view', () => {
  const shell: LocalShell = { id: 'bash', name: 'Bash', kind: 'unix' };

  it('opens with the grid size, resizes, and restarts on Enter after a failure or an end', async () => {
    LocalShellView(shell, document.body, b.deps);
    const widget = b.widgets[0]!;
    b.opens[0]!.reject('no pty');
    await settle();
    expect(widget.written).toBe(`${RED}Could not open the local terminal: no pty${RESET}\r\n${GREY}Press Enter to start the terminal again.${RESET}\r\n`);
    widget.type('\r');
    b.opens[1]!.resolve('l1');
    await settle();
    widget.resize(120, 40);
    widget.type('ls\r');
    expect(commands()).toEqual([
      ['local_open', 'bash', 80, 24],
      ['local_open', 'bash', 80, 24],
      ['local_resize', 'l1', 80, 24],
      ['local_resize', 'l1', 120, 40],
      ['local_write', 'l1', 'ls\r'],
    ]);
    await b.channels[1]!.deliver({ kind: 'stats', stats: {} as never });
    await b.channels[1]!.deliver(closed());
    expect(widget.written).toContain(`\r\n${GREY}[session closed]${RESET}\r\n${GREY}Press Enter to start the terminal again.`);
  });
});

describe('every terminal view', () => {
  const views = [
    ['SSH', (deps: Backend['deps']) => SshView(connection(), viewOptions().options, document.body, deps), 'session_close'],
    ['serial', (deps: Backend['deps']) => SerialView(connection({ protocol: 'serial', host: '/dev/ttyS0' }), document.body, deps), 'serial_close'],
    ['local shell', (deps: Backend['deps']) => LocalShellView({ id: 'sh', name: 'sh', kind: 'unix' }, document.body, deps), 'local_close'],
  ] as const;

  it.each(views)('the %s view closes its own session once when its tab goes, and none that has ended', async (_name, make, close) => {
    const view = make(b.deps);
    b.opens[0]!.resolve('s1');
    await settle();
    view.dispose();
    expect(b.widgets[0]!.disposed).toBe(true);
    expect(commands().filter(([n]) => n === close)).toEqual([[close, 's1']]);

    b = backend();
    const ended = make(b.deps);
    b.opens[0]!.resolve('s2');
    await settle();
    await b.channels[0]!.deliver(closed());
    ended.dispose();
    expect(commands().filter(([n]) => n === close)).toEqual([]);
  });
});

describe('the tab manager', () => {
  function setup() {
    const bar = document.createElement('div');
    const views = document.createElement('div');
    const emptyState = document.createElement('div');
    document.body.append(bar, views, emptyState);
    const counts: number[] = [];
    const active: Array<unknown> = [];
    const manager = new TabManager({
      bar,
      views,
      emptyState,
      changed: (n) => void counts.push(n),
      activeChanged: (view) => void active.push(view),
      deps: b.deps,
    });
    return { bar, views, emptyState, counts, active, manager };
  }

  it('opens tabs with their titles, tooltips and icons and shows only the active view', () => {
    const { bar, emptyState, counts, manager } = setup();
    const a = manager.open(connection({ name: 'A' }), viewOptions().options);
    const s = manager.open(
      connection({ name: 'S', protocol: 'serial', host: 'COM3', serial: { baudRate: 115200, dataBits: 7, parity: 'even', stopBits: 2, flowControl: 'none' } }),
      viewOptions().options,
    );
    const l = manager.openLocal({ id: 'zsh', name: 'Zsh', kind: 'unix' });
    expect([...bar.querySelectorAll('.tab-title')].map((e) => e.textContent)).toEqual(['A', 'S', 'Zsh']);
    expect([a.button.title, s.button.title, l.button.title]).toEqual(['alice@127.0.0.1:2222', 'COM3 · 115200 7E2', 'Local terminal: Zsh']);
    expect([...bar.querySelectorAll('.tab > svg.i')].map((e) => e.getAttribute('class'))).toEqual(['i ssh', 'i serial', 'i laptop']);
    expect(a.closeButton.title).toBe('Close');
    expect([a.view.hidden, s.view.hidden, l.view.hidden]).toEqual([true, true, false]);
    expect([...bar.querySelectorAll('.tab.active')]).toEqual([l.button]);
    expect(emptyState.hidden).toBe(true);
    expect(counts).toEqual([1, 2, 3]);
    a.button.click();
    expect(manager.active).toBe(a);
    expect([a.view.hidden, l.view.hidden]).toEqual([false, true]);
    setLanguage('pt');
    expect(a.closeButton.title).toBe('Fechar');
  });

  it('closing picks the right-hand neighbour, else the last, and shows the empty state at the end', () => {
    const { emptyState, active, counts, manager } = setup();
    const [a, b2, c] = ['A', 'B', 'C'].map((name) => manager.open(connection({ name }), viewOptions().options));
    manager.activate(b2!);
    manager.close(b2!);
    expect(manager.active).toBe(c);
    manager.close(c!);
    expect(manager.active).toBe(a);
    active.length = 0;
    manager.close(a!);
    expect(manager.active).toBeNull();
    expect(emptyState.hidden).toBe(false);
    expect(active).toEqual([null]);
    expect(counts.slice(-3)).toEqual([2, 1, 0]);
    expect(b.widgets.every((w) => w.disposed)).toBe(true);
  });

  it('a close button closes without activating, a middle click closes, and the menu closes others or all', () => {
    const { bar, manager } = setup();
    const [a, b2, c] = ['A', 'B', 'C'].map((name) => manager.open(connection({ name }), viewOptions().options));
    a!.closeButton.click();
    expect(manager.tabs).toEqual([b2, c]);
    expect(manager.active).toBe(c);
    b2!.button.dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true }));
    expect(manager.tabs).toEqual([c]);
    const menu = (tab: typeof c) => {
      tab!.button.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
      return [...document.querySelectorAll('.context-menu .menu-item')] as HTMLButtonElement[];
    };
    expect(menu(c).map((i) => [i.textContent, i.disabled])).toEqual([
      ['Close', false],
      ['Close others', true],
      ['Close all', false],
    ]);
    const d = manager.open(connection({ name: 'D' }), viewOptions().options);
    const e = manager.open(connection({ name: 'E' }), viewOptions().options);
    menu(d)[1]!.click();
    expect(manager.tabs).toEqual([d]);
    manager.open(connection({ name: 'F' }), viewOptions().options);
    menu(d)[2]!.click();
    expect(manager.tabs).toEqual([]);
    expect(bar.children).toHaveLength(0);
    void e;
  });

  it('reports a state change of the active tab to activeChanged, and of another tab only to its owner', async () => {
    const { active, manager } = setup();
    const first = viewOptions();
    const a = manager.open(connection({ name: 'A' }), first.options);
    manager.open(connection({ name: 'B' }), viewOptions().options);
    active.length = 0;
    b.opens[0]!.resolve('s1');
    await settle();
    expect(first.events).toEqual(['connected:true', 'state']);
    expect(active).toEqual([]);
    manager.activate(a);
    active.length = 0;
    await b.channels[0]!.deliver(closed());
    expect(active).toEqual([a.session]);
  });
});

describe('the local shell menu', () => {
  function page() {
    document.body.innerHTML = `
      <span id="local-sep" hidden></span>
      <span id="local-split" hidden><button id="btn-local"></button><button id="btn-local-menu"></button></span>`;
  }
  const shells: LocalShell[] = [
    { id: 'bash', name: 'Bash', kind: 'unix' },
    { id: 'zsh', name: 'Zsh', kind: 'unix' },
  ];

  it('picks the stored default, falls back to the first shell and marks the default in the menu', async () => {
    expect(defaultShell(shells, 'zsh')?.id).toBe('zsh');
    expect(defaultShell(shells, 'fish')?.id).toBe('bash');
    expect(defaultShell([], 'fish')).toBeNull();
    page();
    b.shells = shells;
    b.preferences.set(LOCAL_SHELL_KEY, 'fish');
    const opened: string[] = [];
    new LocalShellMenu((shell) => opened.push(shell.id), b.deps);
    await settle();
    expect(document.getElementById('local-split')!.hidden).toBe(false);
    expect(document.getElementById('local-sep')!.hidden).toBe(false);
    document.getElementById('btn-local')!.click();
    document.getElementById('btn-local-menu')!.click();
    const items = [...document.querySelectorAll('.context-menu .menu-item')] as HTMLButtonElement[];
    expect(items.map((i) => [i.textContent, i.querySelector('use')?.getAttribute('href') ?? null])).toEqual([
      ['Bash  ·  Default', '#i-check'],
      ['Zsh', null],
    ]);
    items[1]!.click();
    expect(opened).toEqual(['bash', 'zsh']);
    expect(b.preferences.get(LOCAL_SHELL_KEY)).toBe('zsh');
    // Showing the menu fetched the list again for the next time.
    expect(b.calls.filter(([n]) => n === 'local_shells')).toHaveLength(2);
  });

  it('stays hidden while the list is empty or cannot be fetched', async () => {
    page();
    b.shells = new Error('unsupported');
    const opened: string[] = [];
    new LocalShellMenu((shell) => opened.push(shell.id), b.deps);
    await settle();
    expect(document.getElementById('local-split')!.hidden).toBe(true);
    document.getElementById('btn-local')!.click();
    expect(opened).toEqual([]);
  });
});
