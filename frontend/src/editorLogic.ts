// The connection editor's and the folder dialog's rules without the page: folder and jump-host choices, tunnel
// rows, the port that follows the protocol, the key list's state, the record a filled form gives, and the
// credentials a connection needs before it opens.
import type { Compare } from './treeLogic';
import type { Connection, Folder, Protocol, SerialOptions, SshAuth, StateSnapshot, Tunnel } from './types';

export interface Choice {
  value: string;
  label: string;
}

/** The names from the top-level folder down to this one; a missing parent ends the walk. */
export function folderPath(folders: readonly Folder[], id: string): string[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  const seen = new Set<string>();
  let at = byId.get(id);
  while (at && !seen.has(at.id)) {
    seen.add(at.id);
    names.unshift(at.name);
    at = at.parentId === null ? undefined : byId.get(at.parentId);
  }
  return names;
}

/** Whether the folder is the excluded one or lies below it. */
function under(folders: ReadonlyMap<string, Folder>, id: string, excluded: string): boolean {
  const seen = new Set<string>();
  let at: string | null = id;
  while (at !== null && !seen.has(at)) {
    if (at === excluded) return true;
    seen.add(at);
    at = folders.get(at)?.parentId ?? null;
  }
  return false;
}

/** The folder list: the top level first (empty value), then every folder by its full path, sorted by it. */
export function folderChoices(folders: readonly Folder[], rootLabel: string, compare: Compare, exclude: string | null = null): Choice[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const rest = folders
    .filter((f) => exclude === null || !under(byId, f.id, exclude))
    .map((f) => ({ value: f.id, label: folderPath(folders, f.id).join(' / ') }))
    .sort((a, b) => compare(a.label, b.label));
  return [{ value: '', label: rootLabel }, ...rest];
}

export const MAX_JUMP_STEPS = 20;

/** Whether following the candidate's jump chain (at most 20 steps) reaches the edited connection. */
export function chainReaches(connections: readonly Connection[], candidate: Connection, edited: string): boolean {
  const byId = new Map(connections.map((c) => [c.id, c]));
  let at: Connection | undefined = candidate;
  for (let step = 0; step < MAX_JUMP_STEPS && at; step++) {
    if (at.id === edited) return true;
    at = at.jumpHostId === null ? undefined : byId.get(at.jumpHostId);
  }
  return false;
}

/** The SSH connections that may serve as the jump host of the edited one (null: new or duplicate, all of them). */
export function jumpCandidates(connections: readonly Connection[], edited: string | null): Connection[] {
  return connections.filter((c) => c.protocol === 'ssh' && (edited === null || !chainReaches(connections, c, edited)));
}

export function jumpLabel(c: Connection): string {
  return `${c.name} · ${c.username}@${c.host}`;
}

/** Whether a jump host will lack its password: it logs in by password and nothing is saved for it. */
export function jumpLacksSecret(jump: Connection, savedSecrets: readonly string[]): boolean {
  return jump.sshAuth.kind === 'password' && !savedSecrets.includes(jump.id);
}

/** The port field after switching protocol: the default of ssh or rdp replaces only a default or nothing. */
export function portForProtocol(protocol: Protocol, port: string): string {
  if (protocol === 'serial') return port;
  const text = port.trim();
  if (text === '' || text === '22' || text === '3389' || text === '0') return protocol === 'ssh' ? '22' : '3389';
  return port;
}

export type KeyState = 'ready' | 'empty' | 'locked';

export function keyState(snapshot: StateSnapshot): KeyState {
  if (snapshot.vault.status !== 'unlocked') return 'locked';
  return snapshot.vaultKeys.length > 0 ? 'ready' : 'empty';
}

// ---- Tunnels ----

export interface TunnelFields {
  kind: Tunnel['kind'];
  listenPort: string;
  destHost: string;
  destPort: string;
}

export function validPort(text: string): boolean {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return false;
  const n = Number(t);
  return n >= 1 && n <= 65535;
}

export type FormError = { key: string; params?: Record<string, string | number> };

/** The tunnels of the rows, or the first row's problem (rows numbered from 1). */
export function readTunnels(rows: readonly TunnelFields[]): { tunnels: Tunnel[] } | { error: FormError } {
  const tunnels: Tunnel[] = [];
  for (const [index, row] of rows.entries()) {
    const n = index + 1;
    const dynamic = row.kind === 'dynamic';
    if (!validPort(row.listenPort) || (!dynamic && !validPort(row.destPort))) return { error: { key: 'adv.errorPort', params: { n } } };
    if (!dynamic && row.destHost.trim() === '') return { error: { key: 'adv.errorDest', params: { n } } };
    tunnels.push({
      kind: row.kind,
      listenPort: Number(row.listenPort.trim()),
      destHost: dynamic ? '' : row.destHost.trim(),
      destPort: dynamic ? 0 : Number(row.destPort.trim()),
    });
  }
  return { tunnels };
}

// ---- The record of a filled form ----

