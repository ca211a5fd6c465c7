import { describe, expect, it } from 'vitest';
import {
  draftOfPreset,
  draftOfServer,
  draftProblem,
  emptyDraft,
  MASKED,
  plainRow,
  proposedReference,
  referenceOf,
  secretsToSend,
  serverOf,
  toggleSecret,
  withoutTypedSecrets,
  type Draft,
  type Row,
} from './draft';
import { serverJson, type Preset } from './records';

const github: Preset = {
  id: 'github',
  label: 'GitHub',
  description: 'Issues, pull requests, code search.',
  transport: { transport: 'http', url: 'https://api.githubcopilot.com/mcp/', headers: {} },
  secrets: [{ key: 'Authorization', label: 'API key', place: 'header', prefix: 'Bearer ' }],
};
const firecrawl: Preset = {
  id: 'firecrawl',
  label: 'Firecrawl',
  description: 'Search, scrape and crawl the web.',
  transport: { transport: 'stdio', command: 'npx', args: ['-y', 'firecrawl-mcp@3.26.0'], env: {} },
  secrets: [{ key: 'FIRECRAWL_API_KEY', label: 'Firecrawl API key', place: 'env', prefix: '' }],
};

function typed(draft: Draft, place: 'env' | 'header', secret: string): Draft {
  const rows = (place === 'env' ? draft.env : draft.headers).map((row) => (row.secret ? { ...row, typed: secret } : row));
  return place === 'env' ? { ...draft, env: rows } : { ...draft, headers: rows };
}

describe('a server from a preset', () => {
  it('keeps only a reference after the header prefix, and sends the secret to the store under the proposed name', () => {
    const draft = typed(draftOfPreset(github), 'header', 'ghp_secret');
    expect(draft.name).toBe('github');
    expect(draft.headers[0]).toMatchObject({ key: 'Authorization', secret: true, prefix: 'Bearer ', reference: 'GITHUB_MCP_TOKEN', label: 'API key' });
    expect(draftProblem(draft)).toBeNull();
    expect(secretsToSend(draft)).toEqual([{ name: 'GITHUB_MCP_TOKEN', value: 'ghp_secret' }]);
    const server = serverOf({ ...draft, targets: ['claude', 'codex'] });
    expect(serverJson(server)).toEqual({
      name: 'github',
      transport: 'http',
      url: 'https://api.githubcopilot.com/mcp/',
      headers: { Authorization: 'Bearer ${GITHUB_MCP_TOKEN}' },
      targets: ['claude', 'codex'],
    });
    expect(JSON.stringify(serverJson(server))).not.toContain('ghp_secret');
  });

  it('lets the user change the proposed name; the server refers to the changed one', () => {
    const draft = draftOfPreset(github);
    draft.headers[0] = { ...draft.headers[0], reference: 'WORK_GITHUB', typed: 'x' };
    expect(secretsToSend(draft)).toEqual([{ name: 'WORK_GITHUB', value: 'x' }]);
    expect(serverOf(draft)).toMatchObject({ headers: { Authorization: 'Bearer ${WORK_GITHUB}' } });
  });

  it('names an environment secret after its own variable and keeps the exact command', () => {
    const draft = typed(draftOfPreset(firecrawl), 'env', 'fc-123');
    expect(secretsToSend(draft)).toEqual([{ name: 'FIRECRAWL_API_KEY', value: 'fc-123' }]);
    expect(serverJson(serverOf(draft))).toEqual({
      name: 'firecrawl',
      transport: 'stdio',
      command: 'npx',
      args: ['-y', 'firecrawl-mcp@3.26.0'],
      env: { FIRECRAWL_API_KEY: '${FIRECRAWL_API_KEY}' },
      targets: [],
    });
  });

  it('sends nothing for a secret left empty, and keeps the reference to the stored one', () => {
    const draft = draftOfPreset(firecrawl);
    expect(secretsToSend(draft)).toEqual([]);
    expect(serverOf(draft)).toMatchObject({ env: { FIRECRAWL_API_KEY: '${FIRECRAWL_API_KEY}' } });
  });

  it('forgets every typed secret once sent', () => {
    const sent = withoutTypedSecrets(typed(draftOfPreset(github), 'header', 'ghp_secret'));
    expect(JSON.stringify(sent)).not.toContain('ghp_secret');
    expect(secretsToSend(sent)).toEqual([]);
  });
});

