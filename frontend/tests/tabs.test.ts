// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../src/i18n';
import { TabManager } from '../src/tabs';
import { closed, settle, type Backend } from './terminalFakes';
import { connection, freshBackend, viewOptions } from './viewFixture';

let b: Backend;
beforeEach(() => {
  b = freshBackend();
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
    // Tabs whose open has not answered hold no open session.
    expect(counts).toEqual([]);
    a.button.click();
    expect(manager.active).toBe(a);
    expect([a.view.hidden, l.view.hidden]).toEqual([false, true]);
    setLanguage('pt');
    expect(a.closeButton.title).toBe('Fechar');
  });

  it('closing picks the right-hand neighbour, else the last, and shows the empty state at the end', async () => {
    const { emptyState, active, counts, manager } = setup();
    const [a, b2, c] = ['A', 'B', 'C'].map((name) => manager.open(connection({ name }), viewOptions().options));
    for (const [i, open] of b.opens.entries()) open.resolve(`s${i}`);
    await settle();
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
    expect(counts).toEqual([1, 2, 3, 2, 1, 0]);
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

  it('counts the open sessions of every kind, following their opens and ends, not the tabs', async () => {
    const { counts, manager } = setup();
    manager.open(connection({ name: 'A' }), viewOptions().options);
    manager.open(connection({ name: 'S', protocol: 'serial', host: 'COM3' }), viewOptions().options);
    manager.openLocal({ id: 'zsh', name: 'Zsh', kind: 'unix' });
    for (const [i, open] of b.opens.entries()) open.resolve(`s${i}`);
    await settle();
    expect(counts).toEqual([1, 2, 3]);
    expect(manager.liveCount()).toBe(3);
    await b.channels[1]!.deliver(closed());
    await b.channels[0]!.deliver(closed('lost'));
    expect(counts.slice(3)).toEqual([2, 1]);
    // The tabs of ended sessions stay but are not counted; closing one of them changes nothing.
    expect(manager.tabs).toHaveLength(3);
    manager.close(manager.tabs[0]!);
    expect(counts.slice(3)).toEqual([2, 1]);
    manager.close(manager.tabs[1]!);
    expect(counts.slice(3)).toEqual([2, 1, 0]);
  });
});
