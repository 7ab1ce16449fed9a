import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  api,
  BackendError,
  copilotApi,
  copyText,
  decodeSessionFrame,
  emptySnapshot,
  invokeCommand,
  readClipboardText,
  renderParts,
  serialSummary,
  defaultSerialOptions,
} from '../src/api';
import { setLanguage } from '../src/i18n';
import type { Part } from '../src/types';

interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

function installIpc(answer: (cmd: string, args?: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  class Channel {
    onmessage: ((m: unknown) => void) | null = null;
  }
  (globalThis as unknown as { window: unknown }).window = {
    __HALCYRA_IPC__: {
      invoke: (cmd: string, args?: Record<string, unknown>) => {
        calls.push({ cmd, args });
        try {
          return Promise.resolve(answer(cmd, args));
        } catch (reason) {
          return Promise.reject(reason);
        }
      },
      Channel,
      listen: async () => 1,
      unlisten: async () => undefined,
    },
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  setLanguage('en');
});

describe('renderParts and BackendError', () => {
  beforeEach(() => setLanguage('en'));

  it('renders coded parts from the error table and text parts as they are, joined by ": "', () => {
    const parts: Part[] = [{ code: 'ssh.hopJump', params: { hop: 'bastion-a' } }, { text: 'timed out' }];
    expect(renderParts(parts)).toBe('Failed at bastion bastion-a: timed out');
    expect(renderParts([{ code: 'no.suchCode' }, { code: 'file.read' }])).toBe('no.suchCode: Couldn\'t read {path}');
    expect(renderParts([])).toBe('');
  });

  it('builds its parts from a CmdError, plain text or anything else', () => {
    const empty = new BackendError({ parts: [] });
    expect(empty.message).toBe('');
    expect(empty.has('vault.wrongPassword')).toBe(false);
    const text = new BackendError('invalid args `id` for command `tree_delete`');
    expect(text.parts).toEqual([{ text: 'invalid args `id` for command `tree_delete`' }]);
    expect(String(text)).toBe('invalid args `id` for command `tree_delete`');
    expect(new BackendError({ oops: 1 }).message).toBe('{"oops":1}');
    expect(new BackendError(new Error('boom')).message).toBe('boom');
    expect(text.name).toBe('BackendError');
    expect(text).toBeInstanceOf(Error);
  });

  it('matches codes only on coded parts', () => {
    const error = new BackendError({ parts: [{ text: 'vault.wrongPassword' }, { code: 'vault.locked' }] });
    expect(error.has('vault.wrongPassword')).toBe(false);
    expect(error.has('vault.locked')).toBe(true);
  });

  it('renders again in the language current when it is read', () => {
    const error = new BackendError({ parts: [{ code: 'vault.wrongPassword' }] });
    expect(error.message).toBe('Wrong vault password');
    setLanguage('pt');
    expect(error.message).toBe('Senha do cofre incorreta');
    expect(error.toString()).toBe('Senha do cofre incorreta');
    setLanguage('zh');
    expect(`${error}`).toBe('保险库密码错误');
  });
});

describe('decodeSessionFrame', () => {
  const enc = new TextEncoder();
  const frame = (tag: number, body: Uint8Array | string | number[]) => {
    const bytes = typeof body === 'string' ? enc.encode(body) : Uint8Array.from(body as ArrayLike<number>);
    return Uint8Array.of(tag, ...bytes);
  };

  it.each([
    ['output', frame(0, [27, 91, 109, 0xff]), { kind: 'output', data: Uint8Array.of(27, 91, 109, 0xff) }],
    ['desktopSize', frame(2, [0x00, 0x05, 0x20, 0x03]), { kind: 'desktopSize', width: 1280, height: 800 }],
    ['stats', frame(5, '{"hostname":"h","cpuPercent":null}'), { kind: 'stats', stats: { hostname: 'h', cpuPercent: null } }],
    ['tunnels', frame(6, '[]'), { kind: 'tunnels', tunnels: [] }],
    ['clipboard', frame(16, 'héllo'), { kind: 'clipboard', text: 'héllo' }],
    ['clean close', frame(4, '[]'), { kind: 'closed', parts: [], error: null }],
    ['closed with a failure', frame(4, '[{"text":"gone"}]'), { kind: 'closed', parts: [{ text: 'gone' }], error: 'gone' }],
    // An unknown tag is reported, and the session is not taken for closed.
    ['unknown tag', frame(9, '[]'), { kind: 'notice', parts: [{ text: 'unknown session frame (tag 9)' }], text: 'unknown session frame (tag 9)' }],
  ])('%s', (_name, bytes, expected) => {
    expect(decodeSessionFrame(bytes)).toEqual(expected);
  });

  it('reads a frame rectangle little-endian and keeps whatever pixels follow', () => {
    const pixels = [1, 2, 3, 255, 4, 5, 6, 255, 9];
    const message = decodeSessionFrame(frame(1, [0x10, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01, 0x00, ...pixels]));
    expect(message).toMatchObject({ kind: 'frame', x: 16, y: 258, width: 2, height: 1 });
    if (message.kind !== 'frame') throw new Error('not a frame');
    expect(message.rgba).toBeInstanceOf(Uint8ClampedArray);
    expect([...message.rgba]).toEqual(pixels);
  });

  it('renders notices at once and closed frames only when they carry parts', () => {
    setLanguage('en');
    const notice = decodeSessionFrame(frame(3, '{"code":"ssh.hostTrusted","params":{"target":"h:22","fingerprint":"SHA256:x"}}'));
    expect(notice).toEqual({
      kind: 'notice',
      parts: [{ code: 'ssh.hostTrusted', params: { target: 'h:22', fingerprint: 'SHA256:x' } }],
      text: 'New trusted host added: h:22 SHA256:x',
    });
    const closed = decodeSessionFrame(frame(4, '[{"code":"serial.lost","params":{"port":"COM3"}}]'));
    expect(closed).toMatchObject({ kind: 'closed', error: 'The serial port COM3 was lost (adapter unplugged?)' });
  });

  it('decodes a list of byte values like the same bytes in a buffer', () => {
    const bytes = frame(3, '{"text":"ok"}');
    expect(decodeSessionFrame([...bytes])).toEqual(decodeSessionFrame(bytes));
    expect(decodeSessionFrame(bytes.buffer)).toEqual(decodeSessionFrame(bytes));
  });

  it('turns malformed UTF-8 into U+FFFD and throws on a body that is not JSON', () => {
    expect(decodeSessionFrame(frame(16, [0x61, 0xc3, 0x28]))).toEqual({ kind: 'clipboard', text: 'a\uFFFD(' });
    expect(() => decodeSessionFrame(frame(5, '{not json'))).toThrow();
    expect(() => decodeSessionFrame(new Uint8Array())).toThrow();
  });
});

describe('the command objects', () => {
  it('send their arguments under the documented keys', async () => {
    const calls = installIpc(() => null);
    const channel = { onmessage: null };
    await api.vaultKeyImport('work', { path: '/k/id_ed25519' }, 'pass');
    await api.vaultKeyImport('pasted', { pem: '-----BEGIN-----' }, null);
    await api.rdpOpen('c1', null, false, 1280, 800, channel);
    await api.vaultChangePassword('old', 'newer');
    await api.treeList();
    expect(calls).toEqual([
      { cmd: 'vault_key_import', args: { name: 'work', pem: null, path: '/k/id_ed25519', passphrase: 'pass' } },
      { cmd: 'vault_key_import', args: { name: 'pasted', pem: '-----BEGIN-----', path: null, passphrase: null } },
      {
        cmd: 'rdp_open',
        args: { connectionId: 'c1', secret: null, remember: false, width: 1280, height: 800, onEvent: channel, acceptNewCertificate: false },
      },
      { cmd: 'vault_change_password', args: { current: 'old', new: 'newer' } },
      { cmd: 'tree_list', args: undefined },
    ]);
  });

  it('reach 68 different back-end commands, none of them a framework command', async () => {
    const calls = installIpc(() => null);
    const methods = [...Object.values(api), ...Object.values(copilotApi)] as Array<(...a: unknown[]) => Promise<unknown>>;
    for (const method of methods) await method('x', { pem: 'x' }, 'x', 'x', 'x', 'x');
    const names = new Set(calls.map((c) => c.cmd));
    expect(names.size).toBe(68);
    expect([...names].every((n) => /^[a-z]+(_[a-z]+)*$/.test(n))).toBe(true);
  });

  it('turn every rejection into a BackendError', async () => {
    installIpc((cmd) => {
      if (cmd === 'vault_unlock') throw { parts: [{ code: 'vault.wrongPassword' }] };
      throw 'command refused';
    });
    const unlock = api.vaultUnlock('pw', true);
    await expect(unlock).rejects.toBeInstanceOf(BackendError);
    await expect(unlock).rejects.toMatchObject({ parts: [{ code: 'vault.wrongPassword' }] });
    await expect(invokeCommand('plugin:opener|open_url')).rejects.toMatchObject({ parts: [{ text: 'command refused' }] });
  });

  it('reject with a text part when the window offers no script interface', async () => {
    await expect(api.treeList()).rejects.toMatchObject({ parts: [{ text: 'the desktop script interface is not available' }] });
  });
});

describe('the clipboard helpers', () => {
  it('use the framework and fall back to the web clipboard', async () => {
    const web = { writeText: vi.fn(async () => undefined), readText: vi.fn(async () => 'from web') };
    vi.stubGlobal('navigator', { clipboard: web });
    const calls = installIpc((cmd) => (cmd === 'plugin:clipboard-manager|read_text' ? 'from app' : null));
    await copyText('a');
    expect(calls.at(-1)).toEqual({ cmd: 'plugin:clipboard-manager|write_text', args: { text: 'a' } });
    expect(await readClipboardText()).toBe('from app');
    expect(web.writeText).not.toHaveBeenCalled();

    installIpc((cmd) => {
      if (cmd === 'plugin:clipboard-manager|write_text') throw 'no clipboard';
      return { image: true };
    });
    await copyText('b');
    expect(web.writeText).toHaveBeenCalledWith('b');
    expect(await readClipboardText()).toBe('from web');
    vi.unstubAllGlobals();
  });
});

describe('shared defaults', () => {
  it('summarise serial options and start from an empty, missing-vault snapshot', () => {
    expect(serialSummary(defaultSerialOptions)).toBe('9600 8N1');
    expect(serialSummary({ ...defaultSerialOptions, baudRate: 115200, parity: 'even', stopBits: 2, dataBits: 7 })).toBe('115200 7E2');
    expect(emptySnapshot).toEqual({ folders: [], connections: [], savedSecrets: [], vaultKeys: [], vault: { status: 'missing', keystoreError: null } });
  });
});
