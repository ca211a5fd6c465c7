import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { NEVER_CALLED, argKeys, contractCall } from './call';
import table from './commands.json';

// The page's own code: every script of ui/src but tests, test doubles and
// this table's reader.
function pageSources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === 'testing' ? [] : pageSources(path);
    return entry.name.endsWith('.ts') && !entry.name.endsWith('.test.ts') && path !== join(__dirname, 'call.ts') ? [path] : [];
  });
}

// Each command name the page's code spells as a quoted text.
function namedInPage(): Set<string> {
  const code = pageSources(join(__dirname, '..'))
    .map((path) => readFileSync(path, 'utf8'))
    .join('\n');
  return new Set([...code.matchAll(/['"`]([a-z][a-z0-9_]*)['"`]/g)].map((match) => match[1]));
}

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

  it('lists as called exactly what the page calls', () => {
    const named = namedInPage();
    expect(Object.keys(table.commands).filter((cmd) => !named.has(cmd))).toEqual([]);
    expect(NEVER_CALLED.filter((cmd) => named.has(cmd))).toEqual([]);
  });
});
