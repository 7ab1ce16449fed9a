// The copilot panel: the right-hand column in which the user talks with the AI copilot about the focused session.
// It runs one turn at a time over an event channel, shows the answers as Markdown while they stream, shows tool
// calls with their approval prompts, and follows the focused tab. The history list, the MCP activity list and the
// settings dialog sit on the small interface exported at the bottom.
import { BackendError, copilotApi, copyText, errorText, jsonChannel, renderParts } from './api';
import {
  appendAnswerText,
  applyToolItem,
  chipView,
  clampCopilotWidth,
  nearBottom,
  outputOpen,
  recordToggle,
  sameTarget,
  settingsInputFrom,
  startWidth,
  toolIcon,
  visibleSummary,
  type PanelItem,
} from './copilotLogic';
import { applyTranslations, currentLanguage, onLanguageChange, translator } from './i18n';
import type { IpcChannel } from './ipc';
import { MarkdownView, renderMarkdown, type CodeLabels } from './markdown';
import { copilotStrings } from './strings';
import type { SessionTarget } from './sessionView';
import type { ApprovalMode, ChatItem, CopilotEvent, SettingsView, ToolItem } from './types';
import { byId, el, icon, readStorage, writeStorage } from './ui';

const t = translator(copilotStrings);

const OPEN_KEY = 'zolt.copilot.open';
const WIDTH_KEY = 'zolt.copilot.width';
const FLUSH_MS = 40;
// The most answer text rendered in one step: a longer backlog (a page that fell behind, a long chat opened) is
// shown a step per frame, so that no single task or layout holds the page for long.
const RENDER_STEP = 8192;

/** The commands and window services the panel uses; tests give recording stand-ins. */
export interface CopilotPorts {
  commands: Pick<typeof copilotApi, 'settings' | 'saveSettings' | 'send' | 'stop' | 'approve'>;
  channel(handler: (event: CopilotEvent) => void): IpcChannel;
  alert(message: string): void;
  copy(text: string): Promise<void>;
}

export const windowCopilotPorts: CopilotPorts = {
  commands: copilotApi,
  channel: (handler) => jsonChannel<CopilotEvent>(handler),
  alert: (message) => window.alert(message),
  copy: (text) => copyText(text),
};

export interface CopilotPanelOptions {
  /** Opens a saved connection by id for the AI; true when it was found and its opening began. */
  openConnection(connectionId: string): Promise<boolean>;
  /** The history list: the panel closes it on a send or a new chat and redraws it on a language change. */
  history?: HistoryHooks;
  /** Redraws the MCP activity list, on a language change. */
  mcpRedraw?: () => void;
}

export interface CopilotPanel {
  setTarget(target: SessionTarget | null): void;
}

/** What the history list gives the panel: closing it, redrawing it, and whether it is open. */
export interface HistoryHooks {
  close(): void;
  redraw(): void;
  isOpen(): boolean;
}

/** How a tool item is drawn: in the conversation (with the "via MCP" chip) or in the MCP activity list. */
export interface ToolViewOptions {
  requestId: string | null;
  mcpChip: boolean;
  toggles: Set<string>;
  /** After the back-end took the user's answer. */
  answered(approved: boolean): void;
}

function codeLabels(): CodeLabels {
  return { copy: t('copyCode'), copied: t('copied') };
}

let ports: CopilotPorts = windowCopilotPorts;

