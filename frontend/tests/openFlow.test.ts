// @vitest-environment jsdom
// The open flow and the secret dialog on the page's own markup, with a tab manager and a vault dialog that
// record what they are given.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { emptySnapshot } from '../src/api';
import { Editors, type TabOpener, type ViewOptions } from '../src/editor';
import type { ConnectionTree } from '../src/tree';
import type { Connection, StateSnapshot } from '../src/types';
import { conn } from './connectionFixture';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));

// jsdom has the dialog element but not its modal behaviour.
function dialogs(): void {
  const proto = HTMLDialogElement.prototype as unknown as Record<string, unknown>;
  proto.showModal = function (this: HTMLDialogElement) {
    this.open = true;
  };
  proto.close = function (this: HTMLDialogElement, value?: string) {
    if (value !== undefined) this.returnValue = value;
    this.open = false;
    this.dispatchEvent(new Event('close'));
  };
}

const unlocked: StateSnapshot = { ...emptySnapshot, vault: { status: 'unlocked', keystoreError: null } };

function setup(start: StateSnapshot, reply: StateSnapshot = start) {
  document.body.innerHTML = body;
  dialogs();
  let current = start;
  const calls: string[] = [];
  window.__HALCYRA_IPC__ = {
    invoke: async (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'tree_list') return reply;
      throw { parts: [{ text: `no ${cmd}` }] };
    },
  } as unknown as Window['__HALCYRA_IPC__'];
  const opened: Array<{ connection: Connection; options: ViewOptions }> = [];
  const tabs: TabOpener = { open: (connection, options) => opened.push({ connection, options }) };
  const editors = new Editors({
    tree: { selectionFolder: () => null, expand: () => {} } as unknown as ConnectionTree,
    snapshot: () => current,
    apply: (s) => {
      current = s;
    },
    vault: () => ({ ensureUnlocked: async () => false, run: async () => false }),
    vaultManager: () => null,
    tabs: () => tabs,
  });
  return { editors, opened, calls, now: () => current };
}

/** Answers the secret dialog once it shows. */
async function answer(secret: string, remember: boolean | null, button: 'ok' | 'cancel' = 'ok') {
  const dialog = document.getElementById('secret-dialog') as HTMLDialogElement;
  await vi.waitFor(() => expect(dialog.open).toBe(true));
  const form = document.getElementById('secret-form') as HTMLFormElement;
  (form.elements.namedItem('secret') as HTMLInputElement).value = secret;
  if (remember !== null) (form.elements.namedItem('remember') as HTMLInputElement).checked = remember;
  dialog.close(button);
}

describe('opening a saved connection', () => {
  beforeEach(() => vi.restoreAllMocks());

  it('hands the typed secret and the remember choice to the tab manager, and reloads once it is remembered', async () => {
    const c = conn({ id: 'c1', username: 'ops', host: '10.0.0.9' });
    const saved: StateSnapshot = { ...unlocked, connections: [c], savedSecrets: ['c1'] };
    const { editors, opened, calls, now } = setup({ ...unlocked, connections: [c] }, saved);
    const done = editors.openSavedConnection(c);
    expect(document.getElementById('secret-title')!.textContent).toBe('ops@10.0.0.9');
    expect(document.getElementById('remember-row')!.hidden).toBe(false);
    await answer('pw', true);
    await done;
    expect(opened).toHaveLength(1);
    expect(opened[0]!.connection).toBe(c);
    expect(opened[0]!.options).toMatchObject({ secret: 'pw', remember: true });
    // The typed secret does not stay in the page.
    expect((document.querySelector('#secret-form [name=secret]') as HTMLInputElement).value).toBe('');
    opened[0]!.options.onConnected(true);
    await vi.waitFor(() => expect(now()).toBe(saved));
    expect(calls).toEqual(['tree_list']);
    // A reconnect takes the record as the snapshot holds it now, whose secret is saved: nothing is asked.
    expect(await opened[0]!.options.relogin!()).toEqual({ connection: c, secret: null, remember: false });
  });

  it('sends an empty answer as the empty text, and opens nothing after a cancel', async () => {
    const c = conn({ id: 'c1' });
    const { editors, opened } = setup({ ...emptySnapshot, connections: [c] });
    const first = editors.openSavedConnection(c);
    // Without an open vault there is nothing to remember the secret in.
    expect(document.getElementById('remember-row')!.hidden).toBe(true);
    await answer('', true);
    await first;
    expect(opened[0]!.options).toMatchObject({ secret: '', remember: false });
    const second = editors.openSavedConnection(c);
    await answer('typed', null, 'cancel');
    await second;
    expect(opened).toHaveLength(1);
  });

  it('asks for a key passphrase for a key file', async () => {
    const c = conn({ sshAuth: { kind: 'key', path: '/k' } });
    const { editors } = setup({ ...emptySnapshot, connections: [c] });
    void editors.openSavedConnection(c);
    expect(document.getElementById('secret-label')!.textContent).toBe('Key passphrase (empty if none)');
  });

  it('for the copilot: looks again after a reload and says whether the connection exists', async () => {
    const c = conn({ id: 'late', protocol: 'serial' });
    const { editors, opened, calls } = setup(emptySnapshot, { ...emptySnapshot, connections: [c] });
    expect(await editors.openConnection('late')).toBe(true);
    expect(calls).toEqual(['tree_list']);
    await vi.waitFor(() => expect(opened).toHaveLength(1));
    expect(opened[0]!.options).toMatchObject({ secret: null, remember: false });
    expect(await editors.openConnection('missing')).toBe(false);
    expect(calls).toEqual(['tree_list', 'tree_list']);
  });
});
