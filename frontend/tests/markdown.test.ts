// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHUNK, codeBlock, MarkdownView, renderMarkdown } from '../src/markdown';

const labels = { copy: 'Copy', copied: 'Copied' };

const ELEMENTS = new Set(['p', 'br', 'ul', 'ol', 'li', 'code', 'strong', 'div', 'span', 'button', 'pre', 'svg', 'use']);
const ATTRIBUTES = new Set(['class', 'start', 'type', 'title', 'aria-label', 'href']);

/** Fails on any element or attribute outside the renderer's fixed set; every text must sit in a text node. */
function checkSafe(root: Node): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) continue;
    expect(node.nodeType).toBe(Node.ELEMENT_NODE);
    const element = node as Element;
    const tag = element.localName;
    expect(ELEMENTS.has(tag), `element ${tag}`).toBe(true);
    for (const attribute of element.getAttributeNames()) {
      expect(ATTRIBUTES.has(attribute), `attribute ${attribute} on ${tag}`).toBe(true);
      if (attribute === 'href') {
        expect(tag).toBe('use');
        expect(element.getAttribute('href')).toMatch(/^#i-(copy|check)$/);
      }
    }
    if (tag === 'svg' || tag === 'use') expect(element.closest('button.md-copy')).not.toBeNull();
    if (tag === 'div' || tag === 'span' || tag === 'button' || tag === 'pre') expect(element.closest('div.md-code')).not.toBeNull();
  }
}

/** A compact picture of the blocks: texts quoted, elements by tag (class, start), code blocks by label and text. */
function shape(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.textContent);
  const element = node as Element;
  if (element.localName === 'div' && element.classList.contains('md-code')) {
    const lang = element.querySelector('.md-lang')!.textContent;
    return `CODE[${lang}]${JSON.stringify(element.querySelector('pre > code')!.textContent)}`;
  }
  if (element.localName === 'br') return 'br';
  let head = element.localName;
  if (element.className) head += `.${element.className}`;
  if (element.hasAttribute('start')) head += `[${element.getAttribute('start')}]`;
  return `${head}(${[...element.childNodes].map(shape).join(',')})`;
}

function render(text: string): string {
  const fragment = renderMarkdown(text, labels);
  checkSafe(fragment);
  return [...fragment.childNodes].map(shape).join(' ');
}