describe('draft rows', () => {
  it('round-trips a registry server, references shown as written', () => {
    const server = {
      name: 'docs',
      transport: 'stdio' as const,
      command: 'node',
      args: ['server.js', '', '--port=3'],
      env: { API_TOKEN: '${API_TOKEN}', MODE: 'fast' },
      targets: ['goose', 'acp'],
    };
    const draft = draftOfServer(server);
    expect(draft.env.every((row) => !row.secret)).toBe(true);
    expect(serverOf(draft)).toEqual(server);
  });

  it('makes each masked secret a secret row to type again, its scheme kept', () => {
    const local = draftOfServer({ name: 'docs', transport: 'stdio', command: 'npx', args: [], env: { API_KEY: MASKED, MODE: 'fast' }, targets: [] });
    expect(local.env).toEqual([
      { ...plainRow('API_KEY', ''), secret: true, reference: 'API_KEY', label: 'Not shown here: type it again' },
      plainRow('MODE', 'fast'),
    ]);
    const remote = draftOfServer({ name: 'docs', transport: 'http', url: 'https://x.example/', headers: { Authorization: `Bearer ${MASKED}` }, targets: [] });
    expect(remote.headers[0]).toMatchObject({ secret: true, prefix: 'Bearer ', reference: 'DOCS_MCP_TOKEN', typed: '' });
    expect(draftProblem(local)).toBeNull();
    expect(secretsToSend(local)).toEqual([]);
    expect(serverOf(remote)).toMatchObject({ headers: { Authorization: 'Bearer ${DOCS_MCP_TOKEN}' } });
    expect(JSON.stringify([serverOf(local), serverOf(remote)])).not.toContain(MASKED);
  });

  it.each([
    ['a pasted command line', `-y @scope/server --root "/home/me/My Docs" --name='it'"'"'s'`, ['-y', '@scope/server', '--root', '/home/me/My Docs', "--name=it's"]],
    ['one argument a line, and blank lines', 'one\n\n  three\n', ['one', 'three']],
    ['escapes and empty quotes', `a\\ b "x\\"y" '' \${HOME} "\\$HOME"`, ['a b', 'x"y', '', '${HOME}', '$HOME']],
  ])('splits the arguments as a shell would: %s', (_, args, words) => {
    expect(serverOf({ ...emptyDraft(), name: 'a', command: 'x', args })).toMatchObject({ args: words });
  });

  it('takes a command line pasted as the command for the program and its first arguments', () => {
    const draft = { ...emptyDraft(), name: 'a', command: `npx -y '@scope/server files'`, args: '--verbose' };
    expect(serverOf(draft)).toMatchObject({ command: 'npx', args: ['-y', '@scope/server files', '--verbose'] });
    expect(draftProblem({ ...draft, command: `"/opt/my tools/srv` })).toBe('Close the quote in the command.');
  });

  it('refuses an unclosed quote, and keeps every argument of a server through the editor', () => {
    expect(draftProblem({ ...emptyDraft(), args: `--root "/home/me` })).toBe('Close the quote in the arguments.');
    const args = ['-y', 'a b', "it's", '', 'x"y\\z', '${TOKEN}'];
    const server = { name: 'a', transport: 'stdio' as const, command: '/opt/my tools/srv', args, env: {}, targets: ['claude'] };
    expect(serverOf(draftOfServer(server))).toMatchObject({ command: '/opt/my tools/srv', args });
  });

  it.each([
    ['a plain bearer header', 'header', plainRow('Authorization', 'Bearer abc'), { prefix: 'Bearer ', reference: 'DOCS_MCP_TOKEN', typed: 'abc' }],
    ['a header that already is a reference', 'header', plainRow('Authorization', 'Token ${MY_KEY}'), { prefix: 'Token ', reference: 'MY_KEY', typed: '' }],
    ['a plain variable', 'env', plainRow('API_TOKEN', 'abc'), { prefix: '', reference: 'API_TOKEN', typed: 'abc' }],
    ['a variable that is no variable name', 'env', plainRow('api-token', 'abc'), { prefix: '', reference: 'DOCS_MCP_TOKEN', typed: 'abc' }],
  ] as Array<[string, 'env' | 'header', Row, Partial<Row>]>)('turns %s into a secret row', (_, place, row, expected) => {
    const secret = toggleSecret(row, place, { preset: null, name: 'docs' });
    expect(secret).toMatchObject({ ...expected, secret: true, value: '' });
  });

  it('turns a secret row back into its reference, never its secret', () => {
    const secret = toggleSecret(plainRow('Authorization', 'Bearer abc'), 'header', { preset: 'github', name: 'gh' });
    const plain = toggleSecret(secret, 'header', { preset: 'github', name: 'gh' });
    expect(plain).toMatchObject({ secret: false, value: 'Bearer ${GITHUB_MCP_TOKEN}', typed: '' });
  });

  it.each([
    ['github', 'Authorization', 'GITHUB_MCP_TOKEN'],
    ['my-docs', 'X-Api-Key', 'MY_DOCS_MCP_TOKEN'],
  ])('proposes a header name from %s', (base, key, name) => {
    expect(proposedReference('header', key, { preset: null, name: base })).toBe(name);
  });

  it.each([
    ['Bearer ${A_B}', { prefix: 'Bearer ', name: 'A_B' }],
    ['${X}', { prefix: '', name: 'X' }],
    ['${X}/path', null],
    ['Bearer abc', null],
    ['${A}${B}', null],
  ])('reads the reference of %j', (value, reference) => {
    expect(referenceOf(value)).toEqual(reference);
  });
});

