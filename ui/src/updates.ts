// The About page's version line and updates control.
import { ShellCommand, errorText, type Invoke } from './bridge';

export interface Update {
  version: string;
  date: string;
  notes: string;
}

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'latest' }
  | { kind: 'available'; update: Update }
  | { kind: 'unavailable'; error: string }
  | { kind: 'installing' }
  | { kind: 'installFailed'; error: string };

export function updateText(state: UpdateState): string {
  switch (state.kind) {
    case 'idle':
      return '';
    case 'checking':
      return 'Checking…';
    case 'latest':
      return "You're on the latest version.";
    case 'available':
      return 'Version ' + state.update.version + ' is available.';
    case 'unavailable':
      return "Automatic updates aren't available for this build (" + state.error + ').';
    case 'installing':
      return 'Installing…';
    case 'installFailed':
      return state.error;
  }
}

export async function readVersion(invoke: Invoke): Promise<string> {
  try {
    const version = await invoke(ShellCommand.appVersion);
    return typeof version === 'string' ? version : 'unknown';
  } catch {
    return 'unknown';
  }
}

function isUpdate(value: unknown): value is Update {
  return typeof value === 'object' && value !== null && typeof (value as Update).version === 'string';
}

export async function checkForUpdate(invoke: Invoke): Promise<UpdateState> {
  try {
    const found = await invoke(ShellCommand.updaterCheck);
    if (found === null || found === undefined) return { kind: 'latest' };
    if (!isUpdate(found)) return { kind: 'unavailable', error: 'the release feed sent no version' };
    return { kind: 'available', update: found };
  } catch (error) {
    return { kind: 'unavailable', error: errorText(error) };
  }
}

// Downloads and installs the update, then restarts the application.
export async function installAndRestart(
  invoke: Invoke,
  update: Update,
  progressChannel: unknown,
): Promise<UpdateState> {
  try {
    await invoke(ShellCommand.updaterDownloadAndInstall, { update, onEvent: progressChannel });
    await invoke(ShellCommand.processRestart);
    return { kind: 'installing' };
  } catch (error) {
    return { kind: 'installFailed', error: errorText(error) };
  }
}
