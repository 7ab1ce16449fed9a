// @vitest-environment jsdom
// The snippets panel and the update checker on the page's own markup.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../src/i18n';
import { MultiExecGroup } from '../src/multiExec';
import { shownSnippets, SnippetsPanel, snippetText, type SnippetsDeps } from '../src/snippets';
import type { SessionView } from '../src/sessionView';
import type { Snippet, UpdateInfo } from '../src/types';
import { CHECK_EVERY_MS, FIRST_CHECK_MS, SKIPPED_KEY, UpdateChecker, type UpdateDeps } from '../src/updateChecker';
import { installDialogShim } from './dialogShim';
import { deferred, settle } from './terminalFakes';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));

beforeEach(() => {
  setLanguage('en');
  document.body.innerHTML = body;
  installDialogShim();
});

const snip = (name: string, command: string, enter = false, id = name): Snippet => ({ id, name, command, enter });

describe('snippet text', () => {
  it.each([
    ['one line', 'df -h', false, 'df -h'],
    ['one line that runs', 'df -h', true, 'df -h\r'],
    ['two lines, Enter off', 'cd /tmp\nls', false, 'cd /tmp\rls'],
    ['two lines, Enter on', 'cd /tmp\r\nls', true, 'cd /tmp\rls\r'],
    ['lone CRs and trailing breaks', 'a\rb\n\r\n', true, 'a\rb\r'],
    ['trailing breaks, Enter off', 'uptime\n\n', false, 'uptime'],
  ])('%s', (_name, command, enter, sent) => {
    expect(snippetText({ command, enter })).toBe(sent);
  });

  it('filters by name or command and sorts by the language collation', () => {
    const list = [snip('zeta', 'z'), snip('Disk usage', 'df -h'), snip('éclair', 'e'), snip('apple', 'ls')];
    expect(shownSnippets(list, ' DF ', 'en').map((s) => s.name)).toEqual(['Disk usage']);
    expect(shownSnippets(list, '', 'en').map((s) => s.name)).toEqual(['apple', 'Disk usage', 'éclair', 'zeta']);
    expect(shownSnippets(list, 'nothing', 'en')).toEqual([]);
  });
});