/** A tool call: icon, summary, badge, the output behind a toggle and, while it waits for the user, Approve and Deny. */
export function toolItemView(item: ToolItem, options: ToolViewOptions): HTMLElement {
  const asking = item.status === 'pending' && options.requestId !== null;
  const block = el('div', `cp-tool status-${item.status}${asking ? ' asking' : ''}`);
  block.dataset.toolId = item.id;
  const head = el('div', 'cp-tool-head');
  const summary = el('span', 'cp-tool-summary', visibleSummary(item.summary));
  summary.title = item.tool;
  head.append(icon(toolIcon(item.tool), 'cp-tool-icon'), summary);
  if (options.mcpChip && item.source === 'mcp') head.append(el('span', 'chip cp-tool-mcp', t('tool.mcp')));
  head.append(el('span', `cp-badge status-${item.status}`, t(`status.${item.status}`)));
  block.append(head);

  if (item.output !== null) {
    const output = el('pre', 'cp-tool-output', item.output === '' ? t('tool.noOutput') : item.output);
    let open = outputOpen(options.toggles, item);
    const chevron = () => icon(open ? 'chevron-down' : 'chevron-right', 'cp-tool-chevron');
    let mark = chevron();
    head.append(mark);
    head.classList.add('toggle');
    head.title = t('tool.output');
    head.tabIndex = 0;
    head.setAttribute('role', 'button');
    const show = () => {
      output.hidden = !open;
      head.setAttribute('aria-expanded', String(open));
      const next = chevron();
      mark.replaceWith(next);
      mark = next;
    };
    const toggle = () => {
      open = !open;
      recordToggle(options.toggles, item.id, open);
      show();
    };
    head.addEventListener('click', toggle);
    head.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      toggle();
    });
    show();
    block.append(output);
  }

  if (asking) {
    const requestId = options.requestId as string;
    const row = el('div', 'cp-approve');
    const deny = el('button', 'cp-deny');
    deny.type = 'button';
    deny.append(icon('cancel'), el('span', '', t('tool.deny')));
    const approve = el('button', 'accent cp-allow');
    approve.type = 'button';
    approve.append(icon('check'), el('span', '', t('tool.approve')));
    const answer = async (approved: boolean) => {
      deny.disabled = true;
      approve.disabled = true;
      try {
        await ports.commands.approve(requestId, approved);
      } catch (error) {
        deny.disabled = false;
        approve.disabled = false;
        ports.alert(errorText(error));
        return;
      }
      options.answered(approved);
    };
    deny.addEventListener('click', () => void answer(false));
    approve.addEventListener('click', () => void answer(true));
    row.append(el('span', 'cp-question', t('tool.question')), deny, approve);
    block.append(row);
  }
  return block;
}

class Panel {
  readonly aside = byId('copilot');
  readonly splitter = byId('copilot-splitter');
  readonly main = byId('main');
  readonly toggleButton = byId<HTMLButtonElement>('btn-copilot');
  readonly newButton = byId<HTMLButtonElement>('cp-new');
  readonly historyButton = byId<HTMLButtonElement>('cp-history');
  readonly chip = byId('cp-target');
  readonly approval = byId<HTMLSelectElement>('cp-approval');
  readonly log = byId('cp-log');
  readonly empty = byId('cp-empty');
  readonly messages = byId('cp-messages');
  readonly form = byId<HTMLFormElement>('cp-form');
  readonly text = byId<HTMLTextAreaElement>('cp-text');
  readonly stopButton = byId<HTMLButtonElement>('cp-stop');
  readonly sendButton = byId<HTMLButtonElement>('cp-send');
  readonly indicator = el('div', 'cp-thinking');
  readonly indicatorText = el('span', 'cp-thinking-text');

  target: SessionTarget | null = null;
  settings: SettingsView | null = null;
  loadingSettings = false;
  items: PanelItem[] = [];
  views: HTMLElement[] = [];
  chatId: string | null = null;
  busy = false;
  turn = 0;
  readonly pending = new Map<string, string>();
  readonly toggles = new Set<string>();
  buffer = '';
  flushTimer: ReturnType<typeof setTimeout> | null = null;
  stick = true;
  renderMs = 0;
  scrollPending = false;
  readonly settingsListeners: Array<(view: SettingsView) => void> = [];
  readonly answers = new WeakMap<HTMLElement, MarkdownView>();
  /** Answers not yet shown whole, with the text each is to show. */
  readonly lagging = new Map<MarkdownView, string>();
  catchUpPending = false;

