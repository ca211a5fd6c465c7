// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { bridge, type Answers } from '../testing/fake_call';
import { CONFIRM_IMPORT, Connections, NO_TARGET, checkKey } from './connections';
import { MASKED } from './draft';
import { readState, type NativeServer } from './records';
import { PLAN, STATE } from './testing/answers';
import { connectionsPage } from './view';

const native: NativeServer = {
  sourceId: 'claude:/p/.mcp.json:["mcpServers"]',
  revision: '00000000000000aa',
  name: 'local',
  transport: 'stdio',
  provider: 'claude',
  path: '/p/.mcp.json',
  editable: true,
};

const base: Answers = {
  mcp_state: () => STATE,
  mcp_native_servers: () => [native],
  mcp_secret_set: () => null,
  mcp_plan: () => PLAN,
};

const firecrawl = () => readState(STATE).presets[0];

async function loaded(answers: Answers = {}) {
  const { call, calls } = bridge({ ...base, ...answers });
  const model = new Connections(call);
  await model.refresh();
  calls.length = 0;
  return { model, calls };
}

function render(model: Connections) {
  const root = document.createElement('div');
  root.append(...connectionsPage(model));
  return root;
}

function typeSecret(model: Connections, secret: string) {
  const index = model.editor!.draft.env.findIndex((row) => row.secret);
  model.setRow('env', index, { typed: secret });
}

describe('the registry and the agents', () => {
  it('reads the registry and the agents’ servers, each part on its own', async () => {
    const { call, calls } = bridge({ ...base, mcp_native_servers: () => Promise.reject('Project is unavailable') });
    const model = new Connections(call);
    await model.refresh();
    expect(calls.map(([cmd]) => cmd)).toEqual(['mcp_state', 'mcp_native_servers']);
    expect(model.state.value?.servers.map((server) => server.name)).toEqual(['docs']);
    expect(model.natives).toEqual({ value: null, error: 'Project is unavailable' });
  });
});

describe('adding a server', () => {
  it('sends a typed secret to the store first, plans the server with its reference, and forgets the secret', async () => {
    const { model, calls } = await loaded();
    model.fromPreset(firecrawl());
    typeSecret(model, 'fc-secret-1');
    model.setTarget('claude', true);
    await model.plan();
    expect(calls).toEqual([
      ['mcp_secret_set', { name: 'FIRECRAWL_API_KEY', value: 'fc-secret-1' }],
      [
        'mcp_plan',
        {
          server: {
            name: 'firecrawl',
            transport: 'stdio',
            command: 'npx',
            args: ['-y', 'firecrawl-mcp@3.26.0'],
            env: { FIRECRAWL_API_KEY: '${FIRECRAWL_API_KEY}' },
            targets: ['claude'],
          },
        },
      ],
    ]);
    expect(model.editor?.planned?.plan.steps).toHaveLength(1);
    expect(JSON.stringify(model.editor)).not.toContain('fc-secret-1');
  });

  it('plans nothing when the store refuses the secret, and does not keep it either', async () => {
    const { model, calls } = await loaded({ mcp_secret_set: () => Promise.reject('The secret store is not available') });
    model.fromPreset(firecrawl());
    model.setTarget('claude', true);
    typeSecret(model, 'fc-secret-1');
    await model.plan();
    expect(calls.map(([cmd]) => cmd)).toEqual(['mcp_secret_set']);
    expect(model.editor?.error).toBe('The secret store is not available');
    expect(model.editor?.planned).toBeNull();
    expect(JSON.stringify(model.editor)).not.toContain('fc-secret-1');
  });

  it('sends nothing at all while a secret stands in clear', async () => {
    const { model, calls } = await loaded();
    model.newServer();
    model.change({ name: 'gh', command: 'gh-mcp', targets: ['claude'] });
    model.addRow('env');
    model.setRow('env', 0, { key: 'GITHUB_TOKEN', value: 'ghp_1' });
    await model.plan();
    expect(calls).toEqual([]);
    expect(model.editor?.error).toBe('GITHUB_TOKEN holds a secret; keep it in the secret store and write a ${…} reference instead');
    model.toggleRowSecret('env', 0);
    await model.plan();
    expect(calls.map(([cmd, args]) => [cmd, args.name ?? args.server])).toEqual([
      ['mcp_secret_set', 'GITHUB_TOKEN'],
      ['mcp_plan', { name: 'gh', transport: 'stdio', command: 'gh-mcp', args: [], env: { GITHUB_TOKEN: '${GITHUB_TOKEN}' }, targets: ['claude'] }],
    ]);
  });

  it('applies the plan exactly as it came with the server it was made for, shows the outcomes and reads everything again', async () => {
    const outcomes = [
      { target: 'claude', ok: true, error: null },
      { target: 'codex', ok: false, error: 'No editable config file: repair it in the provider, then try again' },
    ];
    const { model, calls } = await loaded({ mcp_apply: () => outcomes });
    model.fromPreset(firecrawl());
    model.setTarget('claude', true);
    model.setTarget('codex', true);
    await model.plan();
    const planned = calls[calls.length - 1][1].server;
    calls.length = 0;
    await model.apply();
    expect(calls).toEqual([['mcp_apply', { server: planned, plan: PLAN }], ['mcp_state', {}], ['mcp_native_servers', {}]]);
    expect(model.applied).toMatchObject({ server: 'firecrawl', outcomes });
    expect(model.editor).toBeNull();
  });

  it('drops the plan when the draft changes, so only a reviewed server is applied', async () => {
    const { model, calls } = await loaded({ mcp_apply: () => [] });
    model.fromPreset(firecrawl());
    model.setTarget('claude', true);
    await model.plan();
    model.change({ command: 'bunx' }, true);
    expect(model.editor?.planned).toBeNull();
    calls.length = 0;
    await model.apply();
    expect(calls).toEqual([]);
  });

  it('keeps the name of a registry server being changed, with its targets', async () => {
    const { model, calls } = await loaded();
    model.edit(model.state.value!.servers[0]);
    model.setTarget('claude', false);
    model.setTarget('goose', true);
    await model.plan();
    expect(calls).toEqual([['mcp_plan', { server: { name: 'docs', transport: 'stdio', command: 'node', args: ['docs.js'], env: {}, targets: ['goose'] } }]]);
  });
});

