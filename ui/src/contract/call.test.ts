import { describe, expect, it } from 'vitest';
import { NEVER_CALLED, argKeys, contractCall } from './call';

function recorder() {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const call = contractCall(async (cmd, args) => {
    calls.push([cmd, args]);
    return 'answer';
  });
  return { call, calls };
}

describe('contract calls', () => {
  it('passes a call with the table keys through unchanged', async () => {
    const { call, calls } = recorder();
    await expect(call('cost_cap_set', { session: 5, day: null })).resolves.toBe('answer');
    await call('cost_cap_get');
    expect(calls).toEqual([
      ['cost_cap_set', { session: 5, day: null }],
      ['cost_cap_get', {}],
    ]);
  });

  it.each([
    ['a key of another command', 'cost_cap_set', { cwd: '/p' }],
    ['a key in the wrong case', 'engine_request', { Method: 'GET' }],
    ['a command the page never calls', 'chat_run', {}],
    ['an unknown command', 'nope', {}],
  ])('refuses %s without calling', async (_, cmd, args) => {
    const { call, calls } = recorder();
    // The types refuse these too; the check holds for calls built at run time.
    await expect((call as (cmd: string, args: object) => Promise<unknown>)(cmd, args)).rejects.toThrow();
    expect(calls).toEqual([]);
  });

  it('keeps the commands the page never calls out of the table', () => {
    expect(NEVER_CALLED.filter((cmd) => argKeys(cmd) !== undefined)).toEqual([]);
  });
});
