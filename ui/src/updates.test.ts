import { describe, expect, it } from 'vitest';
import type { Invoke } from './bridge';
import { checkForUpdate, installAndRestart, readVersion, updateText } from './updates';

const answering =
  (answers: Record<string, () => unknown>): Invoke =>
  async (cmd) => {
    const answer = answers[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return answer();
  };

describe('about page', () => {
  it('shows the version, or "unknown" when it cannot be read', async () => {
    expect(await readVersion(answering({ 'app|version': () => '0.10.2' }))).toBe('0.10.2');
    expect(await readVersion(answering({}))).toBe('unknown');
  });

  it.each([
    ['a build without an updater', answering({}), "Automatic updates aren't available for this build (Command updater|check not found)."],
    ['an up-to-date build', answering({ 'updater|check': () => null }), "You're on the latest version."],
    [
      'a newer release',
      answering({ 'updater|check': () => ({ version: '0.11.0', date: '', notes: '' }) }),
      'Version 0.11.0 is available.',
    ],
  ])('checking for updates in %s says so', async (_, invoke, text) => {
    expect(updateText(await checkForUpdate(invoke))).toBe(text);
  });

  it('says "Checking…" while it checks', () => {
    expect(updateText({ kind: 'checking' })).toBe('Checking…');
  });

  it('installs, then restarts; a failed install shows its error', async () => {
    const calls: string[] = [];
    const invoke: Invoke = async (cmd) => void calls.push(cmd);
    const update = { version: '0.11.0', date: '', notes: '' };
    await installAndRestart(invoke, update, { __channel: 1 });
    expect(calls).toEqual(['updater|download_and_install', 'process|restart']);

    const failing = answering({});
    expect(updateText(await installAndRestart(failing, update, null))).toBe(
      'Command updater|download_and_install not found',
    );
  });
});
