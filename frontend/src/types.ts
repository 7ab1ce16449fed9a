// The records that the back-end's commands take and answer, as JSON.

export interface CodedPart {
  code: string;
  params?: Record<string, string> | null;
}
export interface TextPart {
  text: string;
}
export type Part = CodedPart | TextPart;

export interface Folder {
  id: string;
  parentId: string | null;
  name: string;
}

export type SshAuth = { kind: 'password' } | { kind: 'key'; path: string } | { kind: 'vaultKey'; keyId: string };

export interface RdpOptions {
  width: number;
  height: number;
  domain: string | null;
}

export interface SerialOptions {
  baudRate: number;
  dataBits: number;
  parity: 'none' | 'odd' | 'even';
  stopBits: number;
  flowControl: 'none' | 'software' | 'hardware';
}

export interface Tunnel {
  kind: 'local' | 'remote' | 'dynamic';
  listenPort: number;
  destHost: string;
  destPort: number;
}

export interface TunnelStatus {
  tunnel: Tunnel;
  state: 'starting' | 'active' | 'failed';
  error: Part[];
  connections: number;
}

export type Protocol = 'ssh' | 'rdp' | 'serial';

export interface Connection {
  id: string;
  folderId: string | null;
  name: string;
  protocol: Protocol;
  host: string;
  port: number;
  username: string;
  sshAuth: SshAuth;
  rdp: RdpOptions;
  jumpHostId: string | null;
  tunnels: Tunnel[];
  serial: SerialOptions;
}

export interface KeyView {
  id: string;
  name: string;
  algorithm: string;
  fingerprint: string;
  publicKey: string;
  encrypted: boolean;
}

export interface VaultState {
  status: 'missing' | 'locked' | 'unlocked';
  keystoreError: string | null;
}

export interface StateSnapshot {
  folders: Folder[];
  connections: Connection[];
  savedSecrets: string[];
  vaultKeys: KeyView[];
  vault: VaultState;
}

export interface DiskUsage {
  mount: string;
  usedKb: number;
  totalKb: number;
}

export interface HostStats {
  hostname: string;
  cpuPercent: number | null;
  memUsedKb: number;
  memTotalKb: number;
  rxBytesPerSec: number | null;
  txBytesPerSec: number | null;
  uptimeSecs: number;
  sessions: number;
  cwd: string | null;
  disks: DiskUsage[];
}

export interface UpdateInfo {
  current: string;
  latest: string | null;
  available: boolean;
}

export interface LocalShell {
  id: string;
  name: string;
  kind: 'pwsh' | 'powershell' | 'cmd' | 'wsl' | 'unix';
}

export interface SerialPort {
  name: string;
  description: string | null;
}

export interface Snippet {
  id: string;
  name: string;
  command: string;
  enter: boolean;
}

export interface SftpEntry {
  name: string;
  path: string;
  isDir: boolean;
  isLink: boolean;
  size: number;
  modified: number | null;
  mode: number | null;
}

export interface SftpListing {
  path: string;
  entries: SftpEntry[];
}

export interface TransferProgress {
  file: string;
  index: number;
  count: number;
  done: number;
  total: number;
}

export interface ImportItem {
  folder: string[];
  name: string;
  protocol: 'ssh' | 'rdp';
  host: string;
  port: number;
  username: string;
  keyPath: string | null;
  notes: Array<'passwordNotImported' | 'ppkKey'>;
  duplicate: boolean;
}

export interface ImportPreview {
  items: ImportItem[];
  skipped: Array<{ folder: string[]; name: string; kind: string; reason: 'unsupportedType' | 'noHost' }>;
}

export type RdpInput =
  | { type: 'mouseMove'; x: number; y: number }
  | { type: 'mouseButton'; button: number; pressed: boolean }
  | { type: 'wheel'; vertical: boolean; units: number }
  | { type: 'key'; scancode: number; pressed: boolean }
  | { type: 'text'; text: string }
  | { type: 'releaseAll' };

export type ApprovalMode = 'ask' | 'dangerous' | 'auto';
export type Provider = 'anthropic' | 'openai' | 'ollama';

export interface McpStatus {
  enabled: boolean;
  port: number;
  token: string;
  running: boolean;
  error: Part[] | null;
}

export interface SettingsInput {
  provider: Provider;
  models: { anthropic: string; openai: string; ollama: string };
  openaiBaseUrl: string;
  ollamaBaseUrl: string;
  approval: ApprovalMode;
  mcpEnabled: boolean;
  mcpPort: number;
}

export interface SettingsView {
  provider: Provider;
  models: { anthropic: string; openai: string; ollama: string };
  openaiBaseUrl: string;
  ollamaBaseUrl: string;
  approval: ApprovalMode;
  keysSaved: { anthropic: boolean; openai: boolean };
  mcp: McpStatus;
}

export interface ToolItem {
  id: string;
  tool: string;
  summary: string;
  status: 'pending' | 'running' | 'done' | 'denied' | 'error';
  output: string | null;
  source: 'copilot' | 'mcp';
}

export type ChatItem =
  | { kind: 'user'; text: string }
  | { kind: 'assistant'; text: string }
  | ({ kind: 'tool' } & ToolItem);

export interface ChatSummary {
  id: string;
  title: string;
  updated: number;
  connection: string | null;
  items: number;
}

export type CopilotEvent =
  | { type: 'chat'; id: string; title: string }
  | { type: 'text'; text: string }
  | { type: 'tool'; item: ToolItem }
  | { type: 'approval'; requestId: string; toolId: string }
  | { type: 'done' }
  | { type: 'error'; parts: Part[] };