  constructor(readonly options: CopilotPanelOptions) {
    const dots = el('span', 'cp-dots');
    dots.append(el('span'), el('span'), el('span'));
    this.indicator.append(dots, this.indicatorText);
    this.indicator.hidden = true;
    this.log.append(this.indicator);

    this.toggleButton.addEventListener('click', () => this.setShown(this.aside.hidden, { focus: true }));
    byId('cp-close').addEventListener('click', () => this.setShown(false));
    this.newButton.addEventListener('click', () => this.newChat());
    this.stopButton.addEventListener('click', () => void this.stop());
    this.approval.addEventListener('change', () => void this.saveApproval());
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      void this.send(this.text.value);
    });
    this.text.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
      event.preventDefault();
      void this.send(this.text.value);
    });
    this.text.addEventListener('input', () => this.grow());
    for (const example of this.empty.querySelectorAll<HTMLButtonElement>('[data-example]')) {
      example.addEventListener('click', () => void this.send(example.textContent ?? ''));
    }
    this.log.addEventListener('scroll', () => {
      this.stick = nearBottom(this.log.scrollTop, this.log.clientHeight, this.log.scrollHeight);
    });
    this.wireSplitter();

    onLanguageChange(() => this.onLanguage());
    this.onLanguage();

    const width = startWidth(readStorage(WIDTH_KEY), window.innerWidth);
    if (width !== null) this.setWidth(width);
    this.setShown(readStorage(OPEN_KEY) === '1', { remember: false });
    this.setBusy(false);
    this.approval.disabled = true;
    this.text.style.height = '';
  }

  // ---- Showing and sizing ----

  setShown(show: boolean, how: { remember?: boolean; focus?: boolean } = {}): void {
    this.aside.hidden = !show;
    this.splitter.hidden = !show;
    this.main.classList.toggle('copilot-open', show);
    this.toggleButton.classList.toggle('on', show);
    this.toggleButton.setAttribute('aria-pressed', String(show));
    if (how.remember !== false) writeStorage(OPEN_KEY, show ? '1' : '0');
    if (!show) return;
    if (!this.settings) void this.loadSettings();
    this.stick = true;
    this.scrollToEnd();
    if (how.focus && !this.text.disabled) this.text.focus();
  }

  setWidth(wanted: number): void {
    this.main.style.setProperty('--copilot-width', `${clampCopilotWidth(wanted, window.innerWidth)}px`);
  }

  wireSplitter(): void {
    this.splitter.addEventListener('pointerdown', (down) => {
      down.preventDefault();
      this.splitter.setPointerCapture?.(down.pointerId);
      const anchor = this.main.getBoundingClientRect().right - 8;
      const move = (event: PointerEvent) => this.setWidth(anchor - event.clientX);
      const up = () => {
        this.splitter.removeEventListener('pointermove', move);
        this.splitter.removeEventListener('pointerup', up);
        this.splitter.removeEventListener('pointercancel', up);
        writeStorage(WIDTH_KEY, String(this.aside.getBoundingClientRect().width));
      };
      this.splitter.addEventListener('pointermove', move);
      this.splitter.addEventListener('pointerup', up);
      this.splitter.addEventListener('pointercancel', up);
    });
  }

  grow(): void {
    this.text.style.height = '';
    this.text.style.height = `${this.text.scrollHeight + 2}px`;
  }

  // ---- Settings view and approval policy ----

  async loadSettings(): Promise<void> {
    if (this.loadingSettings) return;
    this.loadingSettings = true;
    try {
      this.setSettings(await ports.commands.settings());
    } catch (error) {
      console.warn('[copilot] settings unavailable:', errorText(error));
    } finally {
      this.loadingSettings = false;
    }
  }

  setSettings(view: SettingsView): void {
    this.settings = view;
    this.approval.disabled = false;
    this.approval.value = view.approval;
    for (const listener of [...this.settingsListeners]) listener(view);
  }

  async saveApproval(): Promise<void> {
    const view = this.settings;
    if (!view) return;
    const previous = view.approval;
    const chosen = this.approval.value as ApprovalMode;
    if (chosen === previous) return;
    try {
      this.setSettings(await ports.commands.saveSettings(settingsInputFrom(view, chosen)));
    } catch (error) {
      this.approval.value = previous;
      ports.alert(t('approval.saveError', { error: errorText(error) }));
    }
  }

  // ---- Target ----

  setTarget(target: SessionTarget | null): void {
    if (sameTarget(this.target, target)) return;
    this.target = target ? { sessionId: target.sessionId, protocol: target.protocol, name: target.name } : null;
    this.drawChip();
  }

  drawChip(): void {
    const view = chipView(t, this.target);
    this.chip.replaceChildren(icon(view.icon), el('span', 'cp-target-text', view.text));
    this.chip.classList.toggle('none', view.none);
    this.chip.classList.toggle('offline', view.offline);
    this.chip.title = view.tip;
  }

  // ---- Turns ----

  async send(raw: string): Promise<void> {
    const text = raw.trim();
    if (text === '' || this.busy) return;
    this.options.history?.close();
    this.text.value = '';
    this.text.style.height = '';
    this.stick = true;
    this.append({ kind: 'user', text });
    const turn = ++this.turn;
    this.setBusy(true);
    const channel = ports.channel((event) => {
      if (turn === this.turn) this.onEvent(event);
    });
    try {
      const chatId = await ports.commands.send(this.chatId, text, this.target?.sessionId ?? null, currentLanguage(), channel);
      if (turn === this.turn && typeof chatId === 'string') this.chatId = chatId;
    } catch (error) {
      if (turn === this.turn) {
        this.flush();
        this.append({ kind: 'error', parts: (error instanceof BackendError ? error : new BackendError(error)).parts });
      }
    }
    if (turn === this.turn && this.busy) this.setBusy(false);
  }

  onEvent(event: CopilotEvent): void {
    if (event.type !== 'text') this.flush();
    switch (event.type) {
      case 'chat':
        this.chatId = event.id;
        if (this.busy) this.stopButton.disabled = false;
        break;
      case 'text':
        this.buffer += event.text;
        if (this.flushTimer === null) this.flushTimer = setTimeout(() => this.flush(), FLUSH_MS);
        break;
      case 'tool':
        this.applyTool(event.item);
        break;
      case 'approval': {
        this.pending.set(event.toolId, event.requestId);
        const index = this.toolIndex(event.toolId);
        if (index >= 0) this.replace(index);
        else this.refreshIndicator();
        break;
      }
      case 'done':
        this.setBusy(false);
        break;
      case 'error':
        this.append({ kind: 'error', parts: event.parts });
        break;
    }
  }

  flush(): void {
    if (this.flushTimer !== null) clearTimeout(this.flushTimer);
    this.flushTimer = null;
    if (this.buffer === '') return;
    const placed = appendAnswerText(this.items, this.buffer);
    this.buffer = '';
    if (!placed) return;
    if (placed.replaced) this.replace(placed.index);
    else this.appendView(placed.index);
  }

  applyTool(item: ToolItem): void {
    if (item.status !== 'pending') this.pending.delete(item.id);
    const placed = applyToolItem(this.items, item);
    if (placed.replaced) this.replace(placed.index);
    else this.appendView(placed.index);
  }

  toolIndex(id: string): number {
    return this.items.findIndex((item) => item.kind === 'tool' && item.id === id);
  }

  setBusy(busy: boolean): void {
    const wasBusy = this.busy;
    this.busy = busy;
    this.text.disabled = busy;
    this.sendButton.hidden = busy;
    this.stopButton.hidden = !busy;
    this.stopButton.disabled = !busy || this.chatId === null;
    this.newButton.disabled = busy;
    this.historyButton.disabled = busy;
    if (!busy) this.pending.clear();
    this.refreshIndicator();
    if (wasBusy && !busy && !this.aside.hidden) this.text.focus();
  }

  async stop(): Promise<void> {
    const chatId = this.chatId;
    if (chatId === null) return;
    this.stopButton.disabled = true;
    try {
      await ports.commands.stop(chatId);
    } catch (error) {
      this.append({ kind: 'error', parts: (error instanceof BackendError ? error : new BackendError(error)).parts });
      return;
    }
    // No prompt can be answered after Stop: the waiting items lose their approval rows at once.
    const asked = [...this.pending.keys()];
    this.pending.clear();
    for (const id of asked) {
      const index = this.toolIndex(id);
      if (index >= 0) this.replace(index);
    }
    this.refreshIndicator();
  }

  /** Starts over: a new chat that the next message opens at the back-end. Nothing while a turn runs. */
  newChat(): void {
    if (this.busy) return;
    this.replaceConversation(null, []);
    this.options.history?.close();
    this.text.focus();
  }

  replaceConversation(chatId: string | null, items: PanelItem[]): void {
    this.turn += 1;
    if (this.flushTimer !== null) clearTimeout(this.flushTimer);
    this.flushTimer = null;
    this.buffer = '';
    this.chatId = chatId;
    this.items = items;
    this.pending.clear();
    this.toggles.clear();
    this.redrawAll();
  }

  // ---- Drawing ----

  itemView(item: PanelItem): HTMLElement {
    switch (item.kind) {
      case 'user':
        return el('div', 'cp-msg user', item.text);
      case 'assistant': {
        const block = el('div', 'cp-msg assistant');
        const body = el('div', 'cp-md');
        const markdown = new MarkdownView(body, codeLabels());
        this.render(markdown, item.text);
        const copy = el('button', 'icon-button cp-copy');
        copy.type = 'button';
        copy.title = t('copyMessage');
        copy.setAttribute('aria-label', t('copyMessage'));
        copy.append(icon('copy'));
        copy.addEventListener('click', () => {
          const index = this.views.indexOf(block);
          const shown = this.items[index];
          if (shown?.kind === 'assistant') ports.copy(shown.text).catch(() => undefined);
        });
        block.append(body, copy);
        this.answers.set(block, markdown);
        return block;
      }
      case 'tool': {
        const { kind: _kind, ...tool } = item;
        return toolItemView(tool, {
          requestId: item.status === 'pending' ? (this.pending.get(item.id) ?? null) : null,
          mcpChip: true,
          toggles: this.toggles,
          answered: () => {
            this.pending.delete(item.id);
            const index = this.toolIndex(item.id);
            if (index >= 0) this.replace(index);
            this.refreshIndicator();
          },
        });
      }
      case 'error': {
        const block = el('div', 'cp-error');
        block.append(icon('alert'), el('span', 'cp-error-text', renderParts(item.parts)));
        return block;
      }
    }
  }

  /** Renders an answer, adding the time it took to the panel's rendering time (read by the benchmark). */
  render(markdown: MarkdownView, text: string): void {
    const started = performance.now();
    if (markdown.step(text, RENDER_STEP)) {
      this.lagging.delete(markdown);
    } else {
      this.lagging.set(markdown, text);
      this.scheduleCatchUp();
    }
    this.renderMs += performance.now() - started;
  }

  /** One more step of every answer still behind its text, at the next frame. */
  scheduleCatchUp(): void {
    if (this.catchUpPending) return;
    this.catchUpPending = true;
    requestAnimationFrame(() => {
      this.catchUpPending = false;
      for (const [markdown, text] of [...this.lagging]) this.render(markdown, text);
      if (this.stick) this.scrollToEnd();
    });
  }

  append(item: PanelItem): void {
    this.items.push(item);
    this.appendView(this.items.length - 1);
  }

  appendView(index: number): void {
    const view = this.itemView(this.items[index] as PanelItem);
    this.views[index] = view;
    this.messages.append(view);
    this.changed();
  }

  replace(index: number): void {
    const item = this.items[index] as PanelItem;
    const old = this.views[index];
    const markdown = old ? this.answers.get(old) : undefined;
    if (item.kind === 'assistant' && markdown) {
      // A growing answer renders only what follows its settled blocks.
      this.render(markdown, item.text);
    } else {
      const view = this.itemView(item);
      if (old) old.replaceWith(view);
      else this.messages.append(view);
      this.views[index] = view;
    }
    this.changed();
  }

  redrawAll(): void {
    this.lagging.clear();
    this.views = this.items.map((item) => this.itemView(item));
    this.messages.replaceChildren(...this.views);
    this.changed();
  }

  changed(): void {
    this.empty.hidden = this.items.length > 0;
    this.refreshIndicator();
    if (this.stick) this.scrollToEnd();
  }

  /** Scrolls to the end at the next frame: one layout per frame however many changes came before it. */
  scrollToEnd(): void {
    if (this.scrollPending) return;
    this.scrollPending = true;
    requestAnimationFrame(() => {
      this.scrollPending = false;
      this.log.scrollTop = this.log.scrollHeight;
    });
  }

  refreshIndicator(): void {
    if (!this.busy) {
      this.indicator.hidden = true;
      return;
    }
    const waiting = [...this.pending.keys()].some((id) => this.toolIndex(id) >= 0);
    this.indicatorText.textContent = t(waiting ? 'waiting' : 'thinking');
    this.indicator.hidden = false;
  }

  onLanguage(): void {
    applyTranslations(copilotStrings);
    this.drawChip();
    this.redrawAll();
    this.options.mcpRedraw?.();
    if (this.options.history?.isOpen()) this.options.history.redraw();
  }
}

