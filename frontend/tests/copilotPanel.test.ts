// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  appendAnswerText,
  applyToolItem,
  chipView,
  outputOpen,
  recordToggle,
  startWidth,
  toolIcon,
  visibleSummary,
  type PanelItem,
} from '../src/copilotLogic';
import {
  clearConversation,
  copilotTestView,
  createCopilotPanel,
  currentChatId,
  loadChat,
  openCopilotPanel,
  showToolItem,
  type CopilotPorts,
} from '../src/copilotPanel';
import { BackendError } from '../src/api';
import { setLanguage, translator } from '../src/i18n';
import type { IpcChannel } from '../src/ipc';
import { copilotStrings } from '../src/strings';
import { renderMarkdown } from '../src/markdown';
import type { CopilotEvent, SettingsView, ToolItem } from '../src/types';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));
const t = translator(copilotStrings);

const tool = (over: Partial<ToolItem> = {}): ToolItem => ({
  id: 't1',
  tool: 'run_command',
  summary: 'df -h',
  status: 'running',
  output: null,
  source: 'copilot',
  ...over,
});

describe('the panel rules', () => {
  it('clamps the stored width to the window', () => {
    const cases: Array<[string | null, number, number | null]> = [
      [null, 1920, null],
      ['0', 1920, null],
      ['wide', 1920, null],
      ['', 1920, null],
      ['1500', 1920, 900],
      ['1500', 1000, 600],
      ['1500', 400, 300],
      ['412.5', 1920, 412.5],
      ['100', 1920, 300],
    ];
    for (const [stored, inner, expected] of cases) expect(startWidth(stored, inner), `${stored} @ ${inner}`).toBe(expected);
  });

  it('joins streamed text to the last answer only', () => {
    const items: PanelItem[] = [{ kind: 'user', text: 'q' }];
    expect(appendAnswerText(items, '')).toBeNull();
    expect(appendAnswerText(items, 'Hel')).toEqual({ index: 1, replaced: false });
    expect(appendAnswerText(items, 'lo')).toEqual({ index: 1, replaced: true });
    expect(applyToolItem(items, tool())).toEqual({ index: 2, replaced: false });
    expect(appendAnswerText(items, 'after')).toEqual({ index: 3, replaced: false });
    expect(applyToolItem(items, tool({ status: 'done', output: 'x' }))).toEqual({ index: 2, replaced: true });
    expect(items.map((i) => (i.kind === 'tool' ? `tool:${i.status}` : `${i.kind}:${'text' in i ? i.text : ''}`))).toEqual([
      'user:q',
      'assistant:Hello',
      'tool:done',
      'assistant:after',
    ]);
  });

  it('opens failed outputs until the user closes them, and others only when he opens them', () => {
    const toggles = new Set<string>();
    expect(outputOpen(toggles, { id: 'a', status: 'error' })).toBe(true);
    expect(outputOpen(toggles, { id: 'b', status: 'done' })).toBe(false);
    recordToggle(toggles, 'a', false);
    recordToggle(toggles, 'b', true);
    expect(outputOpen(toggles, { id: 'a', status: 'error' })).toBe(false);
    expect(outputOpen(toggles, { id: 'b', status: 'done' })).toBe(true);
    recordToggle(toggles, 'a', true);
    expect([...toggles].sort()).toEqual(['a', 'b']);
  });

  it('picks the tool icons by the words of the name', () => {
    const names = ['run_command', 'read_screen', 'rdp_click', 'type_in_terminal', 'rdp_keys', 'list_sessions', 'open_connection', 'press_enter', 'sftp_get', 'rdp_screenshot'];
    expect(names.map(toolIcon)).toEqual(['ssh', 'eye', 'cursor', 'keyboard', 'keyboard', 'list', 'play', 'wrench', 'file', 'eye']);
  });

  it('shows hidden controls in summaries as \\xHH and keeps line feeds', () => {
    expect(visibleSummary('ls\r\nrm -rf /\u001b[2K\u0000\u007f\u009b\t')).toBe('ls\\x0D\nrm -rf /\\x1B[2K\\x00\\x7F\\x9B\\x09');
    expect(visibleSummary('plain é ✓ \u00a0')).toBe('plain é ✓ \u00a0');
  });

  it('writes the chip for each kind of target', () => {
    expect(chipView(t, null)).toMatchObject({ icon: 'info', text: 'No active session', none: true });
    expect(chipView(t, { sessionId: null, protocol: 'ssh', name: 'web' })).toMatchObject({
      icon: 'ssh',
      text: 'web · SSH · disconnected',
      offline: true,
    });
    expect(chipView(t, { sessionId: 's', protocol: 'rdp', name: 'desk' })).toMatchObject({ icon: 'rdp', text: 'desk · RDP', offline: false });
  });
});

