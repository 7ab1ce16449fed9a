// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from '../src/api';
import { CopilotHistory, type HistoryCommands, type HistoryHost } from '../src/copilotHistory';
import { setLanguage } from '../src/i18n';
import type { ChatItem, ChatSummary } from '../src/types';
import type { DialogPorts } from '../src/vault';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));
const NOW = 1_800_000_000;

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function chat(id: string, extra: Partial<ChatSummary> = {}): ChatSummary {
  return { id, title: `Chat ${id}`, updated: NOW - 100, connection: 'web-1', items: 3, ...extra };
}

describe('CopilotHistory', () => {
  let host: { [K in keyof HistoryHost]: ReturnType<typeof vi.fn> } & { chatId: string | null; isBusy: boolean };
  let commands: { [K in keyof HistoryCommands]: ReturnType<typeof vi.fn> };
  let dialogs: { [K in keyof DialogPorts]: ReturnType<typeof vi.fn> };
  let history: CopilotHistory;

  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  const rows = () => [...document.querySelectorAll<HTMLElement>('#cp-history-rows .cp-history-row')];
  const lines = () => rows().map((r) => [r.querySelector('.cp-history-title')?.textContent, r.querySelector('.cp-history-meta')?.textContent]);

  beforeEach(() => {
    setLanguage('en');
    document.body.innerHTML = body;
    host = {
      chatId: null,
      isBusy: false,
      currentChatId: vi.fn(() => host.chatId),
      busy: vi.fn(() => host.isBusy),
      loadChat: vi.fn(),
      clearConversation: vi.fn(),
    };
    commands = { chats: vi.fn(), chat: vi.fn(), deleteChat: vi.fn().mockResolvedValue(undefined) };
    dialogs = { message: vi.fn().mockResolvedValue(undefined), confirm: vi.fn().mockResolvedValue(true), openFile: vi.fn(), saveFile: vi.fn() };
    history = new CopilotHistory({
      host: host as unknown as HistoryHost,
      commands: commands as unknown as HistoryCommands,
      dialogs: dialogs as unknown as DialogPorts,
      now: () => NOW,
    });
  });
  afterEach(() => setLanguage('en'));

  it('lists the chats newest first with their times, connections and counts, and asks again at every opening', async () => {
    commands.chats.mockResolvedValueOnce([
      chat('old', { updated: NOW - 8 * 86400, items: 1, connection: null }),
      chat('new', { updated: NOW - 30, title: '', items: 0 }),
      chat('mid', { updated: NOW - 100, title: '<img src=x onerror=alert(1)>' }),
    ]);
    expect($('cp-history-list').hidden).toBe(true);
    $('cp-history').click();
    await flush();
    expect($('cp-history-list').hidden).toBe(false);
    expect($('cp-history').getAttribute('aria-expanded')).toBe('true');
    expect($('cp-history').classList.contains('on')).toBe(true);
    expect(lines()).toEqual([
      ['Untitled chat', 'now · web-1 · 0 items'],
      ['<img src=x onerror=alert(1)>', '2 minutes ago · web-1 · 3 items'],
      ['Chat old', 'last week · 1 item'],
    ]);
    expect(document.querySelector('#cp-history-rows img')).toBeNull();
    const time = rows()[0]!.querySelector<HTMLElement>('.cp-history-time')!;
    expect(time.title).toBe(new Date((NOW - 30) * 1000).toLocaleString('en-US'));
    const remove = rows()[0]!.querySelector('button')!;
    expect([remove.className, remove.getAttribute('aria-label')]).toEqual(['tool icon-button danger', 'Delete the chat']);

    // The button closes it again; a chat saved meanwhile shows at the next opening.
    $('cp-history').click();
    expect($('cp-history-list').hidden).toBe(true);
    expect($('cp-history').getAttribute('aria-expanded')).toBe('false');
    commands.chats.mockResolvedValueOnce([chat('newest', { updated: NOW }), chat('old')]);
    $('cp-history').click();
    await flush();
    expect(commands.chats).toHaveBeenCalledTimes(2);
    expect(lines().map((l) => l[0])).toEqual(['Chat newest', 'Chat old']);

    // Language change while open re-renders the relative times and counts.
    setLanguage('es');
    expect(lines()[0]).toEqual(['Chat newest', 'ahora · web-1 · 3 elementos']);
  });

  it('shows the empty list and the load error, and closes on Escape inside the panel', async () => {
    commands.chats.mockResolvedValueOnce([]);
    await history.open();
    expect($('cp-history-rows').textContent).toBe('No saved chats yet.');
    expect($('cp-history-rows').firstElementChild?.className).toBe('cp-history-empty muted');
    history.close();
    commands.chats.mockRejectedValueOnce(new BackendError({ parts: [{ code: 'file.read', params: { path: '/x' } }] }));
    await history.open();
    const line = $('cp-history-rows').firstElementChild as HTMLElement;
    expect(line.className).toBe('cp-history-empty form-error');
    expect(line.textContent).toBe("Couldn't open the history: Couldn't read /x");
    setLanguage('pt');
    expect($('cp-history-rows').textContent).toBe('Não foi possível abrir o histórico: Não foi possível ler /x');
    setLanguage('en');

    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    $('cp-send').dispatchEvent(escape);
    expect($('cp-history-list').hidden).toBe(true);
    expect(escape.defaultPrevented).toBe(true);
  });

  it('drops the answer of an earlier opening', async () => {
    let answerFirst: (chats: ChatSummary[]) => void = () => {};
    commands.chats.mockReturnValueOnce(new Promise((resolve) => (answerFirst = resolve)));
    commands.chats.mockResolvedValueOnce([chat('second')]);
    void history.open();
    history.close();
    await history.open();
    answerFirst([chat('first')]);
    await flush();
    expect(lines().map((l) => l[0])).toEqual(['Chat second']);
  });

  it('opens a chat into the panel, by click or Enter, and refuses while a turn runs', async () => {
    const items: ChatItem[] = [
      { kind: 'user', text: 'hi' },
      { kind: 'tool', id: 't', tool: 'run_command', summary: 'ls', status: 'pending', output: null, source: 'copilot' },
    ];
    commands.chats.mockResolvedValue([chat('a'), chat('b', { updated: NOW - 5000 })]);
    commands.chat.mockResolvedValue({ id: 'b', title: 'Chat b', items });
    host.chatId = 'a';
    await history.open();
    expect(rows().map((r) => r.classList.contains('current'))).toEqual([true, false]);

    host.isBusy = true;
    rows()[1]!.click();
    await flush();
    expect(dialogs.message).toHaveBeenCalledWith('Wait for the answer to finish (or click Stop).', expect.any(String), 'info');
    expect(commands.chat).not.toHaveBeenCalled();

    host.isBusy = false;
    rows()[1]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await flush();
    expect(commands.chat).toHaveBeenCalledWith('b');
    expect(host.loadChat).toHaveBeenCalledWith('b', items);
    expect($('cp-history-list').hidden).toBe(true);
  });

  it('keeps the list open when a chat cannot be opened', async () => {
    commands.chats.mockResolvedValue([chat('gone')]);
    commands.chat.mockRejectedValue(new BackendError({ parts: [{ code: 'chat.notFound', params: {} }] }));
    await history.open();
    rows()[0]!.click();
    await flush();
    expect(dialogs.message).toHaveBeenCalledWith(expect.any(String), expect.any(String), 'error');
    expect(host.loadChat).not.toHaveBeenCalled();
    expect($('cp-history-list').hidden).toBe(false);
  });

  it('deletes chats: the current one clears the conversation, another one leaves it', async () => {
    commands.chats.mockResolvedValue([chat('cur'), chat('other', { updated: NOW - 9000, title: '' })]);
    host.chatId = 'cur';
    await history.open();

    rows()[1]!.querySelector('button')!.click();
    await flush();
    expect(dialogs.confirm).toHaveBeenLastCalledWith('Delete the chat “Untitled chat”?', expect.any(String));
    expect(commands.deleteChat).toHaveBeenCalledWith('other');
    expect(commands.chat).not.toHaveBeenCalled();
    expect(host.clearConversation).not.toHaveBeenCalled();
    expect(lines().map((l) => l[0])).toEqual(['Chat cur']);

    dialogs.confirm.mockResolvedValueOnce(false);
    rows()[0]!.querySelector('button')!.click();
    await flush();
    expect(commands.deleteChat).toHaveBeenCalledTimes(1);

    commands.deleteChat.mockRejectedValueOnce(new BackendError('disk full'));
    rows()[0]!.querySelector('button')!.click();
    await flush();
    expect(dialogs.message).toHaveBeenLastCalledWith('disk full', expect.any(String), 'error');
    expect(lines().map((l) => l[0])).toEqual(['Chat cur']);

    rows()[0]!.querySelector('button')!.click();
    await flush();
    expect(host.clearConversation).toHaveBeenCalledTimes(1);
    expect($('cp-history-rows').textContent).toBe('No saved chats yet.');
  });

  it('does not clear the conversation of a running turn when its chat is deleted', async () => {
    commands.chats.mockResolvedValue([chat('cur')]);
    host.chatId = 'cur';
    await history.open();
    host.isBusy = true;
    rows()[0]!.querySelector('button')!.click();
    await flush();
    expect(commands.deleteChat).toHaveBeenCalledWith('cur');
    expect(host.clearConversation).not.toHaveBeenCalled();
  });
});
