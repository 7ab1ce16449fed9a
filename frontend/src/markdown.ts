// The copilot's answers as page elements: a small, fixed subset of Markdown read line by line (fenced code blocks,
// bullet and numbered lists with continuation lines, headings, paragraphs with line breaks; inside a line only code
// spans and bold). Everything else is the literal text it is. Every piece of the answer reaches the page as a text
// node inside p, br, ul, ol, li, code, strong and the code block's div, span, button and pre, with no attribute
// but class, start, type, title and aria-label (and the copy icon's href into the sprite): no markup, no links.
// A long answer's blocks sit in plain div groups (see `Blocks`).
import { copyText } from './api';

export interface CodeLabels {
  copy: string;
  copied: string;
}

const SVG = 'http://www.w3.org/2000/svg';
const COPIED_MS = 1500;

// One test per rule and line; none of them nests quantifiers, so no line can make them backtrack for long.
const FENCE = /^\s*(`{3,}|~{3,})\s*([A-Za-z0-9_+#.-]*)/;
const LIST_ITEM = /^\s*(?:[-*+]|(\d+)[.)])\s+/;
const CONTINUATION = /^\s{2,}\S/;
const HEADING = /^\s*#{1,6}\s+/;

function element<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  return node;
}

function copyIcon(name: string): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'i');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

/** The code-block widget: the language label, a copy button, and the block's text, shown and never run. */
export function codeBlock(text: string, labels: CodeLabels, language = ''): HTMLDivElement {
  const block = element('div', 'md-code');
  const bar = element('div', 'md-code-bar');
  const lang = element('span', 'md-lang');
  lang.textContent = language;
  const button = element('button', 'tool md-copy');
  button.type = 'button';
  const label = element('span');
  label.textContent = labels.copy;
  button.append(copyIcon('copy'), label);
  let timer: ReturnType<typeof setTimeout> | undefined;
  button.addEventListener('click', () => {
    copyText(text).then(
      () => {
        button.replaceChildren(copyIcon('check'), label);
        label.textContent = labels.copied;
        clearTimeout(timer);
        timer = setTimeout(() => {
          button.replaceChildren(copyIcon('copy'), label);
          label.textContent = labels.copy;
        }, COPIED_MS);
      },
      () => {
        // The clipboard refused: the button stays as it is.
      },
    );
  });
  bar.append(lang, button);
  const pre = element('pre');
  const code = element('code');
  code.textContent = text;
  pre.append(code);
  block.append(bar, pre);
  return block;
}

// ---- Inline content ----

/** The leftmost code span at or after `from`: [opening backtick, closing backtick], or null when there is none. */
function findCodeSpan(line: string, from: number): [number, number] | null {
  let at = line.indexOf('`', from);
  while (at >= 0 && at + 1 < line.length) {
    if (line[at + 1] !== '`') {
      const close = line.indexOf('`', at + 1);
      return close < 0 ? null : [at, close];
    }
    at += 1;
  }
  return null;
}

/** The leftmost bold at or after `from`: [opening marker, closing marker], the shortest content of at least one. */
function findBold(line: string, from: number): [number, number] | null {
  const open = line.indexOf('**', from);
  if (open < 0) return null;
  const close = line.indexOf('**', open + 3);
  return close < 0 ? null : [open, close];
}

/**
 * Appends the inline content of one line: text, code spans and bold. Each search goes on from where it stopped, and
 * a match found ahead is kept until the scan passes it, so a line is read in one pass however it is made.
 */
function appendInline(parent: Node, line: string): void {
  let pos = 0;
  let code: [number, number] | null | undefined;
  let bold: [number, number] | null | undefined;
  for (;;) {
    if (code === undefined || (code !== null && code[0] < pos)) code = findCodeSpan(line, pos);
    if (bold === undefined || (bold !== null && bold[0] < pos)) bold = findBold(line, pos);
    if (code === null && bold === null) break;
    const useCode = code !== null && (bold === null || code[0] < bold[0]);
    const [start, end] = (useCode ? code : bold) as [number, number];
    if (start > pos) parent.appendChild(document.createTextNode(line.slice(pos, start)));
    if (useCode) {
      const node = element('code');
      node.textContent = line.slice(start + 1, end);
      parent.appendChild(node);
      pos = end + 1;
    } else {
      const node = element('strong');
      appendInline(node, line.slice(start + 2, end));
      parent.appendChild(node);
      pos = end + 2;
    }
  }
  if (pos < line.length) parent.appendChild(document.createTextNode(line.slice(pos)));
}

// ---- Blocks ----

