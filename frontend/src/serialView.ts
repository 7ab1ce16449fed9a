// The view of a serial-port tab: the terminal with BREAK and reconnect in its menu; a closed or failed port
// opens again on Enter or from the menu.
import { defaultSerialOptions, errorText, serialSummary } from './api';
import { translator } from './i18n';
import { defaultSessionLogDeps, logWantedByDefault, sessionLogMenuItems } from './sessionLog';
import { ignore, type SessionView } from './sessionView';
import { serialStrings, terminalStrings } from './strings';
import { defaultSessionDeps, highlightOptions, logWriterFor, TerminalSession, type SessionDeps } from './terminalSession';
import { GREY, RED } from './terminalView';
import type { Connection } from './types';

const tTerm = translator(terminalStrings);
const tSerial = translator(serialStrings);

function serialSettings(connection: Connection): string {
  return serialSummary(connection.serial ?? defaultSerialOptions);
}

/** The serial tab's tooltip: the port and its settings. */
export function serialTabTip(connection: Connection): string {
  return tSerial('serial.tabTip', { port: connection.host, settings: serialSettings(connection) });
}

export function SerialView(
  connection: Connection,
  container: HTMLElement,
  deps: SessionDeps = defaultSessionDeps,
  stateChanged: () => void = ignore,
): SessionView {
  const port = connection.host;
  const settings = serialSettings(connection);
  const logDeps = deps.logs ?? defaultSessionLogDeps;
  const log = logWriterFor(connection.name, () => term.core, logDeps);

  const term: TerminalSession = new TerminalSession(container, {
    deps,
    commands: {
      write: (id, data) => deps.api.serialWrite(id, data),
      close: (id) => deps.api.serialClose(id),
    },
    terminal: {
      name: () => connection.name,
      find: true,
      highlight: highlightOptions(deps),
      hint: () => tTerm('term.reconnectHint'),
      menuSection: () => [
        {
          label: tSerial('serial.break'),
          icon: 'bolt',
          disabled: !term.session.live,
          action: () => {
            const id = term.session.id;
            if (id !== null) deps.api.serialBreak(id).catch(ignore);
          },
        },
        { label: tSerial('serial.reconnect'), icon: 'refresh', disabled: !term.session.idle, action: () => open() },
      ],
      tailSections: () => [sessionLogMenuItems(log, logDeps)],
    },
    reconnect: () => open(),
    log,
    adopted: () => {
      term.core.line(GREY, tSerial('serial.opened', { port }));
      log.setEnabled(logWantedByDefault(logDeps));
    },
    failed: (failure) => term.core.line(RED, tSerial('serial.openFailed', { error: errorText(failure) })),
    cleanEnd: () => tSerial('serial.closed'),
    stateChanged,
  });

  const open = () =>
    term.open(
      (channel) => deps.api.serialOpen(connection.id, channel),
      () => term.core.line(GREY, tSerial('serial.opening', { port, settings })),
    );

  open();
  return term.view();
}
