// The gate command a project's own files suggest: the one its tests run
// with, as its build files declare it; none when they declare none.
import { readDocument, readListing, type Machine } from '../files/machine';

export interface ProjectFiles {
  // The names at the project's top level.
  names(): Promise<string[]>;
  read(name: string): Promise<string>;
}

export function machineFiles(machine: Machine, projectRoot: string): ProjectFiles {
  return {
    names: async () => readListing(await machine.request('files.list', { path: '', show_hidden: false }, { projectRoot })).entries.map((entry) => entry.name),
    read: async (name) => readDocument(await machine.request('files.read', { path: name }, { projectRoot })).content,
  };
}

const MAKEFILES = ['GNUmakefile', 'makefile', 'Makefile'];
// A rule named test, not a variable of that name (test := …).
const TEST_RULE = /^test\s*:(?![:=])/m;
// What `npm init` writes in place of a test script.
const NO_TEST_SCRIPT = 'no test specified';

function hasTestScript(packageJson: string): boolean {
  try {
    const test = (JSON.parse(packageJson) as { scripts?: { test?: unknown } } | null)?.scripts?.test;
    return typeof test === 'string' && test.trim() !== '' && !test.includes(NO_TEST_SCRIPT);
  } catch {
    return false;
  }
}

function packageRunner(names: ReadonlySet<string>): string {
  if (names.has('pnpm-lock.yaml')) return 'pnpm';
  if (names.has('yarn.lock')) return 'yarn';
  return 'npm';
}

// A file that cannot be read suggests nothing.
async function readOrEmpty(files: ProjectFiles, name: string): Promise<string> {
  try {
    return await files.read(name);
  } catch {
    return '';
  }
}

export async function suggestedCommand(files: ProjectFiles): Promise<string | null> {
  const names = new Set(await files.names());
  const makefile = MAKEFILES.find((name) => names.has(name));
  // A Makefile's test rule usually wraps the others.
  if (makefile !== undefined && TEST_RULE.test(await readOrEmpty(files, makefile))) return 'make test';
  if (names.has('package.json') && hasTestScript(await readOrEmpty(files, 'package.json'))) return `${packageRunner(names)} test`;
  if (names.has('Cargo.toml')) return 'cargo test';
  if (names.has('go.mod')) return 'go test ./...';
  if (names.has('pytest.ini') || (names.has('pyproject.toml') && (await readOrEmpty(files, 'pyproject.toml')).includes('[tool.pytest'))) return 'python3 -m pytest';
  return null;
}
