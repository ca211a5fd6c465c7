// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { ClaudeProfiles } from '../chat/profiles';
import { UNREADABLE_ANSWER } from '../contract/call';
import { h } from '../dom';
import type { RequestOptions } from '../machine/client';
import { UsageAnalytics, analyticsPage } from '../views/analytics';
import { CHOOSE_PROJECT, Failover, failoverPage } from '../views/failover';
import { KNOWN_AGENTS } from '../testing/agents';
import { bridge } from '../testing/fake_call';
import { AgentStore } from '../chat/agent_store';
import { agentsPage } from './agents';
import { GH_PAGE, GithubSettings, githubPage, NO_REMOTE } from './github';
import { ModelRouting, modelRoutingPage, type RoutingKey } from './model_routing';

function memoryStore() {
  const values = new Map<string, string>();
  return {
    values,
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    removeItem: (key: string) => void values.delete(key),
  };
}

const row = (label: string, hint: string | null, control: Node) => h('div', { class: 'setting' }, label, hint ?? '', control);
const text = (nodes: Node[]) => nodes.map((node) => node.textContent ?? '').join('\n');

const CODEX = { name: 'codex', label: 'Codex', installed: true, unsupported: null, acp: false, install: null, version: '0.9.1', auth: 'ok' };
const GEMINI = { name: 'acp:gemini', label: 'Gemini CLI', installed: true, unsupported: null, acp: true, install: 'Needs Node.', version: null, auth: 'unknown' };
const KIMI = { name: 'acp:kimi', label: 'Kimi', installed: false, unsupported: null, acp: true, install: 'Install Kimi with uv tool install kimi-cli.', version: null, auth: 'unknown' };

function agentList(answer: () => unknown) {
  const { call, calls } = bridge({ chat_agents: answer });
  const profiles = new ClaudeProfiles(memoryStore(), call);
  const agents = new AgentStore(call, () => profiles.selected);
  return { agents, profiles, calls };
}

describe('the Agents category', () => {
  it('lists each agent with its version and sign-in state, installed ones first, asked for the chosen Claude profile', async () => {
    const { agents: library, profiles, calls } = agentList(() => [KIMI, GEMINI, CODEX, { ...CODEX, name: 'claude', label: 'Claude Code', auth: 'missing' }, { ...CODEX, name: 'copilot', label: 'Copilot', auth: 'unknown' }]);
    await library.loadAgents();
    expect(calls).toEqual([['chat_agents', { profile: profiles.selected }]]);
    const rows = agentsPage(library, profiles).flatMap((node) => [...(node as HTMLElement).querySelectorAll('tbody tr')]);
    expect(rows.map((tr) => [...tr.children].map((cell) => cell.textContent))).toEqual([
      ['Codex', '0.9.1', 'Signed in'],
      ['Claude Code', '0.9.1', 'Not signed in'],
      ['Copilot', '0.9.1', 'Sign-in unknown'],
      ['Gemini CLI', '@google/gemini-cli@0.52.0', 'Runs through npx'],
      ['Kimi', 'Install Kimi with uv tool install kimi-cli.'],
    ]);
    const page = text(agentsPage(library, profiles));
    expect(page).toContain('Claude profiles');
  });

  it('keeps the agents npx runs, those not installed and those that cannot chat out of the installed ones, each with what it is', async () => {
    const FREEBUFF = { ...CODEX, name: 'freebuff', label: 'Freebuff', version: null, auth: 'unknown', unsupported: 'Freebuff cannot run chats.' };
    const CURSOR = { ...KIMI, name: 'acp:cursor', label: 'Cursor Agent', install: null };
    const { agents: library } = agentList(() => [FREEBUFF, KIMI, GEMINI, CURSOR, CODEX]);
    await library.loadAgents();
    const sections = agentsPage(library, null).map((node) => [
      (node as HTMLElement).querySelector('.section-title')?.textContent,
      ...[...(node as HTMLElement).querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((cell) => cell.textContent).join(' | ')),
    ]);
    expect(sections).toEqual([
      ['Installed agents', 'Codex | 0.9.1 | Signed in'],
      ['Agents that run through npx', 'Gemini CLI | @google/gemini-cli@0.52.0 | Runs through npx'],
      ['Not installed', 'Kimi | Install Kimi with uv tool install kimi-cli.', 'Cursor Agent | —'],
      ['Cannot chat', 'Freebuff | Freebuff cannot run chats.'],
    ]);
  });

  it('shows an answer it cannot read as such', async () => {
    const { agents: library } = agentList(() => [{ name: 'codex' }]);
    await library.loadAgents();
    expect(library.agentsError).toBe(UNREADABLE_ANSWER);
    expect(text(agentsPage(library, null))).toContain(UNREADABLE_ANSWER);
  });
});