describe('what keeps a draft from being planned', () => {
  const stdio = (env: Row[]): Draft => ({ ...emptyDraft(), name: 's', command: 'x', env });
  const http = (headers: Row[]): Draft => ({ ...emptyDraft(), name: 's', transport: 'http', url: 'https://x', headers });
  const clear = (name: string) => `${name} holds a secret; keep it in the secret store and write a \${…} reference instead`;

  it.each([
    ['a secret-looking variable in clear', stdio([plainRow('GITHUB_TOKEN', 'ghp_1')]), clear('GITHUB_TOKEN')],
    ['a key in lower case', stdio([plainRow('my_api_key', 'k')]), clear('my_api_key')],
    ['a cookie header in clear', http([plainRow('cookie', 'session=1')]), clear('cookie')],
    ['an authorization header in clear', http([plainRow('Authorization', 'Bearer x')]), clear('Authorization')],
    ['a secret name that is no variable name', stdio([{ ...plainRow('A', ''), secret: true, reference: 'lower' }]), 'lower is not an environment variable name'],
    ['a variable without a name', stdio([plainRow('', 'v')]), 'Name every environment variable.'],
    ['a secret variable given as a reference', stdio([plainRow('GITHUB_TOKEN', '${GH}')]), null],
    ['an OpenCode-style reference', stdio([plainRow('API_KEY', '{env:K}')]), null],
    ['a header that is no secret', http([plainRow('X-Trace', 'on')]), null],
    ['a plain variable', stdio([plainRow('MODE', 'fast')]), null],
  ])('%s', (_, draft, problem) => {
    expect(draftProblem(draft)).toBe(problem);
  });

  it("looks only at the chosen transport's rows", () => {
    const draft = { ...stdio([]), headers: [plainRow('Authorization', 'Bearer x')] };
    expect(draftProblem(draft)).toBeNull();
    expect(serverOf(draft)).not.toHaveProperty('headers');
  });
});
