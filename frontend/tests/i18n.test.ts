// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import {
  applyTranslations,
  chooseLanguage,
  currentLanguage,
  formatText,
  onLanguageChange,
  setLanguage,
  translator,
  type StringTable,
} from '../src/i18n';

describe('choosing the language at start', () => {
  it.each([
    ['es', ['fr-FR'], 'es'],
    ['zh', undefined, 'zh'],
    ['', ['pt-BR'], 'pt'],
    ['de', ['es-419'], 'es'],
    [null, ['fr-FR'], 'en'],
    [null, ['zh-TW', 'en'], 'zh'],
    [null, ['PT-br'], 'pt'],
    [null, 'es', 'es'],
    [null, [], 'en'],
    [null, null, 'en'],
  ] as const)('stored %j, browser %j gives %s', (stored, preferred, expected) => {
    expect(chooseLanguage(stored, preferred as readonly string[] | string | null | undefined)).toBe(expected);
  });
});

describe('formatText', () => {
  it.each([
    ['{n} folder|{n} folders', { n: 1 }, '1 folder'],
    ['{n} folder|{n} folders', { n: '1' }, '1 folder'],
    ['{n} folder|{n} folders', { n: 0 }, '0 folders'],
    ['{n} folder|{n} folders', { n: 2 }, '2 folders'],
    ['{n} folder|{n} folders', undefined, '{n} folder|{n} folders'],
    ['Hello {name}', { other: 'x' }, 'Hello {name}'],
    ['{a} and {a}, {b}', { a: 'x', b: 3 }, 'x and x, 3'],
    ['a|b', { name: 'x' }, 'a|b'],
    ['{n} 个连接', { n: 1 }, '1 个连接'],
  ] as const)('%j with %j', (text, params, expected) => {
    expect(formatText(text, params)).toBe(expected);
  });
});

const table: StringTable = {
  en: { 'x.one': 'One', 'x.only': 'English only {v}' },
  es: { 'x.one': 'Uno' },
  pt: { 'x.one': 'Um', 'x.only': '' },
  zh: { 'x.one': '一' },
};

describe('switching and looking up', () => {
  it('falls back to English, then to the key, and follows the current language', () => {
    const t = translator(table);
    setLanguage('es');
    expect(t('x.one')).toBe('Uno');
    expect(t('x.only', { v: 7 })).toBe('English only 7');
    expect(t('x.missing')).toBe('x.missing');
    setLanguage('zh');
    expect(t('x.one')).toBe('一');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(localStorage.getItem('zolt.lang')).toBe('zh');
  });

  it('calls listeners in order on a change and none for the current code', () => {
    setLanguage('en');
    const calls: string[] = [];
    const offA = onLanguageChange(() => calls.push(`a:${currentLanguage()}`));
    const offB = onLanguageChange(() => calls.push(`b:${currentLanguage()}`));
    setLanguage('en');
    expect(calls).toEqual([]);
    setLanguage('pt');
    expect(calls).toEqual(['a:pt', 'b:pt']);
    offA();
    setLanguage('es');
    expect(calls).toEqual(['a:pt', 'b:pt', 'b:es']);
    offB();
  });

  it('still switches when local storage refuses to store', () => {
    setLanguage('en');
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    setLanguage('es');
    expect(currentLanguage()).toBe('es');
    spy.mockRestore();
  });
});

describe('applyTranslations', () => {
  it('writes the four attributes for keys of the table and leaves other keys alone', () => {
    setLanguage('en');
    document.body.innerHTML = `
      <span id="a" data-i18n="x.one">Um</span>
      <button id="b" data-i18n-title="x.one" data-i18n-aria="x.one"></button>
      <input id="c" data-i18n-placeholder="x.one" />
      <span id="d" data-i18n="cp.title">Copiloto</span>`;
    applyTranslations(table);
    expect(document.getElementById('a')!.textContent).toBe('One');
    expect(document.getElementById('b')!.getAttribute('title')).toBe('One');
    expect(document.getElementById('b')!.getAttribute('aria-label')).toBe('One');
    expect(document.getElementById('c')!.getAttribute('placeholder')).toBe('One');
    expect(document.getElementById('d')!.textContent).toBe('Copiloto');
  });
});
