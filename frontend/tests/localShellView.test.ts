// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { defaultShell, LOCAL_SHELL_KEY, LocalShellMenu, LocalShellView } from '../src/localShellView';
import type { LocalShell } from '../src/types';
import { closed, settle, type Backend } from './terminalFakes';
import { freshBackend, GREY, RED, RESET, sentCommands } from './viewFixture';

let b: Backend;
beforeEach(() => {
  b = freshBackend();
});

const commands = () => sentCommands(b);

describe('the local shell view', () => {
  const shell: LocalShell = { id: 'bash', name: 'Bash', kind: 'unix' };

  it('opens with the grid size, resizes, and restarts on Enter after a failure or an end', async () => {
    LocalShellView(shell, document.body, b.deps);
    const widget = b.widgets[0]!;
    b.opens[0]!.reject('no pty');
    await settle();
    expect(widget.written).toBe(`${RED}Could not open the local terminal: no pty${RESET}\r\n${GREY}Press Enter to start the terminal again.${RESET}\r\n`);
    widget.type('\r');
    b.opens[1]!.resolve('l1');
    await settle();
    widget.resize(120, 40);
    widget.type('ls\r');
    expect(commands()).toEqual([
      ['local_open', 'bash', 80, 24],
      ['local_open', 'bash', 80, 24],
      ['local_resize', 'l1', 80, 24],
      ['local_resize', 'l1', 120, 40],
      ['local_write', 'l1', 'ls\r'],
    ]);
    await b.channels[1]!.deliver({ kind: 'stats', stats: {} as never });
    await b.channels[1]!.deliver(closed());
    expect(widget.written).toContain(`\r\n${GREY}[session closed]${RESET}\r\n${GREY}Press Enter to start the terminal again.`);
  });
});

describe('the local shell menu', () => {
  function page() {
    document.body.innerHTML = `
      <span id="local-sep" hidden></span>
      <span id="local-split" hidden><button id="btn-local"></button><button id="btn-local-menu"></button></span>`;
  }
  const shells: LocalShell[] = [
    { id: 'bash', name: 'Bash', kind: 'unix' },
    { id: 'zsh', name: 'Zsh', kind: 'unix' },
  ];

  it('picks the stored default, falls back to the first shell and marks the default in the menu', async () => {
    expect(defaultShell(shells, 'zsh')?.id).toBe('zsh');
    expect(defaultShell(shells, 'fish')?.id).toBe('bash');
    expect(defaultShell([], 'fish')).toBeNull();
    page();
    b.shells = shells;
    b.preferences.set(LOCAL_SHELL_KEY, 'fish');
    const opened: string[] = [];
    new LocalShellMenu((shell) => opened.push(shell.id), b.deps);
    await settle();
    expect(document.getElementById('local-split')!.hidden).toBe(false);
    expect(document.getElementById('local-sep')!.hidden).toBe(false);
    document.getElementById('btn-local')!.click();
    document.getElementById('btn-local-menu')!.click();
    const items = [...document.querySelectorAll('.context-menu .menu-item')] as HTMLButtonElement[];
    expect(items.map((i) => [i.textContent, i.querySelector('use')?.getAttribute('href') ?? null])).toEqual([
      ['Bash  ·  Default', '#i-check'],
      ['Zsh', null],
    ]);
    items[1]!.click();
    expect(opened).toEqual(['bash', 'zsh']);
    expect(b.preferences.get(LOCAL_SHELL_KEY)).toBe('zsh');
    // Showing the menu fetched the list again for the next time.
    expect(b.calls.filter(([n]) => n === 'local_shells')).toHaveLength(2);
  });

  it('stays hidden while the list is empty or cannot be fetched', async () => {
    page();
    b.shells = new Error('unsupported');
    const opened: string[] = [];
    new LocalShellMenu((shell) => opened.push(shell.id), b.deps);
    await settle();
    expect(document.getElementById('local-split')!.hidden).toBe(true);
    document.getElementById('btn-local')!.click();
    expect(opened).toEqual([]);
  });
});
