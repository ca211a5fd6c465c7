// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { chatAgents, type ChatAgent } from '../chat/agents';
import type { Chat } from '../chat/chats';
import type { Call } from '../contract/call';
import { Preferences } from '../prefs';
import { Observable } from '../views/observable';
import type { TaskRevision } from '../workflows/tasks';
import { HomeState } from './home';
import { HOME_PAINTED_MARK, HomeView, type HomeDeps, type HomeProject } from './view';

function agent(name: string, change: Partial<ChatAgent> = {}): ChatAgent {
  return { name, label: name.toUpperCase(), installed: true, unsupported: null, acp: false, install: null, version: '1.0', auth: 'ok', ...change };
}

class Agents extends Observable {
  agentsError: string | null = null;
  agentsLoading = false;
  constructor(public agents: ChatAgent[]) {
    super();
  }
  async loadAgents(): Promise<void> {}
}

class Chats extends Observable {
  constructor(public recent: Chat[] = []) {
    super();
  }
  runningChatIds(): string[] {
    return [];
  }
}

function memoryStore() {
  const items = new Map<string, string>();
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

function home(options: { agents?: ChatAgent[]; project?: HomeProject | null; call?: Call; advanced?: boolean; openFolder?: () => Promise<void> } = {}) {
  const started: string[] = [];
  const prefs = new Preferences(memoryStore());
  prefs.updateSettings({ advancedMode: options.advanced ?? false });
  const deps: HomeDeps = {
    state: new HomeState(options.call ?? (async () => [])),
    agents: new Agents(options.agents ?? []),
    chats: new Chats(),
    project: () => (options.project === undefined ? { name: 'shop', path: '/p/shop' } : options.project),
    prefs,
    openFolder: options.openFolder ?? (async () => undefined),
    newChat: (name) => started.push(name),
    openChat: () => undefined,
    newTerminal: () => undefined,
    runTask: (task: TaskRevision) => started.push(`task:${task.config.name}`),
    openSettings: () => undefined,
  };
  const view = new HomeView(deps);
  document.body.append(view.element);
  return { view, deps, started };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
const texts = (root: HTMLElement, selector: string) => [...root.querySelectorAll(selector)].map((node) => node.textContent);

afterEach(() => document.body.replaceChildren());

describe('Home', () => {
  it('offers a new chat with each installed agent that can chat, and starts it', () => {
    const agents = [agent('claude'), agent('codex', { installed: false }), agent('kimi', { unsupported: 'No chat mode' }), agent('opencode', { auth: 'missing' })];
    expect(chatAgents(agents).map((entry) => entry.name)).toEqual(['claude', 'opencode']);
    const { view, started } = home({ agents });
    expect(texts(view.element, '[data-new-chat]')).toEqual(['New chat with CLAUDE', 'New chat with OPENCODE']);
    expect(texts(view.element, '[data-agent=opencode] .badge')).toEqual(['Not signed in']);
    (view.element.querySelector('[data-new-chat=opencode]') as HTMLButtonElement).click();
    expect(started).toEqual(['opencode']);
  });

  it('makes only the first signed-in agent’s new chat the primary button, and names an undecided sign-in', () => {
    const agents = [agent('claude', { auth: 'missing' }), agent('codex'), agent('opencode', { auth: 'unknown' }), agent('goose')];
    const { view } = home({ agents });
    expect(texts(view.element, '[data-new-chat].btn-primary')).toEqual(['New chat with CODEX']);
    expect(view.element.querySelectorAll('[data-new-chat].btn-secondary')).toHaveLength(3);
    expect(texts(view.element, '[data-agent=opencode] .badge')).toEqual(['Sign-in unknown']);
  });

  it('lists the agents npx runs apart from the installed ones, and counts them apart', async () => {
    const gemini = (name: string) => agent(name, { acp: true, version: null, auth: 'unknown' });
    const agents = [gemini('acp:gemini'), gemini('acp:qwen'), agent('claude'), agent('codex', { installed: false }), agent('opencode', { auth: 'unknown' })];
    const { view, deps } = home({ agents, call: async () => ({ show: true }) });
    await deps.state.readOnboarding();
    view.draw();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const rows = (section: string) =>
      [...view.element.querySelectorAll(`${section} [data-agent]`)].map((row) => [row.getAttribute('data-agent'), row.querySelector('.badge')?.textContent, row.querySelector('.list-row-meta')?.textContent]);
    expect(rows('.home-agents')).toEqual([
      ['claude', 'Signed in', 'Version 1.0'],
      ['opencode', 'Sign-in unknown', 'Version 1.0'],
    ]);
    expect(view.element.querySelector('.home-npx-agents .section-title')?.textContent).toBe('Agents that run through npx');
    expect(rows('.home-npx-agents')).toEqual([
      ['acp:gemini', 'Runs through npx', 'Downloads @google/gemini-cli@0.52.0 on first use'],
      ['acp:qwen', 'Runs through npx', 'Downloads @qwen-code/qwen-code@0.20.1 on first use'],
    ]);
    expect(texts(view.element, '[data-new-chat]')).toEqual(['New chat with CLAUDE', 'New chat with OPENCODE', 'New chat with ACP:GEMINI', 'New chat with ACP:QWEN']);
    expect(view.element.querySelector('.home-introduction [role=status]')?.textContent).toBe(
      '2 agents found, 1 signed in. 2 more run through npx, downloaded the first time you chat with them.',
    );
  });

  it('says no agent is installed when only npx runs some', () => {
    const { view } = home({ agents: [agent('acp:gemini', { acp: true, version: null, auth: 'unknown' })] });
    expect(view.element.querySelector('.home-agents .empty-state-text')?.textContent).toMatch(/^No coding agent is installed yet/);
    expect(texts(view.element, '.home-npx-agents [data-new-chat]')).toEqual(['New chat with ACP:GEMINI']);
  });

  it('says in its introduction which folder the agents work in', async () => {
    const { view, deps } = home({ project: { name: 'Corvandel', path: '/home/me/Corvandel' }, call: async () => ({ show: true }) });
    await deps.state.readOnboarding();
    view.draw();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(view.element.querySelector('.home-introduction')?.textContent).toContain('Your agents work in /home/me/Corvandel until you open a folder of your own.');
  });

  it('asks for a folder without a project, and shows why opening one failed', async () => {
    const { view } = home({ project: null, openFolder: () => Promise.reject(new Error('The folder is gone')) });
    expect(view.element.querySelector('.page-title')?.textContent).toBe('Corvandel');
    (view.element.querySelector('[data-key=open-folder]') as HTMLButtonElement).click();
    await settled();
    view.draw();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(view.element.querySelector('.home-project [role=alert]')?.textContent).toBe('The folder is gone');
  });

  it('is drawn again when shown only after a change while it was hidden', async () => {
    let project: HomeProject = { name: 'shop', path: '/p/shop' };
    const { view, deps } = home();
    deps.project = () => project;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    view.refresh();
    await settled();
    await frame();
    const show = async (change: () => void) => {
      const drawn = view.element.firstElementChild;
      view.element.remove();
      change();
      await frame();
      document.body.append(view.element);
      view.refresh();
      return view.element.firstElementChild !== drawn;
    };
    expect(await show(() => undefined)).toBe(false);
    expect(await show(() => deps.prefs.updateSettings({ advancedMode: true }))).toBe(true);
    expect(view.element.querySelector('[data-key=new-terminal]')).not.toBeNull();
    expect(await show(() => undefined)).toBe(false);
    expect(await show(() => (project = { name: 'till', path: '/p/till' }))).toBe(true);
    expect(view.element.querySelector('.page-title')?.textContent).toBe('till');
  });

  // Home was drawn whole a second time before the frame that showed it.
  it('marks its paint as the frame that drew it when it joined the page is shown, without drawing it again, and only once', async () => {
    const { view } = home({ agents: [agent('claude')] });
    const drawn = view.element.firstElementChild;
    performance.clearMarks(HOME_PAINTED_MARK);
    let painted = false;
    void view.painted.then(() => (painted = true));
    document.body.append(view.element);
    view.joinedPage();
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    await frame();
    await settled();
    expect([performance.getEntriesByName(HOME_PAINTED_MARK).length, painted, view.element.firstElementChild === drawn]).toEqual([0, false, true]);
    await frame();
    await settled();
    expect([performance.getEntriesByName(HOME_PAINTED_MARK).length, painted, view.element.firstElementChild === drawn]).toEqual([1, true, true]);
    view.draw();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(performance.getEntriesByName(HOME_PAINTED_MARK)).toHaveLength(1);
  });

  it('offers a terminal and the saved tasks by their agent\'s name only in advanced mode', async () => {
    const task: TaskRevision = { taskId: 't', revisionId: 'r1', version: 2, createdAt: 0, config: { name: 'Tidy', agent: 'claude', instructions: '', files: [], skills: [] } };
    // An agent the window does not know keeps its id.
    const other: TaskRevision = { ...task, taskId: 'u', revisionId: 'r2', version: 1, config: { ...task.config, name: 'Sweep', agent: 'hermes' } };
    const call: Call = async (command) => (command === 'list_tasks' ? [task, other] : null);
    expect(home().view.element.querySelector('.home-tasks')).toBeNull();
    const { view, deps, started } = home({ advanced: true, call, agents: [agent('claude', { label: 'Claude Code' })] });
    await deps.state.readTasks(true);
    view.draw();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(texts(view.element, '.home-tasks .list-row-meta')).toEqual(['Claude Code · version 2', 'hermes · version 1']);
    (view.element.querySelector('[data-key=run-r1]') as HTMLButtonElement).click();
    expect([texts(view.element, '[data-key=new-terminal]'), started]).toEqual([['New terminal'], ['task:Tidy']]);
  });
});

describe('the Home state', () => {
  it('tells its view of the saved tasks only when a read finds them changed', async () => {
    const task = (name: string): TaskRevision => ({ taskId: 't', revisionId: 'r1', version: 2, createdAt: 0, config: { name, agent: 'claude', instructions: '', files: [], skills: [] } });
    let answer: () => unknown = () => [task('Tidy')];
    const state = new HomeState(async () => answer());
    let told = 0;
    state.onChange(() => told++);
    const reads: Array<[() => unknown, boolean, number]> = [
      [() => [task('Tidy')], true, 1],
      [() => [task('Tidy')], true, 1],
      [() => [task('Sweep')], true, 2],
      [() => { throw new Error('The store is locked'); }, true, 3],
      [() => { throw new Error('The store is locked'); }, true, 3],
      [() => [], false, 4],
      [() => [], false, 4],
    ];
    for (const [next, hasProject, expected] of reads) {
      answer = next;
      await state.readTasks(hasProject);
      expect(told).toBe(expected);
    }
  });

  it('shows the introduction until it is finished, and keeps a failure to say so', async () => {
    const answers: Record<string, () => unknown> = {
      onboarding_state: () => ({ show: true }),
      mark_onboarded: () => {
        throw new Error('The data folder is read-only');
      },
    };
    const state = new HomeState(async (command) => answers[command]());
    await state.readOnboarding();
    expect(state.introduction).toBe(true);
    await state.finishIntroduction();
    expect([state.introduction, state.onboardingError]).toEqual([true, 'The data folder is read-only']);
  });

  it('treats an unreadable onboarding answer as an error, not as done', async () => {
    const state = new HomeState(async () => ({ show: 'yes' }));
    await state.readOnboarding();
    expect([state.introduction, state.onboardingError !== null]).toEqual([false, true]);
  });
});
