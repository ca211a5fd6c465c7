// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import type { Machine } from '../files/machine';
import { settled } from '../tasks/testing';
import { AGENT_FAILED } from './gate';
import { GateView } from './view';

// A project whose tests run with `make test`, and a gate with no command
// whose ledger holds a turn the agent failed.
function project() {
  const set: unknown[] = [];
  let command = '';
  const failed = { id: 'r1', threadId: 't1', projectRoot: '/p', command: '', commit: 'abc', exitCode: null, passed: false, durationMs: 5, status: 'crash', description: AGENT_FAILED, logTail: '' };
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd === 'gate_command') return { command };
    if (cmd === 'gate_rows') return [failed];
    if (cmd === 'gate_pending') return null;
    if (cmd === 'gate_set_command') {
      set.push(args.command);
      command = String(args.command);
      return null;
    }
    throw `unexpected ${cmd}`;
  }) as Call;
  const files: Record<string, string> = { Makefile: 'test:\n\t./run-tests\n', 'package.json': '{"name": "site"}' };
  const machine: Machine = {
    request: async (method, params = {}) => {
      if (method === 'files.list') return { path: '', entries: Object.keys(files).map((name) => ({ name, path: name, isDirectory: false })), truncated: false };
      if (method === 'files.read') return { path: params.path, content: files[String(params.path)], readOnly: null };
      throw new Error(`unexpected ${method}`);
    },
  };
  const view = new GateView(call, () => [{ label: 'p', workdir: '/p' }], machine);
  document.body.replaceChildren(view.element);
  return { view, set };
}

describe('the Quality gate view', () => {
  it('without a command says so with the project’s own test command one click away, and calls no turn a crash', async () => {
    const { view, set } = project();
    view.open();
    await settled();
    const element = view.element;
    expect(element.querySelector('.gate-not-set')?.textContent).toBe(
      'No gate command is set, so agent turns are kept without a check. This project’s tests run with make test.Use make test',
    );
    expect(element.querySelector<HTMLInputElement>('.gate-command')?.placeholder).toBe('make test');
    expect([...element.querySelectorAll('tbody td')].slice(0, 2).map((cell) => cell.textContent)).toEqual(['Not checked', AGENT_FAILED]);
    expect(element.textContent).not.toContain('Crashed');
    expect(element.querySelector('[role=alert]')).toBeNull();

    [...element.querySelectorAll('button')].find((button) => button.textContent === 'Use make test')!.click();
    await settled();
    expect(set).toEqual(['make test']);
    expect(element.querySelector('.gate-not-set')).toBeNull();
    expect(element.querySelector<HTMLInputElement>('.gate-command')?.value).toBe('make test');
  });
});
