// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError, type SessionMessage } from '../src/api';
import { setLanguage } from '../src/i18n';
import type { IpcChannel } from '../src/ipc';
import { RdpView, type RdpDeps } from '../src/rdpView';
import type { RdpInput } from '../src/types';
import { conn } from './connectionFixture';

interface Harness {
  deps: RdpDeps;
  inputs: RdpInput[][];
  frames: Array<() => void>;
  handler: () => (message: SessionMessage) => void;
  resolveOpen: (id: string) => void;
  rejectOpen: (reason: unknown) => void;
  closed: string[];
  clipboard: string[];
  local: { text: string };
}

function harness(): Harness {
  let handler: ((m: SessionMessage) => void) | null = null;
  let resolveOpen: (id: string) => void = () => undefined;
  let rejectOpen: (r: unknown) => void = () => undefined;
  const h: Partial<Harness> = { inputs: [], frames: [], closed: [], clipboard: [], local: { text: '' } };
  h.deps = {
    api: {
      rdpOpen: () =>
        new Promise<string>((resolve, reject) => {
          resolveOpen = resolve;
          rejectOpen = reject;
        }),
      rdpInput: async (_id, inputs) => void h.inputs!.push(inputs),
      rdpResize: async () => undefined,
      rdpClipboard: async (_id, text) => void h.clipboard!.push(text),
      closeSession: async (id) => void h.closed!.push(id),
    },
    sessionChannel: (fn) => {
      handler = fn as (m: SessionMessage) => void;
      return {} as IpcChannel;
    },
    copyText: async (text) => void (h.local!.text = text),
    readClipboardText: async () => h.local!.text,
    requestFrame: (cb) => void h.frames!.push(cb),
  };
  h.handler = () => handler!;
  h.resolveOpen = (id) => resolveOpen(id);
  h.rejectOpen = (r) => rejectOpen(r);
  return h as Harness;
}

