// The Home view starts work: the window's project (or a folder to open),
// the installed agents with their sign-in state and a new chat with each,
// those npx runs apart from them, the project's recent chats, and in
// advanced mode a new terminal and the saved tasks to run. On first start it
// says what Corvandel does while the agents are checked.
import { agentName, chatAgents, firstUseText, readiness, type ChatAgent } from '../chat/agents';
import type { ChatEntry } from '../chat/chats';
import { h } from '../dom';
import {
  badge,
  button,
  card,
  emptyState,
  inlineError,
  list,
  listRow,
  page,
  pageHeader,
  progress,
  section,
  toolbar,
} from '../kit';
import { Bot, FolderOpen, icon, MessageSquare, MessageSquarePlus, Play, SquareTerminal, Workflow } from '../kit/icons';
import type { Preferences } from '../prefs';
import type { AgentList } from '../settings/agents';
import type { Observable } from '../views/observable';
import { agentStateLook } from '../views/sign_in';
import type { TaskRevision } from '../workflows/tasks';
import type { HomeState } from './home';

export const INTRODUCTION = [
  'Corvandel runs your coding agents — Claude Code, Codex, OpenCode and others — side by side on your projects, in chats, terminals and scheduled automations.',
  'Everything stays on this computer, and a chat’s work can be handed from one agent to another.',
];

const RECENT_CHATS = 6;

export interface HomeProject {
  name: string;
  path: string;
}

export interface HomeDeps {
  state: HomeState;
  agents: AgentList & Observable;
  chats: { readonly recent: ReadonlyArray<Pick<ChatEntry, 'id' | 'title' | 'agent' | 'projectPath' | 'updatedAt'>>; runningChatIds(): string[] } & Observable;
  project: () => HomeProject | null;
  prefs: Preferences;
  openFolder: () => Promise<void>;
  newChat: (agent: string) => void;
  openChat: (chatId: string) => void;
  newTerminal: () => void;
  runTask: (task: TaskRevision) => void;
  openSettings: (category: string) => void;
}

// How many agents are installed, and how many more npx runs.
function foundText(usable: readonly ChatAgent[]): string {
  const installed = usable.filter((agent) => readiness(agent) === 'installed');
  const later = usable.length - installed.length;
  const signedIn = installed.filter((agent) => agent.auth === 'ok').length;
  const found =
    installed.length === 0
      ? 'No coding agent is installed on this computer yet.'
      : `${installed.length === 1 ? 'One agent' : `${installed.length} agents`} found, ${signedIn} signed in.`;
  if (later === 0) return found;
  const more = installed.length === 0 ? '' : ' more';
  return `${found} ${later === 1 ? `One${more} runs` : `${later}${more} run`} through npx, downloaded the first time you chat with ${later === 1 ? 'it' : 'them'}.`;
}

// The agent a new chat starts with first: the first signed in, else the first.
function firstChoice(usable: readonly ChatAgent[]): ChatAgent | undefined {
  return usable.find((agent) => agent.auth === 'ok') ?? usable[0];
}

function projectKey(project: HomeProject | null): string | null {
  return project === null ? null : JSON.stringify([project.name, project.path]);
}