// ---- The panel on the real markup, with recording commands and channels ----

type Channel = IpcChannel & { emit(event: CopilotEvent): void };

interface Send {
  chatId: string | null;
  text: string;
  sessionId: string | null;
  lang: string;
  emit(event: CopilotEvent): void;
  resolve(id: string): void;
  reject(error: unknown): void;
}

const view = (over: Partial<SettingsView> = {}): SettingsView => ({
  provider: 'openai',
  models: { anthropic: 'a', openai: 'o', ollama: 'l' },
  openaiBaseUrl: 'http://127.0.0.1:1/v1',
  ollamaBaseUrl: 'http://127.0.0.1:2/v1',
  approval: 'ask',
  keysSaved: { anthropic: false, openai: true },
  mcp: { enabled: true, port: 5000, token: 'tok', running: false, error: null },
  ...over,
});

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const settle = () => new Promise((r) => setTimeout(r, 0));
const shown = () =>
  [...$('cp-messages').children].map((e) => {
    if (e.classList.contains('cp-tool')) return `tool:${e.querySelector('.cp-badge')!.textContent}`;
    return `${e.className}:${e.textContent}`;
  });

function setup(over: Partial<CopilotPorts['commands']> = {}) {
  const sends: Send[] = [];
  const commands = {
    settings: vi.fn(async () => view()),
    saveSettings: vi.fn(async (input: { approval: string }) => view({ approval: input.approval as SettingsView['approval'] })),
    send: vi.fn(
      (chatId: string | null, text: string, sessionId: string | null, lang: string, channel: IpcChannel) =>
        new Promise<string>((resolve, reject) => {
          sends.push({ chatId, text, sessionId, lang, emit: (channel as Channel).emit, resolve, reject });
        }),
    ),
    stop: vi.fn(async () => {}),
    approve: vi.fn(async () => {}),
    ...over,
  };
  const ports: CopilotPorts = {
    commands: commands as unknown as CopilotPorts['commands'],
    channel: (handler) => ({ onmessage: null, emit: handler }) as Channel,
    alert: vi.fn(),
    copy: vi.fn(async () => {}),
  };
  const openConnection = vi.fn(async () => true);
  const panel = createCopilotPanel({ openConnection }, ports);
  const type = (text: string, init: KeyboardEventInit = {}) => {
    const area = $<HTMLTextAreaElement>('cp-text');
    area.value = text;
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init }));
  };
  return { panel, commands, ports, sends, type };
}

