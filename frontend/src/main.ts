// The script module of the page. Its start waits for the first frame (firstFrame.ts).
import './firstFrame';
import './style.css';
import logoUrl from './assets/logo.webp';
import { createFilesPanel } from './files';
import { TerminalHighlighter } from './highlighter';
import { multiExec, wireMultiExecButton } from './multiExec';
import { SnippetsPanel } from './snippets';
import { copilotPanel, setTabCount, setTabManager, showSideTab, sideTabChosenByUser, start } from './startup';
import { copilotTestView } from './copilotPanel';
import { RdpView } from './rdpView';
import { LocalShellMenu } from './localShellView';
import { TabManager } from './tabs';
import { createXterm, OutputFeeder, widgetIn, xtermOf } from './terminalView';
import { byId, setFocusHome } from './ui';
import { UpdateChecker } from './updateChecker';

start({ logoUrl });

// The Files tab follows the focused SSH session; a session's first appearance brings it forward unless the user
// picked a side tab himself.
const files = createFilesPanel(() => {
  if (!sideTabChosenByUser()) showSideTab('files');
});

// The snippets panel and the MultiExec button exist before the first tab does.
const snippets = SnippetsPanel();
wireMultiExecButton(multiExec, byId<HTMLButtonElement>('btn-multiexec'));

// The workspace: the tab strip and its views, and the local-terminal button.
const tabs = new TabManager({
  bar: byId('tabs'),
  views: byId('views'),
  emptyState: byId('empty-state'),
  changed: setTabCount,
  activeChanged: (view) => {
    files.setTarget(view?.ssh?.() ?? null);
    snippets.setTarget(view);
    copilotPanel()?.setTarget(view?.target?.() ?? null);
  },
  rdpView: (connection, options, container) => RdpView(connection, options, container),
});
new LocalShellMenu((shell) => tabs.openLocal(shell));
// Opening a saved connection from the tree or the editor ends in a tab here.
setTabManager(tabs);
// A dialog or menu whose opener went away gives the focus to the active tab's view, else to the tree.
setFocusHome(() => {
  if (tabs.active) tabs.active.session.focus();
  else byId('tree').focus();
});
// After the start-up's language listener, so that the about button's text is the checker's.
const updates = new UpdateChecker();

// Under WebDriver the tests and benchmarks reach the tab manager, the terminals' buffers and the widget directly.
if (navigator.webdriver) {
  const lines = (index: number, last?: number) => {
    const host = tabs.tabs[index]?.view.querySelector('.terminal-host');
    return host ? (widgetIn(host)?.lines(last) ?? null) : null;
  };
  const size = (index: number) => {
    const host = tabs.tabs[index]?.view.querySelector('.terminal-host');
    const widget = host ? widgetIn(host) : undefined;
    return widget ? { cols: widget.cols, rows: widget.rows } : null;
  };
  // The emulator of a tab's terminal, for reading its cells' colours.
  const terminal = (index: number) => {
    const host = tabs.tabs[index]?.view.querySelector('.terminal-host');
    const widget = host ? widgetIn(host) : undefined;
    return widget ? (xtermOf(widget) ?? null) : null;
  };
  Object.defineProperty(window, '__HALCYRA_TEST__', {
    value: Object.freeze({ tabs, lines, size, terminal, createXterm, xtermOf, OutputFeeder, TerminalHighlighter, multiExec, updates, copilot: copilotTestView }),
  });
}
