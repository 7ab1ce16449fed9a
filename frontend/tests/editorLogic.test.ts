import { describe, expect, it, vi } from 'vitest';
import { defaultSerialOptions, emptySnapshot } from '../src/api';
import {
  buildConnection,
  chainReaches,
  folderChoices,
  jumpCandidates,
  jumpLabel,
  jumpLacksSecret,
  keyState,
  newUuid,
  portForProtocol,
  prepareCredentials,
  readTunnels,
  serialPortsView,
  validPort,
  type ConnectionForm,
  type CredentialDeps,
} from '../src/editorLogic';
import type { Folder, StateSnapshot } from '../src/types';
import { baseConnection, conn } from './connectionFixture';

const en = new Intl.Collator('en').compare;

const base = baseConnection;

describe('folder choices', () => {
  const folders: Folder[] = [
    { id: 'p', parentId: null, name: 'Prod' },
    { id: 'w', parentId: 'p', name: 'Web' },
    { id: 'd', parentId: 'w', name: 'DB' },
    { id: 'a', parentId: null, name: 'Archive' },
    { id: 'o', parentId: 'gone', name: 'Orphan' },
  ];

  it('starts with the top level and lists every folder by its full path, sorted', () => {
    expect(folderChoices(folders, '(root)', en).map((c) => c.label)).toEqual([
      '(root)',
      'Archive',
      'Orphan',
      'Prod',
      'Prod / Web',
      'Prod / Web / DB',
    ]);
    expect(folderChoices(folders, '(root)', en)[0]).toEqual({ value: '', label: '(root)' });
  });

  it('leaves out the excluded folder and everything below it', () => {
    expect(folderChoices(folders, '(root)', en, 'w').map((c) => c.value)).toEqual(['', 'a', 'o', 'p']);
  });
});

describe('jump host choices', () => {
  // c jumps through b, b through a; s is serial; loop1 and loop2 jump through each other.
  const a = conn({ id: 'a', name: 'A' });
  const b = conn({ id: 'b', name: 'B', jumpHostId: 'a' });
  const c = conn({ id: 'c', name: 'C', jumpHostId: 'b' });
  const s = conn({ id: 's', name: 'S', protocol: 'serial' });
  const loop1 = conn({ id: 'l1', jumpHostId: 'l2' });
  const loop2 = conn({ id: 'l2', jumpHostId: 'l1' });
  const all = [a, b, c, s, loop1, loop2];

  it('offers neither the edited connection nor any that jumps through it, directly or not', () => {
    expect(jumpCandidates(all, 'a').map((x) => x.id)).toEqual(['l1', 'l2']);
    expect(jumpCandidates(all, 'b').map((x) => x.id)).toEqual(['a', 'l1', 'l2']);
    expect(jumpCandidates(all, 'c').map((x) => x.id)).toEqual(['a', 'b', 'l1', 'l2']);
  });

  it('offers every SSH connection to a new one and stops on a loop in the data', () => {
    expect(jumpCandidates(all, null).map((x) => x.id)).toEqual(['a', 'b', 'c', 'l1', 'l2']);
    expect(chainReaches(all, loop1, 'zz')).toBe(false);
  });

  it('follows at most 20 steps', () => {
    const chain = Array.from({ length: 25 }, (_, i) => conn({ id: `h${i}`, jumpHostId: i === 0 ? null : `h${i - 1}` }));
    expect(chainReaches(chain, chain[19]!, 'h0')).toBe(true);
    expect(chainReaches(chain, chain[20]!, 'h0')).toBe(false);
  });

  it('labels a host and tells when it lacks a password', () => {
    expect(jumpLabel(a)).toBe('A · ops@web.lan');
    expect(jumpLacksSecret(a, [])).toBe(true);
    expect(jumpLacksSecret(a, ['a'])).toBe(false);
    expect(jumpLacksSecret(conn({ sshAuth: { kind: 'vaultKey', keyId: 'k' } }), [])).toBe(false);
  });
});

describe('the port after a protocol switch', () => {
  it.each([
    ['rdp', '22', '3389'],
    ['ssh', '3389', '22'],
    ['rdp', '', '3389'],
    ['ssh', '0', '22'],
    ['rdp', '2222', '2222'],
    ['ssh', '2222', '2222'],
    ['serial', '22', '22'],
  ] as const)('%s with %j gives %j', (protocol, port, expected) => {
    expect(portForProtocol(protocol, port)).toBe(expected);
  });
});

