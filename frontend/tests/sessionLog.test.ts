import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../src/i18n';
import {
  LOG_ENABLED_KEY,
  LOG_FOLDER_KEY,
  sessionLogMenuItems,
  SessionLogWriter,
  type SessionLogDeps,
} from '../src/sessionLog';
import type { MenuItem } from '../src/ui';

// A page with a manual clock, a preference store and a back-end that records the log commands.
function fakePage(failAppend = false) {
  const calls: string[] = [];
  const timers: { at: number; f: () => void }[] = [];
  const prefs = new Map<string, string>();
  let now = 0;
  let picked: string | null = null;
  const alerts: string[] = [];
  const deps: SessionLogDeps = {
    api: {
      logStart: async (key, name, dir) => {
        calls.push(`start ${key} ${name} ${dir}`);
        return `/logs/${name}.log`;
      },
      logAppend: async (key, text) => {
        calls.push(`append ${key} ${JSON.stringify(text)}`);
        if (failAppend) throw new Error('disk full');
      },
      logStop: async (key) => {
        calls.push(`stop ${key}`);
      },
      logOpenFolder: async (dir) => {
        calls.push(`open ${dir}`);
        throw new Error('no handler');
      },
    },
    readPreference: (key) => prefs.get(key) ?? null,
    writePreference: (key, value) => void prefs.set(key, value),
    removePreference: (key) => void prefs.delete(key),
    pickFolder: async () => picked,
    alert: (message) => void alerts.push(message),
    setTimer: (f, ms) => timers.push({ at: now + ms, f }),
    clearTimer: (handle) => {
      const i = (handle as number) - 1;
      if (timers[i]) timers[i].f = () => undefined;
    },
    newKey: () => 'K',
  };
  const advance = async (ms: number) => {
    now += ms;
    for (const t of timers) {
      if (t.at <= now) {
        const f = t.f;
        t.f = () => undefined;
        f();
      }
    }
    await settle();
  };
  return { deps, calls, prefs, advance, alerts, pick: (p: string | null) => (picked = p) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const bytes = (s: string) => new TextEncoder().encode(s);

function writerOn(page: ReturnType<typeof fakePage>) {
  const lines: string[] = [];
  const writer = new SessionLogWriter(
    'web',
    {
      started: (path) => lines.push(`started ${path}`),
      stopped: () => lines.push('stopped'),
      failed: (error) => lines.push(`failed ${error}`),
    },
    page.deps,
  );
  return { writer, lines };
}

describe('SessionLogWriter', () => {
  beforeEach(() => setLanguage('en'));

  it('batches small chunks into one append 400 ms after the first', async () => {
    const page = fakePage();
    const { writer, lines } = writerOn(page);
    writer.setEnabled(true);
    await settle();
    for (let i = 0; i < 10; i++) writer.write(bytes(`c${i}`));
    await page.advance(399);
    expect(page.calls).toEqual(['start K web null']);
    await page.advance(1);
    expect(page.calls).toEqual(['start K web null', 'append K "c0c1c2c3c4c5c6c7c8c9"']);
    expect(lines).toEqual(['started /logs/web.log']);
  });

  it('appends a large chunk at once and whole, and keeps split characters whole', async () => {
    const page = fakePage();
    const { writer } = writerOn(page);
    writer.setEnabled(true);
    writer.write(bytes('x'.repeat(20000)));
    await settle();
    expect(page.calls).toEqual(['start K web null', `append K "${'x'.repeat(20000)}"`]);
    const e = bytes('é');
    writer.write(e.slice(0, 1));
    writer.write(e.slice(1));
    await page.advance(400);
    expect(page.calls.at(-1)).toBe('append K "é"');
  });

  it('switching off appends the rest, stops and says so; on again starts under the same key', async () => {
    const page = fakePage();
    const { writer, lines } = writerOn(page);
    writer.setEnabled(true);
    await settle();
    writer.write(bytes('tail'));
    writer.setEnabled(false);
    await settle();
    expect(page.calls).toEqual(['start K web null', 'append K "tail"', 'stop K']);
    writer.write(bytes('dropped'));
    writer.setEnabled(true);
    await settle();
    expect(page.calls.at(-1)).toBe('start K web null');
    expect(lines).toEqual(['started /logs/web.log', 'stopped', 'started /logs/web.log']);
  });

  it('a failed append turns the writer off, drops the buffer and stops', async () => {
    const page = fakePage(true);
    const { writer, lines } = writerOn(page);
    writer.setEnabled(true);
    writer.write(bytes('x'.repeat(16384)));
    await settle();
    await settle();
    expect(writer.enabled).toBe(false);
    expect(page.calls.at(-1)).toBe('stop K');
    expect(lines.at(-1)).toBe('failed disk full');
  });

  it('menu items: switch and store, pick and reset a folder, open it', async () => {
    const page = fakePage();
    const { writer } = writerOn(page);
    const item = (label: string) =>
      sessionLogMenuItems(writer, page.deps).find((m) => m !== 'separator' && m.label === label) as MenuItem | undefined;
    item('Log this session to a file')!.action();
    expect(page.prefs.get(LOG_ENABLED_KEY)).toBe('1');
    expect(item('Log this session to a file')!.icon).toBe('check');
    expect(item('Use the default logs folder')).toBeUndefined();
    page.pick('/picked');
    item('Choose the logs folder…')!.action();
    await settle();
    await settle();
    expect(page.prefs.get(LOG_FOLDER_KEY)).toBe('/picked');
    expect(page.calls).toContain('start K web /picked');
    item('Use the default logs folder')!.action();
    await settle();
    expect(page.prefs.has(LOG_FOLDER_KEY)).toBe(false);
    expect(page.calls.at(-1)).toBe('start K web null');
    item('Open the logs folder')!.action();
    await settle();
    expect(page.alerts).toEqual(["Couldn't open the logs folder: no handler"]);
  });
});
