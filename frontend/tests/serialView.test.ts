// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { SerialView } from '../src/serialView';
import type { Connection } from '../src/types';
import { closed, settle, type Backend } from './terminalFakes';
import { connection, freshBackend, GREY, RED, RESET, sentCommands } from './viewFixture';

let b: Backend;
beforeEach(() => {
  b = freshBackend();
});

const commands = () => sentCommands(b);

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
