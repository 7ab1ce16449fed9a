// The snippets panel of the sidebar: saved commands, filtered by name or command, sent to the active SSH tab
// (or, while MultiExec is on, to every connected SSH session), and the dialog that adds and edits them.
import { api, copyText, errorText } from './api';
import { newUuid } from './editorLogic';
import { currentLocale, onLanguageChange, translator } from './i18n';
import { multiExec, type MultiExecGroup } from './multiExec';
import { terminalToolsStrings } from './strings';
import type { SessionView, SshHandle } from './sessionView';
import type { Snippet } from './types';
import { el, icon, showContextMenu } from './ui';

const t = translator(terminalToolsStrings);

/** The text sent for a snippet: every line break one CR, none at the end, then one CR when it runs at once. */
export function snippetText(snippet: Pick<Snippet, 'command' | 'enter'>): string {
  const text = snippet.command.replace(/\r\n|\n|\r/g, '\r').replace(/\r+$/, '');
  return snippet.enter ? `${text}\r` : text;
}

/** The snippets a filter shows, sorted by name in the interface language's collation. */
export function shownSnippets(snippets: readonly Snippet[], filter: string, locale: string): Snippet[] {
  const wanted = filter.trim().toLowerCase();
  const collator = new Intl.Collator(locale);
  return snippets
    .filter((s) => wanted === '' || s.name.toLowerCase().includes(wanted) || s.command.toLowerCase().includes(wanted))
    .sort((a, b) => collator.compare(a.name, b.name));
}

export interface SnippetsDeps {
  api: Pick<typeof api, 'snippetList' | 'snippetSave' | 'snippetDelete'>;
  confirm: (text: string) => boolean;
  copyText: (text: string) => Promise<void>;
  newId: () => string;
  group: MultiExecGroup;
  root: Document;
}

export const defaultSnippetsDeps: SnippetsDeps = {
  api,
  confirm: (text) => window.confirm(text),
  copyText,
  newId: () => newUuid(),
  group: multiExec,
  root: document,
};

export interface SnippetsPanelHandle {
  setTarget(view: SessionView | null): void;
}

