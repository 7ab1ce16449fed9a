// The built page in headless Chromium, served under the window's content-security policy, with a stand-in for
// the desktop window's script interface. Screenshots go to test-output/.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildFrontend, listFiles, root, scriptHash, servedPolicy } from './built';
import { advancedStrings, copilotStrings, importStrings, pageStrings, updateStrings } from '../src/strings';

const BROWSER = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
const shots = join(root, 'test-output');

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.webp': 'image/webp',
};

let server: Server;
let browser: Browser;
let origin = '';

beforeAll(async () => {
  if (!BROWSER) return;
  const dist = await buildFrontend();
  const files = listFiles(dist);
  const policy = servedPolicy(files.filter((f) => f.endsWith('.js')).map((f) => scriptHash(join(dist, f))));
  server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    const key = path === '/' ? '/index.html' : path;
    if (!files.includes(key)) {
      res.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { 'Content-Type': types[extname(key)] ?? 'application/octet-stream' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(join(dist, key)));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  browser = await chromium.launch({ executablePath: BROWSER, args: ['--no-sandbox', '--disable-gpu'] });
  mkdirSync(shots, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

interface Stub {
  treeList?: unknown;
  treeListDelayMs?: number;
  treeListFails?: unknown;
}

// Runs in the page before its own scripts: the window's script interface as the desktop side injects it.
function stubIpc(stub: Stub) {
  const w = window as unknown as Record<string, unknown>;
  const calls: Array<{ cmd: string; args: unknown }> = [];
  w.__calls = calls;
  class Channel {
    onmessage: unknown = null;
  }
  w.__HALCYRA_IPC__ = {
    invoke(cmd: string, args?: unknown) {
      calls.push({ cmd, args });
      if (cmd === 'tree_list') {
        w.__splashAtTreeList = document.getElementById('splash-status')?.textContent;
        new MutationObserver((_, observer) => {
          if (document.getElementById('splash')?.classList.contains('done')) {
            w.__splashDoneAt = performance.now();
            observer.disconnect();
          }
        }).observe(document.getElementById('splash')!, { attributes: true });
        return new Promise((resolve, reject) =>
          setTimeout(() => (stub.treeListFails ? reject(stub.treeListFails) : resolve(stub.treeList)), stub.treeListDelayMs ?? 0),
        );
      }
      if (cmd === 'plugin:app|version') return Promise.resolve('0.2.2');
      if (cmd === 'plugin:dialog|message') return Promise.resolve(true);
      return Promise.reject(`command ${cmd} not found`);
    },
    Channel,
    listen: async () => 1,
    unlisten: async () => undefined,
  };
}

const empty = { folders: [], connections: [], savedSecrets: [], vaultKeys: [], vault: { status: 'missing', keystoreError: null } };
const withTree = {
  folders: [{ id: 'f1', parentId: null, name: 'Produção' }],
  connections: [
    {
      id: 'c1', folderId: 'f1', name: 'web-01', protocol: 'ssh', host: '10.0.0.5', port: 22, username: 'ops',
      sshAuth: { kind: 'password' }, rdp: { width: 1280, height: 800, domain: null }, jumpHostId: null, tunnels: [],
      serial: { baudRate: 9600, dataBits: 8, parity: 'none', stopBits: 1, flowControl: 'none' },
    },
  ],
  savedSecrets: ['c1'],
  vaultKeys: [],
  vault: { status: 'unlocked', keystoreError: null },
};

async function openPage(stub: Stub, options: { dark?: boolean; lang?: string } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    colorScheme: options.dark ? 'dark' : 'light',
    locale: options.lang ?? 'en-US',
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (m) => {
    // Missing files are told by the response listener below, which knows their paths.
    if (/^Failed to load resource/.test(m.text())) return;
    if (m.type() === 'error' || /Content.Security.Policy/i.test(m.text())) problems.push(m.text());
  });
  page.on('response', (r) => {
    // The browser asks for a favicon on its own; the window has none to serve.
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') problems.push(`${r.status()} ${r.url()}`);
  });
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(stubIpc, stub);
  await page.goto(`${origin}/`);
  return { page, problems, close: () => context.close() };
}

const splashGone = (page: Page) => page.waitForFunction(() => !document.getElementById('splash'), null, { timeout: 5000 });

describe.skipIf(!BROWSER)('the page in Chromium', () => {
  it('shows the splash for at least 900 ms, then the empty tree and the vault state, without policy violations', async () => {
    const { page, problems, close } = await openPage({ treeList: empty, treeListDelayMs: 50 });
    await splashGone(page);
    const splash = await page.evaluate(() => {
      const w = window as unknown as Record<string, number | string>;
      const start = performance.getEntriesByName('halcyra-start')[0]!.startTime;
      return { text: w.__splashAtTreeList, shown: Number(w.__splashDoneAt) - start };
    });
    expect(splash.text).toBe('Loading connections…');
    expect(splash.shown).toBeGreaterThanOrEqual(900);
    expect(await page.locator('#status-text').textContent()).toBe('0 connections · 0 folders · 0 open sessions');
    expect(await page.locator('#vault-state-text').textContent()).toBe('No vault yet');
    expect(await page.locator('#vault-create').isVisible()).toBe(true);
    expect(await page.locator('#vault-unlock').isVisible()).toBe(false);
    expect(await page.locator('.tree-empty').textContent()).toContain('No connections yet');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en-US');
    expect(await page.evaluate(() => getComputedStyle(document.body).fontFamily)).toContain('Inter Variable');
    expect(await page.evaluate(() => document.fonts.check('13px "Inter Variable"'))).toBe(true);
    const layout = await page.evaluate(() => ({
      split: getComputedStyle(document.getElementById('local-split')!).display,
      tabs: document.getElementById('tabs')!.getBoundingClientRect().height,
      status: document.getElementById('about-update-status')!.getBoundingClientRect().height,
      hidden: document.getElementById('snippets-panel')!.getBoundingClientRect().height,
    }));
    expect(layout).toEqual({ split: 'none', tabs: 0, status: 0, hidden: 0 });
    expect(problems).toEqual([]);
    await close();
  });

  it('shows the splash without animation when reduced motion is asked for', async () => {
    const context = await browser.newContext({ reducedMotion: 'reduce' });
    const page = await context.newPage();
    await page.addInitScript(stubIpc, { treeList: empty, treeListDelayMs: 3000 });
    await page.goto(`${origin}/`);
    const motion = await page.evaluate(() => ({
      logo: getComputedStyle(document.getElementById('splash-logo')!).animationName,
      bar: getComputedStyle(document.getElementById('splash-bar')!, '::before').animationName,
      fade: getComputedStyle(document.getElementById('splash')!).transitionDuration,
    }));
    expect(motion).toEqual({ logo: 'none', bar: 'none', fade: '0s' });
    await context.close();
  });

  it('blocks an inline script but applies inline styles', async () => {
    const { page, close } = await openPage({ treeList: empty });
    await splashGone(page);
    const result = await page.evaluate(async () => {
      const violations: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.append(s);
      const probe = document.createElement('div');
      probe.setAttribute('style', 'width: 123px');
      document.body.append(probe);
      await new Promise((r) => setTimeout(r, 50));
      return { ran: (window as unknown as { __ran?: boolean }).__ran ?? false, width: probe.getBoundingClientRect().width, violations };
    });
    expect(result.ran).toBe(false);
    expect(result.width).toBe(123);
    expect(result.violations.some((v) => v.startsWith('script-src'))).toBe(true);
    await close();
  });

  it('switches every text with the language menu and shows the version in the about dialog', async () => {
    const { page, problems, close } = await openPage({ treeList: withTree });
    await splashGone(page);
    expect(await page.locator('#lang-label').textContent()).toBe('EN');
    expect(await page.locator('#btn-new-conn span').textContent()).toBe('New connection');
    await page.click('#btn-lang');
    const items = page.locator('.context-menu .menu-item');
    expect(await items.allTextContents()).toEqual(['English', 'Español', 'Português', '中文（简体）']);
    expect(await page.locator('.context-menu .menu-item use').count()).toBe(1);
    await items.nth(1).click();
    expect(await page.locator('#lang-label').textContent()).toBe('ES');
    expect(await page.locator('#btn-new-conn span').textContent()).toBe('Nueva conexión');
    expect(await page.locator('#status-text').textContent()).toBe('1 conexión · 1 carpeta · 0 sesiones abiertas');
    expect(await page.locator('#vault-state-text').textContent()).toBe('Bóveda abierta · 1 contraseña · 0 claves');
    expect(await page.evaluate(() => [document.documentElement.lang, localStorage.getItem('zolt.lang')])).toEqual(['es-ES', 'es']);
    expect(await page.locator('#empty-state .empty-title').textContent()).toBe('No hay sesiones abiertas');
    const marked = await page.evaluate(() =>
      [...document.querySelectorAll('[data-i18n]')].map((e) => [e.getAttribute('data-i18n')!, e.textContent ?? '']),
    );
    const tables = [pageStrings, advancedStrings, importStrings, copilotStrings, updateStrings];
    for (const [key, text] of marked) {
      expect(text, key).toBe(tables.find((t) => key! in t.pt)!.es[key!]);
    }

    await page.click('#btn-about');
    await page.waitForSelector('#about-dialog[open]');
    expect(await page.locator('#about-version').textContent()).toBe('0.2.2');
    expect(await page.locator('#about-year').textContent()).toBe(String(new Date().getFullYear()));
    expect(await page.evaluate(() => (document.getElementById('about-logo') as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);
    await page.screenshot({ path: join(shots, 'about-es.png') });
    // The box opens on Close: Enter closes it and starts no update check.
    expect(await page.evaluate(() => (document.activeElement as HTMLButtonElement | null)?.value)).toBe('close');
    await page.click('#about-dialog button[value="close"]');
    expect(await page.locator('#about-dialog').getAttribute('open')).toBeNull();
    expect(problems).toEqual([]);
    await close();
  });

  it('shows a message box and goes on with the empty snapshot when tree_list fails', async () => {
    const { page, close } = await openPage({ treeListFails: { parts: [{ code: 'file.parse', params: { path: '/data/connections.json' } }] } });
    await splashGone(page);
    await page.waitForFunction(() =>
      (window as unknown as { __calls: Array<{ cmd: string }> }).__calls.some((c) => c.cmd === 'plugin:dialog|message'),
    );
    const box = await page.evaluate(() =>
      (window as unknown as { __calls: Array<{ cmd: string; args: unknown }> }).__calls.find((c) => c.cmd === 'plugin:dialog|message')!.args,
    );
    expect(box).toMatchObject({ message: 'Failed to load connections: Invalid file: /data/connections.json', kind: 'error' });
    expect(await page.locator('#status-text').textContent()).toBe('0 connections · 0 folders · 0 open sessions');
    await close();
  });

  it('closes a dialog from a data-close button with "cancel" and keeps the sidebar width within bounds', async () => {
    const { page, close } = await openPage({ treeList: empty });
    await splashGone(page);
    const value = await page.evaluate(() => {
      const d = document.getElementById('folder-dialog') as HTMLDialogElement;
      d.showModal();
      (d.querySelector('[data-close]') as HTMLButtonElement).click();
      return [d.open, d.returnValue];
    });
    expect(value).toEqual([false, 'cancel']);
    const box = await page.locator('#splitter').boundingBox();
    await page.mouse.move(box!.x + 3, box!.y + 100);
    await page.mouse.down();
    await page.mouse.move(5, box!.y + 100);
    await page.mouse.up();
    expect((await page.locator('#sidebar').boundingBox())!.width).toBeCloseTo(200, 0);
    const moved = await page.locator('#splitter').boundingBox();
    await page.mouse.move(moved!.x + 3, moved!.y + 100);
    await page.mouse.down();
    await page.mouse.move(1270, moved!.y + 100);
    await page.mouse.up();
    expect((await page.locator('#sidebar').boundingBox())!.width).toBeCloseTo(768, 0);
    expect(await page.evaluate(() => localStorage.getItem('zolt.sidebar.width'))).toBe('768');
    await close();
  });

  it.each(['en', 'es', 'pt', 'zh'].flatMap((lang) => [[lang, false] as const, [lang, true] as const]))('renders the main window in %s (dark %s)', async (lang, dark) => {
    const { page, problems, close } = await openPage({ treeList: withTree }, { dark, lang });
    await splashGone(page);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe(dark ? 'rgb(20, 20, 20)' : 'rgb(243, 244, 246)');
    await page.screenshot({ path: join(shots, `main-${lang}-${dark ? 'dark' : 'light'}.png`) });
    expect(problems).toEqual([]);
    await close();
  });

  it('stacks the sidebar above the workspace at 700 px and returns to columns at 701 px', async () => {
    const { page, close } = await openPage({ treeList: withTree });
    await splashGone(page);
    const layout = async (width: number) => {
      await page.setViewportSize({ width, height: 800 });
      return page.evaluate(() => {
        const side = document.getElementById('sidebar')!.getBoundingClientRect();
        const work = document.getElementById('workspace')!.getBoundingClientRect();
        return {
          stacked: work.top >= side.bottom,
          splitter: getComputedStyle(document.getElementById('splitter')!).display,
          labelShown: getComputedStyle(document.querySelector('#btn-new-conn span')!).display !== 'none',
        };
      });
    };
    expect(await layout(700)).toEqual({ stacked: true, splitter: 'none', labelShown: false });
    await page.screenshot({ path: join(shots, 'main-narrow.png') });
    expect(await layout(701)).toEqual({ stacked: false, splitter: 'block', labelShown: true });
    await close();
  });

  it.each(['en', 'es', 'pt', 'zh'])('keeps every toolbar button inside the window from 1024 px in %s', async (lang) => {
    const { page, close } = await openPage({ treeList: { ...withTree, vault: { status: 'locked', keystoreError: null } } }, { lang });
    await splashGone(page);
    await page.keyboard.press('Escape');
    const measure = async (width: number) => {
      await page.setViewportSize({ width, height: 700 });
      // The fit follows the resize in the next frames.
      await page.waitForFunction(() => {
        const bar = document.querySelector('.toolbar')!;
        return bar.scrollWidth <= bar.clientWidth + 1;
      }, null, { timeout: 5000 }).catch(() => undefined);
      // A wider window fits at once, labels or not: the fit runs in the resize observer, before the second frame.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      return page.evaluate(() => {
        const bar = document.querySelector<HTMLElement>('.toolbar')!;
        const shown = [...bar.querySelectorAll<HTMLElement>('button.tool')].filter((b) => b.closest('[hidden]') === null);
        return {
          fits: bar.scrollWidth <= bar.clientWidth + 1,
          outside: shown.filter((b) => b.getBoundingClientRect().right > window.innerWidth).map((b) => b.id),
          compact: [...bar.classList].filter((c) => c.startsWith('compact')),
          labels: shown.filter((b) => [...b.children].some((c) => c.tagName === 'SPAN' && getComputedStyle(c).display !== 'none')).length,
          lang: document.getElementById('lang-label')!.getBoundingClientRect().width > 0,
        };
      });
    };
    for (const width of [1024, 1100, 1280]) {
      const got = await measure(width);
      expect({ width, fits: got.fits, outside: got.outside, lang: got.lang }).toEqual({ width, fits: true, outside: [], lang: true });
    }
    await page.screenshot({ path: join(shots, `toolbar-1280-${lang}.png`) });
    const wide = await measure(1400);
    expect(wide.compact).toEqual([]);
    const narrow = await measure(1024);
    await page.screenshot({ path: join(shots, `toolbar-1024-${lang}.png`) });
    // Labels go only as far as needed, and come back when the window grows.
    expect(narrow.labels).toBeGreaterThan(1);
    expect((await measure(1400)).compact).toEqual([]);
    await close();
  });

  it('paints the splash on the first frame', async () => {
    const { page, close } = await openPage({ treeList: empty, treeListDelayMs: 3000 });
    await page.waitForSelector('#splash');
    const bg = await page.evaluate(() => getComputedStyle(document.getElementById('splash')!).backgroundImage);
    expect(bg).toContain('radial-gradient');
    await page.screenshot({ path: join(shots, 'splash.png') });
    await close();
  });
});