describe('the snippets panel', () => {
  function setup(initial: Snippet[] | Error = []) {
    const sent: string[] = [];
    const focused: string[] = [];
    const group = new MultiExecGroup();
    let stored: Snippet[] = initial instanceof Error ? [] : [...initial];
    const saves: Snippet[] = [];
    let failSaves = 0;
    let ids = 0;
    const deps: SnippetsDeps = {
      api: {
        snippetList: vi.fn(async () => {
          if (initial instanceof Error && saves.length === 0) throw initial;
          return [...stored];
        }),
        snippetSave: vi.fn(async (s: Snippet) => {
          saves.push(s);
          // The store keeps the record even when its file could not be written.
          const at = stored.findIndex((x) => x.id === s.id);
          if (at >= 0) stored[at] = s;
          else stored.push(s);
          if (failSaves > 0) {
            failSaves--;
            throw new Error('Could not write snippets.json');
          }
          return [...stored];
        }),
        snippetDelete: vi.fn(async (id: string) => {
          stored = stored.filter((s) => s.id !== id);
          return [...stored];
        }),
      },
      confirm: vi.fn(() => true),
      copyText: vi.fn(async () => undefined),
      newId: () => `id-${++ids}`,
      group,
      root: document,
    };
    const panel = SnippetsPanel(deps);
    const view = (sessionId: string | null): SessionView => ({
      focus: () => void focused.push('view'),
      shown: () => undefined,
      dispose: () => undefined,
      ssh: () => ({
        connection: {} as never,
        sessionId,
        cwd: null,
        send: (text) => void sent.push(`${sessionId}:${text}`),
      }),
    });
    return {
      deps,
      panel,
      sent,
      focused,
      group,
      view,
      saves,
      failNext: (n: number) => (failSaves = n),
      stored: () => stored,
    };
  }
  const $ = (id: string) => document.getElementById(id) as HTMLElement;
  const rows = () => [...$('snip-list').querySelectorAll('.snip-row')] as HTMLElement[];
  const form = () => $('snippet-form') as HTMLFormElement;
  const field = (name: string) => form().elements.namedItem(name) as HTMLInputElement;
  const submit = () => form().dispatchEvent(Object.assign(new Event('submit', { cancelable: true }), { submitter: form().querySelector('button[value="save"]') }));

  it('renders before and after the list, with the status and the disconnected look', async () => {
    const s = setup([snip('Disk usage', 'df -h', true), snip('apple', 'ls')]);
    expect($('snip-empty').hidden).toBe(false);
    expect($('snip-status').textContent).toBe('0 commands');
    await settle();
    expect(rows().map((r) => r.querySelector('.file-name')!.textContent)).toEqual(['apple', 'Disk usage']);
    expect(rows()[1]!.querySelector('.snip-tag')!.textContent).toBe('Enter');
    expect(rows()[1]!.title).toBe('df -h');
    expect($('snip-empty').hidden).toBe(true);
    expect($('snip-list').classList.contains('disconnected')).toBe(true);
    expect($('snip-status').textContent).toBe('Open an SSH session to send commands.');
    // Clicking with no session sends nothing.
    rows()[0]!.click();
    expect(s.sent).toEqual([]);
    s.panel.setTarget(s.view('s1'));
    expect($('snip-list').classList.contains('disconnected')).toBe(false);
    expect($('snip-status').textContent).toBe('2 commands');
    (document.getElementById('snip-filter') as HTMLInputElement).value = 'DF';
    $('snip-filter').dispatchEvent(new Event('input'));
    expect(rows()).toHaveLength(1);
    expect($('snip-status').textContent).toBe('2 commands');
    rows()[0]!.click();
    expect(s.sent).toEqual(['s1:df -h\r']);
    expect(s.focused).toEqual(['view']);
    // An ended session counts as none.
    s.panel.setTarget(s.view(null));
    expect($('snip-status').textContent).toBe('Open an SSH session to send commands.');
  });

  it('sends once for a double-click: the clicks after the first of a run send nothing', async () => {
    const s = setup([snip('Disk usage', 'df -h', true)]);
    await settle();
    s.panel.setTarget(s.view('s1'));
    const row = rows()[0]!;
    for (const detail of [1, 2]) row.dispatchEvent(new MouseEvent('click', { bubbles: true, detail }));
    row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, detail: 2 }));
    expect(s.sent).toEqual(['s1:df -h\r']);
    // A later single click is a new send.
    row.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    expect(s.sent).toEqual(['s1:df -h\r', 's1:df -h\r']);
  });

  it('sends to every session while MultiExec is on', async () => {
    const s = setup([snip('up', 'uptime')]);
    await settle();
    const got: string[] = [];
    s.group.register({ alive: () => true, send: (t) => void got.push(`a:${t}`) });
    s.group.register({ alive: () => true, send: (t) => void got.push(`b:${t}`) });
    s.group.set(true);
    s.panel.setTarget(s.view('s1'));
    rows()[0]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(got).toEqual(['a:uptime', 'b:uptime']);
    expect(s.sent).toEqual([]);
  });

  it('shows a failing list in the status line', async () => {
    setup(new Error('broken file'));
    await settle();
    expect($('snip-status').textContent).toBe("Couldn't save: broken file");
  });

  it('deletes after confirmation only', async () => {
    const s = setup([snip('a', 'ls'), snip('b', 'pwd')]);
    await settle();
    (s.deps.confirm as ReturnType<typeof vi.fn>).mockReturnValueOnce(false);
    (rows()[0]!.querySelectorAll('.snip-actions button')[1] as HTMLButtonElement).click();
    await settle();
    expect(s.deps.api.snippetDelete).not.toHaveBeenCalled();
    (rows()[0]!.querySelectorAll('.snip-actions button')[1] as HTMLButtonElement).click();
    await settle();
    expect(s.deps.confirm).toHaveBeenLastCalledWith('Delete the command "a"?');
    expect(rows().map((r) => r.textContent)).toEqual(['b']);
  });

  it('makes the id once: a failed save retried keeps one snippet, and the list is read again', async () => {
    const s = setup();
    await settle();
    $('snip-add').click();
    expect(($('snippet-dialog') as HTMLDialogElement).open).toBe(true);
    expect($('snippet-title').textContent).toBe('New command');
    expect(field('enter').checked).toBe(true);
    field('name').value = '  Disk  ';
    field('command').value = 'df -h\n';
    s.failNext(1);
    submit();
    await settle();
    expect($('snippet-error').textContent).toBe('Could not write snippets.json');
    expect(($('snippet-dialog') as HTMLDialogElement).open).toBe(true);
    // What the store holds shows at once.
    expect(rows()).toHaveLength(1);
    submit();
    await settle();
    expect(s.saves.map((x) => x.id)).toEqual(['id-1', 'id-1']);
    expect(s.saves[1]).toEqual({ id: 'id-1', name: 'Disk', command: 'df -h\n', enter: true });
    expect(s.stored()).toHaveLength(1);
    expect(($('snippet-dialog') as HTMLDialogElement).open).toBe(false);
    // Editing keeps the id; Ctrl+Enter in the command box submits through the save button.
    (rows()[0]!.querySelector('.snip-actions button') as HTMLButtonElement).click();
    expect($('snippet-title').textContent).toBe('Edit command');
    expect(field('name').value).toBe('Disk');
    const requestSubmit = vi.spyOn(form(), 'requestSubmit').mockImplementation(() => submit());
    field('command').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    await settle();
    expect(requestSubmit).toHaveBeenCalledWith(form().querySelector('button[value="save"]'));
    expect(s.saves.at(-1)?.id).toBe('id-1');
  });

  it('the dialog markup requires both fields and names its save button', () => {
    expect(field('name').required).toBe(true);
    expect((form().elements.namedItem('command') as HTMLTextAreaElement).required).toBe(true);
    expect(form().querySelector('button[type="submit"]')?.getAttribute('value')).toBe('save');
  });
});

