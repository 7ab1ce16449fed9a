// Editing and opening saved connections: the folder dialog, the connection editor (SSH, RDP and serial, with
// authentication, vault keys, jump host and tunnels), the secret dialog and the open flow that hands a
// connection and its credentials to the tab manager.
import { api, defaultSerialOptions, errorText } from './api';
import {
  buildConnection,
  folderChoices,
  jumpCandidates,
  jumpLabel,
  jumpLacksSecret,
  keyState,
  newUuid,
  portForProtocol,
  prepareCredentials,
  serialPortsView,
  type Choice,
  type ConnectionForm,
  type Credentials,
  type FormError,
  type TunnelFields,
  type VaultGate,
} from './editorLogic';
import { translator } from './i18n';
import { advancedStrings, mainStrings, serialStrings } from './strings';
import { nameCompare, type ConnectionTree } from './tree';
import type { Connection, Folder, Protocol, SshAuth, StateSnapshot, Tunnel } from './types';
import { byId, el, icon } from './ui';

export type { Credentials, VaultGate } from './editorLogic';

const tMain = translator(mainStrings);
const tAdv = translator(advancedStrings);
const tSerial = translator(serialStrings);

/** What a session view is told when the tab manager opens a connection. */
export interface ViewOptions {
  secret: string | null;
  remember: boolean;
  onConnected(remember: boolean): void;
  onStateChange(): void;
  relogin?(): Promise<Credentials | null>;
}

/** The part of the tab manager the open flow uses. */
export interface TabOpener {
  open(connection: Connection, options: ViewOptions): unknown;
}

/** The part of the vault manager the editor uses (its "Manage…" button). */
export interface VaultManagerOpener {
  open(tab: 'secrets' | 'keys'): unknown;
}

export interface EditorDeps {
  tree: ConnectionTree;
  snapshot(): StateSnapshot;
  apply(snapshot: StateSnapshot): void;
  /** Read at each use, so that views wired later are found. */
  vault(): VaultGate | null;
  vaultManager(): VaultManagerOpener | null;
  tabs(): TabOpener | null;
}

function field<T extends HTMLInputElement | HTMLSelectElement = HTMLInputElement>(form: HTMLFormElement, name: string): T {
  const found = form.elements.namedItem(name);
  if (!found || found instanceof RadioNodeList) throw new Error(`the form has no single field ${name}`);
  return found as T;
}

function radios(form: HTMLFormElement, name: string): RadioNodeList {
  return form.elements.namedItem(name) as RadioNodeList;
}

function fillSelect(select: HTMLSelectElement, choices: readonly Choice[], chosen: string): void {
  select.replaceChildren(
    ...choices.map((c) => {
      const option = el('option', undefined, c.label);
      option.value = c.value;
      return option;
    }),
  );
  select.value = choices.some((c) => c.value === chosen) ? chosen : (choices[0]?.value ?? '');
}

function errorOf(e: FormError, t: typeof tMain): string {
  return t(e.key, e.params);
}

export class Editors {
  private readonly deps: EditorDeps;
  // The folder dialog.
  private readonly folderDialog = byId<HTMLDialogElement>('folder-dialog');
  private readonly folderForm = byId<HTMLFormElement>('folder-form');
  private editedFolder: Folder | null = null;
  private folderRecordId = '';
  // The connection editor.
  private readonly connDialog = byId<HTMLDialogElement>('conn-dialog');
  private readonly connForm = byId<HTMLFormElement>('conn-form');
  private edited: Connection | null = null;
  private source: Connection | null = null;
  private connRecordId = '';
  private saving = false;
  private portsAsked = 0;
  // The secret dialog.
  private readonly secretDialog = byId<HTMLDialogElement>('secret-dialog');
  private readonly secretForm = byId<HTMLFormElement>('secret-form');
  private answerSecret: ((answer: { secret: string; remember: boolean } | null) => void) | null = null;

  constructor(deps: EditorDeps) {
    this.deps = deps;
    this.wireFolder();
    this.wireConnection();
    this.wireSecret();
  }

  // ---- Folder dialog ----

