// The view of an SSH tab: the terminal with the MultiExec banner above it and the tunnel and host-monitor bars
// below; a closed session reconnects on Enter, with the credentials asked again where the opener can.
import { errorText, renderParts } from './api';
import { HostMonitorBar, TunnelBar } from './hostBar';
import { translator } from './i18n';
import { multiExec, multiExecBanner, type MultiExecMember } from './multiExec';
import { defaultSessionLogDeps, logWantedByDefault, sessionLogMenuItems } from './sessionLog';
import type { Relogin, SessionView, ViewOptions } from './sessionView';
import { terminalStrings, terminalToolsStrings } from './strings';
import { defaultSessionDeps, highlightOptions, logWriterFor, TerminalSession, type SessionDeps } from './terminalSession';
import { GREY, RED, YELLOW } from './terminalView';
import type { Connection } from './types';

const tTerm = translator(terminalStrings);
const tTools = translator(terminalToolsStrings);
// The notice of a server that refuses the host monitor's channel: it belongs in the monitor's bar.
const MONITOR_UNAVAILABLE = 'ssh.monitorUnavailable';

/** "user@host:port", the SSH tab's tooltip and the target of its connecting line. */
export function sshTarget(connection: Connection): string {
  return `${connection.username}@${connection.host}:${connection.port}`;
}

/** Whether a view's container is shown (the visible tab). */
function displayed(container: HTMLElement): boolean {
  return container.isConnected && container.closest('[hidden]') === null;
}

export function SshView(connection: Connection, options: ViewOptions, container: HTMLElement, deps: SessionDeps = defaultSessionDeps): SessionView {
  let current = connection;
  let cwd: string | null = null;
  const logDeps = deps.logs ?? defaultSessionLogDeps;
  const log = logWriterFor(connection.name, () => term.core, logDeps);
  let loggedLastSession = false;
  const group = deps.multiExec ?? multiExec;
  const member: MultiExecMember = {
    alive: () => term.session.live,
    send: (text) => void term.send(text),
  };

  const term: TerminalSession = new TerminalSession(container, {
    deps,
    commands: {
      write: (id, data) => deps.api.sshWrite(id, data),
      resize: (id, cols, rows) => deps.api.sshResize(id, cols, rows),
      close: (id) => deps.api.closeSession(id),
    },
    terminal: {
      name: () => connection.name,
      find: true,
      highlight: highlightOptions(deps),
      tailSections: () => [
        sessionLogMenuItems(log, logDeps),
        [{ label: tTools('mx.menu'), ...(group.on ? { icon: 'check' } : {}), action: () => group.toggle() }],
      ],
      hint: () => tTerm('term.reconnectHint'),
    },
    reconnect: () => void reconnect(),
    log,
    typed: (data) => {
      if (displayed(container)) group.broadcast(member, data);
    },
    frame: (message) => {
      switch (message.kind) {
        case 'notice':
          if (message.parts.some((p) => typeof p === 'object' && 'code' in p && p.code === MONITOR_UNAVAILABLE)) {
            monitor.unavailable(() => renderParts(message.parts));
            return;
          }
          term.core.line(YELLOW, message.text);
          return;
        case 'stats':
          monitor.update(message.stats);
          if (message.stats.cwd && message.stats.cwd !== cwd) {
            cwd = message.stats.cwd;
            options.onStateChange();
          }
          return;
        case 'tunnels':
          tunnelBar.update(message.tunnels);
          return;
        default:
          return;
      }
    },
    adopted: () => {
      cwd = null;
      setStale(false);
      log.setEnabled(loggedLastSession || logWantedByDefault(logDeps));
      group.notify();
      options.onConnected(credentials.remember);
      options.onStateChange();
    },
    failed: (failure) => {
      term.core.line(RED, tTerm('term.connectFailed', { error: errorText(failure) }));
      if (credentials.secret === null) term.core.line(GREY, tTerm('term.vaultHint'));
    },
    ended: () => {
      loggedLastSession = log.enabled;
      log.dispose();
      group.notify();
      tunnelBar.ended();
      options.onStateChange();
      setStale(true);
    },
    cleanEnd: () => tTerm('term.closed'),
  });
  // The tunnel bar and then the monitor bar; both are greyed while no session is open.
  const tunnelBar = TunnelBar();
  const monitor = HostMonitorBar(connection.username);
  container.append(tunnelBar.el, monitor.el);
  const setStale = (stale: boolean) => {
    tunnelBar.el.classList.toggle('stale', stale);
    monitor.el.classList.toggle('stale', stale);
  };
  const banner = multiExecBanner(group);
  container.prepend(banner.el);
  const leave = group.register(member);

  // The credentials of the latest open, for its answer.
  let credentials = { secret: options.secret, remember: options.remember };
  const open = (secret: string | null, remember: boolean) =>
    term.open(
      (channel, cols, rows) => deps.api.sshOpen(current.id, secret, remember, cols, rows, channel),
      () => {
        credentials = { secret, remember };
        term.core.line(GREY, tTerm('term.connecting', { target: sshTarget(current) }));
      },
    );

  const reconnect = async () => {
    let next: Relogin | null;
    if (options.relogin) {
      try {
        next = await options.relogin();
      } catch {
        next = null;
      }
    } else {
      next = { connection: current, secret: null, remember: false };
    }
    if (term.session.disposed) return;
    if (next === null) {
      term.core.prompt.offer();
      return;
    }
    current = next.connection;
    open(next.secret, next.remember);
  };

  open(options.secret, options.remember);

  return term.view({
    dispose: () => {
      leave();
      banner.dispose();
      monitor.dispose();
      tunnelBar.dispose();
    },
    target: () => ({ sessionId: term.session.id, protocol: 'ssh', name: connection.name }),
    ssh: () => ({
      connection: current,
      sessionId: term.session.id,
      cwd,
      send: (text: string) => {
        term.send(text);
        term.core.focus();
      },
    }),
  });
}
