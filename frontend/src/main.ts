// The script module of the page.
import './style.css';
import logoUrl from './assets/logo.webp';
import { setTabCount, setTabManager, start } from './startup';
import { RdpView } from './rdpView';
import { LocalShellMenu, TabManager } from './tabs';
import { createXterm, OutputFeeder, widgetIn } from './terminalView';
import { byId } from './ui';

start({ logoUrl });

// The workspace: the tab strip and its views, and the local-terminal button.
const tabs = new TabManager({
  bar: byId('tabs'),
  views: byId('views'),
  emptyState: byId('empty-state'),
  changed: setTabCount,
  activeChanged: () => undefined,
  rdpView: (connection, options, container) => RdpView(connection, options, container),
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