export interface ConnectionForm {
  name: string;
  folderId: string;
  protocol: Protocol;
  host: string;
  port: string;
  username: string;
  authKind: SshAuth['kind'];
  keyId: string;
  keyPath: string;
  rdpWidth: string;
  rdpHeight: string;
  rdpDomain: string;
  jumpHostId: string;
  tunnels: readonly TunnelFields[];
  serialPort: string;
  serial: { baudRate: string; dataBits: string; stopBits: string; parity: string; flowControl: string };
}

function number(text: string): number {
  const t = text.trim();
  return t === '' ? 0 : Number(t);
}

/** The connection record of the form (after the page's own checks), or the first problem to show. */
export function buildConnection(
  form: ConnectionForm,
  id: string,
  edited: Connection | null,
  defaults: SerialOptions,
): { connection: Connection } | { error: FormError; openAdvanced?: boolean } {
  const ssh = form.protocol === 'ssh';
  const serial = form.protocol === 'serial';
  if (ssh && form.authKind === 'key' && form.keyPath.trim() === '') return { error: { key: 'conn.errorKeyPath' } };
  if (ssh && form.authKind === 'vaultKey' && form.keyId === '') return { error: { key: 'conn.errorVaultKey' } };
  let tunnels: Tunnel[] = [];
  if (ssh) {
    const read = readTunnels(form.tunnels);
    if ('error' in read) return { error: read.error, openAdvanced: true };
    tunnels = read.tunnels;
  }
  const sshAuth: SshAuth =
    form.authKind === 'key'
      ? { kind: 'key', path: form.keyPath.trim() }
      : form.authKind === 'vaultKey'
        ? { kind: 'vaultKey', keyId: form.keyId }
        : { kind: 'password' };
  const domain = form.rdpDomain.trim();
  const serialOptions: SerialOptions = serial
    ? {
        baudRate: number(form.serial.baudRate),
        dataBits: number(form.serial.dataBits),
        stopBits: number(form.serial.stopBits),
        parity: form.serial.parity as SerialOptions['parity'],
        flowControl: form.serial.flowControl as SerialOptions['flowControl'],
      }
    : (edited?.serial ?? defaults);
  return {
    connection: {
      id,
      name: form.name.trim(),
      folderId: form.folderId === '' ? null : form.folderId,
      protocol: form.protocol,
      host: serial ? form.serialPort.trim() : form.host.trim(),
      port: serial ? 0 : number(form.port),
      username: serial ? '' : form.username.trim(),
      sshAuth,
      rdp: { width: number(form.rdpWidth), height: number(form.rdpHeight), domain: domain === '' ? null : domain },
      jumpHostId: ssh && form.jumpHostId !== '' ? form.jumpHostId : null,
      tunnels,
      serial: serialOptions,
    },
  };
}

// ---- Credentials for opening ----

export interface Credentials {
  connection: Connection;
  secret: string | null;
  remember: boolean;
}

/** What the open flow needs from the vault dialog. */
export interface VaultGate {
  ensureUnlocked(): Promise<boolean>;
  run(mode: 'unlock'): Promise<boolean>;
}

export interface CredentialDeps {
  snapshot(): StateSnapshot;
  vault: VaultGate;
  askSecret(connection: Connection): Promise<{ secret: string; remember: boolean } | null>;
}

/**
 * The credentials for opening a connection, or null when the user gave up. The snapshot is read again after any
 * vault dialog: unlocking is what makes the saved secrets known.
 */
export async function prepareCredentials(connection: Connection, deps: CredentialDeps): Promise<Credentials | null> {
  if (connection.protocol === 'serial') return { connection, secret: null, remember: false };
  const vaultKey = connection.protocol === 'ssh' && connection.sshAuth.kind === 'vaultKey';
  if (vaultKey) {
    if (!(await deps.vault.ensureUnlocked())) return null;
    return { connection, secret: null, remember: false };
  }
  if (deps.snapshot().vault.status === 'locked') await deps.vault.run('unlock');
  if (deps.snapshot().savedSecrets.includes(connection.id)) return { connection, secret: null, remember: false };
  const answer = await deps.askSecret(connection);
  if (!answer) return null;
  return { connection, secret: answer.secret, remember: answer.remember };
}

/** A random version-4 UUID from the page's random source (randomUUID needs a secure context the window may lack). */
export function newUuid(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = random(new Uint8Array(16));
  b[6] = ((b[6] ?? 0) & 0x0f) | 0x40;
  b[8] = ((b[8] ?? 0) & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// ---- Serial ports ----

export interface PortsView {
  options: Choice[];
  note: FormError;
  /** The port name the empty field takes, when exactly one port was found. */
  fill: string | null;
}

export function serialPortsView(ports: readonly { name: string; description: string | null }[], typed: string): PortsView {
  const only = ports.length === 1 ? ports[0] : undefined;
  return {
    options: ports.map((p) => ({ value: p.name, label: p.description ? `${p.name} · ${p.description}` : p.name })),
    note: ports.length > 0 ? { key: 'serial.found', params: { ports: ports.map((p) => p.name).join(', ') } } : { key: 'serial.noneFound' },
    fill: typed.trim() === '' && only ? only.name : null,
  };
}
