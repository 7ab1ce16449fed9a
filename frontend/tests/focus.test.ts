// @vitest-environment jsdom
// Where the focus goes after a menu, a prompt or a vault dialog: back to where it was, or, when that is gone or
// hidden, to the page's home (the active tab's view), never left on the page's body.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installDialogShim } from './dialogShim';
import { emptySnapshot } from '../src/api';
import type { StateSnapshot } from '../src/types';
import { setFocusHome, showContextMenu, showPrompt } from '../src/ui';
import { VaultDialog, type DialogPorts, type VaultCommands } from '../src/vault';

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const settle = () => new Promise((r) => setTimeout(r, 0));
const active = () => document.activeElement?.id || document.activeElement?.tagName;

beforeEach(() => {
  installDialogShim();
  document.body.innerHTML = `
    <textarea id="terminal"></textarea>
    <button id="opener">open</button>
    <button id="vault-create">Create vault</button>
    <button id="vault-lock">Lock</button>
    <dialog id="prompt-dialog"><form id="prompt-form" method="dialog">
      <h2 id="prompt-title"></h2><span id="prompt-label"></span><input name="value" type="text" />
      <p id="prompt-error"></p><button id="prompt-ok" type="submit" value="ok">OK</button>
    </form></dialog>
    <dialog id="vault-dialog"><form id="vault-form" method="dialog">
      <span id="vault-title"></span><p id="vault-hint"></p>
      <span id="vault-password-label"></span><input name="password" type="password" />
      <label id="vault-new-row"><input name="new" type="password" /></label>
      <label id="vault-confirm-row"><input name="confirm" type="password" /></label>
      <label id="vault-remember-row"><input name="remember" type="checkbox" /></label>
      <p id="vault-error"></p><button id="vault-ok" type="submit" value="ok"></button>
    </form></dialog>`;
  setFocusHome(() => $('terminal').focus());
});
afterEach(() => setFocusHome(() => undefined));

const menuItems = () => [...document.querySelectorAll<HTMLButtonElement>('.context-menu .menu-item')];

describe('the focus after a context menu', () => {
  it('goes to the terminal the menu belongs to after an action, Escape or a click elsewhere', () => {
    const widget = vi.fn(() => $('terminal').focus());
    for (const close of [
      () => menuItems()[0]!.click(),
      () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })),
      () => document.body.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true })),
    ]) {
      document.body.focus();
      showContextMenu(0, 0, [{ label: 'Clear scrollback', action: () => undefined }], widget);
      expect(document.activeElement).toBe(menuItems()[0]);
      close();
      expect(active()).toBe('terminal');
    }
    expect(widget).toHaveBeenCalledTimes(3);
  });

  it('leaves the focus where an action put it, and goes back to the opener without a terminal', () => {
    $('terminal').focus();
    showContextMenu(0, 0, [{ label: 'Find', action: () => $('opener').focus() }], () => $('terminal').focus());
    menuItems()[0]!.click();
    expect(active()).toBe('opener');
    $('opener').focus();
    showContextMenu(0, 0, [{ label: 'Copy path', action: () => undefined }]);
    menuItems()[0]!.click();
    expect(active()).toBe('opener');
  });
});

describe('the focus after a prompt', () => {
  it('goes back to the element it came from, after OK and after a cancel', async () => {
    $('opener').focus();
    const renamed = showPrompt({ title: 'Rename', label: 'a', value: 'x' });
    $<HTMLFormElement>('prompt-form').requestSubmit($('prompt-ok'));
    expect(await renamed).toBe('x');
    expect(active()).toBe('opener');
    const cancelled = showPrompt({ title: 'Rename', label: 'a' });
    $<HTMLDialogElement>('prompt-dialog').close('cancel');
    expect(await cancelled).toBeNull();
    expect(active()).toBe('opener');
  });

  it('goes home when the element it came from is gone by then', async () => {
    $('opener').focus();
    const answer = showPrompt({ title: 'Rename', label: 'a', value: 'x' });
    $('opener').remove();
    $<HTMLFormElement>('prompt-form').requestSubmit($('prompt-ok'));
    await answer;
    expect(active()).toBe('terminal');
  });
});

describe('the focus after the vault dialog', () => {
  const unlocked: StateSnapshot = { ...emptySnapshot, vault: { status: 'unlocked', keystoreError: null } };
  const locked: StateSnapshot = { ...emptySnapshot, vault: { status: 'locked', keystoreError: null } };
  // As the toolbar does: the buttons of the old state hide with the new snapshot; a browser takes the focus off a
  // button that hides, which jsdom does not.
  const hide = (id: string, hidden: boolean) => {
    $(id).hidden = hidden;
    if (hidden && document.activeElement === $(id)) $(id).blur();
  };
  const setup = (commands: Partial<VaultCommands>) => {
    let current: StateSnapshot = { ...emptySnapshot, vault: { status: 'missing', keystoreError: null } };
    const ports: DialogPorts = {
      message: vi.fn(async () => {}),
      confirm: vi.fn(async () => true),
      openFile: vi.fn(async () => null),
      saveFile: vi.fn(async () => null),
    };
    const dialog = new VaultDialog(
      () => current,
      (next) => {
        current = next;
        hide('vault-create', next.vault.status !== 'missing');
        hide('vault-lock', next.vault.status !== 'unlocked');
      },
      ports,
      commands as VaultCommands,
    );
    return dialog;
  };
  const field = (name: string) => $<HTMLFormElement>('vault-form').elements.namedItem(name) as HTMLInputElement;

  it('goes home after creating from a toolbar button that the new state hides, and after locking', async () => {
    const dialog = setup({ vaultCreate: async () => unlocked, vaultLock: async () => locked });
    $('vault-create').focus();
    const created = dialog.run('create');
    expect(document.activeElement).toBe(field('password'));
    field('password').value = field('confirm').value = 'long enough';
    $<HTMLFormElement>('vault-form').requestSubmit($('vault-ok'));
    expect(await created).toBe(true);
    expect($('vault-create').hidden).toBe(true);
    expect(active()).toBe('terminal');

    $('vault-lock').focus();
    await dialog.lock();
    expect($('vault-lock').hidden).toBe(true);
    expect(active()).toBe('terminal');
  });

  it('goes back to a visible opener after a cancelled unlock', async () => {
    const dialog = setup({});
    $('opener').focus();
    const answer = dialog.run('unlock');
    $<HTMLDialogElement>('vault-dialog').close('cancel');
    expect(await answer).toBe(false);
    await settle();
    expect(active()).toBe('opener');
  });
});
