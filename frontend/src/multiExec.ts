// MultiExec: a page-wide mode in which what the user types into the visible SSH tab is also sent to every other
// connected SSH session. Every SSH view is a member; the toolbar button, the views' banners and menu entries and
// the tabs' markers follow the group through `subscribe`.
import { onLanguageChange, translator } from './i18n';
import { terminalToolsStrings } from './strings';
import { el, icon } from './ui';

const t = translator(terminalToolsStrings);

export interface MultiExecMember {
  /** True while the member's view has an open session. */
  alive(): boolean;
  /** Writes a text to that session. */
  send(text: string): void;
}

/**
 * The widget's own answers to the program, when one makes up a whole chunk: cursor position, device attribute
 * and status reports, focus and mouse reports, mode reports; and any complete OSC string (ended by BEL or ST)
 * or DCS, SOS, PM or APC string (ended by ST), which is how the widget answers colour queries and DECRQSS.
 * None of them is typing, and none is sent to the other sessions.
 */
const CSI_REPLY = /^\x1b\[(?:[?>=]?[\d;:]*[Rcn]|[IO]|<[\d;]*[Mm]|M[\s\S]{3}|\d+;\d+;\d+\$y|\?[\d;]*\$y)$/;
const OSC_REPLY = /^\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)$/;
const STRING_REPLY = /^\x1b[PX^_][^\x1b]*\x1b\\$/;

export function isTerminalReply(chunk: string): boolean {
  if (chunk.startsWith('\x1b[')) return CSI_REPLY.test(chunk);
  if (chunk.startsWith('\x1b]')) return OSC_REPLY.test(chunk);
  return STRING_REPLY.test(chunk);
}

export class MultiExecGroup {
  private readonly members = new Set<MultiExecMember>();
  private readonly listeners = new Set<() => void>();
  private enabled = false;

  get on(): boolean {
    return this.enabled;
  }

  /** Members whose view has a session. */
  get count(): number {
    let n = 0;
    for (const member of this.members) if (member.alive()) n++;
    return n;
  }

  /** At least one SSH view exists, connected or not. */
  get available(): boolean {
    return this.members.size > 0;
  }

  set(flag: boolean): void {
    const next = flag && this.available;
    if (next === this.enabled) return;
    this.enabled = next;
    this.notify();
  }

  toggle(): void {
    this.set(!this.enabled);
  }

  register(member: MultiExecMember): () => void {
    this.members.add(member);
    this.notify();
    return () => {
      if (!this.members.delete(member)) return;
      if (this.members.size === 0) this.enabled = false;
      this.notify();
    };
  }

  notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  broadcast(from: MultiExecMember, chunk: string): void {
    if (!this.enabled || isTerminalReply(chunk)) return;
    for (const member of this.members) if (member !== from && member.alive()) member.send(chunk);
  }

  sendToAll(text: string): void {
    for (const member of this.members) if (member.alive()) member.send(text);
  }
}

/** The page's group. */
export const multiExec = new MultiExecGroup();

/** Runs `render` now, on every change of the group and on every language switch; returns the end of both. */
export function followMultiExec(group: MultiExecGroup, render: () => void): () => void {
  render();
  const stopGroup = group.subscribe(render);
  const stopLanguage = onLanguageChange(render);
  return () => {
    stopGroup();
    stopLanguage();
  };
}

/** The banner at the top of an SSH view; shown while MultiExec is on. */
export function multiExecBanner(group: MultiExecGroup): { el: HTMLElement; dispose: () => void } {
  const banner = el('div', 'multiexec-banner');
  banner.hidden = true;
  const text = el('span', 'multiexec-text');
  const off = el('button', 'multiexec-off');
  off.type = 'button';
  off.addEventListener('click', () => group.set(false));
  banner.append(icon('keyboard'), text, off);
  const dispose = followMultiExec(group, () => {
    banner.hidden = !group.on;
    text.textContent = t('mx.banner', { n: group.count });
    off.textContent = t('mx.off');
  });
  return { el: banner, dispose };
}

/** The marker after an SSH tab's title; returns the end of its subscriptions. */
export function multiExecTabMarker(group: MultiExecGroup, tab: HTMLElement, after: Element): () => void {
  const marker = el('span', 'tab-multiexec');
  marker.append(icon('keyboard'));
  after.after(marker);
  return followMultiExec(group, () => {
    marker.hidden = !group.on;
    marker.title = t('mx.tabTip');
    tab.classList.toggle('multiexec', group.on);
  });
}

/** The toolbar button: disabled while no SSH tab exists, "on" and pressed while MultiExec is on. */
export function wireMultiExecButton(group: MultiExecGroup, button: HTMLButtonElement): () => void {
  button.addEventListener('click', () => group.toggle());
  return followMultiExec(group, () => {
    button.disabled = !group.available;
    button.classList.toggle('on', group.on);
    button.setAttribute('aria-pressed', String(group.on));
  });
}
