import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { iconPaths } from '../src/icons';
import { languages } from '../src/i18n';
import { allTables, advancedStrings, copilotStrings, importStrings, pageStrings, updateStrings } from '../src/strings';

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

// The number of keys each table is made of.
const expectedKeys: Record<string, number> = {
  error: 129, main: 46, serial: 9, page: 132, advanced: 31, tree: 7, vault: 78, import: 33, copilot: 91,
  files: 32, update: 10, local: 4, terminal: 42, terminalTools: 35,
};

// Texts that stay as they are in every language: names of products, keys and commands.
const productTerms = ['RDP (Windows)', 'MultiExec', 'Claude Code', 'df -h'];
// English texts that are also the word of that language.
const ownWords: Record<'es' | 'pt' | 'zh', string[]> = {
  es: ['Host', 'Error', 'Token', 'Local (-L)', '{n} min', '{n} h'],
  pt: ['Host', 'Serial', 'Token', 'Local (-L)', 'via MCP', 'Enter', '{n} min', '{n} h'],
  zh: [],
};

describe.each(Object.entries(allTables))('the %s table', (name, table) => {
  const english = table.en;
  it('has every key in every language, none empty, with the English placeholders', () => {
    expect(Object.keys(english)).toHaveLength(expectedKeys[name]!);
    for (const { code } of languages) {
      const map = table[code];
      expect(Object.keys(map).sort(), `${name}/${code}`).toEqual(Object.keys(english).sort());
      for (const [key, text] of Object.entries(map)) {
        expect(text.trim(), `${name}/${code}/${key}`).not.toBe('');
        const en = english[key]!;
        expect(placeholders(text), `${name}/${code}/${key}`).toEqual(placeholders(en));
      }
    }
  });

  it('leaves no row in English but the product and technical terms', () => {
    for (const code of ['es', 'pt', 'zh'] as const) {
      const own = ownWords[code];
      const left = Object.entries(english).filter(([key, en]) => {
        const text = table[code][key]!;
        return text === en && /\p{L}/u.test(en.replace(/\{\w+\}/g, '')) && !productTerms.includes(en) && !own.includes(en);
      });
      expect(left, `${name}/${code}`).toEqual([]);
    }
  });

  it('keeps the plural bar where English has one, and Chinese has none', () => {
    for (const [key, en] of Object.entries(english)) {
      const plural = en.includes('|');
      expect(table.es[key]!.includes('|'), `es/${key}`).toBe(plural);
      expect(table.pt[key]!.includes('|'), `pt/${key}`).toBe(plural);
      expect(table.zh[key]!.includes('|'), `zh/${key}`).toBe(false);
    }
  });
});

describe('the page markup', () => {
  const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
  const pageTables = [pageStrings, advancedStrings, importStrings, copilotStrings, updateStrings];
  it('names only keys of the tables applied to the page, and its static texts are the Portuguese ones', () => {
    const marked = [...html.matchAll(/data-i18n(?:-title|-placeholder|-aria)?="([^"]+)"/g)].map((m) => m[1]!);
    expect(marked.length).toBeGreaterThan(50);
    for (const key of marked) {
      expect(pageTables.some((t) => key in t.pt), key).toBe(true);
    }
    for (const m of html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]+)</g)) {
      const text = m[2]!.trim();
      const owner = pageTables.find((t) => m[1]! in t.pt)!;
      expect(text, m[1]).toBe(owner.pt[m[1]!]);
    }
  });

  it('draws every icon it refers to', () => {
    const used = [...new Set([...html.matchAll(/href="#i-([\w-]+)"/g)].map((m) => m[1]!))];
    expect(used.length).toBeGreaterThan(30);
    for (const name of used) expect(iconPaths[name], name).toMatch(/^M[\d.\s,a-zA-Z-]+$/);
    for (const name of ['ssh', 'rdp', 'serial']) expect(iconPaths[name]).toBeDefined();
  });
});
