// Languages, string tables and the current language. Each view keeps a table of its own with the same keys in
// all four languages and looks its texts up through a translator bound to that table.

export type LanguageCode = 'en' | 'es' | 'pt' | 'zh';

export interface Language {
  code: LanguageCode;
  label: string;
  short: string;
  locale: string;
}

export const languages: readonly Language[] = [
  { code: 'en', label: 'English', short: 'EN', locale: 'en-US' },
  { code: 'es', label: 'Español', short: 'ES', locale: 'es-ES' },
  { code: 'pt', label: 'Português', short: 'PT', locale: 'pt-BR' },
  { code: 'zh', label: '中文（简体）', short: '中文', locale: 'zh-CN' },
];

export type StringMap = Readonly<Record<string, string>>;
export type StringTable = Readonly<Record<LanguageCode, StringMap>>;
export type Params = Readonly<Record<string, string | number | boolean | null | undefined>>;
export type Translate = (key: string, params?: Params) => string;

const STORAGE_KEY = 'zolt.lang';

function isCode(value: unknown): value is LanguageCode {
  return languages.some((l) => l.code === value);
}

/** The language to start with: the stored one when it is one of ours, else the browser's first preference. */
export function chooseLanguage(stored: string | null, preferred: readonly string[] | string | null | undefined): LanguageCode {
  if (isCode(stored)) return stored;
  let first: string | undefined;
  if (Array.isArray(preferred)) first = preferred[0];
  else if (typeof preferred === 'string') first = preferred;
  const wanted = (first ?? 'en').toLowerCase();
  return languages.find((l) => wanted.startsWith(l.code))?.code ?? 'en';
}

function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Not remembered; the running page still switches.
  }
}

function browserLanguages(): readonly string[] | string | null {
  const nav = globalThis.navigator as Navigator | undefined;
  if (!nav) return null;
  if (Array.isArray(nav.languages) && nav.languages.length > 0) return nav.languages;
  return nav.language ?? null;
}

function localeOf(code: LanguageCode): string {
  return languages.find((l) => l.code === code)?.locale ?? 'en-US';
}

function setDocumentLanguage(code: LanguageCode): void {
  if (typeof document !== 'undefined') document.documentElement.lang = localeOf(code);
}

let current: LanguageCode = chooseLanguage(readStorage(STORAGE_KEY), browserLanguages());
setDocumentLanguage(current);
const listeners: Array<() => void> = [];

export function currentLanguage(): LanguageCode {
  return current;
}

export function currentLocale(): string {
  return localeOf(current);
}

export function setLanguage(code: LanguageCode): void {
  if (code === current || !isCode(code)) return;
  current = code;
  writeStorage(STORAGE_KEY, code);
  setDocumentLanguage(code);
  for (const listener of [...listeners]) listener();
}

export function onLanguageChange(listener: () => void): () => void {
  listeners.push(listener);
  return () => {
    const at = listeners.indexOf(listener);
    if (at >= 0) listeners.splice(at, 1);
  };
}

/** Applies params to a text: the plural form chosen by n, then the placeholders. */
export function formatText(text: string, params?: Params): string {
  if (!params) return text;
  let out = text;
  if (Object.prototype.hasOwnProperty.call(params, 'n')) {
    const bar = out.indexOf('|');
    if (bar >= 0) out = Number(params.n) === 1 ? out.slice(0, bar) : out.slice(bar + 1);
  }
  return out.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function lookup(table: StringTable, key: string, code: LanguageCode = current): string {
  return table[code]?.[key] ?? table.en[key] ?? key;
}

export function translator(table: StringTable): Translate {
  return (key, params) => formatText(lookup(table, key), params);
}

const ATTRIBUTES: ReadonlyArray<readonly [string, (el: Element, text: string) => void]> = [
  ['data-i18n', (el, text) => (el.textContent = text)],
  ['data-i18n-title', (el, text) => el.setAttribute('title', text)],
  ['data-i18n-placeholder', (el, text) => el.setAttribute('placeholder', text)],
  ['data-i18n-aria', (el, text) => el.setAttribute('aria-label', text)],
];

/** Writes the table's texts into the marked elements under root; keys of other tables are left alone. */
export function applyTranslations(table: StringTable, root: ParentNode = document): void {
  const keys = table.pt;
  for (const [attribute, write] of ATTRIBUTES) {
    for (const el of root.querySelectorAll(`[${attribute}]`)) {
      const key = el.getAttribute(attribute) ?? '';
      if (Object.prototype.hasOwnProperty.call(keys, key)) write(el, lookup(table, key));
    }
  }
}
