import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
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

// Every text the page's code spells as a string, comments left out: a
// command the page calls is one of them.
function namedInPage(): Set<string> {
  const named = new Set<string>();
  const visit = (node: ts.Node): void => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) named.add(node.text);
    ts.forEachChild(node, visit);
  };
  for (const path of pageSources(join(__dirname, '..'))) {
    visit(ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest));
  }
  return named;
}

// The program's commands that a page may call at all: its permission table.
function programCommands(): Set<string> {
  const source = readFileSync(join(__dirname, '../../../src/entry/permission_table.cpp'), 'utf8');
  const permitted = source.match(/kAppCommandPermissions = \{([^}]*)\}/)?.[1] ?? '';
  return new Set([...permitted.matchAll(/"([a-z][a-z0-9_]*)"/g)].map((match) => match[1]));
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

  it('keeps the commands the page never calls out of the table, and names only the program\'s commands', () => {
    expect(NEVER_CALLED.filter((cmd) => argKeys(cmd) !== undefined)).toEqual([]);
    const program = programCommands();
    expect([...Object.keys(table.commands), ...NEVER_CALLED].filter((cmd) => !program.has(cmd))).toEqual([]);
  });

  it('lists as called exactly what the page calls', () => {
    const named = namedInPage();
    expect(Object.keys(table.commands).filter((cmd) => !named.has(cmd))).toEqual([]);
    expect([...programCommands()].filter((cmd) => named.has(cmd) && argKeys(cmd) === undefined)).toEqual([]);
    expect(NEVER_CALLED.filter((cmd) => named.has(cmd))).toEqual([]);
  });
});