  /** Opens the folder dialog for a new folder (none; inside `parent`, else the selection's folder) or an existing one. */
  editFolder(folder: Folder | null, parent: string | null = this.deps.tree.selectionFolder()): void {
    const form = this.folderForm;
    form.reset();
    byId('folder-error').textContent = '';
    this.editedFolder = folder;
    // Made once per opening: a retry after a failed save writes the same record again.
    this.folderRecordId = folder?.id ?? newUuid();
    field(form, 'name').value = folder?.name ?? '';
    const folders = this.deps.snapshot().folders;
    fillSelect(
      field<HTMLSelectElement>(form, 'parentId'),
      folderChoices(folders, tMain('folder.root'), nameCompare(), folder?.id ?? null),
      (folder ? folder.parentId : parent) ?? '',
    );
    this.folderDialog.returnValue = '';
    if (!this.folderDialog.open) this.folderDialog.showModal();
    field(form, 'name').focus();
  }

  private wireFolder(): void {
    this.folderForm.addEventListener('submit', (event) => {
      const submitter = event.submitter as HTMLButtonElement | null;
      if (!submitter || submitter.value !== 'save') return;
      event.preventDefault();
      void this.saveFolder();
    });
  }

  private async saveFolder(): Promise<void> {
    if (this.saving) return;
    const form = this.folderForm;
    const parentId = field<HTMLSelectElement>(form, 'parentId').value || null;
    const record: Folder = { id: this.folderRecordId, name: field(form, 'name').value.trim(), parentId };
    this.saving = true;
    try {
      const snapshot = await api.saveFolder(record);
      this.deps.apply(snapshot);
      if (parentId !== null) this.deps.tree.expand(parentId);
      this.folderDialog.close('save');
    } catch (failure) {
      byId('folder-error').textContent = errorText(failure);
      await this.reload();
    } finally {
      this.saving = false;
    }
  }

  /** After a failed save the store may hold part of it: show what it holds. */
  private async reload(): Promise<void> {
    try {
      this.deps.apply(await api.treeList());
    } catch {
      // the snapshot stays as it was
    }
  }

  // ---- Connection editor ----

  isEditing(): boolean {
    return this.connDialog.open;
  }

  /** Opens the editor for a new connection (none), to edit one, or (duplicate) to save a copy under a new id. */
  editConnection(connection: Connection | null, duplicate = false, folder: string | null = this.deps.tree.selectionFolder()): void {
    const form = this.connForm;
    const snapshot = this.deps.snapshot();
    this.edited = duplicate ? null : connection;
    this.source = connection;
    this.connRecordId = this.edited?.id ?? newUuid();
    form.reset();
    byId('conn-error').textContent = '';
    byId('conn-title').textContent = tMain(duplicate ? 'conn.titleDuplicate' : connection ? 'conn.titleEdit' : 'conn.titleNew');
    field(form, 'name').value = connection ? (duplicate ? tMain('conn.copyName', { name: connection.name }) : connection.name) : '';
    fillSelect(
      field<HTMLSelectElement>(form, 'folderId'),
      folderChoices(snapshot.folders, tMain('folder.root'), nameCompare()),
      (connection ? connection.folderId : folder) ?? '',
    );
    const protocol: Protocol = connection?.protocol ?? 'ssh';
    radios(form, 'protocol').value = protocol;
    const serial = connection?.protocol === 'serial' ? connection.serial : defaultSerialOptions;
    if (connection?.protocol === 'serial') {
      field(form, 'host').value = '';
      field(form, 'port').value = '22';
      field(form, 'username').value = connection.username;
      field(form, 'serialPort').value = connection.host;
    } else {
      field(form, 'host').value = connection?.host ?? '';
      field(form, 'port').value = String(connection?.port ?? 22);
      field(form, 'username').value = connection?.username ?? '';
      field(form, 'serialPort').value = '';
    }
    field(form, 'serialBaud').value = String(serial.baudRate);
    field<HTMLSelectElement>(form, 'serialDataBits').value = String(serial.dataBits);
    field<HTMLSelectElement>(form, 'serialStopBits').value = String(serial.stopBits);
    field<HTMLSelectElement>(form, 'serialParity').value = serial.parity;
    field<HTMLSelectElement>(form, 'serialFlow').value = serial.flowControl;
    const auth: SshAuth = connection?.sshAuth ?? { kind: 'password' };
    radios(form, 'sshAuth').value = auth.kind;
    field(form, 'keyPath').value = auth.kind === 'key' ? auth.path : '';
    this.fillKeys(auth.kind === 'vaultKey' ? auth.keyId : '');
    field(form, 'rdpWidth').value = String(connection?.rdp.width ?? 0);
    field(form, 'rdpHeight').value = String(connection?.rdp.height ?? 0);
    field(form, 'rdpDomain').value = connection?.rdp.domain ?? '';
    fillSelect(field<HTMLSelectElement>(form, 'jumpHostId'), this.jumpChoices(), connection?.jumpHostId ?? '');
    byId('conn-tunnels').replaceChildren();
    for (const tunnel of connection?.tunnels ?? []) this.addTunnel(tunnel);
    byId<HTMLDetailsElement>('conn-advanced').open = Boolean(connection && (connection.jumpHostId !== null || connection.tunnels.length > 0));
    this.renderJumpNote();
    this.refresh();
    if (protocol === 'serial') void this.refreshPorts();
    this.connDialog.returnValue = '';
    if (!this.connDialog.open) this.connDialog.showModal();
    field(form, 'name').focus();
  }