const options = () => ({ secret: 'pw', remember: false, onConnected: vi.fn(), onStateChange: vi.fn() });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('RdpView', () => {
  beforeEach(() => {
    document.body.innerHTML = '';
    setLanguage('en');
    HTMLCanvasElement.prototype.getContext = (() => null) as never;
  });

  it('opens, connects, batches input per frame and releases at once on blur', async () => {
    const h = harness();
    const container = document.createElement('div');
    document.body.append(container);
    const view = RdpView(conn({ protocol: 'rdp', host: 'desk', port: 3389, rdp: { width: 1280, height: 800, domain: null } }), options(), container, h.deps);
    const status = container.querySelector('.rdp-status')!;
    expect(status.textContent).toBe('Connecting to desk:3389…');
    h.resolveOpen('sid');
    await tick();
    h.handler()({ kind: 'desktopSize', width: 1280, height: 800 });
    expect(status.textContent).toBe('Connected');
    const canvas = container.querySelector('canvas')!;
    canvas.dispatchEvent(new KeyboardEvent('keydown', { code: 'ControlLeft' }));
    canvas.dispatchEvent(new KeyboardEvent('keydown', { code: 'F13' }));
    canvas.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA' }));
    expect(h.inputs).toHaveLength(0);
    expect(h.frames).toHaveLength(1);
    h.frames[0]!();
    expect(h.inputs).toEqual([[{ type: 'key', scancode: 0x1d, pressed: true }, { type: 'key', scancode: 0x1e, pressed: true }]]);
    canvas.dispatchEvent(new FocusEvent('blur'));
    expect(h.inputs[1]).toEqual([{ type: 'releaseAll' }]);
    expect(view.target!()).toEqual({ sessionId: 'sid', protocol: 'rdp', name: expect.any(String) });
    h.handler()({ kind: 'closed', parts: [{ code: 'rdp.connectionLost' }], error: 'lost' });
    expect(status.textContent).toBe('Closed: lost');
    expect(status.classList.contains('error')).toBe(true);
    expect(view.target!().sessionId).toBeNull();
    // The back-end dropped the session with its end: the tab's close has nothing to close.
    view.dispose();
    expect(h.closed).toEqual([]);
  });

  it('releases the right button at its context menu event, after which WebKit gives no pointerup', async () => {
    const h = harness();
    const container = document.createElement('div');
    document.body.append(container);
    RdpView(conn({ protocol: 'rdp', rdp: { width: 1280, height: 800, domain: null } }), options(), container, h.deps);
    h.resolveOpen('sid');
    await tick();
    const canvas = container.querySelector('canvas')!;
    canvas.dispatchEvent(new MouseEvent('pointerdown', { button: 2, cancelable: true }));
    const menu = new MouseEvent('contextmenu', { button: 2, bubbles: true, cancelable: true });
    const page = vi.fn();
    document.addEventListener('contextmenu', page);
    canvas.dispatchEvent(menu);
    document.removeEventListener('contextmenu', page);
    expect(menu.defaultPrevented).toBe(true);
    expect(page).not.toHaveBeenCalled();
    h.frames[0]!();
    expect(h.inputs).toEqual([
      [
        { type: 'mouseMove', x: 0, y: 0 },
        { type: 'mouseButton', button: 2, pressed: true },
        { type: 'mouseMove', x: 0, y: 0 },
        { type: 'mouseButton', button: 2, pressed: false },
      ],
    ]);
  });

  it('shows a changed certificate in full and accepts it only at the second step', async () => {
    const h = harness();
    const opens: boolean[] = [];
    const open = h.deps.api.rdpOpen;
    h.deps.api.rdpOpen = (...args) => {
      opens.push(args[6] ?? false);
      return open(...args);
    };
    const container = document.createElement('div');
    document.body.append(container);
    RdpView(conn({ protocol: 'rdp', host: '127.0.0.1', port: 23389 }), { ...options(), secret: null }, container, h.deps);
    const accept = container.querySelector<HTMLButtonElement>('.rdp-accept')!;
    const notice = container.querySelector<HTMLElement>('.rdp-notice')!;
    expect(notice.hidden).toBe(true);
    const params = { target: '127.0.0.1:23389', expected: 'OLD+fingerprint=', got: 'NEW/fingerprint=' };
    h.rejectOpen(new BackendError({ parts: [{ code: 'rdp.certChanged', params }] }));
    await tick();
    expect(accept.hidden).toBe(false);
    const status = container.querySelector('.rdp-status')!.textContent!;
    expect(status).toMatch(/^Connection failed: The RDP certificate of 127\.0\.0\.1:23389 CHANGED/);
    // The vault's password hint has nothing to do with a certificate.
    expect(status).not.toContain('vault password');
    expect(notice.hidden).toBe(false);
    expect([...notice.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'The certificate of 127.0.0.1:23389 has changed: the connection was refused',
      'Key trusted until now (SHA256): OLD+fingerprint=',
      'Key the server presents now (SHA256): NEW/fingerprint=',
      'Someone may be intercepting the connection. Accept the new certificate only if you know why it changed, ' +
        'for example because the server was reinstalled.',
    ]);

    // The first click only asks; Cancel takes the question back; the notice's own button accepts.
    accept.click();
    expect(opens).toEqual([false]);
    expect(notice.querySelector('.rdp-notice-question')?.textContent).toBe(
      'Trust the new certificate of 127.0.0.1:23389 from now on and connect?',
    );
    expect(document.activeElement).toBe(notice.querySelector('.rdp-accept-cancel'));
    notice.querySelector<HTMLButtonElement>('.rdp-accept-cancel')!.click();
    expect(notice.querySelector('.rdp-notice-question')).toBeNull();
    expect(document.activeElement).toBe(accept);
    accept.click();
    notice.querySelector<HTMLButtonElement>('.rdp-accept-confirm')!.click();
    expect(opens).toEqual([false, true]);
    expect(accept.hidden).toBe(true);
    expect(notice.hidden).toBe(true);

    // Another failure: its whole text over the stage, and no accept button.
    h.rejectOpen(new BackendError({ parts: [{ code: 'rdp.login', params: {} }] }));
    await tick();
    expect(accept.hidden).toBe(true);
    expect(notice.textContent).toBe('Connection failed: The RDP server refused the login (vault password; edit the connection to update it)');
    accept.click();
    expect(opens).toEqual([false, true]);
  });

  it('shows that a lost session ended over its last picture, and what ended it', async () => {
    const h = harness();
    const container = document.createElement('div');
    const events: string[] = [];
    const view = RdpView(conn({ protocol: 'rdp' }), { ...options(), onStateChange: () => void events.push(`live:${view.live?.()}`) }, container, h.deps);
    h.resolveOpen('sid');
    await tick();
    h.handler()({ kind: 'desktopSize', width: 800, height: 600 });
    const canvas = container.querySelector('canvas')!;
    const notice = container.querySelector<HTMLElement>('.rdp-notice')!;
    expect([notice.hidden, canvas.classList.contains('ended')]).toEqual([true, false]);
    h.handler()({ kind: 'closed', parts: [{ code: 'rdp.connectionLost' }], error: 'The connection to the RDP server was lost' });
    expect(events).toEqual(['live:true', 'live:false']);
    expect(canvas.classList.contains('ended')).toBe(true);
    expect([...notice.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'Closed: The connection to the RDP server was lost',
      'The picture is the last one received. Open the connection again to reconnect.',
    ]);
    // The picture stays: the canvas keeps its size.
    expect([canvas.width, canvas.height]).toEqual([800, 600]);
    setLanguage('es');
    expect(notice.querySelector('.rdp-notice-hint')?.textContent).toBe(
      'La imagen es la última recibida. Abre de nuevo la conexión para volver a conectar.',
    );
    view.dispose();
  });

  it('does not send the server text back and closes a session that opens after dispose', async () => {
    const h = harness();
    const container = document.createElement('div');
    document.body.append(container);
    const view = RdpView(conn({ protocol: 'rdp' }), options(), container, h.deps);
    h.resolveOpen('sid');
    await tick();
    h.handler()({ kind: 'clipboard', text: 'from server' });
    await tick();
    container.querySelector('canvas')!.dispatchEvent(new FocusEvent('focus'));
    await tick();
    expect(h.clipboard).toEqual([]);
    h.local.text = 'local';
    container.querySelector('canvas')!.dispatchEvent(new FocusEvent('focus'));
    await tick();
    expect(h.clipboard).toEqual(['local']);
    view.dispose();
    expect(h.closed).toEqual(['sid']);

    const h2 = harness();
    const view2 = RdpView(conn({ protocol: 'rdp' }), options(), document.createElement('div'), h2.deps);
    view2.dispose();
    h2.resolveOpen('late');
    await tick();
    expect(h2.closed).toEqual(['late']);
  });
});
