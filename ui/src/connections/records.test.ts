import { describe, expect, it } from 'vitest';
import { commandLine, readCheckOutcome, readPlan, readState, serverJson, transportText } from './records';
import { checkLines, commandReviewLines, entryLines, outcomeLine, planView } from './review';
import { chatAgent } from '../testing/agents';
import { PLAN, STATE } from './testing/answers';

describe('reading the answers', () => {
  it('reads the state: servers, presets with their exact commands, candidates', () => {
    const state = readState(STATE);
    expect(state.servers[0]).toEqual(STATE.registry.servers[0]);
    expect(state.presets.map((preset) => transportText(preset.transport))).toEqual(['npx -y firecrawl-mcp@3.26.0', 'https://mcp.linear.app/mcp']);
    expect(state.candidates).toEqual(STATE.candidates);
  });

  it.each([
    ['a server of another transport', { ...STATE, registry: { version: 1, servers: [{ name: 'x', transport: 'sse', targets: [] }] } }],
    ['a preset secret of another place', { ...STATE, presets: [{ ...STATE.presets[0], secrets: [{ key: 'K', label: 'L', place: 'file', prefix: '' }] }] }],
    ['a number among the arguments', { ...STATE, registry: { version: 1, servers: [{ ...STATE.registry.servers[0], args: [1] }] } }],
    ['no candidates', { registry: STATE.registry, presets: [] }],
  ])('refuses %s', (_, answer) => {
    expect(() => readState(answer)).toThrow('The app sent something this screen cannot read.');
  });

  it('reads one check outcome, holding a result or an error', () => {
    const confirm = { argv: ['node', 'srv.js'], cwd: '/p', env: ['A'], path: '/p/.mcp.json' };
    const result = { status: 'confirm', transport: 'stdio', toolCount: null, tools: [], message: 'Review.', checkedAt: '2026-01-01T00:00:00Z', confirm };
    expect(readCheckOutcome([{ target: 'claude', result, error: null }]).result?.confirm).toEqual(confirm);
    expect(readCheckOutcome([{ target: 'claude', result: null, error: 'Configuration changed on disk.' }]).error).toBe('Configuration changed on disk.');
    for (const bad of [[], [{ target: 'claude', result: null, error: null }], [{ target: 'claude', result, error: 'both' }]]) {
      expect(() => readCheckOutcome(bad)).toThrow();
    }
  });

  it('writes a server in the order the program reads it, maps sorted by key', () => {
    const json = serverJson({ name: 'a', transport: 'stdio', command: 'c', args: [], env: { b: '2', B: '1', a: '0' }, targets: [] });
    expect(JSON.stringify(json)).toBe('{"name":"a","transport":"stdio","command":"c","args":[],"env":{"B":"1","a":"0","b":"2"},"targets":[]}');
  });

  it.each([
    [['npx', '-y', 'firecrawl-mcp@3.26.0'], 'npx -y firecrawl-mcp@3.26.0'],
    [['sh', '-c', 'echo hi'], "sh -c 'echo hi'"],
    [['a', ''], "a ''"],
    [['say', "it's"], "say 'it'\\''s'"],
  ])('shows the command %j as %s', (argv, text) => {
    expect(commandLine(argv)).toBe(text);
  });
});

describe('showing a plan, its outcomes and a check', () => {
  it('shows each step with before, after, changed fields and guidance, and each blocked target with its reason', () => {
    const view = planView(readPlan(PLAN));
    expect(view.steps).toEqual([
      {
        title: 'Claude Code · Add docs',
        where: '/h/.claude.json (user)',
        changed: 'Changed: args, command, env, type',
        before: ['Not there'],
        after: ['Transport: stdio', 'Arguments: 1', 'Variables: API_TOKEN', 'Members: args, command, env, type'],
        guidance: 'Restart Claude Code to load the change.',
      },
    ]);
    expect(view.blocked).toEqual(['Codex: No editable config file: repair it in the provider, then try again']);
    expect(view.nothingToWrite).toBe(false);
  });

  it('describes an HTTP entry by origin and header names, and a disabled, read-only one', () => {
    const lines = entryLines({
      transport: 'http',
      enabled: false,
      environmentKeys: [],
      headerKeys: ['Authorization'],
      fields: ['headers', 'url'],
      argumentCount: 0,
      endpointOrigin: 'https://mcp.example.com',
      editable: false,
      diagnostic: 'Uses native interpolation',
    });
    expect(lines).toEqual([
      'Transport: http',
      'Headers: Authorization',
      'Endpoint: https://mcp.example.com',
      'Disabled',
      'Members: headers, url',
      'Not editable here',
      'Uses native interpolation',
    ]);
  });

  it('says which targets were written and why the others were not', () => {
    expect(outcomeLine({ target: 'claude', ok: true, error: null })).toBe('Claude Code: written');
    expect(outcomeLine({ target: 'goose', ok: false, error: 'Configuration changed on disk. Refresh and review your edits again' })).toBe(
      'goose: Configuration changed on disk. Refresh and review your edits again',
    );
  });

  it("names each agent as the window's agent list does, and so while the list is still unknown", () => {
    const agents = [chatAgent('copilot', 'GitHub Copilot'), chatAgent('acp:goose', 'goose'), chatAgent('acp:hermes', 'Hermes Agent'), chatAgent('claude', 'Claude Code')];
    const lines = (known: typeof agents) => ['claude', 'copilot', 'goose', 'hermes', 'acp'].map((target) => outcomeLine({ target, ok: true, error: null }, known));
    const named = ['Claude Code: written', 'GitHub Copilot: written', 'goose: written', 'Hermes Agent: written', 'Chat sessions (ACP): written'];
    expect(lines(agents)).toEqual(named);
    expect(lines([])).toEqual(named);
  });

  it('shows a connected check with its tools, and the command a project server would run', () => {
    const base = { transport: 'stdio', checkedAt: '', confirm: null };
    expect(checkLines({ ...base, status: 'connected', toolCount: 2, tools: ['search', 'fetch'], message: 'MCP initialization and tool discovery succeeded.' })).toEqual([
      'Connected: MCP initialization and tool discovery succeeded.',
      '2 tools',
      'search, fetch',
    ]);
    expect(checkLines({ ...base, status: 'unsupported', toolCount: null, tools: [], message: 'This server is disabled.' })).toEqual(['Not checked: This server is disabled.']);
    expect(commandReviewLines({ argv: ['node', 'a b.js'], cwd: '/p', env: ['A', 'B'], path: '/p/.mcp.json' })).toEqual([
      "Command: node 'a b.js'",
      'Folder: /p',
      'Variables: A, B',
      'Configured in: /p/.mcp.json',
    ]);
  });
});
