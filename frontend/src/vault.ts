// The vault dialog (create, unlock, authorize, change, backup, restore), the vault state in the status bar and the
// vault buttons of the toolbar. The helpers at the top are pure so that they can be tested alone.
import { api, errorText, invokeCommand } from './api';
import { translator, type Params, type Translate } from './i18n';
import { vaultStrings } from './strings';
import type { StateSnapshot } from './types';
import { byId, focusReturner, icon } from './ui';

export type VaultMode = 'create' | 'unlock' | 'authorize' | 'change' | 'backup' | 'restore';
export type VaultStatus = StateSnapshot['vault']['status'];

/** The shortest vault password, in Unicode code points (the back-end refuses shorter ones too). */
export const MIN_PASSWORD_LENGTH = 8;
export const BACKUP_EXTENSION = 'zoltvault';

export function codePointLength(text: string): number {
  return [...text].length;
}

export interface ModeTexts {
  title: string;
  hint: string;
  action: string;
  passwordLabel: string;
}

/** Title, hint, confirm button and password label of a mode; the restore hint names the chosen file. */
export function modeTexts(t: Translate, mode: VaultMode, status: VaultStatus, restorePath: string | null): ModeTexts {
  const hint =
    mode === 'restore'
      ? `${t(status === 'missing' ? 'vault.restore.hintAdopt' : 'vault.restore.hintMerge')}\n\n${t('vault.restore.file', {
          path: restorePath ?? '',
        })}`
      : t(`vault.${mode}.hint`);
  return {
    title: t(`vault.${mode}.title`),
    hint,
    action: t(`vault.${mode}.action`),
    passwordLabel: t(mode === 'change' ? 'vault.change.password' : 'vault.passwordLabel'),
  };
}

export interface FieldsShown {
  newPassword: boolean;
  confirm: boolean;
  remember: boolean;
}

/** Which optional fields a mode shows; the remember box only while the OS credential store works. */
export function fieldsShown(mode: VaultMode, keystoreError: string | null): FieldsShown {
  return {
    newPassword: mode === 'change',
    confirm: mode === 'create' || mode === 'change',
    remember: (mode === 'create' || mode === 'unlock' || mode === 'restore') && keystoreError === null,
  };
}

export interface PasswordFields {
  password: string;
  newPassword: string;
  confirm: string;
}

export interface Problem {
  key: string;
  params?: Params;
}

/** The first check that fails before any command is sent, or null. */
export function checkPasswords(mode: VaultMode, fields: PasswordFields): Problem | null {
  if (mode === 'create' || mode === 'change') {
    const chosen = mode === 'change' ? fields.newPassword : fields.password;
    if (codePointLength(chosen) < MIN_PASSWORD_LENGTH) return { key: 'vault.error.tooShort', params: { n: MIN_PASSWORD_LENGTH } };
    if (fields.confirm !== chosen) return { key: 'vault.error.mismatch' };
  }
  if (fields.password === '') return { key: 'vault.error.empty' };
  return null;
}

/** The suggested backup file name, dated in UTC: halcyra-backup-2025-03-09.zoltvault. */
export function backupFileName(now: Date): string {
  return `halcyra-backup-${now.toISOString().slice(0, 10)}.${BACKUP_EXTENSION}`;
}

export function backupFilter(t: Translate): FileFilter[] {
  return [{ name: t('vault.filterName'), extensions: [BACKUP_EXTENSION] }];
}

export interface VaultView {
  status: VaultStatus;
  icon: 'lock' | 'lock-open';
  tip: string;
  text: string;
  show: { create: boolean; restore: boolean; unlock: boolean; open: boolean; lock: boolean };
}

/** What the status bar and the toolbar show for a snapshot's vault. */
export function vaultView(t: Translate, snapshot: StateSnapshot): VaultView {
  const status = snapshot.vault.status;
  const text =
    status === 'unlocked'
      ? t('vault.state.unlocked', {
          secrets: t('vault.count.secrets', { n: snapshot.savedSecrets.length }),
          keys: t('vault.count.keys', { n: snapshot.vaultKeys.length }),
        })
      : t(`vault.state.${status}`);
  return {
    status,
    icon: status === 'unlocked' ? 'lock-open' : 'lock',
    tip: t(`vault.state.${status}Tip`),
    text,
    show: {
      create: status === 'missing',
      restore: status === 'missing',
      unlock: status === 'locked',
      open: status === 'unlocked',
      lock: status === 'unlocked',
    },
  };
}

// ---- The desktop window's own dialogs ----

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface FileDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export type MessageKind = 'info' | 'warning' | 'error';

/** The window's native dialogs, as the vault views use them; tests give their own. */
export interface DialogPorts {
  message(message: string, title: string, kind: MessageKind): Promise<void>;
  confirm(message: string, title: string): Promise<boolean>;
  openFile(options: FileDialogOptions): Promise<string | null>;
  saveFile(options: FileDialogOptions): Promise<string | null>;
}