  private protocol(): Protocol {
    return radios(this.connForm, 'protocol').value as Protocol;
  }

  private authKind(): SshAuth['kind'] {
    return radios(this.connForm, 'sshAuth').value as SshAuth['kind'];
  }

  private jumpChoices(): Choice[] {
    const connections = this.deps.snapshot().connections;
    const candidates = jumpCandidates(connections, this.edited?.id ?? null).sort((a, b) => nameCompare()(a.name, b.name));
    return [{ value: '', label: tAdv('adv.jumpNone') }, ...candidates.map((c) => ({ value: c.id, label: jumpLabel(c) }))];
  }

  private fillKeys(chosen: string): void {
    const snapshot = this.deps.snapshot();
    const state = keyState(snapshot);
    const first = { ready: 'keys.choose', empty: 'keys.none', locked: 'keys.locked' }[state];
    const choices: Choice[] = [
      { value: '', label: tMain(first) },
      ...snapshot.vaultKeys.map((k) => ({ value: k.id, label: `${k.name} · ${k.algorithm}` })),
    ];
    fillSelect(field<HTMLSelectElement>(this.connForm, 'keyId'), choices, chosen);
    byId('conn-keys-note').textContent = tMain({ ready: 'keys.noteReady', empty: 'keys.noteEmpty', locked: 'keys.noteLocked' }[state]);
  }

  /** Brings the form's visible parts up to date with the protocol, the authentication and the snapshot. */
  refresh(): void {
    const form = this.connForm;
    const snapshot = this.deps.snapshot();
    const protocol = this.protocol();
    const ssh = protocol === 'ssh';
    const serial = protocol === 'serial';
    const auth = this.authKind();
    byId('conn-ssh-auth').hidden = !ssh;
    byId('conn-advanced').hidden = !ssh;
    byId('conn-rdp').hidden = protocol !== 'rdp';
    byId('conn-serial').hidden = !serial;
    byId('conn-net').hidden = serial;
    for (const name of ['host', 'port', 'username']) field(form, name).disabled = serial;
    // Fields of hidden sections are not checked: a value typed for another protocol never blocks saving.
    for (const name of ['serialPort', 'serialBaud']) field(form, name).disabled = !serial;
    for (const name of ['rdpWidth', 'rdpHeight']) field(form, name).disabled = protocol !== 'rdp';
    field(form, 'serialPort').required = serial;
    field(form, 'serialBaud').required = serial;
    byId('conn-key-path').hidden = !(ssh && auth === 'key');
    byId('conn-vault-key').hidden = !(ssh && auth === 'vaultKey');
    byId('conn-keys-note').hidden = !(ssh && auth === 'vaultKey');
    byId('conn-secret').hidden = serial || (ssh && auth === 'vaultKey');
    this.fillKeys(field<HTMLSelectElement>(form, 'keyId').value);
    const saved = this.edited !== null && snapshot.savedSecrets.includes(this.edited.id);
    const unlocked = snapshot.vault.status === 'unlocked';
    byId('conn-secret-label').textContent = tMain(ssh && auth === 'key' ? 'conn.passphrase' : 'conn.password');
    const secret = field(form, 'secret');
    secret.placeholder = tMain(saved ? 'conn.secretSaved' : 'conn.secretOptional');
    secret.disabled = !unlocked;
    byId('forget-secret-row').hidden = !(saved && unlocked);
    byId('vault-note').textContent = tMain(
      unlocked ? 'conn.vaultUnlocked' : snapshot.vault.status === 'locked' ? 'conn.vaultLocked' : 'conn.vaultMissing',
    );
    for (const row of byId('conn-tunnels').querySelectorAll<HTMLElement>('.tunnel-row')) this.renderTunnel(row);
    this.renderJumpNote();
  }