describe('what an apply reports', () => {
  const docs = STATE.registry.servers[0];
  // The registry the page reads next; each test sets what the apply left.
  let next: () => unknown = () => STATE;
  const stored = (servers: unknown[]) => () => ({ ...STATE, registry: { version: 1, servers } });
  const applying = (outcomes: unknown[]) => {
    next = () => STATE;
    return loaded({ mcp_apply: () => outcomes, mcp_state: () => next() });
  };

  it('refuses a new server with no target, with the reason beside the targets brought into sight, before anything is sent', async () => {
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    const { model, calls } = await loaded();
    model.fromPreset(firecrawl());
    typeSecret(model, 'fc-secret-1');
    await model.plan();
    expect(calls).toEqual([]);
    expect(model.editor?.error).toBe(NO_TARGET);
    const root = render(model);
    document.body.append(root);
    await Promise.resolve();
    const targets = root.querySelector('.connection-targets')!;
    expect([...root.querySelectorAll('[role=alert]')].map((alert) => [alert.closest('.connection-targets') === targets, alert.textContent])).toEqual([[true, NO_TARGET]]);
    expect(scrolled).toEqual([targets]);
    root.remove();
  });

  it('tells any other refusal beside the buttons of the sticky bar', async () => {
    const { model } = await loaded();
    model.newServer();
    model.change({ name: 'files', command: 'npx "unclosed', targets: ['claude'] });
    await model.plan();
    expect(render(model).querySelector('.sticky-bar [role=alert]')?.textContent).toBe('Close the quote in the command.');
  });

  it.each([
    ['saved once the registry holds it', ['claude'], [{ target: 'claude', ok: true, error: null }], [docs, { ...docs, name: 'firecrawl' }], 'Saved in your registry for Claude Code.'],
    ['not saved when its only target failed', ['codex'], [{ target: 'codex', ok: false, error: 'No editable config file: x' }], [docs], 'Not in your registry: no target could be written.'],
  ])('tells a server is %s, from the registry read again', async (_, targets, outcomes, after, line) => {
    const { model } = await applying(outcomes);
    model.fromPreset(firecrawl());
    for (const target of targets) model.setTarget(target, true);
    await model.plan();
    next = stored(after);
    await model.apply();
    expect(render(model).querySelector('.status-line.connection-outcome')?.textContent).toBe(line);
  });

  it('plans a registered server left with no target as its removal, and tells it is gone', async () => {
    const { model, calls } = await applying([{ target: 'claude', ok: true, error: null }]);
    model.edit(model.state.value!.servers[0]);
    model.setTarget('claude', false);
    await model.plan();
    expect(calls.map(([cmd]) => cmd)).toEqual(['mcp_plan']);
    expect(render(model).querySelector('.connection-plan')?.textContent).toContain('applying removes docs from your registry');
    next = stored([]);
    await model.apply();
    expect(render(model).querySelector('.status-line.connection-outcome')?.textContent).toBe('Removed from your registry.');
  });

  it('claims nothing when the registry cannot be read after the apply', async () => {
    const { model } = await applying([]);
    model.fromPreset(firecrawl());
    model.setTarget('acp', true);
    await model.plan();
    next = () => Promise.reject('corrupt MCP registry at /h/.corvandel/mcp.json');
    await model.apply();
    expect(model.applied).toBeNull();
    expect(model.editor?.error).toContain('corrupt MCP registry');
    expect(render(model).textContent).not.toContain('Saved');
  });
});

