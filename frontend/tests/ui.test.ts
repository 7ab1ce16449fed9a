// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { closeContextMenu, copySecret, placeMenu, showContextMenu } from '../src/ui';

afterEach(() => {
  closeContextMenu();
  delete (window as { __HALCYRA_IPC__?: unknown }).__HALCYRA_IPC__;
  vi.useRealTimers();
});

describe('placing a menu', () => {
  it.each([
    [100, 100, { left: 100, top: 100 }],
    [1270, 100, { left: 1280 - 220 - 4, top: 100 }],
    [100, 790, { left: 100, top: 800 - 150 - 4 }],
  ])('at (%i, %i) in a 1280 × 800 window', (x, y, expected) => {
    expect(placeMenu(x, y, 220, 150, 1280, 800)).toEqual(expected);
  });
});

describe('the context menu', () => {
  const items = (log: string[]) => [
    { label: 'Gone', disabled: true, action: () => log.push('gone') },
    { label: 'Open', icon: 'play', shortcut: 'Enter', action: () => log.push('open') },
    'separator' as const,
    { label: 'Delete', danger: true, action: () => log.push('delete') },
  ];

  it('builds the items, focuses the first enabled one and closes before running an action', () => {
    const log: string[] = [];
    showContextMenu(10, 10, items(log));
    const menu = document.querySelector('.context-menu')!;
    expect(menu.getAttribute('role')).toBe('menu');
    const buttons = [...menu.querySelectorAll<HTMLButtonElement>('button.menu-item')];
    expect(buttons.map((b) => b.textContent)).toEqual(['Gone', 'OpenEnter', 'Delete']);
    expect(buttons[0]!.disabled).toBe(true);
    expect(document.activeElement).toBe(buttons[1]);
    expect(menu.querySelectorAll('.menu-separator')).toHaveLength(1);
    expect(buttons[2]!.classList.contains('danger')).toBe(true);
    buttons[1]!.click();
    expect(log).toEqual(['open']);
    expect(document.querySelector('.context-menu')).toBeNull();
  });

  it('keeps only one menu, stays open on a press inside and closes on a press outside or Escape', () => {
    showContextMenu(0, 0, items([]));
    showContextMenu(5, 5, items([]));
    expect(document.querySelectorAll('.context-menu')).toHaveLength(1);
    const menu = document.querySelector('.context-menu')!;
    menu.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(document.querySelector('.context-menu')).not.toBeNull();
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(document.querySelector('.context-menu')).toBeNull();
    showContextMenu(0, 0, items([]));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(document.querySelector('.context-menu')).toBeNull();
  });
});

describe('copying a secret', () => {
  // A window without the secret command, as the web clipboard's read-back sees it; with `secret` it has one.
  function clipboardIpc(secret?: Array<Record<string, unknown> | undefined>) {
    const clipboard = { text: '' };
    window.__HALCYRA_IPC__ = {
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        if (cmd === 'plugin:clipboard-manager|write_secret' && secret) {
          secret.push(args);
          return null;
        }
        if (cmd === 'plugin:clipboard-manager|write_text') clipboard.text = String(args?.text);
        else if (cmd === 'plugin:clipboard-manager|read_text') return clipboard.text;
        else throw `Command ${cmd} not found`;
        return null;
      },
      Channel: class {
        onmessage = null;
      },
      listen: async () => 1,
      unlisten: async () => undefined,
    };
    return clipboard;
  }

  it('clears the clipboard after the delay when it still holds the secret', async () => {
    vi.useFakeTimers();
    const clipboard = clipboardIpc();
    await copySecret('s3cret');
    expect(clipboard.text).toBe('s3cret');
    await vi.advanceTimersByTimeAsync(29_999);
    expect(clipboard.text).toBe('s3cret');
    await vi.advanceTimersByTimeAsync(1);
    expect(clipboard.text).toBe('');
  });

  it('hands the secret and the delay to the window when it has its own command, and reads nothing back', async () => {
    vi.useFakeTimers();
    const calls: Array<Record<string, unknown> | undefined> = [];
    const clipboard = clipboardIpc(calls);
    await copySecret('s3cret', 1000.4);
    expect(calls).toEqual([{ text: 's3cret', clearAfterMs: 1000 }]);
    clipboard.text = 'untouched';
    await vi.advanceTimersByTimeAsync(60_000);
    expect(clipboard.text).toBe('untouched');
  });

  it('leaves the clipboard alone when something else was copied since', async () => {
    vi.useFakeTimers();
    const clipboard = clipboardIpc();
    await copySecret('s3cret');
    clipboard.text = 'other';
    await vi.advanceTimersByTimeAsync(30_000);
    expect(clipboard.text).toBe('other');
  });
});
