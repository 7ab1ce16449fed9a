// The broadcast events of the agent tools and the MCP server, and the list of tool calls made by outside MCP
// clients ("MCP activity") above the conversation, where their approval requests are answered.
import { listenEvent } from './api';
import { clearFinished, newestFirst, patchMcp, placeEntry, type McpActivity, type ToolChatItem } from './copilotSettingsLogic';
import { translator } from './i18n';
import { copilotStrings } from './strings';
import type { McpStatus, SettingsView, ToolItem } from './types';
import { byId } from './ui';
import { nativeDialogs, type DialogPorts } from './vault';

const t = translator(copilotStrings);

/** The panel's side of the events. */
export interface ActivityHost {
  /**
   * When a tool item with this id is shown in the conversation: applies the item there as a "tool" event would,
   * records the request id (when one came) as a pending approval of the conversation, and answers true.
   */
  placeInConversation(item: ToolItem, requestId: string | null): boolean;
  panelVisible(): boolean;
  /** Shows the panel and remembers it as open. */
  showPanel(): void;
  view(): SettingsView | null;
  setView(view: SettingsView): void;
  /** The settings dialog's MCP state chip, drawn again when the dialog is open. */
  redrawMcpState(): void;
  openConnection(connectionId: string): Promise<boolean>;
  /**
   * The panel's tool-item view without the "via MCP" chip; with the approval row when a request id is given, whose
   * buttons send the answer (a failure shows in an alert and leaves the row usable) and then call answered.
   */
  toolView(item: ToolChatItem, requestId: string | null, answered: () => void): HTMLElement;
}

type Listen = (name: string, handler: (event: { payload: unknown }) => void) => Promise<unknown>;

export interface ActivityDeps {
  host: ActivityHost;
  dialogs?: DialogPorts;
  listen?: Listen;
}

function isToolItem(value: unknown): value is ToolItem {
  return typeof value === 'object' && value !== null && typeof (value as { id?: unknown }).id === 'string';
}

export class McpActivityList {
  readonly entries: McpActivity = new Map();
  /** Resolves once every subscription has been tried. */
  readonly ready: Promise<void>;
  private readonly host: ActivityHost;
  private readonly dialogs: DialogPorts;
  private readonly section = byId('cp-mcp');
  private readonly list = byId('cp-mcp-list');

  constructor(deps: ActivityDeps) {
    this.host = deps.host;
    this.dialogs = deps.dialogs ?? nativeDialogs;
    byId('cp-mcp-clear').addEventListener('click', () => {
      clearFinished(this.entries);
      this.draw();
    });
    this.draw();
    this.ready = this.subscribe(deps.listen ?? (listenEvent as Listen));
  }

  /** The four subscriptions, one after the other; a failure stops the ones after it. */
  private async subscribe(listen: Listen): Promise<void> {
    const handlers: ReadonlyArray<readonly [string, (payload: unknown) => void]> = [
      ['agent-approval', (p) => this.onApproval(p)],
      ['agent-activity', (p) => this.onActivity(p)],
      ['mcp-status', (p) => this.onStatus(p)],
      ['agent-open-connection', (p) => void this.onOpenConnection(p)],
    ];
    for (const [name, handler] of handlers) {
      try {
        await listen(name, (event) => handler(event.payload));
      } catch (error) {
        console.warn('[copilot] global events unavailable:', error);
        return;
      }
    }
  }

  /** Places an item from an event: into the conversation when it is shown there, else into the list. */
  place(item: ToolItem, requestId: string | null): void {
    if (!this.host.placeInConversation(item, requestId)) placeEntry(this.entries, item, requestId);
    this.draw();
  }

  /** The list, newest first; the section is hidden while it is empty. Also run on a language change. */
  draw(): void {
    this.section.hidden = this.entries.size === 0;
    this.list.replaceChildren(
      ...newestFirst(this.entries).map((entry) => {
        const waiting = entry.item.status === 'pending' ? entry.requestId : null;
        return this.host.toolView(entry.item, waiting, () => this.answered(entry.item.id, waiting));
      }),
    );
  }

  /** The answer went through: the entry waits no more (its badge changes with the next activity event). */
  private answered(toolId: string, requestId: string | null): void {
    const entry = this.entries.get(toolId);
    if (entry && entry.requestId === requestId) entry.requestId = null;
    this.draw();
  }

  private onApproval(payload: unknown): void {
    const { item, requestId } = (payload ?? {}) as { item?: unknown; requestId?: unknown };
    if (!isToolItem(item)) return;
    this.place(item, typeof requestId === 'string' ? requestId : null);
    // An approval request is never missed: a hidden panel comes up (and stays up at the next start).
    if (!this.host.panelVisible()) this.host.showPanel();
  }

  private onActivity(payload: unknown): void {
    const { item } = (payload ?? {}) as { item?: unknown };
    if (isToolItem(item)) this.place(item, null);
  }

  private onStatus(payload: unknown): void {
    const view = this.host.view();
    if (!view || typeof payload !== 'object' || payload === null) return;
    this.host.setView(patchMcp(view, payload as Partial<McpStatus>));
    this.host.redrawMcpState();
  }

  private async onOpenConnection(payload: unknown): Promise<void> {
    const id = (payload as { connectionId?: unknown } | null)?.connectionId;
    let opened = false;
    try {
      opened = typeof id === 'string' && (await this.host.openConnection(id));
    } catch {
      opened = false;
    }
    if (!opened) await this.dialogs.message(t('openConnection.missing'), t('cp.title'), 'warning');
  }
}
