// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from '../src/api';
import { SshView } from '../src/sshView';
import type { Connection } from '../src/types';
import { backend, closed, output, settle, type Backend } from './terminalFakes';
import { connection, freshBackend, GREY, RED, RESET, sentCommands, viewOptions, YELLOW } from './viewFixture';

let b: Backend;
beforeEach(() => {
  b = freshBackend();
});

const commands = () => sentCommands(b);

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

  it('shows a server that refuses the host monitor in the monitor bar, not in the terminal', async () => {
    SshView(connection(), viewOptions().options, document.body, b.deps);
    b.opens[0]!.resolve('s1');
    await settle();
    const parts = [{ code: 'ssh.monitorUnavailable', params: {} }];
    await b.channels[0]!.deliver({ kind: 'notice', parts, text: 'unavailable' });
    const why = document.body.querySelector('.mon-unavailable') as HTMLElement;
    expect(why.hidden).toBe(false);
    expect(why.textContent).toBe('Host monitor unavailable: the server allows one session per connection');
    expect((why.parentElement as HTMLElement).hidden).toBe(false);
    expect(b.widgets[0]!.written).not.toContain('unavailable');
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

  it('follows the host monitor and the tunnels: the bars fill, the working directory is kept, the tunnels close and the bars grey when the session ends', async () => {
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
    const tunnel = { kind: 'local' as const, listenPort: 8080, destHost: 'db', destPort: 5432 };
    await b.channels[0]!.deliver({ kind: 'tunnels', tunnels: [{ tunnel, state: 'active', error: [], connections: 1 }] });
    const chip = () => document.querySelector<HTMLElement>('.tunnel')!;
    expect(chip().dataset.state).toBe('active');
    const bar = document.querySelector('.monitor-bar') as HTMLElement;
    expect(bar.hidden).toBe(false);
    expect(bar.textContent).toContain('web-01');
    expect(view.ssh?.().cwd).toBe('/srv');
    expect(events).toEqual(['connected:true', 'state', 'state']);
    await b.channels[0]!.deliver(closed());
    expect(bar.classList.contains('stale')).toBe(true);
    expect(view.live?.()).toBe(false);
    // The ports went with the session.
    expect(chip().dataset.state).toBe('closed');
    expect(chip().querySelector('.tunnel-count')).toBeNull();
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