/** A line of the text and the offset in the raw text just after its line end (the text's length for the last). */
interface Line {
  text: string;
  end: number;
  complete: boolean;
}

/** The lines of a text: "\r\n", a lone "\r" and "\n" each end a line. */
function splitLines(text: string, from: number): Line[] {
  const lines: Line[] = [];
  let start = from;
  for (let i = from; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c !== 10 && c !== 13) continue;
    const stop = i;
    if (c === 13 && text.charCodeAt(i + 1) === 10) i += 1;
    // A "\r" at the very end may still be the first half of "\r\n"; its line counts as complete either way.
    lines.push({ text: text.slice(start, stop), end: i + 1, complete: true });
    start = i + 1;
  }
  lines.push({ text: text.slice(start), end: text.length, complete: false });
  return lines;
}

interface Rendered {
  fragment: DocumentFragment;
  /** The offset in the raw text after the last complete line at which nothing was pending, and the blocks before it. */
  settledAt: number;
  settledBlocks: number;
}

/**
 * Renders the lines of text from `from` on. A point after a complete blank line, heading or closed fence leaves
 * nothing pending (no paragraph lines, no open list, no open fence), so what follows it renders the same on its own:
 * the last such point is reported for a caller that renders a growing text piece by piece.
 */
function renderFrom(text: string, from: number, labels: CodeLabels): Rendered {
  const fragment = document.createDocumentFragment();
  const lines = splitLines(text, from);
  let paragraph: string[] = [];
  let list: { element: HTMLOListElement | HTMLUListElement; numbered: boolean } | null = null;
  let settledAt = from;
  let settledBlocks = 0;
  const settle = (line: Line) => {
    if (!line.complete) return;
    settledAt = line.end;
    settledBlocks = fragment.childNodes.length;
  };

  const flush = () => {
    if (paragraph.length === 0) return;
    const p = element('p');
    paragraph.forEach((content, index) => {
      if (index > 0) p.appendChild(element('br'));
      appendInline(p, content);
    });
    fragment.appendChild(p);
    paragraph = [];
  };

  for (let index = 0; index < lines.length; index++) {
    const line = lines[index] as Line;
    const content = line.text;

    const fence = FENCE.exec(content);
    if (fence) {
      flush();
      list = null;
      const run = fence[1] as string;
      const body: string[] = [];
      let closed: Line | null = null;
      for (index += 1; index < lines.length; index++) {
        const inner = lines[index] as Line;
        if (inner.text.trim().startsWith(run)) {
          closed = inner;
          break;
        }
        body.push(inner.text);
      }
      fragment.appendChild(codeBlock(body.join('\n'), labels, fence[2] ?? ''));
      if (closed) settle(closed);
      continue;
    }

    const item = LIST_ITEM.exec(content);
    if (item) {
      flush();
      const digits = item[1];
      const numbered = digits !== undefined;
      if (!list || list.numbered !== numbered) {
        const created: HTMLOListElement | HTMLUListElement = numbered ? element('ol') : element('ul');
        if (digits !== undefined && digits !== '1') created.setAttribute('start', digits);
        fragment.appendChild(created);
        list = { element: created, numbered };
      }
      const li = element('li');
      appendInline(li, content.slice(item[0].length));
      list.element.appendChild(li);
      continue;
    }

    if (content.trim() === '') {
      flush();
      list = null;
      settle(line);
      continue;
    }

    if (list && CONTINUATION.test(content)) {
      const last = list.element.lastElementChild as HTMLLIElement;
      last.appendChild(element('br'));
      appendInline(last, content.trim());
      continue;
    }

    const heading = HEADING.exec(content);
    if (heading) {
      flush();
      list = null;
      const p = element('p', 'md-heading');
      appendInline(p, content.slice(heading[0].length));
      fragment.appendChild(p);
      settle(line);
      continue;
    }

    list = null;
    paragraph.push(content);
  }
  flush();
  return { fragment, settledAt, settledBlocks };
}

/**
 * A long answer's top-level blocks go into groups of this many (`div.md-chunk`): each layout of the answer then
 * walks the groups and the last group's blocks, where it walked every block before (tens of milliseconds per
 * change at 10,000 blocks). An answer of at most this many blocks holds them directly.
 */
export const CHUNK = 128;

/**
 * The top-level blocks of an answer in a container: directly while there are at most CHUNK of them, else in
 * groups of CHUNK (the last one partial). Where each block sits depends only on how many there are, so blocks
 * added and removed piece by piece end as the same blocks placed at once would.
 */
class Blocks {
  private count = 0;

