// Small pieces every view uses: icons, the element builder, the context menu, the one-field prompt dialog and
// copying a secret with clearing after a while.
import { copyText, errorText, readClipboardText, writeSecretText } from './api';
import { iconPaths } from './icons';

// ---- Stored preferences ----

/** A stored preference; null when it is not set or the storage cannot be read. */
export function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Stores a preference; where the storage cannot be written it is not remembered. */
export function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // not remembered
  }
}

const SVG = 'http://www.w3.org/2000/svg';

export function buildIconSprite(): void {
  const sprite = document.createElementNS(SVG, 'svg');
  sprite.setAttribute('aria-hidden', 'true');
  sprite.style.display = 'none';
  for (const [name, path] of Object.entries(iconPaths)) {
    const symbol = document.createElementNS(SVG, 'symbol');
    symbol.id = `i-${name}`;
    symbol.setAttribute('viewBox', '0 0 24 24');
    const shape = document.createElementNS(SVG, 'path');
    shape.setAttribute('d', path);
    symbol.append(shape);
    sprite.append(symbol);
  }
  document.body.prepend(sprite);
}

export function icon(name: string, extra?: string): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', extra ? `i ${extra}` : 'i');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

/** An element with a class and a text; received texts always reach the page this way, never as markup. */
/** The page's element of that id; a missing one is a fault of the page's markup. */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no element #${id}`);
  return found as T;
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- Context menu ----

export interface MenuItem {
  label: string;
  icon?: string;
  danger?: boolean;
  disabled?: boolean;
  shortcut?: string;
  action: () => void;
}
export type MenuEntry = MenuItem | 'separator';

/** Where a menu of that size goes so that it stays 4 px inside the window's right and bottom edges. */
export function placeMenu(x: number, y: number, width: number, height: number, innerWidth: number, innerHeight: number) {
  return { left: Math.min(x, innerWidth - width - 4), top: Math.min(y, innerHeight - height - 4) };
}

let openMenu: { element: HTMLElement; detach: () => void; refocus: () => void } | null = null;

/**
 * Whether nothing in particular holds the focus: it fell to the page's body, or it is still on an element that
 * has just been hidden or whose dialog has just closed (the browser moves it to the body only at its next
 * rendering).
 */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  if (active === null || active === document.body || active === document.documentElement) return true;
  return !active.isConnected || active.closest('[hidden], dialog:not([open])') !== null;
}

let focusHome: () => void = () => undefined;

/** Where the focus goes when the element a dialog or menu came from is gone: the page gives its active view. */
export function setFocusHome(home: () => void): void {
  focusHome = home;
}

/**
 * A way back to the element that has the focus now, for after a dialog or a menu that may leave the focus on the
 * page's body: it acts only when the focus was lost, and when that element is gone, hidden or cannot take the
 * focus, the focus goes home (the active tab's view).
 */
export function focusReturner(): () => void {
  const active = document.activeElement;
  const opener = active instanceof HTMLElement && !focusIsLost() ? active : null;
  return () => {
    if (!focusIsLost()) return;
    if (opener?.isConnected && opener.closest('[hidden], dialog:not([open])') === null) opener.focus();
    if (focusIsLost()) focusHome();
  };
}

export function closeContextMenu(): void {
  if (!openMenu) return;
  const { element, detach, refocus } = openMenu;
  openMenu = null;
  detach();
  element.remove();
  refocus();
}

/**
 * A context menu at (x, y). When it closes and the focus has nowhere else to be, it goes back to `refocus` (a
 * terminal gives its widget), else to the element that had it when the menu opened. An item's action runs after
 * that, so it may take the focus elsewhere.
 */
