// Builds the copilot panel's companions on the panel's interface: the settings dialog (the panel's settings
// button), the chat history (the panel's history button) and the MCP activity list with the broadcast events.
// The panel reaches the history list and the MCP list back through the hooks its builder gives it
// (`companionHooks`).
import { CopilotHistory, type HistoryCommands } from './copilotHistory';
import {
  clearConversation,
  currentChatId,
  isBusy,
  loadChat,
  openCopilotPanel,
  panelOpenConnection,
  setSettingsView,
  settingsView,
  showToolItem,
  toolItemView,
  type CopilotPanelOptions,
} from './copilotPanel';
import { CopilotSettingsDialog, type SettingsCommands } from './copilotSettings';
import { McpActivityList } from './mcpActivity';
import { byId } from './ui';
import type { DialogPorts } from './vault';

export interface CopilotExtras {
  settings: CopilotSettingsDialog;
  history: CopilotHistory;
  activity: McpActivityList;
}

export interface ExtrasDeps {
  commands?: SettingsCommands & HistoryCommands;
  dialogs?: DialogPorts;
  copy?: (text: string) => Promise<void>;
  listen?: ConstructorParameters<typeof McpActivityList>[0]['listen'];
  now?: () => number;
}

/** Once, after the panel has been built. */
export function setupCopilotExtras(deps: ExtrasDeps = {}): CopilotExtras {
  const host = { view: settingsView, setView: setSettingsView };
  const settings = new CopilotSettingsDialog({ host, commands: deps.commands, dialogs: deps.dialogs, copy: deps.copy });
  byId('cp-settings').addEventListener('click', () => void settings.open());

  const history = new CopilotHistory({
    host: { currentChatId, busy: isBusy, loadChat, clearConversation },
    commands: deps.commands,
    dialogs: deps.dialogs,
    now: deps.now,
  });

  // The output toggles of the MCP list's items, kept across its redraws.
  const toggles = new Set<string>();
  const activity = new McpActivityList({
    host: {
      ...host,
      placeInConversation: showToolItem,
      panelVisible: () => !byId('copilot').hidden,
      showPanel: openCopilotPanel,
      redrawMcpState: () => settings.redrawMcpState(),
      openConnection: panelOpenConnection,
      toolView: (item, requestId, answered) => toolItemView(item, { requestId, mcpChip: false, toggles, answered }),
    },
    dialogs: deps.dialogs,
    listen: deps.listen,
  });
  return { settings, history, activity };
}

/**
 * The panel's hooks into its companions, for `createCopilotPanel`'s options. The companions are built after the
 * panel, on its interface, so the hooks find them through `extras`, which gives null until then (the panel draws
 * itself in its language once while it is built).
 */
export function companionHooks(
  extras: () => CopilotExtras | null,
): Pick<CopilotPanelOptions, 'history' | 'mcpRedraw'> {
  return {
    history: {
      close: () => extras()?.history.close(),
      redraw: () => extras()?.history.redraw(),
      isOpen: () => extras()?.history.isOpen ?? false,
    },
    mcpRedraw: () => extras()?.activity.draw(),
  };
}