describe('the copilot panel', () => {
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = body;
    setLanguage('en');
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('restores the stored width and open state without writing them back, and toggles from the toolbar', async () => {
    localStorage.setItem('zolt.copilot.width', '1500');
    localStorage.setItem('zolt.copilot.open', '1');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const { commands } = setup();
    expect($('main').style.getPropertyValue('--copilot-width')).toBe(`${Math.min(900, window.innerWidth * 0.6)}px`);
    expect($('copilot').hidden).toBe(false);
    expect($('main').classList.contains('copilot-open')).toBe(true);
    expect($('btn-copilot').getAttribute('aria-pressed')).toBe('true');
    expect(setItem).not.toHaveBeenCalled();
    await settle();
    expect(commands.settings).toHaveBeenCalledTimes(1);
    expect($<HTMLSelectElement>('cp-approval').disabled).toBe(false);
    $('cp-close').click();
    expect([$('copilot').hidden, $('copilot-splitter').hidden, localStorage.getItem('zolt.copilot.open')]).toEqual([true, true, '0']);
    $('btn-copilot').click();
    expect([$('copilot').hidden, localStorage.getItem('zolt.copilot.open')]).toEqual([false, '1']);
    expect(document.activeElement).toBe($('cp-text'));
    expect(commands.settings).toHaveBeenCalledTimes(1);
    setItem.mockRestore();
  });

  it('loads the settings again at a later showing while loading fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { commands } = setup({ settings: vi.fn().mockRejectedValueOnce(new BackendError({ parts: [{ text: 'no' }] })).mockResolvedValue(view()) });
    $('btn-copilot').click();
    await settle();
    expect(warn).toHaveBeenCalledWith('[copilot] settings unavailable:', 'no');
    expect($<HTMLSelectElement>('cp-approval').disabled).toBe(true);
    $('btn-copilot').click();
    $('btn-copilot').click();
    await settle();
    expect(commands.settings).toHaveBeenCalledTimes(2);
    expect($<HTMLSelectElement>('cp-approval').disabled).toBe(false);
    warn.mockRestore();
  });

  it('puts the approval policy back when saving it fails', async () => {
    const { commands, ports } = setup({ saveSettings: vi.fn(async () => Promise.reject(new BackendError({ parts: [{ code: 'vault.locked', params: {} }] }))) });
    openCopilotPanel();
    await settle();
    const select = $<HTMLSelectElement>('cp-approval');
    select.value = 'auto';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect(commands.saveSettings).toHaveBeenCalledWith(
      expect.objectContaining({ approval: 'auto', mcpEnabled: true, mcpPort: 5000, provider: 'openai' }),
    );
    expect(select.value).toBe('ask');
    expect(ports.alert).toHaveBeenCalledWith(expect.stringMatching(/^Couldn't save the approval mode: /));
  });

  it('streams a turn: one answer per run of text, tool items between, idle after done', async () => {
    vi.useFakeTimers();
    const { sends, type } = setup();
    type('   ');
    type('hello', { isComposing: true });
    expect(sends).toHaveLength(0);
    type('  how full is the disk?  ');
    expect(sends).toHaveLength(1);
    expect(sends[0]).toMatchObject({ chatId: null, text: 'how full is the disk?', sessionId: null, lang: 'en' });
    expect($<HTMLTextAreaElement>('cp-text').disabled).toBe(true);
    expect($('cp-empty').hidden).toBe(true);
    expect([$('cp-send').hidden, $('cp-stop').hidden, $<HTMLButtonElement>('cp-stop').disabled]).toEqual([true, false, true]);
    const send = sends[0]!;
    send.emit({ type: 'chat', id: 'c1', title: 'disk' });
    expect($<HTMLButtonElement>('cp-stop').disabled).toBe(false);
    send.emit({ type: 'text', text: 'Hel' });
    await vi.advanceTimersByTimeAsync(20);
    send.emit({ type: 'text', text: 'lo' });
    await vi.advanceTimersByTimeAsync(20);
    expect(shown()).toEqual(['cp-msg user:how full is the disk?', 'cp-msg assistant:Hello']);
    expect(document.querySelector('.cp-thinking')!.textContent).toBe('Thinking…');
    send.emit({ type: 'text', text: ' **there**' });
    send.emit({ type: 'tool', item: tool() });
    send.emit({ type: 'text', text: 'after' });
    send.emit({ type: 'tool', item: tool({ status: 'done', output: '' }) });
    expect(shown()).toEqual([
      'cp-msg user:how full is the disk?',
      'cp-msg assistant:Hello there',
      'tool:Done',
      'cp-msg assistant:after',
    ]);
    expect(document.querySelector('.cp-msg.assistant strong')!.textContent).toBe('there');
    send.emit({ type: 'done' });
    expect(copilotTestView.busy()).toBe(false);
    expect(document.querySelector<HTMLElement>('.cp-thinking')!.hidden).toBe(true);
    send.resolve('c1');
    await vi.advanceTimersByTimeAsync(0);
    expect(currentChatId()).toBe('c1');
    type('next');
    expect(sends[1]).toMatchObject({ chatId: 'c1', text: 'next' });
  });

  it('shows a long backlog of text a step per frame, ending with the whole rendering', async () => {
    vi.useFakeTimers();
    const { sends, type } = setup();
    type('a long one');
    const send = sends[0]!;
    send.emit({ type: 'chat', id: 'c1', title: '' });
    const text = Array.from({ length: 400 }, (_, i) => `## Part ${i}\n\nSome **bold** and \`code\` text number ${i}.\n\n`).join('');
    expect(text.length).toBeGreaterThan(16384);
    send.emit({ type: 'text', text });
    send.emit({ type: 'done' });
    const body = () => document.querySelector('.cp-msg.assistant .cp-md')!;
    // The model holds the whole text at once; the page shows a prefix and catches up.
    expect(copilotTestView.items().at(-1)).toEqual({ kind: 'assistant', text });
    expect(copilotTestView.rendering()).toBe(true);
    const first = body().textContent!.length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(text.length / 2);
    for (let i = 0; i < 20 && copilotTestView.rendering(); i++) await vi.advanceTimersByTimeAsync(16);
    expect(copilotTestView.rendering()).toBe(false);
    const whole = document.createElement('div');
    whole.append(renderMarkdown(text, { copy: 'Copy', copied: 'Copied' }));
    expect(body().innerHTML).toBe(whole.innerHTML);
  });

  it('drops the late events of a turn after New chat', async () => {
    vi.useFakeTimers();
    const { sends, type } = setup();
    type('first');
    sends[0]!.emit({ type: 'chat', id: 'c1', title: '' });
    sends[0]!.emit({ type: 'done' });
    sends[0]!.emit({ type: 'text', text: 'pending text' });
    $('cp-new').click();
    await vi.advanceTimersByTimeAsync(100);
    sends[0]!.emit({ type: 'text', text: 'late' });
    sends[0]!.emit({ type: 'tool', item: tool() });
    sends[0]!.resolve('c1');
    await vi.advanceTimersByTimeAsync(100);
    expect(shown()).toEqual([]);
    expect(currentChatId()).toBeNull();
    expect($('cp-empty').hidden).toBe(false);
  });

  it('shows a refused send, plain texts included, as an error item and becomes idle', async () => {
    const { sends, type } = setup();
    type('one');
    sends[0]!.reject({ parts: [{ code: 'chat.busy', params: {} }, { text: 'still running' }] });
    await settle();
    type('two');
    sends[1]!.reject('plain failure');
    await settle();
    const errors = [...document.querySelectorAll('.cp-error')].map((e) => e.textContent);
    expect(errors).toHaveLength(2);
    expect(errors[0]).toMatch(/still running$/);
    expect(errors[0]).not.toMatch(/^chat\.busy/);
    expect(errors[1]).toBe('plain failure');
    expect(copilotTestView.busy()).toBe(false);
  });

  it('draws outputs with the user’s toggles surviving updates', () => {
    const { sends, type } = setup();
    type('go');
    const send = sends[0]!;
    send.emit({ type: 'tool', item: tool({ id: 'e', status: 'error', output: 'boom' }) });
    send.emit({ type: 'tool', item: tool({ id: 'd', status: 'done', output: 'fine' }) });
    send.emit({ type: 'tool', item: tool({ id: 'n', status: 'done', output: '' }) });
    send.emit({ type: 'tool', item: tool({ id: 'x', status: 'done', output: null }) });
    const out = (id: string) => document.querySelector<HTMLElement>(`.cp-tool[data-tool-id="${id}"] .cp-tool-output`);
    const head = (id: string) => document.querySelector<HTMLElement>(`.cp-tool[data-tool-id="${id}"] .cp-tool-head`)!;
    expect([out('e')!.hidden, out('d')!.hidden, out('n')!.textContent, out('x')]).toEqual([false, true, '(no output)', null]);
    expect(head('x').classList.contains('toggle')).toBe(false);
    head('e').click();
    head('d').click();
    send.emit({ type: 'tool', item: tool({ id: 'e', status: 'error', output: 'boom again' }) });
    send.emit({ type: 'tool', item: tool({ id: 'd', status: 'done', output: 'fine' }) });
    expect([out('e')!.hidden, out('e')!.textContent, out('d')!.hidden]).toEqual([true, 'boom again', false]);
    expect(head('d').querySelector('.cp-tool-chevron use')!.getAttribute('href')).toBe('#i-chevron-down');
    expect([...document.querySelectorAll('.cp-tool')].map((e) => (e as HTMLElement).dataset.toolId)).toEqual(['e', 'd', 'n', 'x']);
  });

  it('asks before a tool runs, showing exactly what will run, and answers the back-end', async () => {
    const { sends, type, commands } = setup();
    type('go');
    const send = sends[0]!;
    // The approval may come before its item: the prompt is drawn when the item arrives.
    send.emit({ type: 'approval', requestId: 'r1', toolId: 't1' });
    expect(document.querySelector('.cp-approve')).toBeNull();
    const command = `echo ok\rrm -rf ~ #${'x'.repeat(300)}\nsecond line`;
    send.emit({ type: 'tool', item: tool({ status: 'pending', summary: command }) });
    const item = document.querySelector<HTMLElement>('.cp-tool')!;
    expect(item.classList.contains('asking')).toBe(true);
    expect(item.querySelector('.cp-tool-summary')!.textContent).toBe(command.replace('\r', '\\x0D'));
    expect(item.querySelector('.cp-approve')!.textContent).toBe('Allow this action?DenyApprove');
    expect(document.querySelector('.cp-thinking')!.textContent).toBe('Waiting for your approval…');
    item.querySelector<HTMLButtonElement>('.cp-allow')!.click();
    expect(item.querySelector<HTMLButtonElement>('.cp-deny')!.disabled).toBe(true);
    await settle();
    expect(commands.approve).toHaveBeenCalledWith('r1', true);
    expect(document.querySelector('.cp-approve')).toBeNull();
    expect(copilotTestView.pending()).toEqual({});
    send.emit({ type: 'tool', item: tool({ status: 'done', output: 'ok' }) });
    expect(shown()).toEqual(['cp-msg user:go', 'tool:Done']);
  });

  it('keeps a prompt when answering fails, and across tab switches', async () => {
    const approve = vi.fn().mockRejectedValueOnce(new BackendError({ parts: [{ text: 'request gone' }] })).mockResolvedValue(undefined);
    const { sends, type, ports, panel } = setup({ approve });
    panel.setTarget({ sessionId: 's1', protocol: 'ssh', name: 'web' });
    type('go');
    expect(sends[0]!.sessionId).toBe('s1');
    sends[0]!.emit({ type: 'tool', item: tool({ status: 'pending' }) });
    sends[0]!.emit({ type: 'approval', requestId: 'r1', toolId: 't1' });
    document.querySelector<HTMLButtonElement>('.cp-deny')!.click();
    await settle();
    expect(ports.alert).toHaveBeenCalledWith('request gone');
    expect(document.querySelector<HTMLButtonElement>('.cp-deny')!.disabled).toBe(false);
    panel.setTarget(null);
    expect($('cp-target').textContent).toBe('No active session');
    panel.setTarget({ sessionId: 's1', protocol: 'ssh', name: 'web' });
    expect(copilotTestView.pending()).toEqual({ t1: 'r1' });
    expect(document.querySelector('.cp-approve')).not.toBeNull();
    document.querySelector<HTMLButtonElement>('.cp-deny')!.click();
    await settle();
    expect(approve).toHaveBeenLastCalledWith('r1', false);
  });

  it('drops the prompts at once when Stop succeeds; a failing Stop is an error item', async () => {
    const stop = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new BackendError({ parts: [{ text: 'cannot stop' }] }));
    const { sends, type, commands } = setup({ stop });
    type('go');
    const send = sends[0]!;
    send.emit({ type: 'chat', id: 'c9', title: '' });
    send.emit({ type: 'tool', item: tool({ status: 'pending' }) });
    send.emit({ type: 'approval', requestId: 'r1', toolId: 't1' });
    expect(document.querySelector('.cp-approve')).not.toBeNull();
    $('cp-stop').click();
    expect($<HTMLButtonElement>('cp-stop').disabled).toBe(true);
    await settle();
    expect(stop).toHaveBeenCalledWith('c9');
    expect(document.querySelector('.cp-approve')).toBeNull();
    expect(copilotTestView.busy()).toBe(true);
    expect(commands.approve).not.toHaveBeenCalled();
    send.emit({ type: 'tool', item: tool({ status: 'denied' }) });
    send.emit({ type: 'done' });
    expect(shown()).toEqual(['cp-msg user:go', 'tool:Denied']);
    type('again');
    sends[1]!.emit({ type: 'chat', id: 'c9', title: '' });
    $('cp-stop').click();
    await settle();
    expect(document.querySelector('.cp-error')!.textContent).toBe('cannot stop');
    expect($<HTMLButtonElement>('cp-stop').disabled).toBe(true);
  });

  it('leaves a prompt of an ended turn on screen until its item is redrawn', () => {
    const { sends, type } = setup();
    type('go');
    sends[0]!.emit({ type: 'tool', item: tool({ status: 'pending' }) });
    sends[0]!.emit({ type: 'approval', requestId: 'r1', toolId: 't1' });
    sends[0]!.emit({ type: 'done' });
    expect(copilotTestView.pending()).toEqual({});
    expect(document.querySelector('.cp-approve')).not.toBeNull();
    sends[0]!.emit({ type: 'tool', item: tool({ status: 'pending', summary: 'again' }) });
    expect(document.querySelector('.cp-approve')).toBeNull();
  });

  it('draws the chip only when the target changes', () => {
    const { panel } = setup();
    expect($('cp-target').textContent).toBe('No active session');
    expect($('cp-target').classList.contains('none')).toBe(true);
    expect($('cp-target').title).toBe('Open an SSH or RDP session for the copilot to act on');
    panel.setTarget({ sessionId: null, protocol: 'ssh', name: 'web' });
    const first = $('cp-target').firstChild;
    expect($('cp-target').textContent).toBe('web · SSH · disconnected');
    expect($('cp-target').classList.contains('offline')).toBe(true);
    panel.setTarget({ sessionId: null, protocol: 'ssh', name: 'web' });
    expect($('cp-target').firstChild).toBe(first);
    panel.setTarget({ sessionId: 's', protocol: 'ssh', name: 'web' });
    expect($('cp-target').textContent).toBe('web · SSH');
    expect($('cp-target').classList.contains('offline')).toBe(false);
  });

  it('sends the examples and keeps Shift+Enter in the text', () => {
    const { sends, type } = setup();
    type('line one', { shiftKey: true });
    type('x', { keyCode: 229 } as KeyboardEventInit);
    expect(sends).toHaveLength(0);
    document.querySelector<HTMLButtonElement>('[data-example]')!.click();
    expect(sends[0]!.text).toBe('How much free disk space does this server have?');
  });

  it('redraws badges, errors and texts in a new language', async () => {
    const { sends, type } = setup();
    type('go');
    sends[0]!.emit({ type: 'tool', item: tool({ status: 'done', output: null }) });
    sends[0]!.emit({ type: 'error', parts: [{ code: 'vault.locked', params: {} }] });
    const english = document.querySelector('.cp-error')!.textContent;
    setLanguage('es');
    expect(document.querySelector('.cp-badge')!.textContent).toBe('Hecho');
    expect(document.querySelector('.cp-error')!.textContent).not.toBe(english);
    expect($('cp-target').textContent).toBe('Ninguna sesión activa');
    expect(document.querySelector('.cp-empty-title')!.textContent).toBe('¿En qué puedo ayudarte?');
  });

  it('takes saved chats, cleared conversations and outside tool items through its interface', () => {
    const { sends, type } = setup();
    loadChat('c7', [
      { kind: 'user', text: 'hi' },
      { kind: 'assistant', text: '- a\n- b' },
      { kind: 'tool', ...tool({ id: 'saved', status: 'pending' }) },
    ]);
    expect(currentChatId()).toBe('c7');
    expect(document.querySelectorAll('.cp-msg.assistant li')).toHaveLength(2);
    expect(document.querySelector('.cp-approve')).toBeNull();
    // An outside client's approval for an item shown here joins the conversation; others are not placed.
    expect(showToolItem(tool({ id: 'saved', status: 'pending', source: 'mcp' }), 'r5')).toBe(true);
    expect(copilotTestView.pending()).toEqual({ saved: 'r5' });
    expect(document.querySelector('.cp-tool-mcp')!.textContent).toBe('via MCP');
    expect(document.querySelector('.cp-approve')).not.toBeNull();
    expect(showToolItem(tool({ id: 'elsewhere' }), 'r6')).toBe(false);
    type('continue');
    expect(sends[0]!.chatId).toBe('c7');
    sends[0]!.resolve('c7');
    clearConversation();
    expect([currentChatId(), shown(), $('cp-empty').hidden]).toEqual([null, [], false]);
  });
});
