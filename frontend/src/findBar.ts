// The find bar of the SSH and serial views: a small box over the terminal's top right corner that searches the
// terminal's text, scrollback included, with the widget's search add-on.
import { translator } from './i18n';
import { terminalToolsStrings } from './strings';
import type { SearchDecorations, TerminalWidget } from './terminalView';
import { el, icon } from './ui';

const t = translator(terminalToolsStrings);

export const MATCH_COLOURS: SearchDecorations = {
  matchBackground: '#5c4a0e',
  matchBorder: '#facc15',
  matchOverviewRuler: '#facc15',
  activeMatchBackground: '#0b5d86',
  activeMatchBorder: '#38bdf8',
  activeMatchColorOverviewRuler: '#38bdf8',
};

/** The count's text, and whether it is the "no results" look. */
export function findCount(term: string, index: number | null, total: number): { text: string; none: boolean } {
  if (term === '') return { text: '', none: false };
  if (total === 0) return { text: t('find.none'), none: true };
  if (index === null) return { text: t('find.many', { total }), none: false };
  return { text: t('find.count', { index: index + 1, total }), none: false };
}

export interface FindBar {
  open(): void;
  close(): void;
  isOpen(): boolean;
}

function toolButton(iconName: string, extra = ''): HTMLButtonElement {
  const button = el('button', `tool icon-button${extra ? ` ${extra}` : ''}`);
  button.type = 'button';
  button.append(icon(iconName));
  return button;
}

export function TerminalFindBar(widget: TerminalWidget, container: HTMLElement): FindBar {
  const search = widget.search();
  const box = el('div', 'term-search');
  box.setAttribute('role', 'search');
  box.hidden = true;
  const input = el('input', 'term-search-input');
  input.type = 'text';
  input.spellcheck = false;
  input.autocomplete = 'off';
  const count = el('span', 'term-search-count');
  const caseButton = el('button', 'tool icon-button term-search-case', 'Aa');
  caseButton.type = 'button';
  caseButton.setAttribute('aria-pressed', 'false');
  const prev = toolButton('chevron-up');
  const next = toolButton('chevron-down');
  const closeButton = toolButton('close');
  box.append(input, count, caseButton, prev, next, closeButton);
  container.append(box);

  let caseSensitive = false;

  const showCount = (index: number | null, total: number) => {
    const shown = findCount(input.value, index, total);
    count.textContent = shown.text;
    box.classList.toggle('none', shown.none);
  };
  search.onResults(showCount);

  const find = (forward: boolean, incremental = false) => {
    const term = input.value;
    try {
      if (term === '') {
        search.clearDecorations();
        showCount(null, 0);
        return;
      }
      const options = { caseSensitive, incremental, decorations: MATCH_COLOURS };
      if (forward) search.findNext(term, options);
      else search.findPrevious(term, options);
    } catch (failure) {
      console.warn('[terminal] search failed', failure);
    }
  };

  const close = () => {
    if (box.hidden) return;
    box.hidden = true;
    try {
      search.clearDecorations();
    } catch (failure) {
      console.warn('[terminal] search failed', failure);
    }
    widget.focus();
  };

  const open = () => {
    input.placeholder = t('find.placeholder');
    input.setAttribute('aria-label', t('find.placeholder'));
    caseButton.title = t('find.matchCase');
    prev.title = t('find.prev');
    next.title = t('find.next');
    closeButton.title = t('find.close');
    if (widget.hasSelection()) {
      const selected = widget.selection();
      if (!/[\r\n]/.test(selected)) input.value = selected;
    }
    box.hidden = false;
    input.focus();
    input.select();
    if (input.value !== '') find(true, true);
  };

  input.addEventListener('input', () => find(true, true));
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === 'Enter') {
      event.preventDefault();
      find(!event.shiftKey);
    } else if (event.ctrlKey && event.key.toLowerCase() === 'f') {
      event.preventDefault();
      input.select();
    }
  });
  next.addEventListener('click', () => find(true));
  prev.addEventListener('click', () => find(false));
  closeButton.addEventListener('click', close);
  caseButton.addEventListener('click', () => {
    caseSensitive = !caseSensitive;
    caseButton.classList.toggle('on', caseSensitive);
    caseButton.setAttribute('aria-pressed', String(caseSensitive));
    find(true);
    input.focus();
  });

  return { open, close, isOpen: () => !box.hidden };
}
