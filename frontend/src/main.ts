// The script module of the page and its one composition root: every view is built here, in this order, and given
// what it needs; nothing is wired through module state. Its start waits for the first frame (firstFrame.ts).
import './firstFrame';
import './style.css';
import logoUrl from './assets/logo.webp';
import { api, errorText } from './api';
import { setupConnections } from './connections';
import { companionHooks, setupCopilotExtras, type CopilotExtras } from './copilotExtras';
import { copilotTestView, createCopilotPanel } from './copilotPanel';
import { createFilesPanel } from './files';
import { TerminalHighlighter } from './highlighter';
import { translator } from './i18n';
import { ImportDialog } from './importDialog';
import { LocalShellMenu } from './localShellView';
import { multiExec, wireMultiExecButton } from './multiExec';
import { RdpView } from './rdpView';
import { SnippetsPanel } from './snippets';
import { messageBox, PageFrame, PageSnapshot, pageLostKey } from './startup';
import { mainStrings } from './strings';
import { TabManager } from './tabs';
import { createXterm, OutputFeeder, widgetIn, xtermOf } from './terminalView';
import { keepToolbarFitting } from './toolbarFit';
import { byId, setFocusHome, showContextMenu } from './ui';
import { UpdateChecker } from './updateChecker';
import { VaultDialog, wireVaultToolbar } from './vault';
import { VaultManager } from './vaultManager';

const tMain = translator(mainStrings);

// The frame first: it builds the icon sprite that every view draws with.
const frame = new PageFrame({ logoUrl });
const state = new PageSnapshot();

const vaultDialog = new VaultDialog(state.current, state.apply);
const vaultManager = new VaultManager(state.current, state.apply, vaultDialog);
wireVaultToolbar(vaultDialog, () => void vaultManager.open('secrets'));

// The workspace's tab manager is built below, after the side panels it updates; opening a connection before that
// finds none.
let tabs: TabManager | null = null;
const connections = setupConnections({
  snapshot: state.current,
  apply: state.apply,
  messageBox,
  tabs: () => tabs,
  vault: () => vaultDialog,
  vaultManager: () => vaultManager,
  importItems: () => importDialog.menuItems(),
});
state.follow((next) => connections.tree.setTree(next));
state.follow((next) => {
  vaultDialog.render(next);
  vaultManager.refresh();
});
state.follow(() => {
  if (connections.editors.isEditing()) connections.editors.refresh();
});

const importDialog = new ImportDialog({
  snapshot: state.current,
  apply: state.apply,
  expand: (folderId) => connections.tree.expand(folderId),
});
byId('btn-import').addEventListener('click', () => {
  const rect = byId('btn-import').getBoundingClientRect();
  showContextMenu(rect.left, rect.bottom + 4, importDialog.menuItems());
});

frame.followLanguage(() => state.apply(state.current()));
keepToolbarFitting(document.querySelector<HTMLElement>('.toolbar')!);
// The copilot panel opens a saved connection by id (the agent's open-connection event) as the tree does; its
// settings dialog, chat history and MCP activity list are built on it next.
let copilotExtras: CopilotExtras | null = null;
const copilot = createCopilotPanel({
  openConnection: (id) => connections.editors.openConnection(id),
  ...companionHooks(() => copilotExtras),
});
copilotExtras = setupCopilotExtras();
frame.wireSidebar();

frame.setSplashStatus(tMain('splash.loading'));
api.treeList().then(
  async (reply) => {
    state.apply(reply);
    performance.mark('halcyra-tree-shown');
    await frame.hideSplash();
    const lost = pageLostKey(location.search);
    if (lost !== null) {
      // Said once: a later reload of this page is an ordinary one.
      history.replaceState(null, '', location.pathname);
      void messageBox(tMain(lost), 'warning');
    }
    if (reply.vault.status === 'locked') void vaultDialog.run('unlock');
  },
  async (error: unknown) => {
    await frame.hideSplash();
    await messageBox(tMain('error.load', { error: errorText(error) }), 'error');
  },
);

// The Files tab follows the focused SSH session; a session's first appearance brings it forward unless the user
// picked a side tab himself.
const files = createFilesPanel(() => {
  if (!frame.sideTabChosenByUser()) frame.showSideTab('files');
});

// The snippets panel and the MultiExec button exist before the first tab does.
const snippets = SnippetsPanel();
wireMultiExecButton(multiExec, byId<HTMLButtonElement>('btn-multiexec'));

// The workspace: the tab strip and its views, and the local-terminal button.
const workspace = new TabManager({
  bar: byId('tabs'),
  views: byId('views'),
  emptyState: byId('empty-state'),
  changed: state.setTabCount,
  activeChanged: (view) => {
    files.setTarget(view?.ssh?.() ?? null);
    snippets.setTarget(view);
    copilot.setTarget(view?.target?.() ?? null);
  },
  rdpView: (connection, options, container) => RdpView(connection, options, container),
});
new LocalShellMenu((shell) => workspace.openLocal(shell));
// Opening a saved connection from the tree or the editor ends in a tab here.
tabs = workspace;
// A dialog or menu whose opener went away gives the focus to the active tab's view, else to the tree.
setFocusHome(() => {
  if (workspace.active) workspace.active.session.focus();
  else byId('tree').focus();
});
// After the frame's language listener, so that the about button's text is the checker's.
const updates = new UpdateChecker();

// Under WebDriver the tests and benchmarks reach the tab manager, the terminals' buffers and the widget directly.
if (navigator.webdriver) {
  const lines = (index: number, last?: number) => {
    const host = workspace.tabs[index]?.view.querySelector('.terminal-host');
    return host ? (widgetIn(host)?.lines(last) ?? null) : null;
  };
  const size = (index: number) => {
    const host = workspace.tabs[index]?.view.querySelector('.terminal-host');
    const widget = host ? widgetIn(host) : undefined;
    return widget ? { cols: widget.cols, rows: widget.rows } : null;
  };
  // The emulator of a tab's terminal, for reading its cells' colours.
  const terminal = (index: number) => {
    const host = workspace.tabs[index]?.view.querySelector('.terminal-host');
    const widget = host ? widgetIn(host) : undefined;
    return widget ? (xtermOf(widget) ?? null) : null;
  };
  Object.defineProperty(window, '__HALCYRA_TEST__', {
    value: Object.freeze({ tabs: workspace, lines, size, terminal, createXterm, xtermOf, OutputFeeder, TerminalHighlighter, multiExec, updates, copilot: copilotTestView }),
  });
}