  constructor(private readonly container: Node & ParentNode) {}

  clear(): void {
    this.container.replaceChildren();
    this.count = 0;
  }

  /** Adds blocks after the last one. */
  append(nodes: readonly Node[]): void {
    if (nodes.length === 0) return;
    const total = this.count + nodes.length;
    // New elements are put together apart and go into the page in one insertion each.
    const batch = (of: readonly Node[]): DocumentFragment => {
      const fragment = document.createDocumentFragment();
      for (const node of of) fragment.appendChild(node);
      return fragment;
    };
    if (total <= CHUNK) {
      this.container.appendChild(batch(nodes));
      this.count = total;
      return;
    }
    let pending = nodes;
    if (this.count <= CHUNK) {
      // Going from direct blocks to groups: the blocks already there go first.
      pending = [...this.container.childNodes, ...nodes];
      this.container.replaceChildren();
      this.count = 0;
    }
    // The last group takes what it has room for; the rest makes new groups.
    const room = this.count % CHUNK === 0 ? 0 : CHUNK - (this.count % CHUNK);
    if (room > 0) this.container.lastChild!.appendChild(batch(pending.slice(0, room)));
    const groups = document.createDocumentFragment();
    for (let at = room; at < pending.length; at += CHUNK) {
      const group = element('div', 'md-chunk');
      group.appendChild(batch(pending.slice(at, at + CHUNK)));
      groups.appendChild(group);
    }
    this.container.appendChild(groups);
    this.count = total;
  }

  /** Keeps the first `keep` blocks and removes the rest. */
  truncate(keep: number): void {
    if (keep >= this.count) return;
    if (this.count <= CHUNK) {
      while (this.container.childNodes.length > keep) this.container.lastChild!.remove();
    } else if (keep <= CHUNK) {
      // Back to direct blocks: the ones kept are all in the first group.
      const kept = [...this.container.firstChild!.childNodes].slice(0, keep);
      this.container.replaceChildren();
      for (const node of kept) this.container.appendChild(node);
    } else {
      const groups = Math.ceil(keep / CHUNK);
      while (this.container.childNodes.length > groups) this.container.lastChild!.remove();
      const last = this.container.lastChild!;
      while (last.childNodes.length > keep - (groups - 1) * CHUNK) last.lastChild!.remove();
    }
    this.count = keep;
  }
}

/** The page elements of a Markdown text. */
export function renderMarkdown(text: string, labels: CodeLabels): DocumentFragment {
  const placed = document.createDocumentFragment();
  new Blocks(placed).append([...renderFrom(text, 0, labels).fragment.childNodes]);
  return placed;
}

/**
 * A growing answer shown in a container. Blocks before the last point at which nothing is pending stay as they
 * are; only the text after that point is rendered again, so a long streamed answer costs about one whole
 * rendering in all, and the container ends with the same elements as one whole rendering of the final text.
 */
export class MarkdownView {
  private text = '';
  private settledAt = 0;
  private settledBlocks = 0;
  private readonly blocks: Blocks;

  constructor(
    readonly container: HTMLElement,
    private readonly labels: CodeLabels,
  ) {
    this.blocks = new Blocks(container);
    this.blocks.clear();
  }

  update(text: string): void {
    if (!text.startsWith(this.text) || this.text === '') {
      this.blocks.clear();
      this.settledAt = 0;
      this.settledBlocks = 0;
    } else {
      // Drop the unsettled tail; the settled blocks stay.
      this.blocks.truncate(this.settledBlocks);
    }
    this.text = text;
    const rendered = renderFrom(text, this.settledAt, this.labels);
    this.settledAt = rendered.settledAt;
    this.settledBlocks += rendered.settledBlocks;
    this.blocks.append([...rendered.fragment.childNodes]);
  }

  /** How many characters of the text are shown. */
  get shownLength(): number {
    return this.text.length;
  }

  /**
   * Shows text, or a prefix of it: at most `budget` characters past what is shown are rendered, cut after the
   * last line end in that range where there is one. True once the whole text is shown. Each prefix shows as a
   * streamed answer of that length would, so a long text can be shown a piece per frame.
   */
  step(text: string, budget: number): boolean {
    const from = this.text !== '' && text.startsWith(this.text) ? this.text.length : 0;
    if (text.length - from <= budget) {
      this.update(text);
      return true;
    }
    const limit = from + Math.max(1, budget);
    const lineEnd = text.lastIndexOf('\n', limit - 1);
    this.update(text.slice(0, lineEnd >= from ? lineEnd + 1 : limit));
    return false;
  }
}