  private renderJumpNote(): void {
    const note = byId('conn-jump-note');
    const id = field<HTMLSelectElement>(this.connForm, 'jumpHostId').value;
    const snapshot = this.deps.snapshot();
    const jump = snapshot.connections.find((c) => c.id === id);
    if (!id || !jump) {
      note.textContent = '';
      return;
    }
    const lines = [tAdv('adv.jumpNote')];
    if (jumpLacksSecret(jump, snapshot.savedSecrets)) lines.push(tAdv('adv.jumpNoSecret', { name: jump.name }));
    note.textContent = lines.join('\n');
  }

  private addTunnel(tunnel: Tunnel = { kind: 'local', listenPort: 0, destHost: '', destPort: 0 }): void {
    const row = el('div', 'tunnel-row');
    const kind = el('select');
    kind.name = 'tunnelKind';
    for (const value of ['local', 'remote', 'dynamic'] as const) {
      const option = el('option', undefined, tAdv(`adv.kind.${value}`));
      option.value = value;
      kind.append(option);
    }
    kind.value = tunnel.kind;
    const port = (name: string, value: number) => {
      const input = el('input');
      input.name = name;
      input.inputMode = 'numeric';
      input.autocomplete = 'off';
      input.value = value === 0 ? '' : String(value);
      return input;
    };
    const listen = port('listenPort', tunnel.listenPort);
    const destHost = el('input');
    destHost.name = 'destHost';
    destHost.autocomplete = 'off';
    destHost.value = tunnel.destHost;
    destHost.className = 'tunnel-dest';
    const destPort = port('destPort', tunnel.destPort);
    listen.className = 'tunnel-listen';
    destPort.className = 'tunnel-port';
    const socks = el('span', 'tunnel-socks hint small');
    const remove = el('button', 'icon-button');
    remove.type = 'button';
    remove.name = 'tunnelRemove';
    remove.append(icon('close'));
    remove.addEventListener('click', () => row.remove());
    kind.addEventListener('change', () => this.renderTunnel(row));
    listen.addEventListener('input', () => this.renderTunnel(row));
    row.append(kind, listen, destHost, destPort, socks, remove);
    byId('conn-tunnels').append(row);
    this.renderTunnel(row);
  }

  private renderTunnel(row: HTMLElement): void {
    const [kind, listen, destHost, destPort] = this.tunnelFields(row);
    const socks = row.querySelector<HTMLElement>('.tunnel-socks');
    const remote = kind.value === 'remote';
    const dynamic = kind.value === 'dynamic';
    for (const option of kind.options) option.textContent = tAdv(`adv.kind.${option.value}`);
    listen.placeholder = tAdv(remote ? 'adv.listenRemote' : 'adv.listenLocal');
    destHost.placeholder = tAdv(remote ? 'adv.destHostRemote' : 'adv.destHostLocal');
    destPort.placeholder = tAdv('adv.destPort');
    destHost.hidden = dynamic;
    destPort.hidden = dynamic;
    if (socks) {
      socks.hidden = !dynamic;
      socks.textContent = dynamic ? tAdv('adv.socks', { port: listen.value.trim() || '…' }) : '';
    }
    const remove = row.querySelector<HTMLElement>('button[name="tunnelRemove"]');
    if (remove) {
      remove.title = tAdv('adv.remove');
      remove.setAttribute('aria-label', tAdv('adv.remove'));
    }
  }