describe('checking an agent’s server', () => {
  const review = { argv: ['node', 'srv.js', '--stdio'], cwd: '/p', env: ['API_KEY'], path: '/p/.mcp.json' };
  const confirm = { status: 'confirm', transport: 'stdio', toolCount: null, tools: [], message: "This server comes from the project's own configuration. Review the command before it runs.", checkedAt: '', confirm: review };
  const connected = { status: 'connected', transport: 'stdio', toolCount: 1, tools: ['search'], message: 'MCP initialization and tool discovery succeeded.', checkedAt: '' };

  it('asks before running a project’s command, and runs exactly that command once agreed', async () => {
    const { model, calls } = await loaded({
      mcp_check: ({ confirmedCommand }) => [{ target: 'claude', result: confirmedCommand === null ? confirm : connected, error: null }],
    });
    await model.check(native);
    expect(model.checks.get(checkKey(native))).toEqual({ kind: 'confirm', review, message: confirm.message });
    await model.confirmCheck(native);
    expect(calls).toEqual([
      ['mcp_check', { sourceId: native.sourceId, revision: native.revision, name: 'local', confirmedCommand: null }],
      ['mcp_check', { sourceId: native.sourceId, revision: native.revision, name: 'local', confirmedCommand: review.argv }],
    ]);
    expect(model.checks.get(checkKey(native))).toMatchObject({ kind: 'done', outcome: { result: { status: 'connected', tools: ['search'] } } });
  });

  it('runs nothing when the user declines', async () => {
    const { model, calls } = await loaded({ mcp_check: () => [{ target: 'claude', result: confirm, error: null }] });
    await model.check(native);
    model.cancelCheck(native);
    await model.confirmCheck(native);
    expect(calls).toHaveLength(1);
    expect(model.checks.has(checkKey(native))).toBe(false);
  });

  it('shows a check that failed with its message, and a refused command as an error', async () => {
    const changed = 'Configuration changed on disk. Refresh Connections before checking it';
    const { model } = await loaded({ mcp_check: () => [{ target: 'claude', result: null, error: changed }] });
    await model.check(native);
    expect(model.checks.get(checkKey(native))).toEqual({ kind: 'done', outcome: { target: 'claude', result: null, error: changed } });
    const refused = await loaded({ mcp_check: () => Promise.reject('Configuration source is unavailable; refresh Connections') });
    await refused.model.check(native);
    expect(refused.model.checks.get(checkKey(native))).toEqual({ kind: 'failed', error: 'Configuration source is unavailable; refresh Connections' });
  });
});

