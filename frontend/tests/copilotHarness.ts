// The copilot panel built on the real markup with recording stand-ins for its commands and the window's
// dialogs, and the settings dialog, history and MCP list built on it as the start-up builds them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { vi } from 'vitest';
import { companionHooks, setupCopilotExtras, type CopilotExtras } from '../src/copilotExtras';
import { createCopilotPanel, type CopilotPorts } from '../src/copilotPanel';
import { buildIconSprite } from '../src/ui';
import type { CopilotEvent } from '../src/types';
import { installDialogShim } from './dialogShim';
import { settingsView } from './copilotFixture';

const markup = readFileSync(join(__dirname, '..', 'index.html'), 'utf8');
export const body = markup.slice(markup.indexOf('<body>') + 6, markup.indexOf('</body>'));

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

type Mock = ReturnType<typeof vi.fn>;
export interface Harness extends CopilotExtras {
  commands: Record<
    'settings' | 'saveSettings' | 'setKey' | 'test' | 'regenerateToken' | 'chats' | 'chat' | 'deleteChat' | 'send' | 'stop' | 'approve',
    Mock
  >;
  dialogs: Record<'message' | 'confirm' | 'openFile' | 'saveFile', Mock>;
  alert: Mock;
  copy: Mock;
  /** The copilot event channels made so far, as their handlers. */
  channels: Array<(event: CopilotEvent) => void>;
  /** The broadcast events' handlers by name. */
  events: Map<string, (event: { payload: unknown }) => void>;
  emit(name: string, payload: unknown): void;
  now: number;
}

export function buildCopilot(): Harness {
  installDialogShim();
  document.body.innerHTML = body;
  buildIconSprite();
  localStorage.clear();
  const commands = {
    settings: vi.fn().mockResolvedValue(settingsView()),
    saveSettings: vi.fn(),
    setKey: vi.fn(),
    test: vi.fn(),
    regenerateToken: vi.fn(),
    chats: vi.fn().mockResolvedValue([]),
    chat: vi.fn(),
    deleteChat: vi.fn().mockResolvedValue(undefined),
    send: vi.fn(),
    stop: vi.fn().mockResolvedValue(undefined),
    approve: vi.fn().mockResolvedValue(undefined),
  };
  const dialogs = {
    message: vi.fn().mockResolvedValue(undefined),
    confirm: vi.fn().mockResolvedValue(true),
    openFile: vi.fn(),
    saveFile: vi.fn(),
  };
  const channels: Array<(event: CopilotEvent) => void> = [];
  const alert = vi.fn();
  const copy = vi.fn().mockResolvedValue(undefined);
  const ports: CopilotPorts = {
    commands: commands as unknown as CopilotPorts['commands'],
    channel: (handler) => {
      channels.push(handler);
      return { id: channels.length } as unknown as ReturnType<CopilotPorts['channel']>;
    },
    alert,
    copy,
  };
  const openConnection = vi.fn().mockResolvedValue(true);
  let built: CopilotExtras | null = null;
  createCopilotPanel({ openConnection, ...companionHooks(() => built) }, ports);
  const events = new Map<string, (event: { payload: unknown }) => void>();
  const harness = {
    commands,
    dialogs,
    alert,
    copy,
    channels,
    events,
    openConnection,
    now: 1_800_000_000,
    emit: (name: string, payload: unknown) => events.get(name)!({ payload }),
  } as unknown as Harness & { openConnection: Mock };
  const extras = setupCopilotExtras({
    commands: commands as never,
    dialogs: dialogs as never,
    copy,
    now: () => harness.now,
    listen: async (name, handler) => {
      events.set(name, handler);
      return events.size;
    },
  });
  built = extras;
  return Object.assign(harness, extras);
}