function github(answers: Record<string, (params: Record<string, unknown>) => unknown>, project: string | null = '/p') {
  const sent: Array<[string, Record<string, unknown>, RequestOptions | undefined]> = [];
  const machine = {
    request: async (method: string, params: Record<string, unknown> = {}, options?: RequestOptions) => {
      sent.push([method, params, options]);
      const answer = answers[method];
      if (!answer) throw new Error(`unknown method "${method}"`);
      return answer(params);
    },
  };
  const store = memoryStore();
  const { call, calls } = bridge({ open_external_url: () => null });
  const model = new GithubSettings({ machine, call, store, projectFolder: () => project });
  return { model, sent, store, calls };
}

const STATUS = { available: true, branch: 'main', upstream: 'upstream/main', remotes: ['origin', 'upstream'], changes: [], branches: ['main'], revision: 'r1' };

describe('the GitHub category', () => {
  it("shows the signed-in account of the project's GitHub remote", async () => {
    const { model, sent } = github({
      'git.status': () => STATUS,
      'github.connection': () => ({ name: 'acme/app', account: 'octo', permission: 'WRITE', defaultBranch: 'trunk' }),
    });
    await model.refresh();
    expect(sent).toEqual([
      ['git.status', {}, { projectRoot: '/p' }],
      ['github.connection', { remote: 'upstream' }, { projectRoot: '/p' }],
    ]);
    const page = githubPage(model, row);
    expect(text(page)).toContain('Signed in as octo for acme/app (upstream), with write access.');
    expect(page.flatMap((node) => [...(node as HTMLElement).querySelectorAll('input')])[0].placeholder).toBe('trunk');
  });

  it('says what to do when gh is missing and opens its page', async () => {
    const { model, calls } = github({
      'git.status': () => STATUS,
      'github.connection': () => {
        throw new Error('Install GitHub CLI, then sign in with gh auth login');
      },
    });
    await model.refresh();
    expect(text(githubPage(model, row))).toContain('Install GitHub CLI, then sign in with gh auth login');
    expect(text(githubPage(model, row))).toContain('run gh auth login in a terminal');
    await model.openGhPage();
    expect(calls).toEqual([['open_external_url', { url: GH_PAGE }]]);
  });

  it.each([
    ['without a project', null, CHOOSE_PROJECT],
    ['without a remote', '/p', NO_REMOTE],
  ])('shows what is not set up %s as a state with its next step, not a failure', async (_, project, shown) => {
    const { model, sent } = github({ 'git.status': () => ({ ...STATUS, upstream: null, remotes: [] }) }, project);
    await model.refresh();
    const page = githubPage(model, row);
    const element = (selector: string) => page.flatMap((node) => [...(node as HTMLElement).querySelectorAll(selector)])[0];
    expect(element('.empty-state')?.textContent).toBe(shown);
    expect(element('[role=alert]')).toBeUndefined();
    expect(text(page)).not.toContain('gh auth login');
    expect(sent.map(([method]) => method)).toEqual(project === null ? [] : ['git.status']);
  });

  it('keeps the pull request base trimmed or removed', () => {
    const { model, store } = github({}, null);
    model.setPrBase('  develop ');
    expect(store.values.get('corvandel.simple.git.prBase')).toBe('develop');
    model.setPrBase('  ');
    expect(store.values.has('corvandel.simple.git.prBase')).toBe(false);
  });
});

const key = (name: string, kind: RoutingKey['kind'], value: RoutingKey['value'], more: Partial<RoutingKey> = {}): RoutingKey => ({
  key: name,
  kind,
  choices: kind === 'tier' ? ['cheap', 'medium', 'strong'] : [],
  value,
  defaultValue: value,
  description: '',
  source: 'default',
  location: null,
  ...more,
});

const VIEW = {
  userFile: '/home/u/.corvandel/config.toml',
  keys: [
    key('routing.claude.cheap', 'model', 'claude-haiku-5-5'),
    key('routing.default_tier', 'tier', 'medium', { source: 'project', location: '/p/corvandel.toml:2' }),
    key('routing.escalate_on_gate_failure', 'flag', true),
    key('routing.kinds.docs', 'tier', 'cheap'),
  ],
};