describe('importing an agent’s server', () => {
  const candidate = STATE.candidates[0];
  const imported = { name: 'old', transport: 'stdio', command: 'node', args: ['a b.js', 'x'], env: {}, targets: ['claude'] };

  it('asks to confirm a project’s command and sends it back as its words', async () => {
    const { model, calls } = await loaded({
      mcp_import: ({ confirmedCommand }) => (confirmedCommand === null ? Promise.reject(`${CONFIRM_IMPORT}node srv.js --stdio`) : imported),
    });
    await model.importCandidate(candidate);
    expect(model.importing).toEqual({ candidate, command: 'node srv.js --stdio' });
    expect(model.editor).toBeNull();
    await model.confirmImport();
    expect(calls.map(([, args]) => args.confirmedCommand)).toEqual([null, ['node', 'srv.js', '--stdio']]);
    expect(model.importing).toBeNull();
    expect(model.editor?.draft).toMatchObject({ name: 'old', command: 'node', args: "'a b.js'\nx", targets: ['claude'] });
  });

  it('opens a key the program masked as a secret row to type again', async () => {
    const { model } = await loaded({ mcp_import: () => ({ ...imported, env: { API_KEY: MASKED } }) });
    await model.importCandidate(candidate);
    expect(model.editor?.draft.env).toMatchObject([{ key: 'API_KEY', value: '', secret: true, reference: 'API_KEY', typed: '' }]);
  });

  it('shows any other refusal as it stands', async () => {
    const message = "Corvandel can't read this goose server's format yet";
    const { model } = await loaded({ mcp_import: () => Promise.reject(message) });
    await model.importCandidate({ ...candidate, provider: 'goose' });
    expect(model.importError).toBe(message);
    expect(model.importing).toBeNull();
  });
});

describe('the Hermes snippet', () => {
  it('asks for the snippet of a registry server and copies it', async () => {
    const snippet = 'mcp_servers:\n  docs:\n    command: node\n';
    const { model, calls } = await loaded({ mcp_hermes_snippet: () => snippet });
    await model.hermesSnippet(model.state.value!.servers[0]);
    expect(calls).toEqual([['mcp_hermes_snippet', { server: STATE.registry.servers[0] }]]);
    const copied: string[] = [];
    await model.copySnippet(async (text) => void copied.push(text));
    expect(copied).toEqual([snippet]);
    expect(model.copied).toBe(true);
  });
});

describe('the page', () => {
  it('shows the presets with their exact commands, and the plan with its blocked targets', async () => {
    const { model } = await loaded();
    expect([...render(model).querySelectorAll('.connection-preset code')].map((code) => code.textContent)).toEqual([
      'npx -y firecrawl-mcp@3.26.0',
      'https://mcp.linear.app/mcp',
    ]);
    model.fromPreset(firecrawl());
    model.setTarget('claude', true);
    await model.plan();
    const root = render(model);
    expect(root.querySelector('.connection-step .setting-label')?.textContent).toBe('Claude Code · Add docs');
    expect(root.querySelector('.connection-blocked')?.textContent).toContain('Codex: No editable config file');
    expect(root.querySelector('input[type=password]')).not.toBeNull();
  });

  it('lists each word of a command waiting for confirmation', async () => {
    const review = { argv: ['node', 'a b.js'], cwd: '/p', env: [], path: '/p/.mcp.json' };
    const { model } = await loaded({
      mcp_check: () => [{ target: 'claude', result: { status: 'confirm', transport: 'stdio', toolCount: null, tools: [], message: 'Review.', checkedAt: '', confirm: review }, error: null }],
    });
    await model.check(native);
    expect([...render(model).querySelectorAll('.connection-argv li')].map((item) => item.textContent)).toEqual(['node', 'a b.js']);
  });

  it('shows a pasted command line word by word in the plan, brought into sight with Apply kept beside Review plan', async () => {
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    const { model, calls } = await loaded();
    model.newServer();
    model.change({ name: 'files', command: 'npx', targets: ['claude'] });
    model.change({ args: '-y @scope/server-files "/home/me/My Docs"' }, true);
    await model.plan();
    expect(calls[0][1].server).toMatchObject({ args: ['-y', '@scope/server-files', '/home/me/My Docs'] });
    const root = render(model);
    document.body.append(root);
    await Promise.resolve();
    const plan = root.querySelector('.connection-plan')!;
    expect([...plan.querySelectorAll('.connection-argv li')].map((item) => item.textContent)).toEqual(['npx', '-y', '@scope/server-files', '/home/me/My Docs']);
    expect(scrolled).toEqual([plan]);
    expect([...root.querySelectorAll('.sticky-bar button')].map((button) => button.textContent)).toEqual(['Review plan', 'Apply', 'Close']);
    root.remove();
  });
});