  private tunnelFields(row: HTMLElement): [HTMLSelectElement, HTMLInputElement, HTMLInputElement, HTMLInputElement] {
    const get = <T extends Element>(name: string) => row.querySelector<T>(`[name="${name}"]`) as T;
    return [get('tunnelKind'), get('listenPort'), get('destHost'), get('destPort')];
  }

  private tunnelRows(): TunnelFields[] {
    return [...byId('conn-tunnels').querySelectorAll<HTMLElement>('.tunnel-row')].map((row) => {
      const [kind, listen, destHost, destPort] = this.tunnelFields(row);
      return { kind: kind.value as Tunnel['kind'], listenPort: listen.value, destHost: destHost.value, destPort: destPort.value };
    });
  }

  /** Asks for the serial ports; only the latest answer is shown. */
  private async refreshPorts(): Promise<void> {
    const asked = ++this.portsAsked;
    let ports: Awaited<ReturnType<typeof api.serialPorts>> = [];
    try {
      ports = await api.serialPorts();
    } catch {
      ports = [];
    }
    if (asked !== this.portsAsked) return;
    const input = field(this.connForm, 'serialPort');
    const view = serialPortsView(ports, input.value);
    byId('conn-serial-ports').replaceChildren(
      ...view.options.map((c) => {
        const option = el('option');
        option.value = c.value;
        option.label = c.label;
        return option;
      }),
    );
    byId('conn-serial-note').textContent = errorOf(view.note, tSerial);
    if (view.fill !== null) input.value = view.fill;
  }

  private wireConnection(): void {
    const form = this.connForm;
    for (const radio of radios(form, 'protocol')) {
      radio.addEventListener('change', () => {
        const protocol = this.protocol();
        const port = field(form, 'port');
        port.value = portForProtocol(protocol, port.value);
        if (protocol === 'serial') void this.refreshPorts();
        this.refresh();
      });
    }
    for (const radio of radios(form, 'sshAuth')) radio.addEventListener('change', () => this.refresh());
    field<HTMLSelectElement>(form, 'jumpHostId').addEventListener('change', () => this.renderJumpNote());
    byId('conn-tunnel-add').addEventListener('click', () => this.addTunnel());
    byId('conn-serial-refresh').addEventListener('click', () => void this.refreshPorts());
    // A typed secret does not stay in the page once the editor is closed, however it closes.
    this.connDialog.addEventListener('close', () => {
      field(form, 'secret').value = '';
    });
    byId('conn-manage-keys').addEventListener('click', () => void this.deps.vaultManager()?.open('keys'));
    form.addEventListener('submit', (event) => {
      const submitter = event.submitter as HTMLButtonElement | null;
      if (!submitter || submitter.value !== 'save') return;
      event.preventDefault();
      void this.saveConnection();
    });
  }

  private readForm(): ConnectionForm {
    const form = this.connForm;
    const value = (name: string) => field<HTMLInputElement | HTMLSelectElement>(form, name).value;
    return {
      name: value('name'),
      folderId: value('folderId'),
      protocol: this.protocol(),
      host: value('host'),
      port: value('port'),
      username: value('username'),
      authKind: this.authKind(),
      keyId: value('keyId'),
      keyPath: value('keyPath'),
      rdpWidth: value('rdpWidth'),
      rdpHeight: value('rdpHeight'),
      rdpDomain: value('rdpDomain'),
      jumpHostId: value('jumpHostId'),
      tunnels: this.tunnelRows(),
      serialPort: value('serialPort'),
      serial: {
        baudRate: value('serialBaud'),
        dataBits: value('serialDataBits'),
        stopBits: value('serialStopBits'),
        parity: value('serialParity'),
        flowControl: value('serialFlow'),
      },
    };
  }

