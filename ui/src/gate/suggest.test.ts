import { describe, expect, it } from 'vitest';
import { suggestedCommand, type ProjectFiles } from './suggest';

const folder = (files: Record<string, string>): ProjectFiles => ({
  names: async () => Object.keys(files),
  read: async (name) => files[name],
});

const NPM_INIT = JSON.stringify({ scripts: { test: 'echo "Error: no test specified" && exit 1' } });

describe('the suggested gate command', () => {
  it.each([
    ['a Makefile with a test rule, beside a package.json', { Makefile: 'all:\n\tcc main.c\n\ntest: all\n\t./run-tests\n', 'package.json': JSON.stringify({ scripts: { test: 'vitest' } }) }, 'make test'],
    ['a Makefile without one, beside a package.json', { Makefile: 'test := unit\nall:\n\tcc main.c\n', 'package.json': JSON.stringify({ scripts: { test: 'vitest' } }) }, 'npm test'],
    ['a package.json with a test script and a pnpm lock', { 'package.json': JSON.stringify({ scripts: { test: 'vitest' } }), 'pnpm-lock.yaml': '' }, 'pnpm test'],
    ['the test script npm init writes', { 'package.json': NPM_INIT }, null],
    ['a package.json that is no JSON', { 'package.json': '{' }, null],
    ['a Cargo.toml', { 'Cargo.toml': '[package]\n' }, 'cargo test'],
    ['a go.mod', { 'go.mod': 'module x\n' }, 'go test ./...'],
    ['a pyproject.toml that sets up pytest', { 'pyproject.toml': '[tool.pytest.ini_options]\n' }, 'python3 -m pytest'],
    ['a README alone', { 'README.md': '# x\n' }, null],
  ])('for %s is %s', async (_, files, command) => {
    expect(await suggestedCommand(folder(files))).toBe(command);
  });
});
