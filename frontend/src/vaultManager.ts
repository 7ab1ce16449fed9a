// The vault manager: the passwords saved for connections and the SSH keys of the vault, with reveal, copy,
// change, forget, import, generate, rename, export and delete; and the add-key dialog. The helpers at the top are
// pure so that they can be tested alone.
import { BackendError, api, copyText, errorText } from './api';
import { currentLocale, onLanguageChange, translator, type Translate } from './i18n';
import { vaultStrings } from './strings';
import type { Connection, KeyView, StateSnapshot } from './types';
import { byId, copySecret, el, icon, showPrompt } from './ui';
import { nativeDialogs, wireDialogForm, type DialogPorts, type VaultDialog } from './vault';

export type ManagerTab = 'secrets' | 'keys';
export type KeySource = 'file' | 'paste' | 'generate';

/** How long a confirmed vault password lets secrets be viewed here (a little less than the back-end's 120 s). */
export const AUTH_WINDOW_MS = 110_000;
/** How long a revealed secret stays visible. */
export const REVEAL_MS = 30_000;
/** How long a copied secret stays on the clipboard. */
export const CLIPBOARD_CLEAR_MS = 30_000;

export const BULLETS = '••••••••••';

export interface SecretRow {
  id: string;
  connection: Connection | null;
}

function matches(filter: string, texts: readonly string[]): boolean {
  return filter === '' || texts.some((text) => text.toLowerCase().includes(filter));
}

export function normalFilter(text: string): string {
  return text.trim().toLowerCase();
}

/** The password rows: connections by name in the locale, then the ones whose connection is gone (always shown). */
export function secretRows(snapshot: StateSnapshot, filter: string, locale: string): SecretRow[] {
  const byId = new Map(snapshot.connections.map((c) => [c.id, c]));
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  const rows = snapshot.savedSecrets.map((id) => ({ id, connection: byId.get(id) ?? null }));
  const kept = rows.filter(
    (row) => row.connection === null || matches(filter, [row.connection.name, row.connection.host, row.connection.username]),
  );
  const present = kept.filter((row) => row.connection !== null);
  const gone = kept.filter((row) => row.connection === null);
  present.sort((a, b) => collator.compare(a.connection!.name, b.connection!.name));
  return [...present, ...gone];
}

/** Whether the saved secret of a connection is a key passphrase (an ssh connection with a key file). */
export function isPassphrase(connection: Connection): boolean {
  return connection.protocol === 'ssh' && connection.sshAuth.kind === 'key';
}

/** The second line of a password row. */
export function secretSubline(t: Translate, connection: Connection | null): string {
  if (connection === null) return t('vm.removedHint');
  const kind = t(isPassphrase(connection) ? 'vm.kind.passphrase' : 'vm.kind.password');
  return `${connection.username}@${connection.host}:${connection.port} · ${kind}`;
}

export interface KeyRow {
  key: KeyView;
  users: Connection[];
}

/** The ssh connections that authenticate with a vault key. */
export function keyUsers(snapshot: StateSnapshot, keyId: string): Connection[] {
  return snapshot.connections.filter(
    (c) => c.protocol === 'ssh' && c.sshAuth.kind === 'vaultKey' && c.sshAuth.keyId === keyId,
  );
}

/** The key rows that match the filter, in the snapshot's order. */
export function keyRows(snapshot: StateSnapshot, filter: string): KeyRow[] {
  return snapshot.vaultKeys
    .filter((key) => matches(filter, [key.name, key.fingerprint, key.algorithm]))
    .map((key) => ({ key, users: keyUsers(snapshot, key.id) }));
}

/** The suggested file name of an exported private key: "My key/2024" becomes "My_key_2024.pem". */
export function exportFileName(keyName: string): string {
  return `${keyName.replace(/[^\p{L}\p{N}_.-]+/gu, '_')}.pem`;
}

/** A key's name from its file: the base name without a final ".pem" or ".key" in any letter case. */
export function keyNameFromPath(path: string): string {
  const base = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return base.replace(/\.(pem|key)$/i, '');
}

/** The authorisation line for a window that ends at `until` (milliseconds). */
export function authLine(t: Translate, until: number, now: number): string {
  return now < until ? t('vm.auth.granted', { s: Math.round((until - now) / 1000) }) : t('vm.auth.required');
}

/** Whether an element marked with data-source="file paste" shows for a source. */
export function showsFor(list: string, source: KeySource): boolean {
  return list.split(/\s+/).includes(source);
}

