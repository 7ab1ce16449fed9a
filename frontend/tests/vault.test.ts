// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installDialogShim } from './dialogShim';
import { BackendError, emptySnapshot } from '../src/api';
import { translator } from '../src/i18n';
import { vaultStrings } from '../src/strings';
import type { StateSnapshot } from '../src/types';
import {
  VaultDialog,
  backupFileName,
  checkPasswords,
  fieldsShown,
  modeTexts,
  type DialogPorts,
  type VaultCommands,
} from '../src/vault';

const t = translator(vaultStrings);

describe('vault password checks', () => {
  it.each([
    ['create', { password: '1234567', newPassword: '', confirm: '1234567' }, 'Use at least 8 characters.'],
    ['create', { password: '12345678', newPassword: '', confirm: '12345679' }, "The passwords don't match."],
    ['create', { password: '12345678', newPassword: '', confirm: '12345678' }, null],
    // Eight emoji are eight code points (sixteen UTF-16 units): long enough; seven are not.
    ['create', { password: '🔑'.repeat(8), newPassword: '', confirm: '🔑'.repeat(8) }, null],
    ['create', { password: '🔑'.repeat(7), newPassword: '', confirm: '🔑'.repeat(7) }, 'Use at least 8 characters.'],
    // In change mode the new password is the one measured, and a short one is reported before the empty current.
    ['change', { password: '', newPassword: 'short', confirm: 'short' }, 'Use at least 8 characters.'],
    ['change', { password: '', newPassword: 'long enough', confirm: 'long enough' }, 'Enter the vault password.'],
    ['change', { password: 'old', newPassword: 'long enough', confirm: 'long enougH' }, "The passwords don't match."],
    ['unlock', { password: '', newPassword: '', confirm: '' }, 'Enter the vault password.'],
    ['unlock', { password: 'x', newPassword: '', confirm: '' }, null],
    ['backup', { password: '', newPassword: '', confirm: '' }, 'Enter the vault password.'],
  ] as const)('%s %j gives %s', (mode, fields, expected) => {
    const problem = checkPasswords(mode, fields);
    expect(problem ? t(problem.key, problem.params) : null).toBe(expected);
  });
});

describe('vault dialog texts', () => {
  it('dates the backup name in UTC', () => {
    // 00:30 in Tokyo on the 10th is still the 9th in UTC.
    expect(backupFileName(new Date('2025-03-10T00:30:00+09:00'))).toBe('halcyra-backup-2025-03-09.zoltvault');
  });

  it('shows each optional field only in its modes, and the remember box only with a working keystore', () => {
    expect(fieldsShown('create', null)).toEqual({ newPassword: false, confirm: true, remember: true });
    expect(fieldsShown('change', null)).toEqual({ newPassword: true, confirm: true, remember: false });
    expect(fieldsShown('restore', null).remember).toBe(true);
    expect(fieldsShown('authorize', null).remember).toBe(false);
    expect(fieldsShown('unlock', 'no secret service').remember).toBe(false);
  });

  it('picks the restore hint by vault status and ends it with the file', () => {
    const adopt = modeTexts(t, 'restore', 'missing', '/home/u/b.zoltvault');
    expect(adopt.hint).toBe(`${t('vault.restore.hintAdopt')}\n\nFile: /home/u/b.zoltvault`);
    expect(modeTexts(t, 'restore', 'unlocked', '/b').hint.startsWith(t('vault.restore.hintMerge'))).toBe(true);
    expect(modeTexts(t, 'change', 'unlocked', null)).toMatchObject({
      title: 'Change vault password',
      action: 'Change password',
      passwordLabel: 'Current password',
    });
  });
});

// ---- The dialog on a page ----

beforeEach(() => {
  installDialogShim();
  document.body.innerHTML = `
    <dialog id="vault-dialog"><form id="vault-form" method="dialog">
      <span id="vault-title"></span><p id="vault-hint"></p>
      <span id="vault-password-label"></span><input name="password" type="password" />
      <label id="vault-new-row"><input name="new" type="password" /></label>
      <label id="vault-confirm-row"><input name="confirm" type="password" /></label>
      <label id="vault-remember-row"><input name="remember" type="checkbox" checked /></label>
      <p id="vault-error"></p>
      <button type="button" data-close>Cancel</button><button id="vault-ok" type="submit" value="ok"></button>
    </form></dialog>`;
});

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const input = (name: string) => $<HTMLFormElement>('vault-form').elements.namedItem(name) as HTMLInputElement;
const submit = () => $<HTMLFormElement>('vault-form').requestSubmit($('vault-ok'));
const settle = () => new Promise((r) => setTimeout(r, 0));

