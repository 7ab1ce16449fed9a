// Keeps the toolbar inside the window in every language: when its buttons do not fit, the labels of the less used
// buttons go first, then every label but the language's. Each button keeps its icon and its tooltip, which then
// names it.
import { onLanguageChange } from './i18n';

/** The classes of the steps, each hiding more labels than the one before. */
export const COMPACT_STEPS = ['compact-1', 'compact-2'] as const;

/** Applies the steps in order (0: every label) until the toolbar fits; the step it stopped at. */
export function fitStep(fits: () => boolean, apply: (step: number) => void): number {
  for (let step = 0; step < COMPACT_STEPS.length; step += 1) {
    apply(step);
    if (fits()) return step;
  }
  apply(COMPACT_STEPS.length);
  return COMPACT_STEPS.length;
}

/** Fits the toolbar now and again whenever the window, the language or the shown buttons change. */
export function keepToolbarFitting(toolbar: HTMLElement): void {
  const apply = (step: number) => {
    COMPACT_STEPS.forEach((name, i) => toolbar.classList.toggle(name, step > i));
  };
  // One pixel of slack: the widths are fractional.
  const fit = () => void fitStep(() => toolbar.scrollWidth <= toolbar.clientWidth + 1, apply);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(fit).observe(toolbar);
  // Buttons shown or hidden (the vault's, the local terminal's) and texts of another language; the classes this
  // sets are not watched.
  new MutationObserver(fit).observe(toolbar, { subtree: true, childList: true, characterData: true, attributeFilter: ['hidden'] });
  onLanguageChange(fit);
  fit();
}