describe('tunnel rows', () => {
  const local = { kind: 'local' as const, listenPort: '8080', destHost: ' db ', destPort: '5432' };

  it.each(['0', '65536', '80a', '', ' ', '-1', '1.5'])('the port %j is refused', (p) => expect(validPort(p)).toBe(false));
  it.each(['1', '65535', ' 22 '])('the port %j is taken', (p) => expect(validPort(p)).toBe(true));

  it('reads the rows into tunnels; a dynamic row needs no destination', () => {
    expect(readTunnels([local, { kind: 'dynamic', listenPort: '1080', destHost: 'ignored', destPort: 'x' }])).toEqual({
      tunnels: [
        { kind: 'local', listenPort: 8080, destHost: 'db', destPort: 5432 },
        { kind: 'dynamic', listenPort: 1080, destHost: '', destPort: 0 },
      ],
    });
  });

  it.each([
    [{ listenPort: '0' }, 'adv.errorPort'],
    [{ listenPort: '65536' }, 'adv.errorPort'],
    [{ destPort: '80a' }, 'adv.errorPort'],
    [{ destHost: '  ' }, 'adv.errorDest'],
  ])('the second row with %j stops the reading with %s for row 2', (change, key) => {
    expect(readTunnels([local, { ...local, ...change }])).toEqual({ error: { key, params: { n: 2 } } });
  });
});

describe('the record of the form', () => {
  const form: ConnectionForm = {
    name: '  web  ',
    folderId: 'f1',
    protocol: 'ssh',
    host: ' web.lan ',
    port: '2222',
    username: ' ops ',
    authKind: 'password',
    keyId: '',
    keyPath: '',
    rdpWidth: '',
    rdpHeight: '768',
    rdpDomain: ' ',
    jumpHostId: 'j1',
    tunnels: [{ kind: 'local', listenPort: '8080', destHost: 'db', destPort: '5432' }],
    serialPort: '',
    serial: { baudRate: '115200', dataBits: '7', stopBits: '2', parity: 'even', flowControl: 'hardware' },
  };

  it('builds an SSH connection with trimmed texts and numbers', () => {
    expect(buildConnection(form, 'id1', null, defaultSerialOptions)).toEqual({
      connection: {
        id: 'id1',
        name: 'web',
        folderId: 'f1',
        protocol: 'ssh',
        host: 'web.lan',
        port: 2222,
        username: 'ops',
        sshAuth: { kind: 'password' },
        rdp: { width: 0, height: 768, domain: null },
        jumpHostId: 'j1',
        tunnels: [{ kind: 'local', listenPort: 8080, destHost: 'db', destPort: 5432 }],
        serial: defaultSerialOptions,
      },
    });
  });

  it('gives serial port 0, no user, the port name as host, no tunnels and no jump host', () => {
    const built = buildConnection({ ...form, protocol: 'serial', serialPort: ' /dev/ttyUSB0 ' }, 'id2', null, defaultSerialOptions);
    expect(built).toMatchObject({
      connection: {
        host: '/dev/ttyUSB0',
        port: 0,
        username: '',
        tunnels: [],
        jumpHostId: null,
        serial: { baudRate: 115200, dataBits: 7, stopBits: 2, parity: 'even', flowControl: 'hardware' },
      },
    });
  });

  it('keeps the serial options of the source for other protocols and saves no tunnels for RDP', () => {
    const source = conn({ serial: { ...defaultSerialOptions, baudRate: 19200 } });
    const built = buildConnection({ ...form, protocol: 'rdp', rdpDomain: ' CORP ' }, 'id3', source, defaultSerialOptions);
    expect(built).toMatchObject({ connection: { tunnels: [], jumpHostId: null, rdp: { domain: 'CORP' }, serial: { baudRate: 19200 } } });
  });

  it.each([
    [{ authKind: 'key' as const, keyPath: ' ' }, { key: 'conn.errorKeyPath' }, undefined],
    [{ authKind: 'vaultKey' as const }, { key: 'conn.errorVaultKey' }, undefined],
    [{ tunnels: [{ kind: 'remote' as const, listenPort: '80a', destHost: 'x', destPort: '1' }] }, { key: 'adv.errorPort', params: { n: 1 } }, true],
  ])('stops on %j', (change, error, openAdvanced) => {
    const built = buildConnection({ ...form, ...change }, 'id', null, defaultSerialOptions);
    expect(built).toEqual(openAdvanced ? { error, openAdvanced } : { error });
  });

  it('builds each authentication kind', () => {
    const auth = (change: Partial<ConnectionForm>) => {
      const built = buildConnection({ ...form, ...change }, 'id', null, defaultSerialOptions);
      return 'connection' in built ? built.connection.sshAuth : null;
    };
    expect(auth({ authKind: 'key', keyPath: ' ~/.ssh/id ' })).toEqual({ kind: 'key', path: '~/.ssh/id' });
    expect(auth({ authKind: 'vaultKey', keyId: 'k1' })).toEqual({ kind: 'vaultKey', keyId: 'k1' });
  });
});

