// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { AgentStore } from '../chat/agent_store';
import type { ChatAgent } from '../chat/agents';
import type { EngineReply } from '../engine/client';
import { HomeState } from '../home/home';
import { HomeView } from '../home/view';
import { Preferences } from '../prefs';
import { agentsPage } from '../settings/agents';
import { settled } from '../tasks/testing';
import { bridge } from '../testing/fake_call';
import { Observable } from '../views/observable';
import { DotAgents } from './model';
import { AgentsView } from './view';

const rows = (root: HTMLElement) => [...root.querySelectorAll('tbody tr')].map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent));

const listed = (name: string, label: string, change: Partial<ChatAgent> = {}): ChatAgent => ({
  name,
  label,
  installed: true,
  unsupported: null,
  acp: false,
  install: null,
  version: '1.0.0',
  auth: 'unknown',
  ...change,
});

function engine(dots: unknown[]) {
  const requests: string[] = [];
  const engineRequest = async (method: string, path: string): Promise<EngineReply> => {
    requests.push(`${method} ${path}`);
    if (path === '/v0/dots') return { status: 200, body: { dots } };
    return { status: 200, body: { agent: 'codex', command: 'codex login', message: 'Run codex login in a terminal to sign in to codex.' } };
  };
  return { requests, model: new DotAgents({ engineRequest }) };
}

// Home, Settings › Agents and the Agents view on one agent store, as the
// window has them, and the state each shows for one agent once drawn.
function threeViews(store: AgentStore, model: DotAgents, agent = 'claude') {
  const prefs = new Preferences({ getItem: () => null, setItem: () => undefined });
  const chats = Object.assign(new Observable(), {
    recent: [{ id: 'c1', title: 'Fix the parser', agent, model: '', mode: '', projectPath: '/p', sessionId: '', claudeProfileId: '', items: [], limit: null, createdAt: 1, updatedAt: 1 }],
    runningChatIds: () => [],
  });
  const home = new HomeView({
    state: new HomeState(bridge({}).call),
    agents: store,
    chats,
    project: () => ({ name: 'p', path: '/p' }),
    prefs,
    openFolder: async () => undefined,
    newChat: () => undefined,
    openChat: () => undefined,
    newTerminal: () => undefined,
    runTask: () => undefined,
    openSettings: () => undefined,
  });
  const settings = document.createElement('div');
  const drawSettings = () => settings.replaceChildren(...agentsPage(store, null));
  store.onChange(drawSettings);
  drawSettings();
  const agentsView = new AgentsView(model, store);
  document.body.append(home.element, settings, agentsView.element);
  agentsView.open();
  const state = (root: Element) => root.querySelector(`[data-agent="${agent}"] td:nth-child(3), [data-agent="${agent}"] .badge`)?.textContent ?? undefined;
  // Home draws at the next frame.
  const states = async () => {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return [state(home.element), state(settings), state(agentsView.element)];
  };
  return { home, agentsView, states };
}

afterEach(() => document.body.replaceChildren());