describe('the Model routing category', () => {
  it('saves every change at once and shows what the program answers', async () => {
    const { call, calls } = bridge({
      model_routing_get: () => VIEW,
      model_routing_set: () => ({ ...VIEW, keys: VIEW.keys.map((entry) => (entry.key === 'routing.kinds.docs' ? { ...entry, value: 'strong', source: 'user' } : entry)) }),
    });
    const model = new ModelRouting(call, () => '/p');
    await model.refresh();
    const page = modelRoutingPage(model, row, KNOWN_AGENTS.agents);
    expect(text(page)).toContain('Set by this project (/p/corvandel.toml:2)');
    const field = page.flatMap((node) => [...(node as HTMLElement).querySelectorAll<HTMLSelectElement>('[data-routing="routing.kinds.docs"]')])[0];
    field.value = 'strong';
    field.dispatchEvent(new Event('change'));
    model.set('routing.escalate_on_gate_failure', false);
    await model.save();
    expect(calls.at(-1)).toEqual(['model_routing_set', { project: '/p', values: { 'routing.kinds.docs': 'strong', 'routing.escalate_on_gate_failure': false } }]);
    expect(model.changes.size).toBe(0);
    expect(model.saved).toBe(true);
  });

  it("keeps a refused change on the page with the configuration's message", async () => {
    const refusal = '/home/u/.corvandel/config.toml:3:1: `routing.claude.cheap` must be a model id of 1–120 letters';
    const { call } = bridge({
      model_routing_get: () => VIEW,
      model_routing_set: () => {
        throw refusal;
      },
    });
    const model = new ModelRouting(call, () => null);
    await model.refresh();
    model.set('routing.claude.cheap', '-bad');
    await model.save();
    expect(model.error).toBe(refusal);
    expect(model.valueOf(VIEW.keys[0])).toBe('-bad');
    expect(text(modelRoutingPage(model, row, KNOWN_AGENTS.agents))).toContain(refusal);
  });
});

describe('the categories that name agents', () => {
  // Claude Code the window knows; grok it does not, so it keeps its id.
  const at = 1700000000;
  const limits = ['claude', 'grok'].map((agent) => ({ agent, kind: 'session', resetsAtUnix: at + 3600, detectedAtUnix: at }));
  const usage = (provider: string, tokens: number) => ({
    id: provider, projectPath: '/p', provider, model: null, occurredAtUnix: at + tokens, inputTokens: tokens, outputTokens: 0, cacheReadTokens: 0, cacheWriteTokens: 0, costKind: 'unknown' as const, costAmountMicros: null, costCurrency: null,
  });
  const pages: Array<[string, () => Promise<Node[]>]> = [
    ['Failover', async () => {
      const model = new Failover({ call: bridge({}).call, projectFolder: () => '/p' });
      model.limits = { value: limits, error: null };
      model.forecast = { value: limits.map((limit) => ({ ...limit, resetsAtUnix: at + 3600 })), error: null };
      return failoverPage(model, KNOWN_AGENTS.agents);
    }],
    ['Usage analytics', async () => {
      const model = new UsageAnalytics(bridge({}).call);
      model.events = [usage('claude', 20), usage('grok', 10)];
      model.totals = [['claude', 20] as const, ['grok', 10] as const].map(([provider, tokens]) => ({
        provider, sessions: 1, inputTokens: tokens, outputTokens: 0, cacheReadTokens: 0, cacheWriteTokens: 0, costMicros: {}, estimated: false,
      }));
      model.loaded = true;
      return analyticsPage(model, KNOWN_AGENTS.agents);
    }],
    ['Model routing', async () => {
      const model = new ModelRouting(bridge({ model_routing_get: () => ({ ...VIEW, keys: [...VIEW.keys, key('routing.grok.cheap', 'model', 'grok-4')] }) }).call, () => '/p');
      await model.refresh();
      return modelRoutingPage(model, row, KNOWN_AGENTS.agents);
    }],
  ];

  it.each(pages)('%s shows each agent by its name', async (_, build) => {
    const cells = (await build()).flatMap((node) => [...(node as HTMLElement).querySelectorAll('td')].map((cell) => cell.textContent ?? ''));
    const named = cells.filter((cell) => /claude|grok/i.test(cell));
    expect(new Set(named)).toEqual(new Set(['Claude Code', 'grok']));
  });
});