export interface KeyFields {
  source: KeySource;
  name: string;
  path: string;
  pem: string;
  passphrase: string;
  comment: string;
}

export type KeyRequest =
  | { kind: 'problem'; key: string }
  | { kind: 'generate'; name: string; comment: string }
  | { kind: 'import'; name: string; pem: string | null; path: string | null; passphrase: string | null };

/** What the add-key dialog sends for its fields, or the check that stops it. */
export function keyRequest(fields: KeyFields): KeyRequest {
  const name = fields.name.trim();
  if (name === '') return { kind: 'problem', key: 'vm.key.nameRequired' };
  const passphrase = fields.passphrase === '' ? null : fields.passphrase;
  switch (fields.source) {
    case 'generate':
      return { kind: 'generate', name, comment: fields.comment.trim() || name };
    case 'file':
      if (fields.path === '') return { kind: 'problem', key: 'vm.key.fileRequired' };
      return { kind: 'import', name, pem: null, path: fields.path, passphrase };
    case 'paste':
      return { kind: 'import', name, pem: fields.pem, path: null, passphrase };
  }
}

// ---- The dialogs ----

const t = translator(vaultStrings);

export type ManagerCommands = Pick<
  typeof api,
  | 'vaultRevealSecret'
  | 'vaultSetSecret'
  | 'vaultForgetSecret'
  | 'vaultKeyGenerate'
  | 'vaultKeyImport'
  | 'vaultKeyRename'
  | 'vaultKeyDelete'
  | 'vaultKeyExport'
>;

export interface ManagerPorts {
  dialogs: DialogPorts;
  commands: ManagerCommands;
  copySecret: (text: string, delay: number) => Promise<void>;
  copyText: (text: string) => Promise<void>;
  now: () => number;
}

function actionButton(name: string, label: string, action: () => void, danger = false): HTMLButtonElement {
  const button = el('button', danger ? 'icon-button danger' : 'icon-button');
  button.type = 'button';
  button.title = label;
  button.setAttribute('aria-label', label);
  button.append(icon(name));
  button.addEventListener('click', action);
  return button;
}

export class VaultManager {
  private tab: ManagerTab = 'secrets';
  private authorizedUntil = 0;
  private readonly revealed = new Map<string, { value: string; timer: ReturnType<typeof setTimeout> }>();
  private ticker: ReturnType<typeof setInterval> | null = null;
  private readonly ports: ManagerPorts;
  private readonly dialog = byId<HTMLDialogElement>('vault-manager');
  private readonly list = byId('vm-list');
  private readonly filter = byId<HTMLInputElement>('vm-filter');
  private readonly keyDialog: KeyDialog;

