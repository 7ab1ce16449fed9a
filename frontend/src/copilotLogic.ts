// The copilot panel's rules that need no page: the column's width, the conversation's items (streamed text, tool
// items), the output toggles, the tool icons, the target chip and how a tool call's summary is shown.
import type { Translate } from './i18n';
import type { SessionTarget } from './sessionView';
import type { ApprovalMode, ChatItem, Part, SettingsInput, SettingsView, ToolItem } from './types';

export const MIN_WIDTH = 300;
export const MAX_WIDTH = 900;

/** The panel's width for a wanted width: at least 300 px, at most the smaller of 900 px and 60 % of the window. */
export function clampCopilotWidth(wanted: number, innerWidth: number): number {
  return Math.max(MIN_WIDTH, Math.min(wanted, MAX_WIDTH, innerWidth * 0.6));
}

/** The width to apply at start from the stored text: null when nothing usable is stored (absent, no number, 0). */
export function startWidth(stored: string | null, innerWidth: number): number | null {
  if (stored === null || stored.trim() === '') return null;
  const wanted = Number(stored);
  if (!Number.isFinite(wanted) || wanted === 0) return null;
  return clampCopilotWidth(wanted, innerWidth);
}

export type PanelItem = ChatItem | { kind: 'error'; parts: Part[] };

/** Where an item went: its index, and whether it replaced the item that was there. */
export interface Placed {
  index: number;
  replaced: boolean;
}

/**
 * Streamed text joins the last item when that is an answer; otherwise it starts a new answer (so the text that
 * follows a tool call is an answer of its own). An empty text changes nothing (null).
 */
export function appendAnswerText(items: PanelItem[], text: string): Placed | null {
  if (text === '') return null;
  const index = items.length - 1;
  const last = items[index];
  if (last && last.kind === 'assistant') {
    items[index] = { kind: 'assistant', text: last.text + text };
    return { index, replaced: true };
  }
  items.push({ kind: 'assistant', text });
  return { index: items.length - 1, replaced: false };
}

/** A tool item replaces the shown item with its id in place, else it is appended. */
export function applyToolItem(items: PanelItem[], item: ToolItem): Placed {
  const next: PanelItem = { kind: 'tool', ...item };
  const index = items.findIndex((shown) => shown.kind === 'tool' && shown.id === item.id);
  if (index >= 0) {
    items[index] = next;
    return { index, replaced: true };
  }
  items.push(next);
  return { index: items.length - 1, replaced: false };
}

/**
 * Whether an item's output starts open: the user opened it, or it failed and the user has not closed it. The set
 * holds the ids the user opened and, with a leading "-", the failed ones the user closed.
 */
export function outputOpen(toggles: ReadonlySet<string>, item: Pick<ToolItem, 'id' | 'status'>): boolean {
  if (toggles.has(item.id)) return true;
  return item.status === 'error' && !toggles.has(`-${item.id}`);
}

/** Records the user's choice so that it outlives every redraw of the item. */
export function recordToggle(toggles: Set<string>, id: string, open: boolean): void {
  if (open) {
    toggles.add(id);
    toggles.delete(`-${id}`);
  } else {
    toggles.delete(id);
    toggles.add(`-${id}`);
  }
}

const ICON_RULES: ReadonlyArray<readonly [readonly string[], string]> = [
  [['command', 'shell', 'exec', 'ssh'], 'ssh'],
  [['screen', 'screenshot', 'read_screen'], 'eye'],
  [['click', 'mouse', 'move', 'scroll'], 'cursor'],
  [['type', 'key'], 'keyboard'],
  [['list', 'sessions', 'connections'], 'list'],
  [['open', 'connect'], 'play'],
  [['file', 'sftp', 'upload', 'download'], 'file'],
];

/** The icon of a tool: the first rule one of whose words the name contains. */
export function toolIcon(tool: string): string {
  for (const [words, name] of ICON_RULES) {
    if (words.some((word) => tool.includes(word))) return name;
  }
  return 'wrench';
}

/**
 * A summary as it is shown: every C0 control but the line feed, DEL and every C1 control as \xHH, so that a
 * carriage return or an escape hidden in typed text shows for what it is.
 */
export function visibleSummary(summary: string): string {
  let out = '';
  let from = 0;
  for (let i = 0; i < summary.length; i++) {
    const c = summary.charCodeAt(i);
    const control = (c < 0x20 && c !== 0x0a) || (c >= 0x7f && c <= 0x9f);
    if (!control) continue;
    out += summary.slice(from, i) + `\\x${c.toString(16).toUpperCase().padStart(2, '0')}`;
    from = i + 1;
  }
  return from === 0 ? summary : out + summary.slice(from);
}

export interface ChipView {
  icon: string;
  text: string;
  tip: string;
  none: boolean;
  offline: boolean;
}

/** The target chip: the session the copilot acts on by default, or none. */
export function chipView(t: Translate, target: SessionTarget | null): ChipView {
  if (!target) return { icon: 'info', text: t('target.none'), tip: t('target.noneTip'), none: true, offline: false };
  const pieces = [target.name, target.protocol.toUpperCase()];
  const offline = target.sessionId === null;
  if (offline) pieces.push(t('target.offline'));
  return { icon: target.protocol, text: pieces.join(' · '), tip: t('target.tip'), none: false, offline };
}

/** Whether two targets are the same session, protocol and name (a null only equals a null). */
export function sameTarget(a: SessionTarget | null, b: SessionTarget | null): boolean {
  if (a === null || b === null) return a === b;
  return a.sessionId === b.sessionId && a.protocol === b.protocol && a.name === b.name;
}

/** Whether the visible bottom of a scrolled box is within 40 px of its content's end. */
export function nearBottom(scrollTop: number, clientHeight: number, scrollHeight: number): boolean {
  return scrollHeight - (scrollTop + clientHeight) <= 40;
}

/** The settings to save from the view the panel holds, with another approval policy; the MCP fields unchanged. */
export function settingsInputFrom(view: SettingsView, approval: ApprovalMode = view.approval): SettingsInput {
  return {
    provider: view.provider,
    models: { ...view.models },
    openaiBaseUrl: view.openaiBaseUrl,
    ollamaBaseUrl: view.ollamaBaseUrl,
    approval,
    mcpEnabled: view.mcp.enabled,
    mcpPort: view.mcp.port,
  };
}
