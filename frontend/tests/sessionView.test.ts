import { describe, expect, it } from 'vitest';
import type { SessionMessage } from '../src/api';
import type { IpcChannel } from '../src/ipc';
import { SessionLifecycle } from '../src/sessionView';
import { closed, deferred, output, settle, type Deferred } from './terminalFakes';

/** A lifecycle whose channels, open answers, close calls and hook calls are recorded. */
function harness(frame: (message: SessionMessage) => void | Promise<void> = () => undefined) {
  const handlers: Array<(message: SessionMessage) => void | Promise<void>> = [];
  const opens: Array<Deferred<string>> = [];
  const closes: string[] = [];
  const hooks: string[] = [];
  const life = new SessionLifecycle(
    (handler) => {
      handlers.push(handler);
      return {} as IpcChannel;
    },
    async (id) => void closes.push(id),
    {
      frame: (message) => {
        hooks.push(`frame:${message.kind}`);
        return frame(message);
      },
      adopted: (id) => void hooks.push(`adopted:${id}`),
      failed: (failure) => void hooks.push(`failed:${String(failure)}`),
      ended: (error) => void hooks.push(`ended:${error}`),
    },
  );
  const open = () =>
    life.open(() => {
      const answer = deferred<string>();
      opens.push(answer);
      return answer.promise;
    });
  return { life, open, handlers, opens, closes, hooks };
}

describe('the session life cycle', () => {
  it('delivers frames from before the answer, adopts the session, ends it and opens again over a new channel', async () => {
    const h = harness();
    expect(h.open()).toBe(true);
    expect([h.life.opening, h.life.idle]).toEqual([true, false]);
    // Only one open at a time, and none while a session is held.
    expect(h.open()).toBe(false);
    await h.handlers[0]!(output('motd'));
    h.opens[0]!.resolve('s1');
    await settle();
    expect([h.life.id, h.life.live, h.life.opening]).toEqual(['s1', true, false]);
    expect(h.open()).toBe(false);
    expect(h.handlers).toHaveLength(1);
    await h.handlers[0]!(closed('lost'));
    expect([h.life.id, h.life.idle]).toEqual([null, true]);
    expect(h.open()).toBe(true);
    expect(h.handlers).toHaveLength(2);
    h.opens[1]!.reject('refused');
    await settle();
    expect(h.life.idle).toBe(true);
    expect(h.hooks).toEqual(['frame:output', 'adopted:s1', 'ended:lost', 'failed:refused']);
    expect(h.closes).toEqual([]);
  });

  it('never adopts a session whose channel closed before the open answered', async () => {
    const h = harness();
    h.open();
    await h.handlers[0]!(closed());
    h.opens[0]!.resolve('s1');
    await settle();
    expect(h.life.id).toBeNull();
    expect(h.life.idle).toBe(true);
    expect(h.hooks).toEqual(['ended:null']);
  });

  it('hands back the promise of a frame, so that its acknowledgement waits for the view', async () => {
    const gate = deferred<void>();
    const h = harness(() => gate.promise);
    h.open();
    let acknowledged = false;
    const delivery = Promise.resolve(h.handlers[0]!(output('x'))).then(() => (acknowledged = true));
    await settle();
    expect(acknowledged).toBe(false);
    gate.resolve();
    await delivery;
    expect(acknowledged).toBe(true);
  });

  it.each([
    ['while the session is held', false, ['s1']],
    ['after the session ended', true, []],
  ])('closes once when disposed %s', async (_case, ended, expected) => {
    const h = harness();
    h.open();
    h.opens[0]!.resolve('s1');
    await settle();
    if (ended) await h.handlers[0]!(closed());
    h.life.dispose();
    h.life.dispose();
    await settle();
    expect(h.closes).toEqual(expected);
  });

  it('after disposal drops frames and failures, closes a late session and opens nothing', async () => {
    const h = harness();
    h.open();
    h.life.dispose();
    await h.handlers[0]!(output('late'));
    await h.handlers[0]!(closed());
    h.opens[0]!.resolve('s9');
    await settle();
    expect(h.closes).toEqual(['s9']);
    expect(h.life.id).toBeNull();
    expect(h.open()).toBe(false);

    const failing = harness();
    failing.open();
    failing.life.dispose();
    failing.opens[0]!.reject('refused');
    await settle();
    expect([...h.hooks, ...failing.hooks]).toEqual([]);
    expect(failing.closes).toEqual([]);
  });
});