let panel: Panel | null = null;

function thePanel(): Panel {
  if (!panel) throw new Error('the copilot panel has not been built');
  return panel;
}

/** Builds the panel on the page's elements; once, after the icon sprite exists. */
export function createCopilotPanel(options: CopilotPanelOptions, given: CopilotPorts = windowCopilotPorts): CopilotPanel {
  ports = given;
  panel = new Panel(options);
  const built = panel;
  return { setTarget: (target) => built.setTarget(target) };
}

// ---- What the history list, the MCP activity list and the settings dialog use ----

/** Shows the panel and remembers it as open. */
export function openCopilotPanel(): void {
  const p = thePanel();
  if (p.aside.hidden) p.setShown(true);
}

/** Opens a saved chat into the panel (only while idle; the caller checks): its items replace the conversation. */
export function loadChat(chatId: string, items: readonly ChatItem[]): void {
  const p = thePanel();
  p.replaceConversation(chatId, items.map((item) => ({ ...item })));
  p.stick = true;
  p.scrollToEnd();
}

export function currentChatId(): string | null {
  return panel?.chatId ?? null;
}

/** Empties the conversation: no chat id, no items (the current chat was deleted). */
export function clearConversation(): void {
  thePanel().replaceConversation(null, []);
}

export function isBusy(): boolean {
  return panel?.busy ?? false;
}

