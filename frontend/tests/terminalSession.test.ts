// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { LocalShellView } from '../src/localShellView';
import { SerialView } from '../src/serialView';
import { SshView } from '../src/sshView';
import { backend, closed, settle, type Backend } from './terminalFakes';
import { connection, freshBackend, sentCommands, viewOptions } from './viewFixture';

let b: Backend;
beforeEach(() => {
  b = freshBackend();
});

const commands = () => sentCommands(b);

describe('every terminal view', () => {
  const views = [
    ['SSH', (deps: Backend['deps']) => SshView(connection(), viewOptions().options, document.body, deps), 'session_close'],
    ['serial', (deps: Backend['deps']) => SerialView(connection({ protocol: 'serial', host: '/dev/ttyS0' }), document.body, deps), 'serial_close'],
    ['local shell', (deps: Backend['deps']) => LocalShellView({ id: 'sh', name: 'sh', kind: 'unix' }, document.body, deps), 'local_close'],
  ] as const;

  it.each(views)('the %s view closes its own session once when its tab goes, and none that has ended', async (_name, make, close) => {
    const view = make(b.deps);
    b.opens[0]!.resolve('s1');
    await settle();
    view.dispose();
    expect(b.widgets[0]!.disposed).toBe(true);
    expect(commands().filter(([n]) => n === close)).toEqual([[close, 's1']]);

    b = backend();
    const ended = make(b.deps);
    b.opens[0]!.resolve('s2');
    await settle();
    await b.channels[0]!.deliver(closed());
    ended.dispose();
    expect(commands().filter(([n]) => n === close)).toEqual([]);
  });
});
