// jsdom has dialog elements without their modal behaviour; this gives them the part the dialogs rely on: opening,
// closing with its close event, and the focus going back to where it was at the opening, as a browser does (not
// to an element that is hidden by then, which leaves the focus on the page's body).
const openers = new WeakMap<HTMLDialogElement, Element | null>();

export function installDialogShim(): void {
  const proto = HTMLDialogElement.prototype as unknown as Record<string, unknown>;
  proto.showModal = function (this: HTMLDialogElement) {
    if (!this.open) openers.set(this, document.activeElement);
    this.setAttribute('open', '');
  };
  proto.close = function (this: HTMLDialogElement, value?: string) {
    if (!this.open) return;
    if (value !== undefined) this.returnValue = value;
    this.removeAttribute('open');
    const active = document.activeElement;
    if (active instanceof HTMLElement && this.contains(active)) {
      active.blur();
      const opener = openers.get(this);
      if (opener instanceof HTMLElement && opener.isConnected && opener.closest('[hidden]') === null) opener.focus();
    }
    this.dispatchEvent(new Event('close'));
  };
}