  private async saveConnection(): Promise<void> {
    if (this.saving) return;
    const form = this.connForm;
    const error = byId('conn-error');
    const built = buildConnection(this.readForm(), this.connRecordId, this.source, defaultSerialOptions);
    if ('error' in built) {
      if (built.openAdvanced) byId<HTMLDetailsElement>('conn-advanced').open = true;
      error.textContent = errorOf(built.error, built.error.key.startsWith('adv.') ? tAdv : tMain);
      return;
    }
    const secretField = field(form, 'secret');
    const secret = secretField.disabled || byId('conn-secret').hidden || secretField.value === '' ? null : secretField.value;
    const forget = field(form, 'forgetSecret').checked && !byId('forget-secret-row').hidden;
    error.textContent = '';
    this.saving = true;
    try {
      const snapshot = await api.saveConnection(built.connection, secret, forget);
      this.deps.apply(snapshot);
      if (built.connection.folderId !== null) this.deps.tree.expand(built.connection.folderId);
      secretField.value = '';
      this.connDialog.close('save');
    } catch (failure) {
      error.textContent = errorText(failure);
      await this.reload();
    } finally {
      this.saving = false;
    }
  }

  // ---- Secret dialog ----

  /** Asks for the connection's password or key passphrase; null when cancelled. */
  askSecret(connection: Connection): Promise<{ secret: string; remember: boolean } | null> {
    this.answerSecret?.(null);
    const form = this.secretForm;
    const unlocked = this.deps.snapshot().vault.status === 'unlocked';
    byId('secret-title').textContent = `${connection.username}@${connection.host}`;
    byId('secret-label').textContent = tMain(
      connection.protocol === 'ssh' && connection.sshAuth.kind === 'key' ? 'secret.passphrase' : 'secret.password',
    );
    form.reset();
    byId('secret-error').textContent = '';
    byId('remember-row').hidden = !unlocked;
    this.secretDialog.returnValue = '';
    return new Promise((resolve) => {
      this.answerSecret = (answer) => {
        this.answerSecret = null;
        resolve(answer);
      };
      if (!this.secretDialog.open) this.secretDialog.showModal();
      field(form, 'secret').focus();
    });
  }

  private wireSecret(): void {
    this.secretDialog.addEventListener('close', () => {
      const form = this.secretForm;
      const ok = this.secretDialog.returnValue === 'ok';
      const answer = ok
        ? { secret: field(form, 'secret').value, remember: this.deps.snapshot().vault.status === 'unlocked' && field(form, 'remember').checked }
        : null;
      form.reset();
      this.answerSecret?.(answer);
    });
  }

  // ---- Opening ----

  private vaultGate(): VaultGate {
    // Until a vault dialog is wired, a vault that is not open counts as a cancelled dialog.
    return (
      this.deps.vault() ?? {
        ensureUnlocked: async () => this.deps.snapshot().vault.status === 'unlocked',
        run: async () => false,
      }
    );
  }

  prepareCredentials(connection: Connection): Promise<Credentials | null> {
    return prepareCredentials(connection, {
      snapshot: () => this.deps.snapshot(),
      vault: this.vaultGate(),
      askSecret: (c) => this.askSecret(c),
    });
  }

  /** Prepares the credentials and opens a tab; nothing happens when the user gives up. */
  async openSavedConnection(connection: Connection): Promise<void> {
    const credentials = await this.prepareCredentials(connection);
    if (!credentials) return;
    const tabs = this.deps.tabs();
    if (!tabs) {
      console.warn('no tab manager is wired: the connection is not opened');
      return;
    }
    tabs.open(credentials.connection, {
      secret: credentials.secret,
      remember: credentials.remember,
      onConnected: (remembered) => {
        if (remembered) void this.reload();
      },
      onStateChange: () => {},
      relogin: () => {
        const current = this.deps.snapshot().connections.find((c) => c.id === connection.id) ?? connection;
        return this.prepareCredentials(current);
      },
    });
  }

  /** For the copilot: opens the saved connection with that id; false when it does not exist. */
  async openConnection(connectionId: string): Promise<boolean> {
    let found = this.deps.snapshot().connections.find((c) => c.id === connectionId);
    if (!found) {
      await this.reload();
      found = this.deps.snapshot().connections.find((c) => c.id === connectionId);
    }
    if (!found) return false;
    void this.openSavedConnection(found);
    return true;
  }
}