describe('the key list state and new ids', () => {
  it('follows the vault', () => {
    const key = { id: 'k', name: 'n', algorithm: 'ed25519', fingerprint: '', publicKey: '', encrypted: false };
    expect(keyState(emptySnapshot)).toBe('locked');
    expect(keyState({ ...emptySnapshot, vault: { status: 'unlocked', keystoreError: null } })).toBe('empty');
    expect(keyState({ ...emptySnapshot, vaultKeys: [key], vault: { status: 'unlocked', keystoreError: null } })).toBe('ready');
  });

  it('makes version-4 UUIDs', () => {
    const id = newUuid();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newUuid()).not.toBe(id);
    expect(newUuid((b) => b.fill(0xff))).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
  });
});

describe('preparing the credentials', () => {
  const unlocked: StateSnapshot = { ...emptySnapshot, vault: { status: 'unlocked', keystoreError: null } };
  const locked: StateSnapshot = { ...emptySnapshot, vault: { status: 'locked', keystoreError: null } };

  function deps(start: StateSnapshot, options: { unlockGives?: StateSnapshot; ensure?: boolean; answer?: { secret: string; remember: boolean } | null } = {}) {
    let current = start;
    const d = {
      snapshot: () => current,
      vault: {
        ensureUnlocked: vi.fn(async () => options.ensure ?? false),
        run: vi.fn(async () => {
          if (options.unlockGives) current = options.unlockGives;
          return Boolean(options.unlockGives);
        }),
      },
      askSecret: vi.fn(async () => (options.answer === undefined ? { secret: 'pw', remember: true } : options.answer)),
    } satisfies CredentialDeps;
    return d;
  }

  it('needs nothing for serial', async () => {
    const d = deps(locked);
    const c = conn({ protocol: 'serial' });
    expect(await prepareCredentials(c, d)).toEqual({ connection: c, secret: null, remember: false });
    expect(d.vault.run).not.toHaveBeenCalled();
  });

  it('makes sure of the vault for a vault key; a cancel opens nothing', async () => {
    const c = conn({ sshAuth: { kind: 'vaultKey', keyId: 'k' } });
    const cancelled = deps(emptySnapshot, { ensure: false });
    expect(await prepareCredentials(c, cancelled)).toBeNull();
    expect(cancelled.vault.ensureUnlocked).toHaveBeenCalledOnce();
    expect(await prepareCredentials(c, deps(emptySnapshot, { ensure: true }))).toEqual({ connection: c, secret: null, remember: false });
  });

  it('unlocks a locked vault first and then takes the saved secret without asking', async () => {
    const d = deps(locked, { unlockGives: { ...unlocked, savedSecrets: ['c0'] } });
    expect(await prepareCredentials(base, d)).toEqual({ connection: base, secret: null, remember: false });
    expect(d.vault.run).toHaveBeenCalledWith('unlock');
    expect(d.askSecret).not.toHaveBeenCalled();
  });

  it('asks for the secret when the unlock is cancelled, and keeps an empty answer as the empty text', async () => {
    const d = deps(locked, { answer: { secret: '', remember: false } });
    expect(await prepareCredentials(base, d)).toEqual({ connection: base, secret: '', remember: false });
    expect(d.askSecret).toHaveBeenCalledOnce();
  });

  it('gives up when the secret dialog is cancelled; an open vault is not asked again', async () => {
    const d = deps(unlocked, { answer: null });
    expect(await prepareCredentials(base, d)).toBeNull();
    expect(d.vault.run).not.toHaveBeenCalled();
  });
});

describe('the serial ports found', () => {
  const usb = { name: '/dev/ttyUSB0', description: 'FT232R' };
  const acm = { name: '/dev/ttyACM0', description: null };

  it('fills an empty field only when exactly one port was found', () => {
    expect(serialPortsView([usb], '  ').fill).toBe('/dev/ttyUSB0');
    expect(serialPortsView([usb], 'COM3').fill).toBeNull();
    expect(serialPortsView([usb, acm], '').fill).toBeNull();
  });

  it('lists the ports with their descriptions and tells what was found', () => {
    expect(serialPortsView([usb, acm], '')).toMatchObject({
      options: [
        { value: '/dev/ttyUSB0', label: '/dev/ttyUSB0 · FT232R' },
        { value: '/dev/ttyACM0', label: '/dev/ttyACM0' },
      ],
      note: { key: 'serial.found', params: { ports: '/dev/ttyUSB0, /dev/ttyACM0' } },
    });
    expect(serialPortsView([], '')).toEqual({ options: [], note: { key: 'serial.noneFound' }, fill: null });
  });
});