function when(millis: number): string {
  return new Date(millis).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export const HOME_PAINTED_MARK = 'corvandel:home-painted';

export class HomeView {
  readonly element = h('div', { class: 'home', 'data-home': '' });
  // Resolves in the first frame that paints Home.
  readonly painted: Promise<void>;
  private paintedNow: () => void = () => undefined;
  private drawing = false;
  private marked = false;
  // A change while Home was hidden, drawn when it is shown again.
  private stale = false;
  private drawnProject: string | null = null;

  constructor(private readonly deps: HomeDeps) {
    this.painted = new Promise((resolve) => (this.paintedNow = resolve));
    const redraw = () => this.draw();
    deps.state.onChange(redraw);
    deps.agents.onChange(redraw);
    deps.chats.onChange(redraw);
    deps.prefs.onChange(redraw);
    this.render();
  }

  // Read again each time Home is shown; drawn again only when something
  // changed since it was drawn last.
  refresh(): void {
    void this.deps.state.readTasks(this.deps.project() !== null);
    if (this.stale || projectKey(this.deps.project()) !== this.drawnProject) this.render();
  }

  // At most once a frame, and only while shown.
  draw(): void {
    if (this.drawing) return;
    this.drawing = true;
    const redraw = () => {
      this.drawing = false;
      if (this.element.isConnected || !this.marked) this.render();
      else this.stale = true;
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(redraw);
    else redraw();
  }

  private render(): void {
    // The control that had the focus keeps it across the redraw.
    const focused = document.activeElement instanceof HTMLElement && this.element.contains(document.activeElement) ? document.activeElement.dataset.key : undefined;
    const project = this.deps.project();
    this.stale = false;
    this.drawnProject = projectKey(project);
    this.element.replaceChildren(
      page(
        this.header(project),
        this.deps.state.introduction && this.introduction(project),
        project === null && this.noProject(),
        this.agentsSection(),
        this.npxSection(),
        this.chatsSection(project),
        this.deps.prefs.settings.advancedMode && this.terminalSection(project),
      ),
    );
    if (focused !== undefined) this.element.querySelector<HTMLElement>(`[data-key="${CSS.escape(focused)}"]`)?.focus();
    this.markPainted();
  }

  // Home joined the page as last drawn: the next frame paints it as it is.
  joinedPage(): void {
    this.markPainted();
  }

  // Marked as the frame that painted Home reaches the screen: the frame
  // after it begins once the compositor has shown it (without a GPU that is
  // a few hundred milliseconds after the page painted; a screen capture
  // under Xvfb shows Home then, not at the first frame's start).
  private markPainted(): void {
    if (this.marked || typeof requestAnimationFrame !== 'function' || !this.element.isConnected) return;
    this.marked = true;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        performance.mark(HOME_PAINTED_MARK);
        this.paintedNow();
      }),
    );
  }

  private openFolderButton(primary: boolean): HTMLElement {
    const { state } = this.deps;
    return button('Open a folder…', () => void state.openFolder(this.deps.openFolder), {
      variant: primary ? 'primary' : 'secondary',
      icon: FolderOpen,
      busy: state.openingFolder,
      attrs: { 'data-key': 'open-folder' },
    });
  }

  private header(project: HomeProject | null): HTMLElement {
    return pageHeader({
      title: project?.name ?? 'Corvandel',
      description: project?.path ?? 'A workspace for your coding agents.',
      actions: [project !== null && this.openFolderButton(false)],
    });
  }

  private introduction(project: HomeProject | null): HTMLElement {
    const { agents, state } = this.deps;
    const usable = chatAgents(agents.agents);
    const found = usable.length === 0 ? 'No coding agent was found on this computer yet; install one and check again below.' : foundText(usable);
    return card(
      { class: 'card-accent home-introduction' },
      h('h2', { class: 'section-title' }, 'Welcome to Corvandel'),
      ...INTRODUCTION.map((sentence) => h('p', {}, sentence)),
      project !== null && h('p', { class: 'home-introduction-folder' }, `Your agents work in ${project.path} until you open a folder of your own.`),
      agents.agentsLoading ? progress('Checking your agents…') : h('p', { class: 'hint', role: 'status' }, found),
      inlineError(state.onboardingError),
      toolbar(button('Get started', () => void state.finishIntroduction(), { variant: 'primary', attrs: { 'data-key': 'get-started' } })),
    );
  }

  private noProject(): HTMLElement {
    return h(
      'div',
      { class: 'home-project' },
      emptyState({ icon: FolderOpen, text: 'No project is open. Open a folder to work on it with your agents.', action: this.openFolderButton(true) }),
      inlineError(this.deps.state.folderError),
    );
  }

  private agentsSection(): HTMLElement {
    const { agents } = this.deps;
    const usable = chatAgents(agents.agents);
    const installed = usable.filter((agent) => readiness(agent) === 'installed');
    const first = firstChoice(usable);
    const missing = agents.agents.filter((agent) => !agent.installed && agent.unsupported === null);
    const check = button('Check again', () => void agents.loadAgents(), { variant: 'ghost', busy: agents.agentsLoading, attrs: { 'data-key': 'check-agents' } });
    return section(
      { title: 'Start a chat', description: 'Each agent installed on this computer, signed in or not.', actions: [check], class: 'home-agents' },
      agents.agentsLoading && agents.agents.length === 0 && progress('Checking your agents…'),
      inlineError(agents.agentsError),
      installed.length > 0 && list(installed.map((agent) => this.agentRow(agent, agent === first))),
      !agents.agentsLoading &&
        agents.agentsError === null &&
        installed.length === 0 &&
        emptyState({
          icon: Bot,
          text: 'No coding agent is installed yet. Install Claude Code, Codex or another agent, then check again.',
          action: button('Agent settings', () => this.deps.openSettings('agents')),
        }),
      missing.length > 0 &&
        h(
          'p',
          { class: 'hint' },
          `Not installed: ${missing.map((agent) => agent.label).join(', ')}. `,
          h('button', { type: 'button', class: 'link-button', onclick: () => this.deps.openSettings('agents') }, 'How to install them'),
        ),
    );
  }

  // The agents npx runs: not on this computer, each downloaded the first
  // time a chat starts with it.
  private npxSection(): HTMLElement | null {
    const usable = chatAgents(this.deps.agents.agents);
    const npx = usable.filter((agent) => readiness(agent) === 'npx');
    if (npx.length === 0) return null;
    const first = firstChoice(usable);
    return section(
      { title: 'Agents that run through npx', description: 'npx downloads each one the first time you chat with it.', class: 'home-npx-agents' },
      list(npx.map((agent) => this.agentRow(agent, agent === first))),
    );
  }

  // Only the first choice's button is the primary one.
  private agentRow(agent: ChatAgent, first: boolean): HTMLElement {
    const [state, tone] = agentStateLook(agent);
    return listRow({
      leading: h('span', { class: 'home-agent-icon' }, agent.label.slice(0, 1)),
      title: [agent.label, badge(state, tone, { dot: true })],
      meta: [agent.version ? `Version ${agent.version}` : firstUseText(agent)],
      actions: [
        button(`New chat with ${agent.label}`, () => this.deps.newChat(agent.name), {
          variant: first ? 'primary' : 'secondary',
          icon: MessageSquarePlus,
          attrs: { 'data-new-chat': agent.name, 'data-key': `new-chat-${agent.name}` },
        }),
      ],
      attrs: { 'data-agent': agent.name },
    });
  }

  private chatsSection(project: HomeProject | null): HTMLElement {
    const { chats } = this.deps;
    const running = new Set(chats.runningChatIds());
    const ofProject = chats.recent.filter((chat) => project === null || chat.projectPath === project.path).slice(0, RECENT_CHATS);
    const first = firstChoice(chatAgents(this.deps.agents.agents));
    return section(
      { title: project === null ? 'Recent chats' : 'Recent chats in this project', class: 'home-chats' },
      ofProject.length > 0
        ? list(
            ofProject.map((chat) =>
              listRow({
                leading: icon(MessageSquare),
                title: h('button', { type: 'button', class: 'link-button', 'data-key': `chat-${chat.id}`, onclick: () => this.deps.openChat(chat.id) }, chat.title || 'New chat'),
                meta: [`${chat.agent === '' ? 'No agent' : agentName(this.deps.agents.agents, chat.agent)} · ${when(chat.updatedAt)}`],
                actions: [running.has(chat.id) && badge('Running', 'accent', { dot: true })],
              }),
            ),
          )
        : emptyState({
            icon: MessageSquare,
            text: project === null ? 'No chats yet.' : 'No chats in this project yet.',
            action: first ? button(`New chat with ${first.label}`, () => this.deps.newChat(first.name), { icon: MessageSquarePlus }) : null,
          }),
    );
  }

  private terminalSection(project: HomeProject | null): HTMLElement {
    const { state } = this.deps;
    const newTerminal = button('New terminal', () => this.deps.newTerminal(), { icon: SquareTerminal, attrs: { 'data-key': 'new-terminal' } });
    return section(
      { title: 'Run a saved task', description: 'A saved task runs its agent in a terminal tab; a new terminal opens a shell in the project.', actions: [newTerminal], class: 'home-tasks' },
      project !== null && !state.tasksLoaded && progress('Reading the saved tasks…'),
      inlineError(state.tasksError),
      state.tasks.length > 0 &&
        list(
          state.tasks.map((task) =>
            listRow({
              title: task.config.name,
              meta: [`${agentName(this.deps.agents.agents, task.config.agent)} · version ${task.version}`],
              actions: [button('Run', () => this.deps.runTask(task), { icon: Play, attrs: { 'aria-label': `Run ${task.config.name}`, 'data-key': `run-${task.revisionId}` } })],
            }),
          ),
        ),
      state.tasksLoaded &&
        state.tasksError === null &&
        state.tasks.length === 0 &&
        emptyState({
          icon: Workflow,
          text: project === null ? 'Saved tasks belong to a project: open a folder first.' : 'No saved tasks in this project yet.',
          action: project === null ? null : button('Create task', () => this.deps.openSettings('workflows')),
        }),
    );
  }
}