function snapshot(vault: StateSnapshot['vault']): StateSnapshot {
  return { ...emptySnapshot, vault };
}

function setup(state: StateSnapshot, commands: Partial<VaultCommands> = {}, dialogs: Partial<DialogPorts> = {}) {
  let current = state;
  const applied: StateSnapshot[] = [];
  const ports: DialogPorts = {
    message: vi.fn(async () => {}),
    confirm: vi.fn(async () => true),
    openFile: vi.fn(async () => null),
    saveFile: vi.fn(async () => null),
    ...dialogs,
  };
  const dialog = new VaultDialog(
    () => current,
    (next) => {
      current = next;
      applied.push(next);
    },
    ports,
    commands as VaultCommands,
    () => new Date('2026-12-15T23:10:00Z'),
  );
  return { dialog, applied, ports };
}

describe('the vault dialog', () => {
  it('stops a short create password before any command, then creates with remember', async () => {
    const unlocked = snapshot({ status: 'unlocked', keystoreError: null });
    const vaultCreate = vi.fn(async () => unlocked);
    const { dialog, applied } = setup(snapshot({ status: 'missing', keystoreError: null }), { vaultCreate });
    const answer = dialog.run('create');
    expect($('vault-title').textContent).toBe('Create vault');
    expect($('vault-new-row').hidden).toBe(true);
    expect($('vault-remember-row').hidden).toBe(false);
    input('password').value = 'seven77';
    input('confirm').value = 'seven77';
    submit();
    await settle();
    expect($('vault-error').textContent).toBe('Use at least 8 characters.');
    expect(vaultCreate).not.toHaveBeenCalled();
    input('password').value = 'eight888';
    input('confirm').value = 'eight888';
    submit();
    expect(await answer).toBe(true);
    expect(vaultCreate).toHaveBeenCalledWith('eight888', true);
    expect(applied).toEqual([unlocked]);
    expect($<HTMLDialogElement>('vault-dialog').open).toBe(false);
  });

  it('hides the remember box without a keystore and sends remember false', async () => {
    const vaultUnlock = vi.fn(async () => snapshot({ status: 'unlocked', keystoreError: 'no service' }));
    const { dialog } = setup(snapshot({ status: 'locked', keystoreError: 'no service' }), { vaultUnlock });
    const answer = dialog.ensureUnlocked();
    expect($('vault-remember-row').hidden).toBe(true);
    expect(input('remember').checked).toBe(true);
    input('password').value = 'whatever';
    submit();
    expect(await answer).toBe(true);
    expect(vaultUnlock).toHaveBeenCalledWith('whatever', false);
  });

  it('keeps the dialog open with the error text after a wrong password, and the button comes back', async () => {
    const vaultUnlock = vi.fn(async () => {
      throw new BackendError({ parts: [{ code: 'vault.wrongPassword' }] });
    });
    const { dialog, applied } = setup(snapshot({ status: 'locked', keystoreError: null }), { vaultUnlock });
    void dialog.run('unlock');
    input('password').value = 'wrong';
    submit();
    await settle();
    expect($('vault-error').textContent).toBe('Wrong vault password');
    expect($<HTMLDialogElement>('vault-dialog').open).toBe(true);
    expect($<HTMLButtonElement>('vault-ok').disabled).toBe(false);
    expect($('vault-ok').textContent).toBe('Unlock');
    expect(applied).toEqual([]);
  });

  it('answers a pending run false when another run takes its place, and false on cancel', async () => {
    const { dialog } = setup(snapshot({ status: 'missing', keystoreError: null }));
    const first = dialog.run('create');
    const second = dialog.run('unlock');
    expect(await first).toBe(false);
    expect($('vault-title').textContent).toBe('Unlock vault');
    $<HTMLDialogElement>('vault-dialog').close('cancel');
    expect(await second).toBe(false);
  });

  it('does not close a newer run when the command of a replaced one answers', async () => {
    let finish: (s: StateSnapshot) => void = () => {};
    const vaultCreate = vi.fn(() => new Promise<StateSnapshot>((resolve) => (finish = resolve)));
    const { dialog, applied } = setup(snapshot({ status: 'missing', keystoreError: null }), { vaultCreate });
    const first = dialog.run('create');
    input('password').value = 'eight888';
    input('confirm').value = 'eight888';
    submit();
    await settle();
    let secondAnswer: boolean | null = null;
    void dialog.run('authorize').then((ok) => (secondAnswer = ok));
    expect(await first).toBe(false);
    finish(snapshot({ status: 'unlocked', keystoreError: null }));
    await settle();
    expect(applied).toHaveLength(1);
    expect($<HTMLDialogElement>('vault-dialog').open).toBe(true);
    expect($('vault-title').textContent).toBe('Confirm the vault password');
    expect($('vault-ok').textContent).toBe('Confirm');
    expect(secondAnswer).toBeNull();
  });

  it('backs up to the chosen file with the dated name; a cancelled save leaves the dialog open', async () => {
    const vaultExport = vi.fn(async () => {});
    const saveFile = vi.fn<DialogPorts['saveFile']>().mockResolvedValueOnce(null).mockResolvedValueOnce('/tmp/b.zoltvault');
    const { dialog, ports } = setup(snapshot({ status: 'unlocked', keystoreError: null }), { vaultExport }, { saveFile });
    const answer = dialog.run('backup');
    input('password').value = 'the password';
    submit();
    await settle();
    expect(saveFile).toHaveBeenCalledWith({
      title: 'Vault backup',
      defaultPath: 'halcyra-backup-2026-12-15.zoltvault',
      filters: [{ name: 'Halcyra backup', extensions: ['zoltvault'] }],
    });
    expect(vaultExport).not.toHaveBeenCalled();
    expect($<HTMLDialogElement>('vault-dialog').open).toBe(true);
    submit();
    expect(await answer).toBe(true);
    expect(vaultExport).toHaveBeenCalledWith('the password', '/tmp/b.zoltvault');
    expect(ports.message).toHaveBeenCalledWith('Backup saved to:\n/tmp/b.zoltvault', 'Vault backup', 'info');
  });

  it('restores the chosen file, and answers false without opening when no file is chosen', async () => {
    const restored = snapshot({ status: 'unlocked', keystoreError: null });
    const vaultImport = vi.fn(async () => restored);
    const openFile = vi.fn<DialogPorts['openFile']>().mockResolvedValueOnce(null).mockResolvedValueOnce('/x/b.zoltvault');
    const { dialog } = setup(snapshot({ status: 'missing', keystoreError: null }), { vaultImport }, { openFile });
    expect(await dialog.restore()).toBe(false);
    expect($<HTMLDialogElement>('vault-dialog').open).toBe(false);
    const answer = dialog.restore();
    await settle();
    expect($('vault-hint').textContent).toContain('File: /x/b.zoltvault');
    expect($('vault-hint').textContent).toContain('adopt');
    input('password').value = 'pw';
    submit();
    expect(await answer).toBe(true);
    expect(vaultImport).toHaveBeenCalledWith('pw', '/x/b.zoltvault', true);
  });

  it('changes the password, then closes and says so', async () => {
    const vaultChangePassword = vi.fn(async () => {});
    const { dialog, ports } = setup(snapshot({ status: 'unlocked', keystoreError: null }), { vaultChangePassword });
    const answer = dialog.run('change');
    expect($('vault-password-label').textContent).toBe('Current password');
    expect($('vault-new-row').hidden).toBe(false);
    expect($('vault-remember-row').hidden).toBe(true);
    input('password').value = 'old one';
    input('new').value = 'new password';
    input('confirm').value = 'new password';
    submit();
    expect(await answer).toBe(true);
    expect(vaultChangePassword).toHaveBeenCalledWith('old one', 'new password');
    expect(ports.message).toHaveBeenCalledWith('Vault password changed.', 'Vault', 'info');
  });

  it('locks only when confirmed', async () => {
    const locked = snapshot({ status: 'locked', keystoreError: null });
    const vaultLock = vi.fn(async () => locked);
    const confirm = vi.fn<DialogPorts['confirm']>().mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    const { dialog, applied } = setup(snapshot({ status: 'unlocked', keystoreError: null }), { vaultLock }, { confirm });
    await dialog.lock();
    expect(vaultLock).not.toHaveBeenCalled();
    await dialog.lock();
    expect(applied).toEqual([locked]);
  });
});