export function SnippetsPanel(deps: SnippetsDeps = defaultSnippetsDeps): SnippetsPanelHandle {
  const byId = <T extends HTMLElement = HTMLElement>(id: string): T => {
    const found = deps.root.getElementById(id);
    if (!found) throw new Error(`the page has no element #${id}`);
    return found as T;
  };
  const list = byId('snip-list');
  const empty = byId('snip-empty');
  const status = byId('snip-status');
  const filter = byId<HTMLInputElement>('snip-filter');
  const add = byId('snip-add');
  const dialog = byId<HTMLDialogElement>('snippet-dialog');
  const form = byId<HTMLFormElement>('snippet-form');
  const title = byId('snippet-title');
  const formError = byId('snippet-error');
  const nameField = form.elements.namedItem('name') as HTMLInputElement;
  const commandField = form.elements.namedItem('command') as HTMLTextAreaElement;
  const enterField = form.elements.namedItem('enter') as HTMLInputElement;

  let snippets: Snippet[] = [];
  let target: SessionView | null = null;
  /** The snippet in the dialog: its id is made once, when the dialog opens, so that a retry never duplicates it. */
  let editing: { id: string; existing: boolean } | null = null;
  /** The last failure's text, shown in the status line until a save or delete succeeds. */
  let failure: string | null = null;

  const handle = (): SshHandle | null => target?.ssh?.() ?? null;
  const connected = () => Boolean(handle()?.sessionId);

  const send = (snippet: Snippet) => {
    const ssh = handle();
    if (!target || !ssh || !ssh.sessionId) return;
    const text = snippetText(snippet);
    if (deps.group.on) deps.group.sendToAll(text);
    else ssh.send(text);
    target.focus();
  };

  const remove = async (snippet: Snippet) => {
    if (!deps.confirm(t('snip.confirmDelete', { name: snippet.name }))) return;
    try {
      snippets = await deps.api.snippetDelete(snippet.id);
      failure = null;
    } catch (error) {
      failure = errorText(error);
    }
    render();
  };

  const row = (snippet: Snippet, live: boolean): HTMLElement => {
    const item = el('div', 'file-row snip-row');
    item.tabIndex = 0;
    item.title = snippet.command;
    item.append(icon('bolt', 'muted'), el('span', 'file-name', snippet.name));
    if (snippet.enter) {
      const tag = el('span', 'snip-tag', t('snip.enterTag'));
      tag.title = t('snip.enterTagTip');
      item.append(tag);
    }
    const actions = el('span', 'snip-actions');
    const action = (iconName: string, tip: string, run: () => void) => {
      const button = el('button', 'icon-button');
      button.type = 'button';
      button.title = tip;
      button.append(icon(iconName));
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        run();
      });
      actions.append(button);
    };
    action('rename', t('snip.edit'), () => edit(snippet));
    action('delete', t('snip.delete'), () => void remove(snippet));
    item.append(actions);
    // A click sends; the second click of a double-click (detail 2, and 3 for a triple) sends nothing more.
    item.addEventListener('click', (event) => {
      if (event.detail > 1) return;
      send(snippet);
    });
    item.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.target === item) {
        event.preventDefault();
        send(snippet);
      }
    });
    item.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      showContextMenu(event.clientX, event.clientY, [
        { label: t('snip.send'), icon: 'play', disabled: !live, action: () => send(snippet) },
        { label: t('snip.copy'), icon: 'copy', action: () => void deps.copyText(snippet.command).catch(() => undefined) },
        'separator',
        { label: t('snip.edit'), icon: 'rename', action: () => edit(snippet) },
        { label: t('snip.delete'), icon: 'delete', danger: true, action: () => void remove(snippet) },
      ]);
    });
    return item;
  };

  function render(): void {
    const live = connected();
    list.classList.toggle('disconnected', !live);
    empty.hidden = snippets.length > 0;
    list.hidden = snippets.length === 0;
    list.replaceChildren(...shownSnippets(snippets, filter.value, currentLocale()).map((s) => row(s, live)));
    if (failure !== null) status.textContent = t('snip.error', { error: failure });
    else if (live || snippets.length === 0) status.textContent = t('snip.status', { n: snippets.length });
    else status.textContent = t('snip.noSession');
  }

  function edit(snippet: Snippet | null): void {
    form.reset();
    formError.textContent = '';
    title.textContent = t(snippet ? 'snip.titleEdit' : 'snip.titleNew');
    nameField.value = snippet?.name ?? '';
    commandField.value = snippet?.command ?? '';
    enterField.checked = snippet ? snippet.enter : true;
    editing = snippet ? { id: snippet.id, existing: true } : { id: deps.newId(), existing: false };
    if (!dialog.open) dialog.showModal();
    nameField.focus();
  }

  const save = async () => {
    if (!editing) return;
    const snippet: Snippet = {
      id: editing.id,
      name: nameField.value.trim(),
      command: commandField.value,
      enter: enterField.checked,
    };
    try {
      snippets = await deps.api.snippetSave(snippet);
      failure = null;
      editing = null;
      dialog.close('save');
    } catch (error) {
      formError.textContent = errorText(error);
      // The store may hold the snippet even though its file could not be written: show what it holds.
      try {
        snippets = await deps.api.snippetList();
      } catch {
        // the list stays as it was
      }
    }
    render();
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const submitter = (event as SubmitEvent).submitter as HTMLButtonElement | null;
    if (submitter?.value !== 'save') return;
    void save();
  });
  commandField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      const button = form.querySelector<HTMLButtonElement>('button[value="save"]');
      if (button) form.requestSubmit(button);
    }
  });
  add.addEventListener('click', () => edit(null));
  filter.addEventListener('input', render);
  onLanguageChange(render);

  render();
  deps.api.snippetList().then(
    (reply) => {
      snippets = Array.isArray(reply) ? reply : [];
      render();
    },
    (error: unknown) => {
      failure = errorText(error);
      render();
    },
  );

  return {
    setTarget: (view) => {
      target = view;
      render();
    },
  };
}
