// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { destinationText, kindLetter, TunnelBar, tunnelStateAttr, tunnelSummary, tunnelTooltip } from '../src/hostBar';
import { setLanguage, translator } from '../src/i18n';
import { advancedStrings } from '../src/strings';
import type { Tunnel, TunnelStatus } from '../src/types';

const t = translator(advancedStrings);

function status(tunnel: Partial<Tunnel>, over: Partial<TunnelStatus> = {}): TunnelStatus {
  return {
    tunnel: { kind: 'local', listenPort: 8080, destHost: 'db', destPort: 5432, ...tunnel },
    state: 'active',
    error: [],
    connections: 0,
    ...over,
  };
}

const bindFailed = [{ code: 'tunnel.bindFailed', params: { port: '8080' } }, { text: 'Address already in use' }];
const connectFailed = [{ code: 'tunnel.connectFailed', params: { dest: '127.0.0.1:9' } }, { text: 'refused' }];

beforeEach(() => setLanguage('en'));

describe('tunnel texts', () => {
  it.each([
    [{ kind: 'local' }, 'L', '8080 → db:5432'],
    [{ kind: 'remote' }, 'R', ':8080 → db:5432'],
    [{ kind: 'dynamic', destHost: '', destPort: 0 }, 'D', 'SOCKS5 :8080'],
    [{ kind: 'local', destHost: '::1', destPort: 80 }, 'L', '8080 → [::1]:80'],
  ] as const)('%o', (tunnel, letter, summary) => {
    const s = status(tunnel);
    expect(kindLetter(s.tunnel.kind)).toBe(letter);
    expect(tunnelSummary(s.tunnel)).toBe(summary);
  });

  it('brackets only a host holding a colon', () => {
    expect(destinationText(status({ destHost: '2001:db8::1', destPort: 443 }).tunnel)).toBe('[2001:db8::1]:443');
    expect(destinationText(status({ destHost: 'localhost', destPort: 80 }).tunnel)).toBe('localhost:80');
  });

  it('warns for an active tunnel whose last connection failed, and keeps the other states', () => {
    expect(tunnelStateAttr(status({}, { error: connectFailed }))).toBe('warn');
    expect(tunnelStateAttr(status({}))).toBe('active');
    expect(tunnelStateAttr(status({}, { state: 'failed', error: bindFailed }))).toBe('failed');
    expect(tunnelStateAttr(status({}, { state: 'starting' }))).toBe('starting');
  });

  it('builds the tooltip lines', () => {
    expect(tunnelTooltip(t, status({}, { connections: 2, error: connectFailed }))).toEqual([
      'Local: 127.0.0.1:8080 → db:5432, through the server',
      'active',
      '2 connections',
      "Last connection error: Tunnel: couldn't connect to 127.0.0.1:9: refused",
    ]);
    expect(tunnelTooltip(t, status({ kind: 'dynamic' }, { state: 'failed', error: bindFailed }))).toEqual([
      'SOCKS5 proxy on 127.0.0.1:8080',
      'failed',
      "Tunnel: port 8080 is already in use (or can't be opened): Address already in use",
    ]);
    expect(tunnelTooltip(t, status({ kind: 'remote' }, { connections: 1 }))[2]).toBe('1 connection');
  });
});

describe('the bar', () => {
  it('renders each tunnel, hides while the list is empty and follows the language', () => {
    const bar = TunnelBar();
    expect(bar.el.hidden).toBe(true);
    bar.update([
      status({ kind: 'local', listenPort: 9000 }, { state: 'failed', error: bindFailed }),
      status({ kind: 'dynamic', listenPort: 1080 }, { connections: 1 }),
      status({ kind: 'remote', destHost: '::1', destPort: 22 }, { error: connectFailed }),
    ]);
    expect(bar.el.hidden).toBe(false);
    expect(bar.el.querySelector('.tunnel-title')?.textContent).toBe('Tunnels');
    const items = [...bar.el.querySelectorAll<HTMLElement>('.tunnel')];
    expect(items.map((i) => i.dataset.state)).toEqual(['failed', 'active', 'warn']);
    expect(items[0]!.querySelector('.tunnel-error')?.textContent).toBe(
      "Tunnel: port 8080 is already in use (or can't be opened)",
    );
    expect(items[0]!.title).toContain('Address already in use');
    expect(items[1]!.querySelector('.tunnel-count')?.textContent).toBe('×1');
    expect(items[0]!.querySelector('.tunnel-count')).toBeNull();
    expect(items[2]!.textContent).toContain(':8080 → [::1]:22');
    expect(items[2]!.querySelector('.tunnel-error')).toBeNull();
    expect(items[2]!.title.split('\n').at(-1)).toMatch(/^Last connection error: /);

    setLanguage('es');
    expect(bar.el.querySelector('.tunnel-title')?.textContent).toBe('Túneles');

    bar.update([]);
    expect(bar.el.hidden).toBe(true);
    bar.dispose();
  });

  it('sets host names and error texts as text', () => {
    const bar = TunnelBar();
    bar.update([status({ destHost: '<img src=x onerror=alert(1)>' }, { state: 'failed', error: [{ text: '<b>x</b>' }] })]);
    expect(bar.el.querySelector('img')).toBeNull();
    expect(bar.el.querySelector('b.tunnel-kind + .tunnel-summary')?.textContent).toContain('<img');
    expect(bar.el.querySelector('.tunnel-error')?.textContent).toBe('<b>x</b>');
    bar.dispose();
  });
});

describe('the bar after the session ended', () => {
  it('shows every tunnel closed with no connections or errors, until the next session reports', () => {
    setLanguage('en');
    const bar = TunnelBar();
    bar.update([status({}, { connections: 2 }), status({ kind: 'dynamic', listenPort: 1080 }, { state: 'failed', error: bindFailed })]);
    bar.ended();
    const items = () => [...bar.el.querySelectorAll<HTMLElement>('.tunnel')];
    expect(items().map((i) => i.dataset.state)).toEqual(['closed', 'closed']);
    expect(items().map((i) => i.title.split('\n')[1])).toEqual(['closed: the session ended', 'closed: the session ended']);
    expect(bar.el.querySelector('.tunnel-count, .tunnel-error')).toBeNull();
    expect(bar.el.textContent).toContain('SOCKS5 :1080');
    bar.update([status({})]);
    expect(items().map((i) => i.dataset.state)).toEqual(['active']);
    bar.dispose();
  });
});
