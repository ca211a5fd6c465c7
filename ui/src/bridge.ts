// The window shell's page API, present in the main window's top frame. Calls
// answer with the command's JSON result or reject with its failure text.

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface ChannelHandle {
  id: number;
  onmessage: ((message: unknown) => void) | null;
  close(): void;
}

interface ShellApi {
  invoke: Invoke;
  listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => Promise<void>>;
  unlisten(event: string, id: number): Promise<void>;
  Channel: new (onmessage?: (message: unknown) => void) => ChannelHandle;
}

declare global {
  interface Window {
    __corvandel?: ShellApi;
  }
}

// Keys of the window shell's own commands.
export const ShellCommand = {
  appVersion: 'app|version',
  setZoom: 'webview|set_zoom',
  updaterCheck: 'updater|check',
  updaterDownloadAndInstall: 'updater|download_and_install',
  processRestart: 'process|restart',
  openDialog: 'dialog|open',
} as const;

const NO_SHELL = 'The window shell is not available.';

function shellApi(): ShellApi | undefined {
  return typeof window === 'undefined' ? undefined : window.__corvandel;
}

export const invoke: Invoke = (cmd, args = {}) => {
  const api = shellApi();
  return api ? api.invoke(cmd, args) : Promise.reject(NO_SHELL);
};

// Subscribes to a window event; resolves to the function that ends the
// subscription.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const api = shellApi();
  if (!api) throw NO_SHELL;
  const stop = await api.listen<T>(event, (message) => handler(message.payload));
  return () => void stop().catch(() => undefined);
}

// A per-call channel to hand to a command inside its arguments.
export function channel(onmessage: (message: unknown) => void): ChannelHandle {
  const api = shellApi();
  if (!api) throw NO_SHELL;
  return new api.Channel(onmessage);
}

// The text a failed call shows: the shell rejects with the failure text.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
