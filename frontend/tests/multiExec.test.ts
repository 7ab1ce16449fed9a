// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../src/i18n';
import { isTerminalReply, MultiExecGroup, wireMultiExecButton, type MultiExecMember } from '../src/multiExec';
import { TabManager } from '../src/tabs';
import type { Connection } from '../src/types';
import { backend, closed, output, settle, type Backend } from './terminalFakes';

function member(alive = true) {
  const sent: string[] = [];
  const m: MultiExecMember & { sent: string[]; up: boolean } = {
    sent,
    up: alive,
    alive: () => m.up,
    send: (text) => void sent.push(text),
  };
  return m;
}

describe('the MultiExec group', () => {
  it('is refused without members, toggles with them and turns off with the last one', () => {
    const group = new MultiExecGroup();
    let calls = 0;
    const stop = group.subscribe(() => calls++);
    group.set(true);
    expect([group.on, group.available, calls]).toEqual([false, false, 0]);
    const a = member();
    const b = member(false);
    const leaveA = group.register(a);
    const leaveB = group.register(b);
    expect([group.available, group.count, calls]).toEqual([true, 1, 2]);
    group.toggle();
    expect([group.on, calls]).toEqual([true, 3]);
    group.set(true);
    expect(calls).toBe(3);
    leaveA();
    expect(group.on).toBe(true);
    leaveB();
    expect([group.on, group.available, calls]).toEqual([false, false, 5]);
    leaveB();
    expect(calls).toBe(5);
    stop();
    group.notify();
    expect(calls).toBe(5);
  });

  it('broadcasts to the other live members only while on; sendToAll includes the sender', () => {
    const group = new MultiExecGroup();
    const [a, b, c] = [member(), member(), member(false)];
    for (const m of [a, b, c]) group.register(m);
    group.broadcast(a, 'ls');
    expect(b.sent).toEqual([]);
    group.set(true);
    group.broadcast(a, 'ls\r');
    expect([a.sent, b.sent, c.sent]).toEqual([[], ['ls\r'], []]);
    group.sendToAll('df\r');
    expect([a.sent, b.sent, c.sent]).toEqual([['df\r'], ['ls\r', 'df\r'], []]);
  });

  it.each([
    ['cursor position report', '\x1b[12;40R', true],
    ['device attributes', '\x1b[?1;2c', true],
    ['secondary device attributes', '\x1b[>0;276;0c', true],
    ['status report', '\x1b[0n', true],
    ['focus in', '\x1b[I', true],
    ['SGR mouse', '\x1b[<0;10;5M', true],
    ['classic mouse', '\x1b[M !!', true],
    ['DECRQM answer', '\x1b[?2004;1$y', true],
    ['ANSI mode answer', '\x1b[1;2;3$y', true],
    ['OSC 11 answer with BEL', '\x1b]11;rgb:0b0b/1111/2020\x07', true],
    ['OSC 11 answer with ST', '\x1b]11;rgb:0b0b/1111/2020\x1b\\', true],
    ['DECRQSS answer', '\x1bP1$r0m\x1b\\', true],
    ['APC string', '\x1b_app\x1b\\', true],
    ['PM string', '\x1b^pm\x1b\\', true],
    ['arrow key', '\x1b[A', false],
    ['bracketed paste', '\x1b[200~echo hi\x1b[201~', false],
    ['Ctrl+C', '\x03', false],
    ['text', 'echo hi\r', false],
    ['Alt+]', '\x1b]', false],
  ])('%s: reply %s', (_name, chunk, reply) => {
    expect(isTerminalReply(chunk)).toBe(reply);
    const group = new MultiExecGroup();
    const [a, b] = [member(), member()];
    group.register(a);
    group.register(b);
    group.set(true);
    group.broadcast(a, chunk);
    expect(b.sent).toEqual(reply ? [] : [chunk]);
  });

  it('drives the toolbar button', () => {
    const group = new MultiExecGroup();
    const button = document.createElement('button');
    wireMultiExecButton(group, button);
    expect(button.disabled).toBe(true);
    const leave = group.register(member());
    expect(button.disabled).toBe(false);
    button.click();
    expect([group.on, button.classList.contains('on'), button.getAttribute('aria-pressed')]).toEqual([true, true, 'true']);
    leave();
    expect([button.disabled, button.classList.contains('on'), button.getAttribute('aria-pressed')]).toEqual([true, false, 'false']);
  });
});

