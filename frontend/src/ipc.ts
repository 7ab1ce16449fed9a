// The one place that knows the shape of the script interface that the desktop window injects into the page.
// Everything else reaches the back-end through the command client (api.ts), which sits on these four calls.

export interface IpcChannel {
  // A handler may return a promise: the message counts as consumed once it settles.
  onmessage: ((message: unknown) => unknown) | null;
}

export interface IpcEvent {
  event: string;
  id: number;
  payload: unknown;
}

interface HalcyraIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new () => IpcChannel;
  listen(event: string, handler: (event: IpcEvent) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
}

declare global {
  interface Window {
    __HALCYRA_IPC__?: HalcyraIpc;
  }
}

function ipc(): HalcyraIpc {
  const found = typeof window !== 'undefined' ? window.__HALCYRA_IPC__ : undefined;
  if (!found) throw new Error('the desktop script interface is not available');
  return found;
}

/** Invokes a named command; rejects with whatever the window rejects with (a CmdError object or a text). */
export function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return ipc().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}

/** A new per-call channel whose messages go to handler, once each and in order. */
export function createChannel(handler: (message: unknown) => unknown): IpcChannel {
  const Channel = ipc().Channel;
  const channel = new Channel();
  channel.onmessage = handler;
  return channel;
}

export function listen(event: string, handler: (event: IpcEvent) => void): Promise<number> {
  try {
    return ipc().listen(event, handler);
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}

export function unlisten(id: number): Promise<void> {
  try {
    return ipc().unlisten(id);
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
}
