// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installDialogShim } from './dialogShim';
import { BackendError, emptySnapshot } from '../src/api';
import { translator } from '../src/i18n';
import { vaultStrings } from '../src/strings';
import type { Connection, KeyView, StateSnapshot } from '../src/types';
import type { DialogPorts, VaultDialog } from '../src/vault';
import {
  AUTH_WINDOW_MS,
  BULLETS,
  REVEAL_MS,
  VaultManager,
  authLine,
  exportFileName,
  keyNameFromPath,
  keyRequest,
  keyRows,
  normalFilter,
  secretRows,
  secretSubline,
  showsFor,
  type ManagerCommands,
} from '../src/vaultManager';

const t = translator(vaultStrings);

function connection(id: string, name: string, extra: Partial<Connection> = {}): Connection {
  return {
    id,
    folderId: null,
    name,
    protocol: 'ssh',
    host: `${name.toLowerCase()}.lan`,
    port: 22,
    username: 'root',
    sshAuth: { kind: 'password' },
    rdp: { width: 1280, height: 800, domain: null },
    jumpHostId: null,
    tunnels: [],
    serial: { baudRate: 9600, dataBits: 8, parity: 'none', stopBits: 1, flowControl: 'none' },
    ...extra,
  };
}

function key(id: string, name: string, fingerprint: string): KeyView {
  return { id, name, algorithm: 'ssh-ed25519', fingerprint, publicKey: `ssh-ed25519 AAAA${id} ${name}`, encrypted: false };
}

const web = connection('c1', 'web', { host: 'Web.Example.lan' });
const zed = connection('c2', 'Zed');
const alpha = connection('c3', 'alpha', { sshAuth: { kind: 'key', path: '/k' } });
const keyed = connection('c4', 'db', { sshAuth: { kind: 'vaultKey', keyId: 'k1' } });
const state: StateSnapshot = {
  ...emptySnapshot,
  connections: [web, zed, alpha, keyed],
  savedSecrets: ['gone', 'c2', 'c1', 'c3'],
  vaultKeys: [key('k1', 'laptop', 'SHA256:AbCdEf'), key('k2', 'spare', 'SHA256:zzz')],
  vault: { status: 'unlocked', keystoreError: null },
};

describe('vault manager rows', () => {
  it('sorts password rows by name and puts removed connections last, whatever the filter', () => {
    expect(secretRows(state, '', 'en-US').map((r) => r.id)).toEqual(['c3', 'c1', 'c2', 'gone']);
    expect(secretRows(state, normalFilter('  EXAMPLE '), 'en-US').map((r) => r.id)).toEqual(['c1', 'gone']);
    expect(secretRows(state, 'nothing', 'en-US').map((r) => r.id)).toEqual(['gone']);
  });

  it('describes the secret of each row', () => {
    expect(secretSubline(t, web)).toBe('root@Web.Example.lan:22 · password');
    expect(secretSubline(t, alpha)).toBe('root@alpha.lan:22 · key passphrase');
    expect(secretSubline(t, null)).toBe('the connection was deleted; this password can be erased');
  });

  it('filters keys by a piece of the fingerprint and lists their users', () => {
    const rows = keyRows(state, normalFilter('abcd'));
    expect(rows.map((r) => r.key.id)).toEqual(['k1']);
    expect(rows[0]?.users.map((c) => c.name)).toEqual(['db']);
    expect(keyRows(state, '').map((r) => r.users.length)).toEqual([1, 0]);
  });

  it.each([
    ['My key/2024', 'My_key_2024.pem'],
    ['a  b//c', 'a_b_c.pem'],
    ['clé-été_1.0', 'clé-été_1.0.pem'],
  ])('exports %s as %s', (name, file) => expect(exportFileName(name)).toBe(file));

  it.each([
    ['/home/u/.ssh/id_ed25519.PEM', 'id_ed25519'],
    ['C:\\keys\\work.Key', 'work'],
    ['/k/id_rsa', 'id_rsa'],
    ['/k/a.pem.bak', 'a.pem.bak'],
  ])('names a key picked from %s %s', (path, name) => expect(keyNameFromPath(path)).toBe(name));

  it('shows the authorisation window in whole seconds', () => {
    expect(authLine(t, 10_000 + AUTH_WINDOW_MS, 10_000)).toBe('Password confirmed: viewing and exporting allowed for 110s.');
    expect(authLine(t, 5_000, 5_000)).toBe('Viewing, copying or exporting asks for the vault password.');
  });
});

