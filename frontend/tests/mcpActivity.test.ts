// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from '../src/api';
import type { ToolChatItem } from '../src/copilotSettingsLogic';
import { setLanguage } from '../src/i18n';
import { McpActivityList, type ActivityCommands, type ActivityHost, type AnswerApproval } from '../src/mcpActivity';
import type { SettingsView, ToolItem } from '../src/types';
import type { DialogPorts } from '../src/vault';
import { settingsView } from './copilotFixture';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function tool(id: string, status: ToolItem['status'], extra: Partial<ToolItem> = {}): ToolItem {
  return { id, tool: 'run_command', summary: `uptime ${id}`, status, output: null, source: 'mcp', ...extra };
}

describe('McpActivityList', () => {
  let handlers: Map<string, (event: { payload: unknown }) => void>;
  let order: string[];
  let host: ActivityHost & { shown: Set<string>; placed: Array<[string, string | null]>; visible: boolean; settings: SettingsView | null };
  let commands: { approve: ReturnType<typeof vi.fn> };
  let dialogs: { [K in keyof DialogPorts]: ReturnType<typeof vi.fn> };
  let list: McpActivityList;

  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  const entries = () =>
    [...document.querySelectorAll<HTMLElement>('#cp-mcp-list .fake-tool')].map((e) => [e.dataset.id, e.dataset.status, Boolean(e.querySelector('.approve'))]);
  const emit = (name: string, payload: unknown) => handlers.get(name)!({ payload });

  function build(failAt?: string): McpActivityList {
    return new McpActivityList({
      host,
      commands: commands as unknown as ActivityCommands,
      dialogs: dialogs as unknown as DialogPorts,
      listen: async (name, handler) => {
        order.push(name);
        if (name === failAt) throw new Error('no events');
        handlers.set(name, handler);
        return 1;
      },
    });
  }

  beforeEach(async () => {
    setLanguage('en');
    document.body.innerHTML = body;
    handlers = new Map();
    order = [];
    host = {
      shown: new Set(),
      placed: [],
      visible: false,
      settings: settingsView(),
      placeInConversation(item, requestId) {
        if (!this.shown.has(item.id)) return false;
        this.placed.push([item.id, requestId]);
        return true;
      },
      panelVisible() {
        return this.visible;
      },
      showPanel: vi.fn(function (this: { visible: boolean }) {
        this.visible = true;
      }),
      view() {
        return this.settings;
      },
      setView: vi.fn(function (this: { settings: SettingsView | null }, v: SettingsView) {
        this.settings = v;
      }),
      redrawMcpState: vi.fn(),
      openConnection: vi.fn(),
      toolView(item: ToolChatItem, answer: AnswerApproval | null) {
        const view = document.createElement('div');
        view.className = 'fake-tool';
        view.dataset.id = item.id;
        view.dataset.status = item.status;
        if (answer) {
          for (const [cls, approved] of [['approve', true], ['deny', false]] as const) {
            const button = document.createElement('button');
            button.className = cls;
            button.addEventListener('click', () => void answer(approved).catch(() => (button.dataset.failed = '1')));
            view.append(button);
          }
        }
        return view;
      },
    };
    commands = { approve: vi.fn().mockResolvedValue(undefined) };
    dialogs = { message: vi.fn().mockResolvedValue(undefined), confirm: vi.fn(), openFile: vi.fn(), saveFile: vi.fn() };
    list = build();
    await list.ready;
  });
  afterEach(() => setLanguage('en'));

  it('subscribes once, in order, and stops at the first failure', async () => {
    expect(order).toEqual(['agent-approval', 'agent-activity', 'mcp-status', 'agent-open-connection']);
    order = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await build('agent-activity').ready;
    expect(order).toEqual(['agent-approval', 'agent-activity']);
    expect(warn).toHaveBeenCalledWith('[copilot] global events unavailable:', expect.any(Error));
    warn.mockRestore();
  });

  it('shows a hidden panel for an approval and lists it on top with its prompt; answering clears the request', async () => {
    expect($('cp-mcp').hidden).toBe(true);
    emit('agent-activity', { item: tool('a', 'done') });
    emit('agent-approval', { item: tool('b', 'pending'), requestId: 'req-b' });
    expect(host.showPanel).toHaveBeenCalledTimes(1);
    expect($('cp-mcp').hidden).toBe(false);
    expect(entries()).toEqual([
      ['b', 'pending', true],
      ['a', 'done', false],
    ]);
    // A second approval while the panel is up does not show it again.
    emit('agent-approval', { item: tool('c', 'pending'), requestId: 'req-c' });
    expect(host.showPanel).toHaveBeenCalledTimes(1);

    (document.querySelector('#cp-mcp-list [data-id="b"] .approve') as HTMLButtonElement).click();
    await flush();
    expect(commands.approve).toHaveBeenCalledWith('req-b', true);
    // The badge keeps "pending" until the next activity brings the new status; the prompt is gone.
    expect(entries()).toEqual([
      ['c', 'pending', true],
      ['b', 'pending', false],
      ['a', 'done', false],
    ]);
    emit('agent-activity', { item: tool('b', 'running') });
    expect(entries()[0]).toEqual(['b', 'running', false]);
  });

  it('keeps the prompt when an answer fails', async () => {
    emit('agent-approval', { item: tool('b', 'pending'), requestId: 'req-b' });
    commands.approve.mockRejectedValueOnce(new BackendError('gone'));
    const deny = document.querySelector('#cp-mcp-list .deny') as HTMLButtonElement;
    deny.click();
    await flush();
    expect(commands.approve).toHaveBeenCalledWith('req-b', false);
    expect(dialogs.message).toHaveBeenCalledWith('gone', expect.any(String), 'error');
    expect(deny.dataset.failed).toBe('1');
    expect(list.entries.get('b')?.requestId).toBe('req-b');
  });

  it('clears the request when the call starts running and moves the entry up', () => {
    emit('agent-approval', { item: tool('a', 'pending'), requestId: 'r' });
    emit('agent-activity', { item: tool('b', 'running') });
    emit('agent-activity', { item: tool('a', 'running') });
    expect(entries()).toEqual([
      ['a', 'running', false],
      ['b', 'running', false],
    ]);
    expect(list.entries.get('a')?.requestId).toBeNull();
  });

  it('puts an item shown in the conversation there instead of the list', () => {
    host.shown.add('conv');
    emit('agent-approval', { item: tool('conv', 'pending', { source: 'copilot' }), requestId: 'r1' });
    emit('agent-activity', { item: tool('conv', 'running', { source: 'copilot' }) });
    expect(host.placed).toEqual([
      ['conv', 'r1'],
      ['conv', null],
    ]);
    expect(list.entries.size).toBe(0);
    expect($('cp-mcp').hidden).toBe(true);
  });

  it('clears the finished entries and hides the section when none is left', () => {
    emit('agent-activity', { item: tool('done', 'done') });
    emit('agent-activity', { item: tool('err', 'error') });
    emit('agent-activity', { item: tool('run', 'running') });
    emit('agent-approval', { item: tool('wait', 'pending'), requestId: 'r' });
    $('cp-mcp-clear').click();
    expect(entries().map((e) => e[0])).toEqual(['wait', 'run']);
    emit('agent-activity', { item: tool('wait', 'denied') });
    emit('agent-activity', { item: tool('run', 'done') });
    $('cp-mcp-clear').click();
    expect(entries()).toEqual([]);
    expect($('cp-mcp').hidden).toBe(true);
  });

  it('patches the settings view from mcp-status, keeping the token, and ignores it without a view', () => {
    const token = host.settings!.mcp.token;
    emit('mcp-status', { enabled: true, port: 47821, token: 'not-this', running: true, error: null });
    expect(host.settings!.mcp).toEqual({ enabled: true, port: 47821, token, running: true, error: null });
    expect(host.redrawMcpState).toHaveBeenCalledTimes(1);
    host.settings = null;
    emit('mcp-status', { enabled: true, port: 1, token: 'x', running: false, error: null });
    expect(host.settings).toBeNull();
    expect(host.redrawMcpState).toHaveBeenCalledTimes(1);
  });

  it('opens a connection for the AI and says so when it is missing', async () => {
    vi.mocked(host.openConnection).mockResolvedValueOnce(true).mockResolvedValueOnce(false).mockRejectedValueOnce(new Error('x'));
    emit('agent-open-connection', { connectionId: 'c1' });
    await flush();
    expect(host.openConnection).toHaveBeenCalledWith('c1');
    expect(dialogs.message).not.toHaveBeenCalled();
    emit('agent-open-connection', { connectionId: 'gone' });
    await flush();
    emit('agent-open-connection', { connectionId: 'fails' });
    await flush();
    expect(dialogs.message).toHaveBeenCalledTimes(2);
    expect(dialogs.message).toHaveBeenLastCalledWith('The AI asked to open a connection that no longer exists.', expect.any(String), 'warning');
  });
});
