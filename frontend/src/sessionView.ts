// What every session view of a tab has in common: the records the tab manager and the side panels use, and the
// life cycle of a view's session (open with a channel, deliver its frames, adopt the session the open answers,
// end it, open again, close it when the view goes). The SSH, serial, local-shell and RDP views are built on it.
import type { SessionMessage } from './api';
import type { IpcChannel } from './ipc';
import type { Connection } from './types';

export interface SessionTarget {
  sessionId: string | null;
  protocol: 'ssh' | 'rdp';
  name: string;
}

export interface SshHandle {
  connection: Connection;
  sessionId: string | null;
  cwd: string | null;
  send(text: string): void;
}

/** What every view factory returns. */
export interface SessionView {
  focus(): void;
  shown(): void;
  dispose(): void;
  /** Whether the view holds an open session; the status line counts these. */
  live?: () => boolean;
  /** SSH and RDP views: the session the copilot panel treats as focused. */
  target?: () => SessionTarget;
  /** SSH view: what the snippets and files panels use. */
  ssh?: () => SshHandle;
}

export interface Relogin {
  connection: Connection;
  secret: string | null;
  remember: boolean;
}

export interface ViewOptions {
  secret: string | null;
  remember: boolean;
  onConnected(remember: boolean): void;
  onStateChange(): void;
  relogin?: () => Promise<Relogin | null>;
}

export type SessionChannelFactory = (handler: (message: SessionMessage) => void | Promise<void>) => IpcChannel;

/** What a view does at each step of its session's life. */
export interface SessionHooks {
  /** Every frame but the end, from the first open until the view is disposed; a promise holds the frame's acknowledgement. */
  frame(message: SessionMessage): void | Promise<void>;
  /** The open answered while its channel was still open: the session is the view's now. */
  adopted(id: string): void;
  /** The open failed. */
  failed(failure: unknown): void;
  /** The session ended (its closed frame); `error` is null for a clean end. */
  ended(error: string | null): void;
}

/** For the promises of commands whose failure the view has no use for. */
export const ignore = () => undefined;

/**
 * The session of one view. At most one open is under way or one session is held at a time; a session whose
 * channel closed before the open answered is never adopted, and one that answers after the view has gone is
 * closed at once. Nothing reaches the hooks once the view is disposed.
 */
export class SessionLifecycle {
  private held: string | null = null;
  private pending = false;
  private gone = false;

  constructor(
    private readonly channel: SessionChannelFactory,
    private readonly close: (id: string) => Promise<unknown>,
    private readonly hooks: SessionHooks,
  ) {}

  /** The session held, or null while none is open. */
  get id(): string | null {
    return this.held;
  }

  get live(): boolean {
    return this.held !== null;
  }

  /** An open is under way. */
  get opening(): boolean {
    return this.pending;
  }

  get disposed(): boolean {
    return this.gone;
  }

  /** A new open may start: the view lives, holds no session and waits for no open. */
  get idle(): boolean {
    return !this.gone && !this.pending && this.held === null;
  }

  /** Starts an open over a new channel; false (and nothing done) unless idle. */
  open(start: (channel: IpcChannel) => Promise<string>): boolean {
    if (!this.idle) return false;
    this.pending = true;
    const attempt = { closed: false };
    const channel = this.channel((message) => this.deliver(attempt, message));
    start(channel).then(
      (id) => {
        this.pending = false;
        if (this.gone) {
          this.close(id).catch(ignore);
          return;
        }
        if (attempt.closed) return;
        this.held = id;
        this.hooks.adopted(id);
      },
      (failure: unknown) => {
        this.pending = false;
        if (!this.gone) this.hooks.failed(failure);
      },
    );
    return true;
  }

  /** Ends the view's part: later frames and answers are dropped, and a held session is closed. */
  dispose(): void {
    if (this.gone) return;
    this.gone = true;
    if (this.held !== null) this.close(this.held).catch(ignore);
  }

  private deliver(attempt: { closed: boolean }, message: SessionMessage): void | Promise<void> {
    if (this.gone) return;
    if (message.kind !== 'closed') return this.hooks.frame(message);
    attempt.closed = true;
    this.held = null;
    this.hooks.ended(message.error);
  }
}