  constructor(
    private readonly snapshot: () => StateSnapshot,
    private readonly applySnapshot: (next: StateSnapshot) => void,
    private readonly vaultDialog: VaultDialog,
    ports: Partial<ManagerPorts> = {},
  ) {
    this.ports = {
      dialogs: ports.dialogs ?? nativeDialogs,
      commands: ports.commands ?? api,
      copySecret: ports.copySecret ?? copySecret,
      copyText: ports.copyText ?? copyText,
      now: ports.now ?? (() => Date.now()),
    };
    this.keyDialog = new KeyDialog(applySnapshot, this.ports);

    for (const radio of document.querySelectorAll<HTMLInputElement>('input[name="vm-tab"]')) {
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        this.tab = radio.value === 'keys' ? 'keys' : 'secrets';
        this.render();
      });
    }
    this.filter.addEventListener('input', () => this.render());
    byId('vm-add-key').addEventListener('click', () => void this.addKey());
    byId('vm-change-password').addEventListener('click', () => void this.vaultDialog.run('change'));
    byId('vm-backup').addEventListener('click', () => void this.vaultDialog.run('backup'));
    byId('vm-restore').addEventListener('click', () => void this.vaultDialog.restore());
    this.dialog.addEventListener('close', () => this.closed());
    // The search field keeps Escape to itself in the web view, so the dialog's own closing on Escape never comes.
    this.dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented || !this.dialog.open) return;
      event.preventDefault();
      this.dialog.close('cancel');
    });
    onLanguageChange(() => {
      if (this.dialog.open) this.render();
      this.keyDialog.retranslate();
    });
  }

  /** Opens the manager on a tab once the vault is open; nothing opens when the user cancels the unlock. */
  async open(tab: ManagerTab = 'secrets'): Promise<void> {
    if (!(await this.vaultDialog.ensureUnlocked())) return;
    this.tab = tab;
    for (const radio of document.querySelectorAll<HTMLInputElement>('input[name="vm-tab"]')) radio.checked = radio.value === tab;
    this.filter.value = '';
    this.render();
    if (!this.dialog.open) {
      this.dialog.showModal();
      this.filter.focus();
    }
    if (this.ticker === null) this.ticker = setInterval(() => this.renderAuthLine(), 1000);
  }

  /** Opens the add-key dialog; true when a key was added. */
  addKey(): Promise<boolean> {
    return this.keyDialog.open();
  }

  /** Renders again while the manager is open (with every snapshot). */
  refresh(): void {
    if (this.dialog.open) this.render();
  }

  /** Runs an action that needs the vault password confirmed recently; undefined when it was dropped or failed. */
  async withAuthorization<T>(action: () => Promise<T>): Promise<T | undefined> {
    if (this.ports.now() >= this.authorizedUntil) {
      if (!(await this.vaultDialog.run('authorize'))) return undefined;
      this.authorizedUntil = this.ports.now() + AUTH_WINDOW_MS;
      this.renderAuthLine();
    }
    try {
      return await action();
    } catch (failure) {
      if (failure instanceof BackendError && (failure.has('vault.reauthRequired') || failure.has('vault.wrongPassword'))) {
        this.authorizedUntil = 0;
      }
      this.renderAuthLine();
      await this.ports.dialogs.message(errorText(failure), t('vault.dialogTitle'), 'error');
      return undefined;
    }
  }

  private closed(): void {
    for (const { timer } of this.revealed.values()) clearTimeout(timer);
    this.revealed.clear();
    if (this.ticker !== null) clearInterval(this.ticker);
    this.ticker = null;
  }

  private renderAuthLine(): void {
    byId('vm-auth-state').textContent = authLine(t, this.authorizedUntil, this.ports.now());
  }

  private render(): void {
    const snapshot = this.snapshot();
    byId('vm-count-secrets').textContent = String(snapshot.savedSecrets.length);
    byId('vm-count-keys').textContent = String(snapshot.vaultKeys.length);
    byId('vm-add-key').hidden = this.tab !== 'keys';
    this.renderAuthLine();
    const filter = normalFilter(this.filter.value);
    this.list.replaceChildren(...(this.tab === 'keys' ? this.keyList(snapshot, filter) : this.secretList(snapshot, filter)));
  }

  private empty(iconName: string, title: string, hint: string): HTMLElement {
    const block = el('div', 'vm-empty');
    block.append(icon(iconName), el('div', 'vm-empty-title', title), el('div', 'hint small', hint));
    return block;
  }

  private secretList(snapshot: StateSnapshot, filter: string): HTMLElement[] {
    const rows = secretRows(snapshot, filter, currentLocale());
    if (rows.length === 0) return [this.empty('lock', t('vm.empty.secrets'), t('vm.empty.secretsHint'))];
    return rows.map((row) => this.secretRow(row));
  }

  private secretRow({ id, connection }: SecretRow): HTMLElement {
    const shown = this.revealed.get(id);
    const row = el('div', 'vm-row');
    row.dataset.id = id;
    row.append(icon(connection ? connection.protocol : 'alert', connection ? connection.protocol : 'warn'));
    const main = el('div', 'vm-main');
    main.append(el('div', 'vm-name', connection ? connection.name : t('vm.removedConnection')), el('div', 'vm-sub', secretSubline(t, connection)));
    row.append(main, el('div', shown ? 'vm-secret shown' : 'vm-secret', shown ? shown.value : BULLETS));
    const actions = el('div', 'vm-actions');
    actions.append(
      shown
        ? actionButton('eye-off', t('vm.hide'), () => this.hide(id))
        : actionButton('eye', t('vm.reveal'), () => void this.reveal(id)),
      actionButton('copy', t('vm.copySecret'), () => void this.copy(id)),
    );
    if (connection) actions.append(actionButton('rename', t('vm.changeSecret'), () => void this.change(connection)));
    actions.append(actionButton('delete', t('vm.forget'), () => void this.forget(id, connection), true));
    row.append(actions);
    return row;
  }

  private hide(id: string): void {
    const shown = this.revealed.get(id);
    if (shown) clearTimeout(shown.timer);
    this.revealed.delete(id);
    this.render();
  }

  private async reveal(id: string): Promise<void> {
    if (this.revealed.has(id)) return this.hide(id);
    const value = await this.withAuthorization(() => this.ports.commands.vaultRevealSecret(id));
    if (value === undefined || !this.dialog.open) return;
    const old = this.revealed.get(id);
    if (old) clearTimeout(old.timer);
    const timer = setTimeout(() => {
      this.revealed.delete(id);
      this.refresh();
    }, REVEAL_MS);
    this.revealed.set(id, { value, timer });
    this.render();
  }

  private async copy(id: string): Promise<void> {
    await this.withAuthorization(async () => {
      const value = await this.ports.commands.vaultRevealSecret(id);
      await this.ports.copySecret(value, CLIPBOARD_CLEAR_MS);
    });
  }

  private forgetRevealed(id: string): void {
    const shown = this.revealed.get(id);
    if (shown) clearTimeout(shown.timer);
    this.revealed.delete(id);
  }

  private async change(connection: Connection): Promise<void> {
    await showPrompt({
      title: t('vm.changeSecret.title', { name: connection.name }),
      label: t(isPassphrase(connection) ? 'vm.changeSecret.passphrase' : 'vm.changeSecret.password'),
      password: true,
      action: t('vm.save'),
      submit: async (secret) => {
        if (secret === '') throw new Error(t('vm.changeSecret.empty'));
        this.applySnapshot(await this.ports.commands.vaultSetSecret(connection.id, secret));
        this.forgetRevealed(connection.id);
        this.refresh();
      },
    });
  }

  private async forget(id: string, connection: Connection | null): Promise<void> {
    const question = connection ? t('vm.forget.confirmNamed', { name: connection.name }) : t('vm.forget.confirm');
    if (!(await this.ports.dialogs.confirm(question, t('vault.dialogTitle')))) return;
    this.forgetRevealed(id);
    try {
      this.applySnapshot(await this.ports.commands.vaultForgetSecret(id));
    } catch (failure) {
      await this.ports.dialogs.message(errorText(failure), t('vault.dialogTitle'), 'error');
    }
  }

  private keyList(snapshot: StateSnapshot, filter: string): HTMLElement[] {
    const rows = keyRows(snapshot, filter);
    if (rows.length === 0) return [this.empty('key', t('vm.empty.keys'), t('vm.empty.keysHint'))];
    return rows.map((row) => this.keyRow(row));
  }

  private keyRow({ key, users }: KeyRow): HTMLElement {
    const names = users.map((c) => c.name).join(', ');
    const row = el('div', 'vm-row');
    row.dataset.id = key.id;
    row.append(icon('key', 'key'));
    const main = el('div', 'vm-main');
    const title = el('div', 'vm-name');
    title.append(el('span', 'vm-key-name', key.name), el('span', 'chip', key.algorithm));
    if (key.encrypted) title.append(el('span', 'chip warn', t('vm.chip.passphrase')));
    main.append(title, el('div', 'vm-sub', `${key.fingerprint} · ${users.length > 0 ? t('vm.usedBy', { names }) : t('vm.unused')}`));
    const actions = el('div', 'vm-actions');
    actions.append(
      actionButton('copy', t('vm.copyPublic'), () => void this.copyPublic(key)),
      actionButton('download', t('vm.exportPrivate'), () => void this.exportKey(key)),
      actionButton('rename', t('vm.rename'), () => void this.rename(key)),
      actionButton('delete', users.length > 0 ? t('vm.inUseBy', { names }) : t('vm.deleteKey'), () => void this.deleteKey(key), true),
    );
    row.append(main, actions);
    return row;
  }

  private async copyPublic(key: KeyView): Promise<void> {
    try {
      await this.ports.copyText(key.publicKey);
    } catch (failure) {
      await this.ports.dialogs.message(errorText(failure), key.name, 'error');
      return;
    }
    await this.ports.dialogs.message(t('vm.publicCopied', { key: key.publicKey }), key.name, 'info');
  }

  private async exportKey(key: KeyView): Promise<void> {
    await this.withAuthorization(async () => {
      const path = await this.ports.dialogs.saveFile({ title: t('vm.exportPrivate'), defaultPath: exportFileName(key.name) });
      if (path === null) return;
      await this.ports.commands.vaultKeyExport(key.id, path);
    });
  }

  private async rename(key: KeyView): Promise<void> {
    await showPrompt({
      title: t('vm.rename.title'),
      label: t('vm.rename.label'),
      value: key.name,
      action: t('vm.save'),
      submit: async (name) => this.applySnapshot(await this.ports.commands.vaultKeyRename(key.id, name)),
    });
  }

  private async deleteKey(key: KeyView): Promise<void> {
    if (!(await this.ports.dialogs.confirm(t('vm.deleteKey.confirm', { name: key.name }), t('vm.deleteKey')))) return;
    try {
      this.applySnapshot(await this.ports.commands.vaultKeyDelete(key.id));
    } catch (failure) {
      await this.ports.dialogs.message(errorText(failure), t('vm.deleteKey'), 'error');
    }
  }
}