function pathOf(reply: unknown): string | null {
  if (typeof reply === 'string' && reply !== '') return reply;
  if (Array.isArray(reply) && typeof reply[0] === 'string') return reply[0];
  return null;
}

export const nativeDialogs: DialogPorts = {
  async message(message, title, kind) {
    try {
      await invokeCommand('plugin:dialog|message', { message, title, kind });
    } catch {
      window.alert(message);
    }
  },
  async confirm(message, title) {
    try {
      return (await invokeCommand('plugin:dialog|message', { message, title, kind: 'warning', buttons: 'okCancel' })) === true;
    } catch {
      return window.confirm(message);
    }
  },
  async openFile(options) {
    return pathOf(await invokeCommand('plugin:dialog|open', { options: { ...options, multiple: false, directory: false } }));
  },
  async saveFile(options) {
    return pathOf(await invokeCommand('plugin:dialog|save', { options }));
  },
};

// ---- The dialog ----

const tVault = translator(vaultStrings);

/**
 * Wires a dialog's form: its confirm button (value ok) calls confirm instead of closing, and any other closing
 * calls cancelled. A close that arrives after the dialog was opened again belongs to the earlier run and is ignored.
 */
export function wireDialogForm(dialog: HTMLDialogElement, form: HTMLFormElement, confirm: () => void, cancelled: () => void): void {
  form.addEventListener('submit', (event) => {
    const submitter = event.submitter as HTMLButtonElement | null;
    if (submitter && submitter.value !== 'ok') return;
    event.preventDefault();
    confirm();
  });
  dialog.addEventListener('close', () => {
    if (!dialog.open) cancelled();
  });
}

/** The vault commands the dialog sends (the real ones unless a test gives its own). */
export type VaultCommands = Pick<
  typeof api,
  'vaultCreate' | 'vaultUnlock' | 'vaultAuthorize' | 'vaultChangePassword' | 'vaultExport' | 'vaultImport' | 'vaultLock'
>;

export class VaultDialog {
  private mode: VaultMode = 'unlock';
  private restorePath: string | null = null;
  private answer: ((ok: boolean) => void) | null = null;
  // Where the focus goes back to when the run ends: its opener may be a toolbar button that the new state hides.
  private refocus: () => void = () => undefined;
  private busy = false;
  private runs = 0;
  private readonly dialog = byId<HTMLDialogElement>('vault-dialog');
  private readonly form = byId<HTMLFormElement>('vault-form');
  private readonly ok = byId<HTMLButtonElement>('vault-ok');
  private readonly error = byId('vault-error');

  constructor(
    private readonly snapshot: () => StateSnapshot,
    private readonly applySnapshot: (next: StateSnapshot) => void,
    private readonly dialogs: DialogPorts = nativeDialogs,
    private readonly commands: VaultCommands = api,
    private readonly now: () => Date = () => new Date(),
  ) {
    // Any closing that is not a success (cancel, Escape) answers the run false.
    wireDialogForm(
      this.dialog,
      this.form,
      () => void this.confirm(),
      () => {
        this.settle(false);
        this.refocus();
      },
    );
  }

  /** Shows the dialog in that mode; true when the mode's work succeeded, false when closed without success. */
  run(mode: VaultMode): Promise<boolean> {
    this.settle(false);
    if (!this.dialog.open) this.refocus = focusReturner();
    this.runs += 1;
    this.mode = mode;
    this.form.reset();
    this.error.textContent = '';
    this.fill();
    return new Promise<boolean>((resolve) => {
      this.answer = resolve;
      if (!this.dialog.open) this.dialog.showModal();
      this.field('password').focus();
    });
  }

  /** Asks for a backup file and runs the dialog in restore mode with it; false when no file was chosen. */
  async restore(): Promise<boolean> {
    let path: string | null;
    try {
      path = await this.dialogs.openFile({ filters: backupFilter(tVault), multiple: false, directory: false });
    } catch (failure) {
      await this.dialogs.message(errorText(failure), tVault('vault.restore.title'), 'error');
      return false;
    }
    if (path === null) return false;
    this.restorePath = path;
    return this.run('restore');
  }

  /** True at once when the vault is open; otherwise creates or unlocks it and answers that run. */
  ensureUnlocked(): Promise<boolean> {
    const status = this.snapshot().vault.status;
    if (status === 'unlocked') return Promise.resolve(true);
    return this.run(status === 'missing' ? 'create' : 'unlock');
  }