describe('agents view', () => {
  it('shows each agent by name with the window’s state, and the command that signs in to one', async () => {
    const { call } = bridge({
      chat_agents: () => [listed('claude', 'Claude Code', { version: '2.1.0', auth: 'ok' }), listed('codex', 'Codex', { version: '0.5.0', auth: 'missing' }), listed('opencode', 'OpenCode', { installed: false, version: null, auth: 'missing' })],
    });
    const { requests, model } = engine([
      { id: 'claude', installed: true, version: '2.1.0', signed_in: true, sign_in_detail: 'logged in', install: 'npm install -g @anthropic-ai/claude-code' },
      { id: 'codex', installed: true, version: '0.5.0', signed_in: false, sign_in_detail: 'not logged in', install: 'npm install -g @openai/codex' },
      { id: 'goose', installed: true, version: '1.0.0', signed_in: null, sign_in_detail: null, install: 'goose' },
      { id: 'opencode', installed: false, version: null, signed_in: null, sign_in_detail: null, install: 'npm install -g opencode-ai' },
    ]);
    const view = new AgentsView(model, new AgentStore(call, () => null));
    document.body.append(view.element);
    view.open();
    await settled();
    expect(rows(view.element)).toEqual([
      // A signed-in agent offers no sign-in.
      ['Claude Code', '2.1.0', 'Signed in', ''],
      ['Codex', '0.5.0', 'Not signed in', 'Sign in'],
      // The engine's own check of an agent the window's list lacks is not shown.
      ['goose', '—', '—', ''],
      ['OpenCode', '—', 'Not installed', 'npm install -g opencode-ai'],
    ]);

    (view.element.querySelector('[data-agent=codex] button') as HTMLButtonElement).click();
    await settled();
    expect(requests.at(-1)).toBe('POST /v0/dots/codex/sign-in');
    expect(view.element.querySelector('[data-sign-in=codex] h3')?.textContent).toBe('Sign in to Codex');
    expect(view.element.querySelector('[data-sign-in=codex] pre')?.textContent).toBe('codex login');
  });

  it('shows one reading of an agent in Home, Settings and the Agents view, and Check again changes all three', async () => {
    // The engine's own check says Claude Code is signed in; the window's
    // reading, which every view shows, has yet to answer.
    const answers: Array<(agents: ChatAgent[]) => void> = [];
    const { call, calls } = bridge({ chat_agents: () => new Promise((resolve) => answers.push(resolve)) });
    const store = new AgentStore(call, () => null);
    const reading = store.loadAgents();
    const { model } = engine([{ id: 'claude', installed: true, version: '2.1.0', signed_in: true, sign_in_detail: 'logged in', install: '' }]);
    const views = threeViews(store, model);
    await settled();
    expect(await views.states()).toEqual([undefined, undefined, '—']);

    answers[0]([listed('claude', 'Claude Code', { auth: 'unknown' })]);
    await reading;
    expect(await views.states()).toEqual(['Sign-in unknown', 'Sign-in unknown', 'Sign-in unknown']);

    (views.home.element.querySelector('[data-key=check-agents]') as HTMLButtonElement).click();
    answers[1]([listed('claude', 'Claude Code', { auth: 'ok' })]);
    await settled();
    expect(await views.states()).toEqual(['Signed in', 'Signed in', 'Signed in']);
    // One reading at start and one for Check again served all three views.
    expect(calls.filter(([cmd]) => cmd === 'chat_agents')).toHaveLength(2);
  });

  it('agrees with Home and Settings about an agent that answered a chat, after the list is read again', async () => {
    // OpenCode's own check cannot tell; the engine's neither.
    const { call } = bridge({ chat_agents: () => [listed('opencode', 'OpenCode')] });
    const store = new AgentStore(call, () => null);
    await store.loadAgents();
    store.answeredBy('opencode');
    // Settings reads the list again when it opens.
    await store.loadAgents();

    const { model } = engine([{ id: 'opencode', installed: true, version: '1.0.0', signed_in: null, sign_in_detail: 'no status command', install: '' }]);
    const views = threeViews(store, model, 'opencode');
    await settled();
    expect(await views.states()).toEqual(['Signed in', 'Signed in', 'Signed in']);
    expect(views.agentsView.element.querySelector('[data-agent=opencode] td')?.textContent).toBe('OpenCode');
    expect(views.home.element.querySelector('.home-chats .list-row-meta')?.textContent).toMatch(/^OpenCode · /);
  });

  it('takes back an answer once a check says the agent is signed out', async () => {
    let auth: ChatAgent['auth'] = 'missing';
    const { call } = bridge({ chat_agents: () => [listed('opencode', 'OpenCode', { auth })] });
    const store = new AgentStore(call, () => null);
    await store.loadAgents();
    store.answeredBy('opencode');
    expect(store.agents[0].auth).toBe('ok');
    await store.loadAgents();
    expect(store.agents[0].auth).toBe('missing');
    auth = 'unknown';
    await store.loadAgents();
    expect(store.agents[0].auth).toBe('unknown');
  });
});