/** The add-key dialog: a key from a file, pasted, or generated as Ed25519. */
class KeyDialog {
  private readonly dialog = byId<HTMLDialogElement>('key-dialog');
  private readonly form = byId<HTMLFormElement>('key-form');
  private readonly ok = byId<HTMLButtonElement>('key-ok');
  private readonly error = byId('key-error');
  private answer: ((ok: boolean) => void) | null = null;
  private busy = false;

  constructor(
    private readonly applySnapshot: (next: StateSnapshot) => void,
    private readonly ports: ManagerPorts,
  ) {
    for (const radio of this.form.querySelectorAll<HTMLInputElement>('input[name="source"]')) {
      radio.addEventListener('change', () => this.showSource());
    }
    byId('key-pick').addEventListener('click', () => void this.pick());
    wireDialogForm(this.dialog, this.form, () => void this.confirm(), () => this.settle(false));
  }

  open(): Promise<boolean> {
    this.settle(false);
    this.form.reset();
    this.error.textContent = '';
    this.showSource();
    return new Promise<boolean>((resolve) => {
      this.answer = resolve;
      if (!this.dialog.open) this.dialog.showModal();
      this.field('name').focus();
    });
  }

  retranslate(): void {
    if (this.dialog.open) this.showSource();
  }

  private field(name: string): HTMLInputElement {
    return this.form.elements.namedItem(name) as HTMLInputElement;
  }