function sshConnection(id: string): Connection {
  return {
    id,
    folderId: null,
    name: id,
    protocol: 'ssh',
    host: '127.0.0.1',
    port: 22,
    username: 'u',
    sshAuth: { kind: 'password' },
    rdp: { width: 1280, height: 800, domain: null },
    jumpHostId: null,
    tunnels: [],
    serial: null,
  } as unknown as Connection;
}

describe('MultiExec in the SSH views and tabs', () => {
  let b: Backend;
  let manager: TabManager;
  beforeEach(() => {
    setLanguage('en');
    document.body.replaceChildren();
    b = backend();
    const bar = document.createElement('div');
    const views = document.createElement('div');
    const emptyState = document.createElement('div');
    document.body.append(bar, views, emptyState);
    manager = new TabManager({ bar, views, emptyState, changed: () => undefined, activeChanged: () => undefined, deps: b.deps });
  });
  const options = { secret: null, remember: false, onConnected: () => undefined, onStateChange: () => undefined };
  const writes = () => b.calls.filter(([n]) => n === 'ssh_write').map(([, id, data]) => `${id}:${data}`);

  it('sends the visible tab’s typing to every session, never its replies, and shows banners and markers', async () => {
    const group = b.deps.multiExec!;
    const tabA = manager.open(sshConnection('a'), options);
    const tabB = manager.open(sshConnection('b'), options);
    b.opens[0]!.resolve('sa');
    b.opens[1]!.resolve('sb');
    await settle();
    group.set(true);
    const banners = [...document.querySelectorAll('.multiexec-banner')] as HTMLElement[];
    expect(banners.map((x) => [x.hidden, x.textContent])).toEqual([
      [false, 'MultiExec is on: what you type goes to 2 SSH sessionsTurn off'],
      [false, 'MultiExec is on: what you type goes to 2 SSH sessionsTurn off'],
    ]);
    for (const tab of [tabA, tabB]) {
      expect(tab.button.classList.contains('multiexec')).toBe(true);
      expect((tab.button.querySelector('.tab-multiexec') as HTMLElement).hidden).toBe(false);
    }
    // B is the visible tab.
    const [widgetA, widgetB] = b.widgets;
    widgetB!.type('ls\r');
    widgetB!.type('\x1b[6;1R');
    // A is hidden: what it produces stays with it.
    widgetA!.type('x');
    expect(writes()).toEqual(['sb:ls\r', 'sa:ls\r', 'sb:\x1b[6;1R', 'sa:x']);
    // A session that ended is counted out and receives nothing.
    await b.channels[0]!.deliver(closed());
    expect(banners[1]!.textContent).toContain('to 1 SSH session');
    widgetB!.type('pwd\r');
    expect(writes().slice(4)).toEqual(['sb:pwd\r']);
    // The banner's button turns it off; closing every tab disables it for good.
    (banners[0]!.querySelector('button') as HTMLButtonElement).click();
    expect(group.on).toBe(false);
    expect(banners.every((x) => x.hidden)).toBe(true);
    group.set(true);
    manager.closeAll();
    expect([group.on, group.available]).toEqual([false, false]);
  });

  it('keeps output flowing through the highlighter and the feeder', async () => {
    manager.open(sshConnection('a'), options);
    b.opens[0]!.resolve('sa');
    await settle();
    await b.channels[0]!.deliver(output('Connection refused\r\n'));
    expect(b.widgets[0]!.written).toContain('Connection \x1b[91mrefused\x1b[39m');
  });

  it('a new view takes the stored highlighter preference', async () => {
    b.preferences.set('zolt.terminal.highlight', '0');
    manager.open(sshConnection('a'), options);
    b.opens[0]!.resolve('sa');
    await settle();
    await b.channels[0]!.deliver(output('Connection refused\r\n'));
    expect(b.widgets[0]!.written).toContain('Connection refused\r\n');
    expect(b.widgets[0]!.written).not.toContain('\x1b[91m');
  });

  it('Ctrl+F opens the find bar and is kept from the widget', () => {
    manager.open(sshConnection('a'), options);
    const event = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, cancelable: true });
    expect(b.widgets[0]!.keyHook(event)).toBe(false);
    expect(event.defaultPrevented).toBe(true);
    expect((document.querySelector('.term-search') as HTMLElement).hidden).toBe(false);
    expect(b.widgets[0]!.keyHook(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, altKey: true }))).toBe(true);
  });
});
