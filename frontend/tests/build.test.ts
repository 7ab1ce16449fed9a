import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { buildFrontend, listFiles, scriptHash } from './built';

let dist = '';
let files: string[] = [];
beforeAll(async () => {
  dist = await buildFrontend();
  files = listFiles(dist);
});

const read = (key: string) => readFileSync(join(dist, key), 'utf8');

describe('the build output', () => {
  it('is exactly the eleven files of the asset table', () => {
    const subsets = ['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin'];
    const patterns = [
      /^\/index\.html$/,
      /^\/assets\/index-[\w-]+\.js$/,
      /^\/assets\/index-[\w-]+\.css$/,
      ...subsets.map((s) => new RegExp(`^/assets/inter-${s}-wght-normal-[\\w-]+\\.woff2$`)),
      /^\/assets\/[\w-]+\.webp$/,
    ];
    expect(files).toHaveLength(11);
    for (const pattern of patterns) expect(files.filter((f) => pattern.test(f)), String(pattern)).toHaveLength(1);
  });

  it('holds no data: URL and no dynamic import', () => {
    const texts = files.filter((f) => /\.(html|js|css)$/.test(f)).map((f) => [f, read(f)] as const);
    for (const [file, text] of texts) {
      expect(text, file).not.toMatch(/data:[a-z]+\/[\w.+-]+[;,]/i);
      expect(text, file).not.toMatch(/url\(\s*['"]?data:/i);
      expect(text, file).not.toMatch(/\bimport\s*\(/);
    }
  });

  it('gives the page the inline splash style, then the script module, then the style sheet, and no inline script', () => {
    const html = read('/index.html');
    const head = html.slice(0, html.indexOf('</head>'));
    const script = files.find((f) => f.endsWith('.js'))!;
    const sheet = files.find((f) => f.endsWith('.css'))!;
    const style = head.indexOf('<style>');
    const module = head.indexOf(`<script type="module" crossorigin src="${script}"></script>`);
    const link = head.indexOf(`<link rel="stylesheet" crossorigin href="${sheet}">`);
    expect(style).toBeGreaterThanOrEqual(0);
    expect(module).toBeGreaterThan(style);
    expect(link).toBeGreaterThan(module);
    expect([...html.matchAll(/<script\b[^>]*>/g)]).toHaveLength(1);
    expect(html).toContain('lang="pt-BR"');
  });

  it('refers from the style sheet to every font file and from the script to the logo', () => {
    const css = read(files.find((f) => f.endsWith('.css'))!);
    for (const font of files.filter((f) => f.endsWith('.woff2'))) expect(css).toContain(`url(${font})`);
    expect(css.match(/@font-face/g)).toHaveLength(7);
    expect(css).not.toMatch(/inter-[\w-]+-italic/);
    const js = read(files.find((f) => f.endsWith('.js'))!);
    expect(js).toContain(files.find((f) => f.endsWith('.webp'))!);
  });

  it('has a script hash in the policy form', () => {
    const hash = scriptHash(join(dist, files.find((f) => f.endsWith('.js'))!));
    expect(hash).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
  });
});