describe('the update checker', () => {
  afterEach(() => vi.useRealTimers());

  function setup(replies: Array<UpdateInfo | Error>, skipped: string | null = null) {
    vi.useFakeTimers();
    const storage = new Map<string, string>();
    if (skipped) storage.set(SKIPPED_KEY, skipped);
    const opens: Array<[string, string]> = [];
    let openFails = false;
    const deps: UpdateDeps = {
      api: {
        updateCheck: vi.fn(async () => {
          const next = replies.length > 1 ? replies.shift()! : replies[0]!;
          if (next instanceof Error) throw next;
          return next;
        }),
        updateOpenPage: vi.fn(async (page: 'download', lang: string) => {
          opens.push([page, lang]);
          if (openFails) throw new Error('no browser');
        }),
      },
      readStorage: (key) => storage.get(key) ?? null,
      writeStorage: (key, value) => void storage.set(key, value),
      setTimeout: (run, ms) => setTimeout(run, ms),
      setInterval: (run, ms) => setInterval(run, ms),
      root: document,
    };
    const checker = new UpdateChecker(deps);
    return { checker, deps, storage, opens, failOpen: () => (openFails = true) };
  }
  const notice = () => document.querySelector('.update-notice') as HTMLElement;
  const about = () => document.getElementById('about-update-check') as HTMLButtonElement;
  const status = () => document.getElementById('about-update-status')!.textContent;
  const available = (latest: string): UpdateInfo => ({ current: '0.2.2', latest, available: true });

  it('checks 5 s after start and every 12 hours counted from start', async () => {
    const { deps } = setup([available('9.9.9')]);
    expect(notice().parentElement?.lastElementChild?.textContent).toContain('Halcyra');
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(deps.api.updateCheck).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.api.updateCheck).toHaveBeenCalledTimes(1);
    expect(notice().hidden).toBe(false);
    expect(notice().textContent).toBe('Halcyra 9.9.9 available');
    expect(about().textContent).toBe('Open the download page');
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - FIRST_CHECK_MS);
    expect(deps.api.updateCheck).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(deps.api.updateCheck).toHaveBeenCalledTimes(3);
  });

  it('a skipped version shows no notice until a later one; dismiss stores it', async () => {
    const { checker, storage, opens } = setup([available('0.3.0'), available('0.3.1')], '0.3.0');
    await checker.check(false);
    expect(notice().hidden).toBe(true);
    expect(about().textContent).toBe('Open the download page');
    await checker.check(false);
    expect(notice().hidden).toBe(false);
    (notice().querySelector('button') as HTMLButtonElement).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(opens).toEqual([['download', 'en']]);
    (notice().querySelector('button.dismiss') as HTMLButtonElement).click();
    expect(storage.get(SKIPPED_KEY)).toBe('0.3.1');
    expect(notice().hidden).toBe(true);
    expect(about().textContent).toBe('Open the download page');
  });

  it('available false hides the notice; a failed silent check changes nothing', async () => {
    const { checker } = setup([available('1.0.0'), new Error('offline'), { current: '0.2.2', latest: '0.2.2', available: false }]);
    await checker.check(false);
    await checker.check(false);
    expect(notice().hidden).toBe(false);
    expect(status()).toBe('');
    await checker.check(false);
    expect(notice().hidden).toBe(true);
    expect(about().textContent).toBe('Check for updates');
  });

  it('the about button checks interactively and its line follows a language switch', async () => {
    const { deps } = setup([{ current: '0.2.2', latest: '0.2.2', available: false }, new Error('HTTP 404')]);
    const pending = deferred<void>();
    (deps.api.updateCheck as ReturnType<typeof vi.fn>).mockImplementationOnce(async () => {
      await pending.promise;
      return { current: '0.2.2', latest: '0.2.2', available: false };
    });
    about().click();
    expect(about().disabled).toBe(true);
    expect(status()).toBe('Checking…');
    pending.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(about().disabled).toBe(false);
    expect(status()).toBe('You are on the latest version.');
    setLanguage('es');
    expect(status()).toBe('Tienes la versión más reciente.');
    expect(about().textContent).toBe('Buscar actualizaciones');
    setLanguage('en');
    (deps.api.updateCheck as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('HTTP 404'));
    about().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Couldn't check for updates: HTTP 404");
  });

  it('a failure to open the page shows in the about line', async () => {
    const { checker, failOpen } = setup([available('2.0.0')]);
    await checker.check(false);
    failOpen();
    about().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Couldn't open the browser: no browser");
  });
});
