// The saved-chat history of the copilot panel: an overlay over the conversation that lists the saved chats,
// newest first, opens one into the panel (the next message continues it) and deletes chats.
import { copilotApi, errorText } from './api';
import { relativeTime, sortChats } from './copilotSettingsLogic';
import { currentLocale, translator } from './i18n';
import { copilotStrings } from './strings';
import type { ChatItem, ChatSummary } from './types';
import { byId, el, icon } from './ui';
import { nativeDialogs, type DialogPorts } from './vault';

const t = translator(copilotStrings);

/** The panel's side of the list: its turn state and its conversation. */
export interface HistoryHost {
  currentChatId(): string | null;
  busy(): boolean;
  /** Shows a saved chat as the conversation (a new turn number, approvals and output toggles forgotten). */
  loadChat(chatId: string, items: ChatItem[]): void;
  /** Empties the conversation: no chat id, no items. */
  clearConversation(): void;
}

export type HistoryCommands = Pick<typeof copilotApi, 'chats' | 'chat' | 'deleteChat'>;

export interface HistoryDeps {
  host: HistoryHost;
  commands?: HistoryCommands;
  dialogs?: DialogPorts;
  /** Seconds since the Unix epoch. */
  now?: () => number;
}

export class CopilotHistory {
  private readonly host: HistoryHost;
  private readonly commands: HistoryCommands;
  private readonly dialogs: DialogPorts;
  private readonly now: () => number;
  private readonly button = byId<HTMLButtonElement>('cp-history');
  private readonly list = byId('cp-history-list');
  private readonly rows = byId('cp-history-rows');
  private chats: ChatSummary[] = [];
  private error: unknown = null;
  // Raised at every opening, so that the answer of an earlier opening is dropped.
  private loading = 0;

  constructor(deps: HistoryDeps) {
    this.host = deps.host;
    this.commands = deps.commands ?? copilotApi;
    this.dialogs = deps.dialogs ?? nativeDialogs;
    this.now = deps.now ?? (() => Date.now() / 1000);
    this.button.addEventListener('click', () => (this.isOpen ? this.close() : void this.open()));
    byId('copilot').addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !this.isOpen) return;
      event.preventDefault();
      event.stopPropagation();
      this.close();
    });
    this.setOpen(false);
  }

  get isOpen(): boolean {
    return !this.list.hidden;
  }

  /** Shows the list and asks the back-end for the saved chats again. */
  async open(): Promise<void> {
    this.setOpen(true);
    const turn = ++this.loading;
    try {
      const chats = await this.commands.chats();
      if (turn !== this.loading) return;
      this.chats = Array.isArray(chats) ? chats : [];
      this.error = null;
    } catch (error) {
      if (turn !== this.loading) return;
      this.error = error;
    }
    if (this.isOpen) this.draw();
  }

  close(): void {
    ++this.loading;
    this.setOpen(false);
  }

  /** Draws the list again (the panel runs it on a language change while the list is open). */
  redraw(): void {
    if (this.isOpen) this.draw();
  }

  private setOpen(open: boolean): void {
    this.list.hidden = !open;
    this.button.classList.toggle('on', open);
    this.button.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (!open) this.rows.replaceChildren();
  }

  private draw(): void {
    if (this.error !== null) {
      this.rows.replaceChildren(el('div', 'cp-history-empty form-error', t('history.loadError', { error: errorText(this.error) })));
      return;
    }
    if (this.chats.length === 0) {
      this.rows.replaceChildren(el('div', 'cp-history-empty muted', t('history.empty')));
      return;
    }
    const current = this.host.currentChatId();
    this.rows.replaceChildren(...sortChats(this.chats).map((chat) => this.row(chat, chat.id === current)));
  }

  private row(chat: ChatSummary, current: boolean): HTMLElement {
    const row = el('div', current ? 'cp-history-row current' : 'cp-history-row');
    row.tabIndex = 0;
    row.dataset.id = chat.id;
    const text = el('div', 'cp-history-text');
    text.append(el('div', 'cp-history-title', chat.title === '' ? t('history.untitled') : chat.title));
    const meta = el('div', 'cp-history-meta');
    const time = el('span', 'cp-history-time', relativeTime(chat.updated, this.now(), currentLocale()));
    time.title = new Date(chat.updated * 1000).toLocaleString(currentLocale());
    meta.append(time);
    if (chat.connection) meta.append(` · ${chat.connection}`);
    meta.append(` · ${t('history.items', { n: chat.items })}`);
    text.append(meta);

    const remove = el('button', 'tool icon-button danger');
    remove.type = 'button';
    remove.title = t('history.delete');
    remove.setAttribute('aria-label', t('history.delete'));
    remove.append(icon('delete'));
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      void this.remove(chat);
    });
    row.append(icon('history'), text, remove);
    row.addEventListener('click', () => void this.openChat(chat.id));
    row.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.target !== row) return;
      event.preventDefault();
      void this.openChat(chat.id);
    });
    return row;
  }

  private async openChat(id: string): Promise<void> {
    if (this.host.busy()) {
      await this.dialogs.message(t('busy'), t('cp.history.title'), 'info');
      return;
    }
    try {
      const chat = await this.commands.chat(id);
      if (this.host.busy()) return;
      this.close();
      this.host.loadChat(chat.id, Array.isArray(chat.items) ? chat.items : []);
    } catch (error) {
      await this.dialogs.message(errorText(error), t('cp.history.title'), 'error');
    }
  }

  private async remove(chat: ChatSummary): Promise<void> {
    const title = chat.title === '' ? t('history.untitled') : chat.title;
    if (!(await this.dialogs.confirm(t('history.confirmDelete', { title }), t('cp.history.title')))) return;
    try {
      await this.commands.deleteChat(chat.id);
    } catch (error) {
      await this.dialogs.message(errorText(error), t('cp.history.title'), 'error');
      return;
    }
    this.chats = this.chats.filter((c) => c.id !== chat.id);
    if (chat.id === this.host.currentChatId() && !this.host.busy()) this.host.clearConversation();
    if (this.isOpen) this.draw();
  }
}