/**
 * Places a tool item of an outside client into the conversation when an item with its id is shown there, as a
 * "tool" event would, recording its request id as a pending approval; false (and nothing changed) otherwise.
 */
export function showToolItem(item: ToolItem, requestId: string | null = null): boolean {
  const p = thePanel();
  if (p.toolIndex(item.id) < 0) return false;
  if (requestId !== null && item.status === 'pending') p.pending.set(item.id, requestId);
  p.applyTool(item);
  return true;
}

/** The settings view the panel and the settings dialog share; null until the first one arrived. */
export function settingsView(): SettingsView | null {
  return panel?.settings ?? null;
}

/** Replaces the shared settings view (every command reply that carries one). */
export function setSettingsView(view: SettingsView): void {
  thePanel().setSettings(view);
}

export function onSettingsView(listener: (view: SettingsView) => void): void {
  thePanel().settingsListeners.push(listener);
}

/** The function the start-up gave for opening a saved connection. */
export function panelOpenConnection(connectionId: string): Promise<boolean> {
  return thePanel().options.openConnection(connectionId);
}

/** The panel's state as tests read it (under WebDriver). */
export const copilotTestView = Object.freeze({
  items: (): PanelItem[] => structuredClone(panel?.items ?? []),
  busy: (): boolean => panel?.busy ?? false,
  chatId: (): string | null => panel?.chatId ?? null,
  pending: (): Record<string, string> => Object.fromEntries(panel?.pending ?? []),
  /** Whether an answer is still being shown a step at a time. */
  rendering: (): boolean => (panel?.lagging.size ?? 0) > 0,
  /** Milliseconds spent rendering answers since the panel was built. */
  renderMs: (): number => panel?.renderMs ?? 0,
  renderFragment: (text: string): DocumentFragment => renderMarkdown(text, codeLabels()),
  /** Milliseconds one whole rendering of the text takes (into a detached element). */
  renderWhole: (text: string): number => {
    const started = performance.now();
    document.createElement('div').append(renderMarkdown(text, codeLabels()));
    return performance.now() - started;
  },
});