  private source(): KeySource {
    const checked = this.form.querySelector<HTMLInputElement>('input[name="source"]:checked')?.value;
    return checked === 'paste' || checked === 'generate' ? checked : 'file';
  }

  private showSource(): void {
    const source = this.source();
    for (const element of this.form.querySelectorAll<HTMLElement>('[data-source]')) {
      element.hidden = !showsFor(element.dataset.source ?? '', source);
    }
    if (!this.busy) this.ok.textContent = t(source === 'generate' ? 'vm.key.generateAction' : 'vm.key.addAction');
  }

  private async pick(): Promise<void> {
    let path: string | null;
    try {
      path = await this.ports.dialogs.openFile({ title: t('vm.key.pickTitle'), multiple: false, directory: false });
    } catch (failure) {
      this.error.textContent = errorText(failure);
      return;
    }
    if (path === null) return;
    this.field('path').value = path;
    if (this.field('name').value === '') this.field('name').value = keyNameFromPath(path);
  }

  private settle(ok: boolean): void {
    const answer = this.answer;
    this.answer = null;
    answer?.(ok);
  }

  private async confirm(): Promise<void> {
    if (this.busy) return;
    this.error.textContent = '';
    const request = keyRequest({
      source: this.source(),
      name: this.field('name').value,
      path: this.field('path').value,
      pem: (this.form.elements.namedItem('pem') as HTMLTextAreaElement).value,
      passphrase: this.field('passphrase').value,
      comment: this.field('comment').value,
    });
    if (request.kind === 'problem') {
      this.error.textContent = t(request.key);
      return;
    }
    this.busy = true;
    this.ok.disabled = true;
    try {
      const reply =
        request.kind === 'generate'
          ? await this.ports.commands.vaultKeyGenerate(request.name, request.comment)
          : await this.ports.commands.vaultKeyImport(
              request.name,
              request.pem !== null ? { pem: request.pem } : { path: request.path ?? '' },
              request.passphrase,
            );
      this.applySnapshot(reply);
      this.settle(true);
      this.form.reset();
      this.dialog.close('ok');
    } catch (failure) {
      this.error.textContent = errorText(failure);
    } finally {
      this.busy = false;
      this.ok.disabled = false;
    }
  }
}