describe('the Markdown renderer', () => {
  it.each([
    ['two lines are one paragraph with a break', 'one\ntwo', 'p("one",br,"two")'],
    ['a blank line makes two paragraphs', 'one\n\ntwo', 'p("one") p("two")'],
    ['CR LF and lone CR end lines too', 'a\r\nb\rc', 'p("a",br,"b",br,"c")'],
    ['bullets then an item numbered 1', '- a\n* b\n1. c', 'ul(li("a"),li("b")) ol(li("c"))'],
    ['items numbered 3 and 4', '3. x\n4) y', 'ol[3](li("x"),li("y"))'],
    ['a number written with a paren starts a list', '1) x', 'ol(li("x"))'],
    ['the start keeps the digits as written', '01. x', 'ol[01](li("x"))'],
    ['a continuation line joins the item', '- a\n  more', 'ul(li("a",br,"more"))'],
    ['an unindented line ends the list', '- a\nafter', 'ul(li("a")) p("after")'],
    ['an indented item does not nest', '- a\n  - b', 'ul(li("a"),li("b"))'],
    ['a blank line closes a list', '- a\n\n- b', 'ul(li("a")) ul(li("b"))'],
    ['an empty item', '- ', 'ul(li())'],
    ['a fence with a label', '```sh\nls -l\n```', 'CODE[sh]"ls -l"'],
    ['an unclosed fence takes the rest', 'x\n```\na\n\nb', 'p("x") CODE[]"a\\n\\nb"'],
    ['tildes keep backticks inside', '~~~\n```\n~~~', 'CODE[]"```"'],
    ['four backticks close three', '```\na\n````\nb', 'CODE[]"a" p("b")'],
    ['three backticks and text close three', '```\na\n```x\nb', 'CODE[]"a" p("b")'],
    ['three do not close four', '````\na\n```\n````', 'CODE[]"a\\n```"'],
    ['the label stops at other characters', '```c++ {x}\n', 'CODE[c++]""'],
    ['an indented fence', '  ```py\nx\n  ```', 'CODE[py]"x"'],
    ['headings of one to six #', '# a\n###### b', 'p.md-heading("a") p.md-heading("b")'],
    ['# without a blank is text', '#a', 'p("#a")'],
    ['seven # are text', '####### a', 'p("####### a")'],
    ['a heading closes the paragraph', 'a\n# h\nb', 'p("a") p.md-heading("h") p("b")'],
    ['three hyphens are text', '---', 'p("---")'],
    ['1.5 and a word is text', '1.5 apples', 'p("1.5 apples")'],
    ['three spaced asterisks are an item', '* * *', 'ul(li("* *"))'],
    ['a line that starts with bold is text', '**bold** text', 'p(strong("bold")," text")'],
    ['code spans keep their text', 'run `ls **x**` now', 'p("run ",code("ls **x**")," now")'],
    ['bold around a code span', '**see `x`**', 'p(strong("see ",code("x")))'],
    ['two backticks stay literal', 'a `` b', 'p("a `` b")'],
    ['four asterisks stay literal', '****', 'p("****")'],
    ['links, single asterisks and tags are literal', '[a](b) *c* <i>d</i>', 'p("[a](b) *c* <i>d</i>")'],
    ['paragraph lines keep their indentation', 'a\n b', 'p("a",br," b")'],
    ['an empty text is empty', '', ''],
  ])('%s', (_name, text, expected) => {
    expect(render(text)).toBe(expected);
  });

  it.each([
    ['a script tag', '<script>alert(1)</script>', 'p("<script>alert(1)</script>")'],
    ['an inline handler', '<img src=x onerror=alert(1)>', 'p("<img src=x onerror=alert(1)>")'],
    ['a javascript: link', '[a](javascript:alert(1))', 'p("[a](javascript:alert(1))")'],
    ['a data: link', '[a](data:text/html,x)', 'p("[a](data:text/html,x)")'],
    ['a bare address', 'see https://127.0.0.1/x', 'p("see https://127.0.0.1/x")'],
    ['entities stay as typed', '&lt;b&gt; &#60; &amp;', 'p("&lt;b&gt; &#60; &amp;")'],
    ['three asterisks around a word', '***a***', 'p(strong("*a"),"*")'],
    ['bold inside bold', '**a **b** c**', 'p(strong("a "),"b",strong(" c"))'],
    ['a lone marker', '**', 'p("**")'],
    ['a fence label that tries to close an attribute', '```"><script>\nx\n```', 'CODE[]"x"'],
    ['NUL', 'a\u0000b', 'p("a\\u0000b")'],
    ['U+2028 stays inside its line', '- a\u2028b', 'ul(li("a\u2028b"))'],
    ['CR-only line ends', '- a\r- b\r\rc', 'ul(li("a"),li("b")) p("c")'],
  ])('shows %s literally', (_name, text, expected) => {
    expect(render(text)).toBe(expected);
  });

  // A renderer that backtracks or rescans would take minutes here (the test's own timeout catches it).
  it('reads huge lines in one pass', () => {
    const line = 'x'.repeat(1 << 20);
    expect(render(line)).toBe(`p(${JSON.stringify(line)})`);
    const ticks = '`'.repeat(100000);
    expect(render(ticks)).toBe('CODE[]""');
    expect(render(`a${ticks}`)).toBe(`p(${JSON.stringify(`a${ticks}`)})`);
    const stars = renderMarkdown(`a${'*'.repeat(100000)}`, labels);
    expect(stars.textContent).toBe(`a${'*'.repeat(20000)}`);
    expect(stars.querySelectorAll('strong')).toHaveLength(20000);
    const mixed = renderMarkdown('`a` **b** '.repeat(5000) + '`', labels);
    expect(mixed.querySelectorAll('code')).toHaveLength(5000);
    expect(mixed.querySelectorAll('strong')).toHaveLength(5000);
  });
});

