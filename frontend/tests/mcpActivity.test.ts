// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from '../src/api';
import { copilotTestView, settingsView } from '../src/copilotPanel';
import { setLanguage } from '../src/i18n';
import { McpActivityList } from '../src/mcpActivity';
import type { ToolItem } from '../src/types';
import { buildCopilot, flush, type Harness } from './copilotHarness';

function tool(id: string, status: ToolItem['status'], extra: Partial<ToolItem> = {}): ToolItem {
  return { id, tool: 'run_command', summary: `uptime ${id}`, status, output: null, source: 'mcp', ...extra };
}

describe('MCP activity and the broadcast events', () => {
  let h: Harness & { openConnection: ReturnType<typeof vi.fn> };
  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  const listed = () =>
    [...document.querySelectorAll<HTMLElement>('#cp-mcp-list .cp-tool')].map((e) => [
      e.dataset.toolId,
      e.querySelector('.cp-badge')?.textContent,
      Boolean(e.querySelector('.cp-approve')),
    ]);
  const button = (toolId: string, which: 'allow' | 'deny') =>
    document.querySelector<HTMLButtonElement>(`#cp-mcp-list [data-tool-id="${toolId}"] .cp-${which}`)!;

  beforeEach(async () => {
    setLanguage('en');
    h = buildCopilot() as typeof h;
    await h.activity.ready;
  });
  afterEach(() => setLanguage('en'));

  it('subscribes once, in order, and stops at the first failure', async () => {
    expect([...h.events.keys()]).toEqual(['agent-approval', 'agent-activity', 'mcp-status', 'agent-open-connection']);
    const order: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const other = new McpActivityList({
      host: {} as never,
      listen: async (name) => {
        order.push(name);
        if (name === 'agent-activity') throw new Error('no events');
        return 1;
      },
    });
    await other.ready;
    expect(order).toEqual(['agent-approval', 'agent-activity']);
    expect(warn).toHaveBeenCalledWith('[copilot] global events unavailable:', expect.any(Error));
    warn.mockRestore();
  });

  it('shows a hidden panel for an approval, lists it on top with its prompt, and answering clears the request', async () => {
    expect([$('copilot').hidden, $('cp-mcp').hidden]).toEqual([true, true]);
    h.emit('agent-activity', { item: tool('a', 'done') });
    expect($('copilot').hidden).toBe(true);
    h.emit('agent-approval', { item: tool('b', 'pending'), requestId: 'req-b' });
    expect($('copilot').hidden).toBe(false);
    expect(localStorage.getItem('zolt.copilot.open')).toBe('1');
    expect($('cp-mcp').hidden).toBe(false);
    expect(listed()).toEqual([
      ['b', 'Waiting', true],
      ['a', 'Done', false],
    ]);
    // The list is the MCP clients' own: no "via MCP" chip there.
    expect(document.querySelector('#cp-mcp-list .cp-tool-mcp')).toBeNull();

    button('b', 'allow').click();
    expect(button('b', 'deny').disabled).toBe(true);
    await flush();
    expect(h.commands.approve).toHaveBeenCalledWith('req-b', true);
    // The badge stays until the next activity brings the new status; the prompt is gone.
    expect(listed()).toEqual([
      ['b', 'Waiting', false],
      ['a', 'Done', false],
    ]);
    h.emit('agent-activity', { item: tool('b', 'running') });
    expect(listed()[0]).toEqual(['b', 'Running', false]);
    setLanguage('es');
    expect(listed().map((e) => e[1])).toEqual(['En curso', 'Hecho']);
  });

  it('keeps the prompt usable when an answer fails', async () => {
    h.emit('agent-approval', { item: tool('b', 'pending'), requestId: 'req-b' });
    h.commands.approve.mockRejectedValueOnce(new BackendError('gone'));
    button('b', 'deny').click();
    await flush();
    expect(h.commands.approve).toHaveBeenCalledWith('req-b', false);
    expect(h.alert).toHaveBeenCalledWith('gone');
    expect([button('b', 'deny').disabled, button('b', 'allow').disabled]).toEqual([false, false]);
    expect(h.activity.entries.get('b')?.requestId).toBe('req-b');
  });

  it('clears the request when the call starts running and moves the updated entry to the top', () => {
    h.emit('agent-approval', { item: tool('a', 'pending'), requestId: 'r' });
    h.emit('agent-activity', { item: tool('b', 'running') });
    expect(listed().map((e) => e[0])).toEqual(['b', 'a']);
    h.emit('agent-activity', { item: tool('a', 'running') });
    expect(listed()).toEqual([
      ['a', 'Running', false],
      ['b', 'Running', false],
    ]);
  });

  it('puts the prompt on the conversation’s own item instead of the list', async () => {
    h.commands.send.mockReturnValueOnce(new Promise(() => {}));
    ($('cp-text') as HTMLTextAreaElement).value = 'check uptime';
    $('cp-form').dispatchEvent(new Event('submit', { cancelable: true }));
    const turn = h.channels[0]!;
    turn({ type: 'chat', id: 'c1', title: '' });
    turn({ type: 'tool', item: tool('conv', 'pending', { source: 'copilot' }) });
    h.emit('agent-approval', { item: tool('conv', 'pending', { source: 'copilot' }), requestId: 'r1' });
    expect(copilotTestView.pending()).toEqual({ conv: 'r1' });
    expect(document.querySelector('#cp-messages [data-tool-id="conv"] .cp-approve')).not.toBeNull();
    expect(h.activity.entries.size).toBe(0);
    expect($('cp-mcp').hidden).toBe(true);
  });

  it('clears the finished entries and hides the section when none is left', () => {
    h.emit('agent-activity', { item: tool('done', 'done') });
    h.emit('agent-activity', { item: tool('err', 'error', { output: 'boom' }) });
    h.emit('agent-activity', { item: tool('den', 'denied') });
    h.emit('agent-activity', { item: tool('run', 'running') });
    h.emit('agent-approval', { item: tool('wait', 'pending'), requestId: 'r' });
    $('cp-mcp-clear').click();
    expect(listed().map((e) => e[0])).toEqual(['wait', 'run']);
    h.emit('agent-activity', { item: tool('wait', 'denied') });
    h.emit('agent-activity', { item: tool('run', 'done') });
    $('cp-mcp-clear').click();
    expect(listed()).toEqual([]);
    expect($('cp-mcp').hidden).toBe(true);
  });

  it('patches the panel’s settings view from mcp-status and keeps its token', async () => {
    // Without a settings view the event is ignored.
    h.emit('mcp-status', { enabled: true, port: 1, token: 'x', running: true, error: null });
    expect(settingsView()).toBeNull();
    $('cp-settings').click();
    await flush();
    const token = settingsView()!.mcp.token;
    expect($('cps-mcp-state').textContent).toBe('Disabled');
    h.emit('mcp-status', { enabled: true, port: 47821, token: 'other', running: true, error: null });
    expect(settingsView()!.mcp).toEqual({ enabled: true, port: 47821, token, running: true, error: null });
    expect($('cps-mcp-state').textContent).toBe('Running on 127.0.0.1:47821');
    expect([(document.getElementById('mcpToken') as HTMLInputElement).value, (document.getElementById('mcpEnabled') as HTMLInputElement).checked]).toEqual([token, false]);
  });

  it('opens a connection for the AI and says so when it is missing', async () => {
    h.openConnection.mockResolvedValueOnce(true).mockResolvedValueOnce(false).mockRejectedValueOnce(new Error('x'));
    h.emit('agent-open-connection', { connectionId: 'c1' });
    await flush();
    expect(h.openConnection).toHaveBeenCalledWith('c1');
    expect(h.dialogs.message).not.toHaveBeenCalled();
    h.emit('agent-open-connection', { connectionId: 'gone' });
    await flush();
    h.emit('agent-open-connection', { connectionId: 'fails' });
    await flush();
    expect(h.dialogs.message).toHaveBeenCalledTimes(2);
    expect(h.dialogs.message).toHaveBeenLastCalledWith('The AI asked to open a connection that no longer exists.', expect.any(String), 'warning');
  });
});
