// A saved SSH connection for the tests, with the fields each test changes.
import { defaultSerialOptions } from '../src/api';
import type { Connection } from '../src/types';

export const baseConnection: Connection = {
  id: 'c0',
  folderId: null,
  name: 'web',
  protocol: 'ssh',
  host: 'web.lan',
  port: 22,
  username: 'ops',
  sshAuth: { kind: 'password' },
  rdp: { width: 0, height: 0, domain: null },
  jumpHostId: null,
  tunnels: [],
  serial: defaultSerialOptions,
};

export const conn = (over: Partial<Connection>): Connection => ({ ...baseConnection, ...over });