describe('the code block', () => {
  afterEach(() => {
    vi.useRealTimers();
    delete window.__HALCYRA_IPC__;
  });

  function fakeIpc(fail: boolean) {
    const copied: string[] = [];
    window.__HALCYRA_IPC__ = {
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        expect(cmd).toBe('plugin:clipboard-manager|write_text');
        if (fail) throw 'no clipboard';
        copied.push(String(args?.text));
      },
      Channel: class {
        onmessage = null;
      },
      listen: async () => 1,
      unlisten: async () => undefined,
    };
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: async () => Promise.reject(new Error('denied')) },
      configurable: true,
    });
    return copied;
  }

  it('copies the exact text, shows Copied, and comes back after 1.5 s', async () => {
    vi.useFakeTimers();
    const copied = fakeIpc(false);
    const text = '  echo "<b>" &amp;\n\ttail\n';
    const block = codeBlock(text, labels, 'shell');
    checkSafe(block);
    expect(block.querySelector('.md-lang')!.textContent).toBe('shell');
    const button = block.querySelector<HTMLButtonElement>('button.tool.md-copy')!;
    expect(button.type).toBe('button');
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(copied).toEqual([text]);
    expect(button.textContent).toBe('Copied');
    expect(button.querySelector('use')!.getAttribute('href')).toBe('#i-check');
    await vi.advanceTimersByTimeAsync(1499);
    expect(button.textContent).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1);
    expect(button.textContent).toBe('Copy');
    expect(button.querySelector('use')!.getAttribute('href')).toBe('#i-copy');
  });

  it('stays as it is when the clipboard refuses', async () => {
    fakeIpc(true);
    const block = codeBlock('x', labels);
    const button = block.querySelector<HTMLButtonElement>('button')!;
    button.click();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(button.textContent).toBe('Copy');
  });
});

/** The elements of one whole rendering of a text, as HTML. */
function wholeHtml(text: string): string {
  const whole = document.createElement('div');
  whole.append(renderMarkdown(text, labels));
  return whole.innerHTML;
}

describe('a growing answer', () => {
  const sample = [
    '# Disk use',
    '',
    'The **largest** folders:',
    '1. `/var/log` with',
    '   old logs',
    '2. /home',
    '',
    '```sh',
    'du -sh /* | sort -h',
    '',
    '```',
    '- one\r\n- two\r',
    '',
    '~~~',
    'unclosed',
  ].join('\n');

  it('ends with the elements of one whole rendering, split at every point', () => {
    const whole = document.createElement('div');
    whole.append(renderMarkdown(sample, labels));
    for (let cut = 0; cut <= sample.length; cut++) {
      const container = document.createElement('div');
      const view = new MarkdownView(container, labels);
      view.update(sample.slice(0, cut));
      view.update(sample);
      expect(container.innerHTML, `cut at ${cut}`).toBe(whole.innerHTML);
    }
  });

  it('matches the whole rendering after every piece of a stream', () => {
    const container = document.createElement('div');
    const view = new MarkdownView(container, labels);
    for (let end = 1; end <= sample.length; end += 7) {
      const text = sample.slice(0, end);
      view.update(text);
      expect(container.innerHTML, `at ${end}`).toBe(wholeHtml(text));
    }
  });

  it('shows a long text a bounded step at a time, each step a prefix rendered as a whole, the last one whole', () => {
    for (const budget of [1, 7, 40]) {
      const container = document.createElement('div');
      const view = new MarkdownView(container, labels);
      let shown = 0;
      while (!view.step(sample, budget)) {
        const now = view.shownLength;
        expect(now - shown, `budget ${budget}`).toBeGreaterThan(0);
        expect(now - shown, `budget ${budget}`).toBeLessThanOrEqual(budget);
        // Cut after the last line end in range, where there is one.
        const range = sample.slice(shown, shown + budget);
        if (range.includes('\n')) expect(now, `budget ${budget}`).toBe(shown + range.lastIndexOf('\n') + 1);
        const prefix = document.createElement('div');
        prefix.append(renderMarkdown(sample.slice(0, now), labels));
        expect(container.innerHTML, `budget ${budget} at ${now}`).toBe(prefix.innerHTML);
        shown = now;
      }
      const whole = document.createElement('div');
      whole.append(renderMarkdown(sample, labels));
      expect(container.innerHTML, `budget ${budget}`).toBe(whole.innerHTML);
      expect(view.shownLength).toBe(sample.length);
    }
  });

  it('cuts a step after a line end and renders at most the budget past what is shown', () => {
    const container = document.createElement('div');
    const view = new MarkdownView(container, labels);
    expect(view.step('one\ntwo\nthree', 9)).toBe(false);
    expect(container.innerHTML).toBe('<p>one<br>two</p>');
    expect(view.step('one\ntwo\nthree', 9)).toBe(true);
    expect(container.innerHTML).toBe('<p>one<br>two<br>three</p>');
    // No line end in range: the cut falls at the budget.
    const other = document.createElement('div');
    const long = new MarkdownView(other, labels);
    expect(long.step('abcdefgh', 3)).toBe(false);
    expect(other.textContent).toBe('abc');
  });

  it('keeps the settled blocks and renders a text that does not continue the last afresh', () => {
    const container = document.createElement('div');
    const view = new MarkdownView(container, labels);
    view.update('# a\n\npara');
    const heading = container.firstChild;
    view.update('# a\n\npara more');
    expect(container.firstChild).toBe(heading);
    view.update('other');
    expect(container.innerHTML).toBe('<p>other</p>');
  });
});

