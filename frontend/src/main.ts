// The script module of the page.
import './style.css';
import logoUrl from './assets/logo.webp';
import { createFilesPanel } from './files';
import { setTabCount, setTabManager, showSideTab, sideTabChosenByUser, start } from './startup';
import { LocalShellMenu, TabManager } from './tabs';
import { createXterm, OutputFeeder, widgetIn } from './terminalView';
import { byId } from './ui';

start({ logoUrl });

// The Files tab follows the focused SSH session; a session's first appearance brings it forward unless the user
// picked a side tab himself.
const files = createFilesPanel(() => {
  if (!sideTabChosenByUser()) showSideTab('files');
});

// The workspace: the tab strip and its views, and the local-terminal button.
const tabs = new TabManager({
  bar: byId('tabs'),
  views: byId('views'),
  emptyState: byId('empty-state'),
  changed: setTabCount,
  activeChanged: (view) => {
    files.setTarget(view?.ssh?.() ?? null);
  },
});
new LocalShellMenu((shell) => tabs.openLocal(shell));
// Opening a saved connection from the tree or the editor ends in a tab here.
setTabManager(tabs);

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
  Object.defineProperty(window, '__HALCYRA_TEST__', { value: Object.freeze({ tabs, lines, size, createXterm, OutputFeeder }) });
}