export function showContextMenu(x: number, y: number, items: readonly MenuEntry[], refocus?: () => void): void {
  closeContextMenu();
  const back = focusReturner();
  const giveBack = () => {
    if (!focusIsLost()) return;
    if (refocus) refocus();
    else back();
  };
  const menu = el('div', 'context-menu');
  menu.setAttribute('role', 'menu');
  for (const item of items) {
    if (item === 'separator') {
      menu.append(el('div', 'menu-separator'));
      continue;
    }
    const button = el('button', item.danger ? 'menu-item danger' : 'menu-item');
    button.type = 'button';
    button.setAttribute('role', 'menuitem');
    button.disabled = Boolean(item.disabled);
    button.append(item.icon ? icon(item.icon) : el('span', 'i'), el('span', 'menu-label', item.label));
    if (item.shortcut) button.append(el('span', 'menu-shortcut', item.shortcut));
    button.addEventListener('click', () => {
      closeContextMenu();
      item.action();
    });
    menu.append(button);
  }
  document.body.append(menu);
  const rect = menu.getBoundingClientRect();
  const at = placeMenu(x, y, rect.width, rect.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${at.left}px`;
  menu.style.top = `${at.top}px`;

  const onPointer = (event: PointerEvent) => {
    if (!menu.contains(event.target as Node)) closeContextMenu();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') closeContextMenu();
  };
  const onClose = () => closeContextMenu();
  document.addEventListener('pointerdown', onPointer, true);
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('blur', onClose);
  window.addEventListener('resize', onClose);
  openMenu = {
    element: menu,
    refocus: giveBack,
    detach: () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', onClose);
      window.removeEventListener('resize', onClose);
    },
  };
  menu.querySelector<HTMLButtonElement>('button.menu-item:not(:disabled)')?.focus();
}

/** The web view's own menu stays only where text is edited (copy and paste). */
export function suppressBrowserMenu(): void {
  document.addEventListener('contextmenu', (event) => {
    const target = event.target as HTMLElement | null;
    if (target?.closest('input, textarea, [contenteditable=""], [contenteditable="true"]')) return;
    event.preventDefault();
  });
}

// ---- Prompt dialog ----

export interface PromptOptions {
  title: string;
  label: string;
  value?: string;
  action?: string;
  password?: boolean;
  submit?: (text: string) => unknown;
}

let answerOpenPrompt: ((value: string | null) => void) | null = null;

export function showPrompt(options: PromptOptions): Promise<string | null> {
  answerOpenPrompt?.(null);
  const dialog = document.getElementById('prompt-dialog') as HTMLDialogElement;
  const form = document.getElementById('prompt-form') as HTMLFormElement;
  const field = form.elements.namedItem('value') as HTMLInputElement;
  const error = document.getElementById('prompt-error') as HTMLElement;
  const ok = document.getElementById('prompt-ok') as HTMLButtonElement;
  (document.getElementById('prompt-title') as HTMLElement).textContent = options.title;
  (document.getElementById('prompt-label') as HTMLElement).textContent = options.label;
  error.textContent = '';
  ok.textContent = options.action ?? 'OK';
  field.type = options.password ? 'password' : 'text';
  field.value = options.value ?? '';

  const back = focusReturner();
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value: string | null) => {
      if (settled) return;
      settled = true;
      answerOpenPrompt = null;
      form.removeEventListener('submit', onSubmit);
      dialog.removeEventListener('close', onClose);
      resolve(value);
    };
    const onSubmit = async (event: SubmitEvent) => {
      const submitter = event.submitter as HTMLButtonElement | null;
      if (submitter && submitter.value !== 'ok') return;
      event.preventDefault();
      const text = field.value;
      try {
        if (options.submit) await options.submit(text);
      } catch (failure) {
        error.textContent = errorText(failure);
        return;
      }
      finish(text);
      dialog.close('ok');
      back();
    };
    const onClose = () => {
      field.value = '';
      finish(null);
      back();
    };
    answerOpenPrompt = (value) => {
      finish(value);
    };
    form.addEventListener('submit', onSubmit);
    dialog.addEventListener('close', onClose);
    if (!dialog.open) dialog.showModal();
    field.select();
  });
}

// ---- Secrets on the clipboard ----

/**
 * Copies the text and, after the delay, empties the clipboard if it still holds exactly that text. The desktop window
 * does both itself (it knows whether it still owns the clipboard, where reading it back may fail while the window is
 * not focused); elsewhere the web clipboard is written and read back.
 */
export async function copySecret(text: string, delay = 30000): Promise<void> {
  try {
    await writeSecretText(text, delay);
    return;
  } catch {
    // no clipboard of the window's own: the web clipboard below
  }
  await copyText(text);
  setTimeout(() => {
    void (async () => {
      try {
        if ((await readClipboardText()) === text) await copyText('');
      } catch {
        // Clearing is best effort.
      }
    })();
  }, delay);
}
