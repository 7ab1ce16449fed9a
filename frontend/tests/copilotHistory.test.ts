// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { BackendError } from '../src/api';
import { copilotTestView } from '../src/copilotPanel';
import { setLanguage } from '../src/i18n';
import type { ChatItem, ChatSummary } from '../src/types';
import { buildCopilot, flush, type Harness } from './copilotHarness';

const NOW = 1_800_000_000;

function chat(id: string, extra: Partial<ChatSummary> = {}): ChatSummary {
  return { id, title: `Chat ${id}`, updated: NOW - 100, connection: 'web-1', items: 3, ...extra };
}

describe('copilot chat history', () => {
  let h: Harness;
  let history: Harness['history'];
  let commands: Harness['commands'];
  let dialogs: Harness['dialogs'];

  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  const rows = () => [...document.querySelectorAll<HTMLElement>('#cp-history-rows .cp-history-row')];
  const lines = () => rows().map((r) => [r.querySelector('.cp-history-title')?.textContent, r.querySelector('.cp-history-meta')?.textContent]);
  const messages = () => [...document.querySelectorAll('#cp-messages > *')].map((m) => m.textContent);
  /** Opens a saved chat through the list, so that it is the panel's current chat. */
  async function current(id: string, items: ChatItem[] = [{ kind: 'user', text: `in ${id}` }]) {
    commands.chats.mockResolvedValueOnce([chat(id)]);
    commands.chat.mockResolvedValueOnce({ id, title: `Chat ${id}`, items });
    await history.open();
    rows()[0]!.click();
    await flush();
  }
  /** A turn that has not ended: the panel is busy. */
  function startTurn() {
    commands.send.mockReturnValueOnce(new Promise(() => {}));
    const text = $('cp-text') as HTMLTextAreaElement;
    text.value = 'still thinking';
    $('cp-form').dispatchEvent(new Event('submit', { cancelable: true }));
  }

  beforeEach(() => {
    setLanguage('en');
    h = buildCopilot();
    h.now = NOW;
    ({ history, commands, dialogs } = h);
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

  it('opens a chat into the panel by click or Enter; its tool items offer no prompt', async () => {
    await current('a');
    expect(messages()).toEqual(['in a']);
    const items: ChatItem[] = [
      { kind: 'user', text: 'hi' },
      { kind: 'tool', id: 't', tool: 'run_command', summary: 'ls', status: 'pending', output: null, source: 'copilot' },
    ];
    commands.chats.mockResolvedValue([chat('a'), chat('b', { updated: NOW - 5000 })]);
    commands.chat.mockResolvedValue({ id: 'b', title: 'Chat b', items });
    await history.open();
    expect(rows().map((r) => r.classList.contains('current'))).toEqual([true, false]);
    rows()[1]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await flush();
    expect(commands.chat).toHaveBeenLastCalledWith('b');
    expect($('cp-history-list').hidden).toBe(true);
    expect(copilotTestView.chatId()).toBe('b');
    expect(copilotTestView.items().map((i) => i.kind)).toEqual(['user', 'tool']);
    expect(document.querySelector('#cp-messages .cp-approve')).toBeNull();
    expect($('cp-empty').hidden).toBe(true);
  });

  it('refuses to open a chat while a turn runs, and a send closes the list', async () => {
    commands.chats.mockResolvedValue([chat('a')]);
    await history.open();
    startTurn();
    expect($('cp-history-list').hidden).toBe(true);
    expect(($('cp-history') as HTMLButtonElement).disabled).toBe(true);
    await history.open();
    rows()[0]!.click();
    await flush();
    expect(dialogs.message).toHaveBeenCalledWith('Wait for the answer to finish (or click Stop).', expect.any(String), 'info');
    expect(commands.chat).not.toHaveBeenCalled();
  });

  it('keeps the list open when a chat cannot be opened', async () => {
    commands.chats.mockResolvedValue([chat('gone')]);
    commands.chat.mockRejectedValue(new BackendError({ parts: [{ code: 'chat.notFound', params: {} }] }));
    await history.open();
    rows()[0]!.click();
    await flush();
    expect(dialogs.message).toHaveBeenCalledWith(expect.any(String), expect.any(String), 'error');
    expect(copilotTestView.chatId()).toBeNull();
    expect($('cp-history-list').hidden).toBe(false);
  });

  it('deletes chats: the current one clears the conversation, another one leaves it', async () => {
    await current('cur');
    commands.chats.mockResolvedValue([chat('cur'), chat('other', { updated: NOW - 9000, title: '' })]);
    await history.open();

    rows()[1]!.querySelector('button')!.click();
    await flush();
    expect(dialogs.confirm).toHaveBeenLastCalledWith('Delete the chat “Untitled chat”?', expect.any(String));
    expect(commands.deleteChat).toHaveBeenCalledWith('other');
    expect(commands.chat).toHaveBeenCalledTimes(1);
    expect(messages()).toEqual(['in cur']);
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
    expect(copilotTestView.chatId()).toBeNull();
    expect(messages()).toEqual([]);
    expect($('cp-empty').hidden).toBe(false);
    expect($('cp-history-rows').textContent).toBe('No saved chats yet.');
  });

  it('does not clear the conversation of a running turn when its chat is deleted', async () => {
    await current('cur');
    startTurn();
    commands.chats.mockResolvedValue([chat('cur')]);
    await history.open();
    rows()[0]!.querySelector('button')!.click();
    await flush();
    expect(commands.deleteChat).toHaveBeenCalledWith('cur');
    expect(copilotTestView.chatId()).toBe('cur');
    expect(messages()).toEqual(['in cur', 'still thinking']);
  });
});
