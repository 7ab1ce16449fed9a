// The session log writer of the SSH and serial views: it copies a session's output into a dated log file that
// the back-end keeps, handing the decoded text over in batches (400 ms after the first text, or at once at
// 16,384 characters) through one chain of commands per writer. The key names the log for the writer's whole
// life, across reconnects and folder changes.
import { api, errorText, invokeCommand } from './api';
import { translator } from './i18n';
import { terminalToolsStrings } from './strings';
import type { MenuEntry } from './ui';

const t = translator(terminalToolsStrings);

export const LOG_ENABLED_KEY = 'zolt.log.enabled';
export const LOG_FOLDER_KEY = 'zolt.log.folder';
export const LOG_FLUSH_MS = 400;
export const LOG_FLUSH_CHARS = 16384;

export interface SessionLogEvents {
  started(path: string): void;
  stopped(): void;
  failed(error: string): void;
}

/** What the writer and its menu items need of the page; the tests give their own. */
export interface SessionLogDeps {
  api: Pick<typeof api, 'logStart' | 'logAppend' | 'logStop' | 'logOpenFolder'>;
  readPreference(key: string): string | null;
  writePreference(key: string, value: string): void;
  removePreference(key: string): void;
  pickFolder(title: string, start: string | null): Promise<string | null>;
  alert(message: string): void;
  setTimer(f: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  newKey(): string;
}

function storage(): Storage | null {
  try {
    return localStorage;
  } catch {
    return null;
  }
}

export const defaultSessionLogDeps: SessionLogDeps = {
  api,
  readPreference: (key) => {
    try {
      return storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  writePreference: (key, value) => {
    try {
      storage()?.setItem(key, value);
    } catch {
      // not remembered
    }
  },
  removePreference: (key) => {
    try {
      storage()?.removeItem(key);
    } catch {
      // not remembered
    }
  },
  pickFolder: async (title, start) => {
    const options: Record<string, unknown> = { title, directory: true, multiple: false };
    if (start) options.defaultPath = start;
    const picked = await invokeCommand('plugin:dialog|open', { options });
    if (typeof picked === 'string' && picked !== '') return picked;
    if (picked && typeof picked === 'object' && 'path' in picked && typeof picked.path === 'string') return picked.path;
    return null;
  },
  alert: (message) => window.alert(message),
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  newKey: () => crypto.randomUUID(),
};

/** The stored folder, or null for the back-end's default. */
export function storedLogFolder(deps: SessionLogDeps): string | null {
  const folder = deps.readPreference(LOG_FOLDER_KEY);
  return folder ? folder : null;
}

export function logWantedByDefault(deps: SessionLogDeps): boolean {
  return deps.readPreference(LOG_ENABLED_KEY) === '1';
}

export class SessionLogWriter {
  readonly key: string;
  private readonly decoder = new TextDecoder('utf-8');
  private buffer = '';
  private timer: unknown = null;
  private on = false;
  private begun = false;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly name: string,
    private readonly events: SessionLogEvents,
    private readonly deps: SessionLogDeps = defaultSessionLogDeps,
  ) {
    this.key = deps.newKey();
  }

  get enabled(): boolean {
    return this.on;
  }

  setEnabled(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    if (on) {
      this.begin();
    } else {
      this.stop();
      this.events.stopped();
    }
  }

  /** Starts again in the folder chosen now. */
  restart(): void {
    if (!this.on) return;
    this.stop();
    this.begin();
  }

  write(bytes: Uint8Array): void {
    if (!this.on) return;
    this.buffer += this.decoder.decode(bytes, { stream: true });
    if (this.buffer.length >= LOG_FLUSH_CHARS) this.flush();
    else if (this.timer === null && this.buffer !== '') this.timer = this.deps.setTimer(() => this.flush(), LOG_FLUSH_MS);
  }

  /** Not final: a later setEnabled(true) logs again under the same key. */
  dispose(): void {
    this.on = false;
    this.stop();
  }

  private chain(step: () => Promise<unknown>): Promise<unknown> {
    const next = this.queue.then(step, step);
    this.queue = next.catch(() => undefined);
    return next;
  }

  private begin(): void {
    this.begun = true;
    const dir = storedLogFolder(this.deps);
    this.chain(() => this.deps.api.logStart(this.key, this.name, dir)).then(
      (path) => this.events.started(String(path)),
      (error: unknown) => this.fail(error),
    );
  }

  private flush(): void {
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
    const text = this.buffer;
    this.buffer = '';
    if (text === '') return;
    this.chain(() => this.deps.api.logAppend(this.key, text)).catch((error: unknown) => this.fail(error));
  }

  private stop(): void {
    if (!this.begun) return;
    this.begun = false;
    this.buffer += this.decoder.decode();
    this.flush();
    this.chain(() => this.deps.api.logStop(this.key)).catch(() => undefined);
  }

  private fail(error: unknown): void {
    if (!this.on) return;
    this.on = false;
    this.begun = false;
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
    this.buffer = '';
    this.decoder.decode();
    this.chain(() => this.deps.api.logStop(this.key)).catch(() => undefined);
    this.events.failed(errorText(error));
  }
}

/** The log items of a view's context menu, made afresh each time it opens. */
export function sessionLogMenuItems(writer: SessionLogWriter, deps: SessionLogDeps = defaultSessionLogDeps): MenuEntry[] {
  const folder = storedLogFolder(deps);
  const items: MenuEntry[] = [
    {
      label: t('log.menu'),
      icon: writer.enabled ? 'check' : undefined,
      action: () => {
        writer.setEnabled(!writer.enabled);
        deps.writePreference(LOG_ENABLED_KEY, writer.enabled ? '1' : '0');
      },
    },
    {
      label: t('log.chooseFolder'),
      icon: 'folder',
      action: () => {
        deps.pickFolder(t('log.pickTitle'), folder).then(
          (picked) => {
            if (picked === null) return;
            deps.writePreference(LOG_FOLDER_KEY, picked);
            writer.restart();
          },
          () => undefined,
        );
      },
    },
  ];
  if (folder !== null) {
    items.push({
      label: t('log.resetFolder'),
      action: () => {
        deps.removePreference(LOG_FOLDER_KEY);
        writer.restart();
      },
    });
  }
  items.push({
    label: t('log.openFolder'),
    icon: 'folder-open',
    action: () => {
      deps.api.logOpenFolder(folder).catch((error: unknown) => deps.alert(t('log.openFailed', { error: errorText(error) })));
    },
  });
  return items;
}