describe('the add-key form', () => {
  const base = { source: 'file' as const, name: ' k ', path: '', pem: '', passphrase: '', comment: '' };
  it.each([
    [{ ...base, name: '  ' }, { kind: 'problem', key: 'vm.key.nameRequired' }],
    [base, { kind: 'problem', key: 'vm.key.fileRequired' }],
    [{ ...base, path: '/p' }, { kind: 'import', name: 'k', pem: null, path: '/p', passphrase: null }],
    [{ ...base, source: 'paste' as const, pem: ' PEM\n', passphrase: ' x' }, { kind: 'import', name: 'k', pem: ' PEM\n', path: null, passphrase: ' x' }],
    [{ ...base, source: 'generate' as const, comment: '  ' }, { kind: 'generate', name: 'k', comment: 'k' }],
    [{ ...base, source: 'generate' as const, comment: ' me@box ' }, { kind: 'generate', name: 'k', comment: 'me@box' }],
  ])('%j asks %j', (fields, request) => expect(keyRequest(fields)).toEqual(request));

  it('shows source-marked elements for their sources', () => {
    expect(showsFor('file paste', 'paste')).toBe(true);
    expect(showsFor('file paste', 'generate')).toBe(false);
  });
});

// ---- The manager on a page ----

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  installDialogShim();
  document.body.innerHTML = `
    <dialog id="vault-manager">
      <input type="radio" name="vm-tab" value="secrets" checked /><input type="radio" name="vm-tab" value="keys" />
      <span id="vm-count-secrets"></span><span id="vm-count-keys"></span>
      <input id="vm-filter" /><button id="vm-add-key"></button>
      <div id="vm-list"></div><span id="vm-auth-state"></span>
      <button id="vm-change-password"></button><button id="vm-backup"></button><button id="vm-restore"></button>
    </dialog>
    <dialog id="key-dialog"><form id="key-form">
      <input type="radio" name="source" value="file" checked /><input name="name" /><input name="path" />
      <button id="key-pick" type="button"></button><textarea name="pem"></textarea>
      <input name="passphrase" /><input name="comment" /><p id="key-error"></p>
      <button id="key-ok" type="submit" value="ok"></button>
    </form></dialog>`;
});

afterEach(() => {
  vi.useRealTimers();
});

function setup(commands: Partial<ManagerCommands>, authorize: () => boolean = () => true) {
  const run = vi.fn(async (mode: string) => (mode === 'authorize' ? authorize() : true));
  const vaultDialog = { run, ensureUnlocked: async () => true, restore: async () => false } as unknown as VaultDialog;
  const dialogs: DialogPorts = {
    message: vi.fn(async () => {}),
    confirm: vi.fn(async () => true),
    openFile: vi.fn(async () => null),
    saveFile: vi.fn(async () => null),
  };
  const manager = new VaultManager(() => state, () => {}, vaultDialog, {
    dialogs,
    commands: commands as ManagerCommands,
    now: () => Date.now(),
    copySecret: vi.fn(async () => {}),
    copyText: vi.fn(async () => {}),
  });
  return { manager, run, dialogs };
}

const row = (id: string) => document.querySelector<HTMLElement>(`.vm-row[data-id="${id}"]`)!;
const secretOf = (id: string) => row(id).querySelector('.vm-secret')!;
const press = async (id: string, label: string) => {
  row(id).querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!.click();
  await vi.advanceTimersByTimeAsync(0);
};