describe('a long answer', () => {
  const headings = (from: number, n: number) => Array.from({ length: n }, (_, i) => `# h${from + i}\n`).join('');
  // Lists and paragraphs with no blank line between them: every block stays pending until the next heading.
  const pendingRun = (n: number) => Array.from({ length: n }, (_, i) => `- item ${i}\nline ${i}\n`).join('');
  const groups = (container: Element) => [...container.children].map((c) => (c.className === 'md-chunk' ? c.childElementCount : 0));

  it('holds up to CHUNK blocks directly and more in groups of CHUNK', () => {
    for (const [n, expected] of [
      [CHUNK, Array(CHUNK).fill(0)],
      [CHUNK + 1, [CHUNK, 1]],
      [3 * CHUNK, [CHUNK, CHUNK, CHUNK]],
    ] as const) {
      const whole = document.createElement('div');
      whole.append(renderMarkdown(headings(0, n), labels));
      expect(groups(whole), `${n} blocks`).toEqual(expected);
      expect(whole.textContent).toBe(Array.from({ length: n }, (_, i) => `h${i}`).join(''));
    }
  });

  it('matches the whole rendering while pending blocks cross the group size both ways', () => {
    // Settled headings up to just below the group size, then pending blocks that take the answer past it, then
    // a heading that settles them, more headings, and pending blocks across the next group's end.
    const text = headings(0, CHUNK - 3) + pendingRun(4) + headings(1000, CHUNK - 4) + pendingRun(6) + '# end\n';
    const container = document.createElement('div');
    const view = new MarkdownView(container, labels);
    const seen = new Set<string>();
    for (let end = 1; end <= text.length; end += 5) {
      const prefix = text.slice(0, end);
      view.update(prefix);
      expect(container.innerHTML, `at ${end}`).toBe(wholeHtml(prefix));
      seen.add(container.querySelector(':scope > .md-chunk') ? String(container.childElementCount) : 'direct');
    }
    view.update(text);
    expect(container.innerHTML).toBe(wholeHtml(text));
    // The stream went through direct blocks and through two and three groups.
    expect(seen).toEqual(new Set(['direct', '2', '3']));
  });

  it('goes back to direct blocks when a shorter text replaces a grouped one', () => {
    const container = document.createElement('div');
    const view = new MarkdownView(container, labels);
    view.update(headings(0, 2 * CHUNK));
    expect(groups(container)).toEqual([CHUNK, CHUNK]);
    view.update('other');
    expect(container.innerHTML).toBe('<p>other</p>');
  });
});