  /** Asks for confirmation, then locks the vault and applies the reply. */
  async lock(): Promise<void> {
    const back = focusReturner();
    try {
      if (!(await this.dialogs.confirm(tVault('vault.lock.confirm'), tVault('vault.dialogTitle')))) return;
      this.applySnapshot(await this.commands.vaultLock());
    } catch (failure) {
      await this.dialogs.message(errorText(failure), tVault('vault.dialogTitle'), 'error');
    } finally {
      back();
    }
  }

  /** The vault state in the status bar and the vault buttons of the toolbar. */
  render(snapshot: StateSnapshot): void {
    const view = vaultView(tVault, snapshot);
    const state = byId('vault-state');
    state.dataset.status = view.status;
    state.title = view.tip;
    state.querySelector('svg')?.replaceWith(icon(view.icon));
    byId('vault-state-text').textContent = view.text;
    byId('vault-create').hidden = !view.show.create;
    byId('vault-restore').hidden = !view.show.restore;
    byId('vault-unlock').hidden = !view.show.unlock;
    byId('vault-open').hidden = !view.show.open;
    byId('vault-lock').hidden = !view.show.lock;
    if (this.dialog.open && !this.busy) this.fill();
  }

  private field(name: string): HTMLInputElement {
    return this.form.elements.namedItem(name) as HTMLInputElement;
  }

  private shown(): FieldsShown {
    return fieldsShown(this.mode, this.snapshot().vault.keystoreError);
  }

  private fill(): void {
    const texts = modeTexts(tVault, this.mode, this.snapshot().vault.status, this.restorePath);
    byId('vault-title').textContent = texts.title;
    byId('vault-hint').textContent = texts.hint;
    byId('vault-password-label').textContent = texts.passwordLabel;
    if (!this.busy) this.ok.textContent = texts.action;
    const shown = this.shown();
    byId('vault-new-row').hidden = !shown.newPassword;
    byId('vault-confirm-row').hidden = !shown.confirm;
    byId('vault-remember-row').hidden = !shown.remember;
  }

  private settle(ok: boolean): void {
    const answer = this.answer;
    this.answer = null;
    answer?.(ok);
  }

  private succeed(): void {
    this.settle(true);
    this.form.reset();
    this.dialog.close('ok');
    this.refocus();
  }

  private async confirm(): Promise<void> {
    if (this.busy) return;
    const mode = this.mode;
    const run = this.runs;
    // A run that another run replaced while its command was under way keeps its effect but no longer owns the dialog.
    const replaced = () => run !== this.runs;
    const password = this.field('password').value;
    const newPassword = this.field('new').value;
    const remember = this.shown().remember && this.field('remember').checked;
    this.error.textContent = '';
    const problem = checkPasswords(mode, { password, newPassword, confirm: this.field('confirm').value });
    if (problem) {
      this.error.textContent = tVault(problem.key, problem.params);
      return;
    }
    this.busy = true;
    this.ok.disabled = true;
    this.ok.textContent = tVault('vault.wait');
    try {
      switch (mode) {
        case 'create':
          this.applySnapshot(await this.commands.vaultCreate(password, remember));
          break;
        case 'unlock':
          this.applySnapshot(await this.commands.vaultUnlock(password, remember));
          break;
        case 'authorize':
          await this.commands.vaultAuthorize(password);
          break;
        case 'change':
          await this.commands.vaultChangePassword(password, newPassword);
          break;
        case 'backup': {
          const path = await this.dialogs.saveFile({
            title: tVault('vault.backup.title'),
            defaultPath: backupFileName(this.now()),
            filters: backupFilter(tVault),
          });
          if (path === null || replaced()) return;
          await this.commands.vaultExport(password, path);
          if (replaced()) return;
          this.succeed();
          void this.dialogs.message(tVault('vault.backup.saved', { path }), tVault('vault.backup.title'), 'info');
          return;
        }
        case 'restore':
          this.applySnapshot(await this.commands.vaultImport(password, this.restorePath ?? '', remember));
          break;
      }
      if (replaced()) return;
      this.succeed();
      if (mode === 'change') void this.dialogs.message(tVault('vault.changed'), tVault('vault.dialogTitle'), 'info');
    } catch (failure) {
      if (!replaced()) this.error.textContent = errorText(failure);
    } finally {
      this.busy = false;
      this.ok.disabled = false;
      this.ok.textContent = modeTexts(tVault, this.mode, this.snapshot().vault.status, this.restorePath).action;
    }
  }
}

/** The vault's toolbar buttons: create, unlock, restore, lock; the manager button opens the manager. */
export function wireVaultToolbar(dialog: VaultDialog, openManager: () => void): void {
  byId('vault-create').addEventListener('click', () => void dialog.run('create'));
  byId('vault-unlock').addEventListener('click', () => void dialog.run('unlock'));
  byId('vault-restore').addEventListener('click', () => void dialog.restore());
  byId('vault-open').addEventListener('click', openManager);
  byId('vault-lock').addEventListener('click', () => void dialog.lock());
}