describe('the vault manager', () => {
  it('asks for the password once per window, hides a revealed secret after 30 s and on closing', async () => {
    const vaultRevealSecret = vi.fn(async (id: string) => `secret-${id}`);
    const { manager, run } = setup({ vaultRevealSecret });
    await manager.open();
    expect(document.querySelectorAll('.vm-row')).toHaveLength(4);
    await press('c1', 'Show password');
    expect(run).toHaveBeenCalledTimes(1);
    expect(secretOf('c1').textContent).toBe('secret-c1');
    expect(secretOf('c1').classList.contains('shown')).toBe(true);
    expect(document.getElementById('vm-auth-state')!.textContent).toContain('110s');

    await vi.advanceTimersByTimeAsync(REVEAL_MS);
    expect(secretOf('c1').textContent).toBe(BULLETS);

    await press('c2', 'Show password');
    expect(run).toHaveBeenCalledTimes(1);
    expect(secretOf('c2').textContent).toBe('secret-c2');
    document.querySelector<HTMLDialogElement>('#vault-manager')!.close();
    await manager.open();
    expect(secretOf('c2').textContent).toBe(BULLETS);

    // The window of 110 s has passed (30 s + 80 s): the password is asked again.
    await vi.advanceTimersByTimeAsync(AUTH_WINDOW_MS - REVEAL_MS);
    await press('c3', 'Show password');
    expect(run).toHaveBeenCalledTimes(2);
  });

  it('closes on Escape, from its search field too', async () => {
    const { manager } = setup({});
    await manager.open();
    const dialog = document.querySelector<HTMLDialogElement>('#vault-manager')!;
    expect(dialog.open).toBe(true);
    expect(document.activeElement?.id).toBe('vm-filter');
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    document.getElementById('vm-filter')!.dispatchEvent(escape);
    expect(dialog.open).toBe(false);
    expect(escape.defaultPrevented).toBe(true);
    // Other keys do nothing.
    await manager.open();
    document.getElementById('vm-filter')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }));
    expect(dialog.open).toBe(true);
  });

  it('drops the action when the authorisation is cancelled', async () => {
    const vaultRevealSecret = vi.fn(async () => 's');
    const { manager } = setup({ vaultRevealSecret }, () => false);
    await manager.open();
    await press('c1', 'Show password');
    expect(vaultRevealSecret).not.toHaveBeenCalled();
    expect(secretOf('c1').textContent).toBe(BULLETS);
  });

  it('closes its window when the back-end asks for the password again', async () => {
    const vaultRevealSecret = vi
      .fn<ManagerCommands['vaultRevealSecret']>()
      .mockRejectedValueOnce(new BackendError({ parts: [{ code: 'vault.reauthRequired' }] }))
      .mockResolvedValue('s');
    const { manager, run, dialogs } = setup({ vaultRevealSecret });
    await manager.open();
    await press('c1', 'Show password');
    expect(dialogs.message).toHaveBeenCalledWith('Enter the vault password to view or export secrets', 'Vault', 'error');
    expect(document.getElementById('vm-auth-state')!.textContent).toBe(t('vm.auth.required'));
    await press('c1', 'Show password');
    expect(run).toHaveBeenCalledTimes(2);
  });

  it('offers no change for a removed connection, and names the users of a key on its delete button', async () => {
    const { manager } = setup({});
    await manager.open();
    expect(row('gone').querySelector('.vm-name')!.textContent).toBe('Connection removed');
    expect(row('gone').querySelector('button[aria-label="Change password"]')).toBeNull();
    expect(row('gone').querySelector('button[aria-label="Forget password"]')).not.toBeNull();
    await manager.open('keys');
    expect(row('k1').querySelector('button.danger')!.getAttribute('aria-label')).toBe('In use by db');
    expect(row('k2').querySelector('button.danger')!.getAttribute('aria-label')).toBe('Delete key');
    expect(row('k1').querySelector('.vm-sub')!.textContent).toBe('SHA256:AbCdEf · used by db');
  });
});
