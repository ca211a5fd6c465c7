// The settings page: its categories down the side, the chosen one beside.
import type { ActionRegistry } from '../actions';
import { channel, ShellCommand, type Invoke } from '../bridge';
import { chordLabel } from '../chords';
import type { Call } from '../contract/call';
import { h } from '../dom';
import { button, iconButton, navItem, pageHeader, progress, settingRow, segmented, statusLine, textInput, toggle } from '../kit';
import {
  Bot,
  Brain,
  Gauge,
  GitBranch,
  Globe,
  Info,
  Keyboard,
  LayoutPanelLeft,
  Palette,
  Plug,
  Route,
  Settings,
  Smartphone,
  Sparkles,
  SquareTerminal,
  TrendingUp,
  Workflow,
  X,
  Zap,
  type IconNode,
} from '../kit/icons';
import type { EngineClient } from '../engine/client';
import type { CursorStyle, Density, KeyValueStore, Launch, OptionalViews, Preferences, Theme } from '../prefs';
import { checkForUpdate, installAndRestart, readVersion, updateText, type UpdateState } from '../updates';
import { afterShown } from '../views/idle';
import { SettingsViews, VIEW_CATEGORIES } from '../views/settings-views';
import type { ZoomChange } from '../zoom';
import { visibleCategories, type Category } from './categories';
import type { EngineLink } from '../link/engine';
import type { LinkManager } from '../link/manager';
import { RemoteAgentsPage } from './remote_agents';
import type { ClaudeProfiles } from '../chat/profiles';
import type { Machine } from '../files/machine';
import { agentsPage, type AgentList } from './agents';
import type { KnownAgents } from '../chat/agents';
import type { Observable } from '../views/observable';
import { GithubSettings, githubPage } from './github';
import { ModelRouting, modelRoutingPage } from './model_routing';
import { WorkflowsPage, type TaskLauncher } from './workflows';
import { Automations } from '../automations/automations';
import { automationsPage } from '../automations/view';
import { Connections } from '../connections/connections';
import { connectionsPage } from '../connections/view';
import { Memory } from '../memory/memory';
import { memoryPage } from '../memory/view';
import { RemotePairing } from '../remote/remote';
import { remotePage } from '../remote/view';
import { CatalogClient } from '../skills/client';
import { Skills } from '../skills/skills';
import { skillsPage } from '../skills/view';

// The categories this build has pages for.
export const BUILT_CATEGORIES: ReadonlySet<string> = new Set([
  'general',
  'agents',
  'github',
  'model-routing',
  'remote-agents',
  'appearance',
  'views',
  'terminal',
  'workflows',
  'automations',
  'connections',
  'memory',
  'remote',
  'skills',
  'keyboard',
  'about',
  ...VIEW_CATEGORIES,
]);

export interface SettingsDeps {
  prefs: Preferences;
  actions: ActionRegistry;
  // The window shell's own commands; `call` takes the application's.
  invoke: Invoke;
  call: Call;
  engine: Pick<EngineClient, 'engineRequest' | 'engineStart'>;
  store: KeyValueStore & { removeItem(key: string): void };
  hasProject: () => boolean;
  projectFolder: () => string | null;
  zoom: (change: ZoomChange) => void;
  close: () => void;
  launcher: TaskLauncher;
  link: () => Promise<LinkManager>;
  linkEngine: EngineLink;
  // The Claude profiles chats run Claude Code under; none in pages without chats.
  profiles?: ClaudeProfiles;
  // The machine endpoint, for GitHub's state; none in pages without one.
  machine?: Machine;
  // The chat agents; none in pages without chats.
  agents?: AgentList & Observable;
}

// The open dialog for one folder; null when cancelled.
async function chooseFolder(invoke: Invoke): Promise<string | null> {
  const chosen = await invoke(ShellCommand.openDialog, { directory: true, title: 'Choose a skill folder' });
  return typeof chosen === 'string' ? chosen : null;
}

// Each category's icon in the list and the sentence under its title.
const CATEGORY_LOOK: Readonly<Record<string, { icon: IconNode; about: string }>> = {
  general: { icon: Settings, about: 'How the window starts and what it offers.' },
  agents: { icon: Bot, about: 'The coding agents on this computer, whether they are signed in, and the Claude profiles chats run under.' },
  memory: { icon: Brain, about: 'A memory tool the agents share, connected to each of them with a receipt you can undo.' },
  'remote-agents': { icon: Globe, about: 'Let agents on other machines work on one project through the relay.' },
  github: { icon: GitBranch, about: "The GitHub account of the project's remote and the base of new pull requests." },
  appearance: { icon: Palette, about: 'Theme, zoom and density of the window.' },
  views: { icon: LayoutPanelLeft, about: 'Optional views for the sidebar.' },
  terminal: { icon: SquareTerminal, about: 'How terminal tabs look; open terminals follow at once.' },
  browser: { icon: Globe, about: 'The preview browser for development servers on this computer.' },
  remote: { icon: Smartphone, about: 'Pair a phone directly with this computer.' },
  skills: { icon: Sparkles, about: 'The instruction files and skills your agents read, in this project and your home folder.' },
  connections: { icon: Plug, about: 'MCP servers: keep them in one registry and write them into each agent’s configuration after a review.' },
  automations: { icon: Zap, about: 'Commands and saved tasks that run on a schedule or on GitHub activity, through the background scheduler.' },
  'model-routing': { icon: Route, about: 'Which model each agent uses for cheap, medium and strong work.' },
  failover: { icon: Gauge, about: 'Usage limits in force and the spend caps that pause an agent.' },
  workflows: { icon: Workflow, about: "Saved tasks for this project's agents, their versions and runs." },
  analytics: { icon: TrendingUp, about: "Token usage and cost, imported from the agents' own logs." },
  keyboard: { icon: Keyboard, about: 'The key chords of the window’s actions.' },
  about: { icon: Info, about: 'Version, updates, the local engine and a report for support.' },
};

export class SettingsPage {
  readonly element: HTMLElement;
  private readonly nav = h('nav', { class: 'settings-nav' });
  private readonly content = h('section', { class: 'settings-content' });
  private current = 'general';
  // The categories the side list was drawn for.
  private navListed = '';
  private version: string | null = null;
  private update: UpdateState = { kind: 'idle' };
  private readonly workflows: WorkflowsPage;
  private readonly automations: Automations;
  private readonly connections: Connections;
  private readonly memory: Memory;
  private readonly remote: RemotePairing;
  private readonly skills: Skills;
  private readonly views: SettingsViews;
  private readonly remoteAgents: RemoteAgentsPage;
  private readonly github: GithubSettings | null;
  private readonly routing: ModelRouting;
  private readonly known: KnownAgents;

  constructor(private readonly deps: SettingsDeps) {
    this.known = deps.agents ?? { agents: [] };
    const header = h('header', { class: 'settings-header' }, iconButton(X, 'Close settings', () => deps.close()), h('h1', { class: 'settings-title' }, 'Settings'));
    this.element = h('div', { class: 'settings' }, header, h('div', { class: 'settings-body' }, this.nav, this.content));
    this.workflows = new WorkflowsPage({
      call: deps.call,
      launcher: deps.launcher,
      close: deps.close,
      catalog: new CatalogClient(deps.call, deps.projectFolder),
      agents: this.known,
    });
    this.automations = new Automations({ call: deps.call, shown: () => this.showing('automations') });
    this.automations.onChange(() => this.renderIf('automations'));
    this.connections = new Connections(deps.call, this.known);
    this.connections.onChange(() => this.renderIf('connections'));
    this.memory = new Memory(deps.call, deps.projectFolder, this.known);
    this.memory.onChange(() => this.renderIf('memory'));
    this.remote = new RemotePairing(deps.call);
    this.remote.onChange(() => this.renderIf('remote'));
    const catalog = new CatalogClient(deps.call, deps.projectFolder);
    this.skills = new Skills(catalog, () => chooseFolder(deps.invoke));
    this.skills.onChange(() => this.renderIf('skills'));
    this.views = new SettingsViews({
      call: deps.call,
      engine: deps.engine,
      store: deps.store,
      projectFolder: deps.projectFolder,
      agents: this.known,
      redraw: (category) => this.renderIf(category),
    });
    this.remoteAgents = new RemoteAgentsPage({ manager: deps.link, engine: deps.linkEngine });
    // The pages that name agents follow the agent list's names.
    deps.agents?.onChange(() => {
      for (const category of ['agents', 'automations', 'model-routing', 'failover', 'analytics', 'connections']) this.renderIf(category);
    });
    this.github = deps.machine
      ? new GithubSettings({ machine: deps.machine, call: deps.call, store: deps.store, projectFolder: deps.projectFolder })
      : null;
    this.github?.onChange(() => this.renderIf('github'));
    this.routing = new ModelRouting(deps.call, deps.projectFolder);
    this.routing.onChange(() => this.renderIf('model-routing'));
    deps.prefs.onChange(() => this.draw());
    deps.profiles?.onChange(() => this.renderIf('agents'));
  }

  // Drawn at once from what the pages hold; the category reads its state
  // again once the page is on the screen, so that an opening never waits
  // for a reading, nor for the redraws that reading brings.
  show(category?: string): void {
    if (category) this.current = category;
    this.render();
    const shown = this.current;
    afterShown(() => {
      if (this.current === shown) this.refresh();
    });
  }

  // The category is open and the settings are on the screen.
  private showing(category: string): boolean {
    return this.current === category && this.element.isConnected && this.element.closest('[hidden]') === null;
  }

  private refresh(): void {
    if (this.current === 'workflows') void this.workflows.refresh();
    if (this.current === 'automations') void this.automations.refresh();
    if (this.current === 'connections') void this.connections.refresh();
    if (this.current === 'memory') void this.memory.refresh();
    if (this.current === 'remote') void this.remote.refresh();
    if (this.current === 'skills') void this.skills.refresh();
    this.views.opened(this.current);
    if (this.current === 'remote-agents') void this.remoteAgents.refresh();
    // The agent list is read at start, when the Claude profile changes and on
    // Check again: reading it probes each agent by starting its program.
    const agents = this.deps.agents;
    if (this.current === 'agents' && agents && agents.agents.length === 0 && !agents.agentsLoading) void agents.loadAgents();
    if (this.current === 'github') void this.github?.refresh();
    if (this.current === 'model-routing') void this.routing.refresh();
  }

  private categories(): Category[] {
    const built = this.github === null ? new Set([...BUILT_CATEGORIES].filter((id) => id !== 'github')) : BUILT_CATEGORIES;
    return visibleCategories({
      advancedMode: this.deps.prefs.settings.advancedMode,
      hasProject: this.deps.hasProject(),
      built,
    });
  }

  private render(): void {
    const categories = this.categories();
    if (!categories.some((entry) => entry.id === this.current)) this.current = categories[0]?.id ?? 'about';
    const listed = JSON.stringify(categories);
    if (this.navListed !== listed) {
      this.navListed = listed;
      this.nav.replaceChildren(
        ...categories.map((entry) => navItem(CATEGORY_LOOK[entry.id]?.icon ?? Settings, entry.title, { 'data-category': entry.id }, () => this.choose(entry.id))),
      );
    }
    for (const item of this.nav.querySelectorAll<HTMLElement>('[data-category]')) {
      if (item.dataset.category === this.current) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    const title = categories.find((entry) => entry.id === this.current)?.title ?? '';
    this.content.replaceChildren(
      h('div', { class: 'page' }, pageHeader({ title, level: 2, description: CATEGORY_LOOK[this.current]?.about }), ...this.page()),
    );
  }

  // A category chosen in the list: its page, with the focus on its title.
  private choose(category: string): void {
    this.show(category);
    const title = this.content.querySelector<HTMLElement>('.page-title');
    if (title) {
      title.tabIndex = -1;
      title.focus({ preventScroll: true });
    }
    this.content.scrollTop = 0;
  }

  private page(): Node[] {
    switch (this.current) {
      case 'general':
        return this.general();
      case 'agents':
        return this.deps.agents ? agentsPage(this.deps.agents, this.deps.profiles ?? null) : [];
      case 'github':
        return this.github ? githubPage(this.github, settingRow) : [];
      case 'model-routing':
        return modelRoutingPage(this.routing, settingRow, this.known.agents);
      case 'remote-agents':
        return [this.remoteAgents.element];
      case 'views':
        return this.optionalViews();
      case 'appearance':
        return this.appearance();
      case 'terminal':
        return this.terminal();
      case 'workflows':
        return [this.workflows.element];
      case 'automations':
        return automationsPage(this.automations, this.known.agents);
      case 'connections':
        return connectionsPage(this.connections);
      case 'memory':
        return memoryPage(this.memory);
      case 'remote':
        return remotePage(this.remote);
      case 'skills':
        return skillsPage(this.skills);
      case 'keyboard':
        return [this.keyboard()];
      case 'about':
        return this.about();
      default:
        return this.views.page(this.current, settingRow) ?? [];
    }
  }

  private general(): Node[] {
    const { prefs } = this.deps;
    const settings = prefs.settings;
    return [
      settingRow('Advanced mode', 'Offers the panels, views and settings for advanced work.', toggle('Advanced mode', settings.advancedMode, (advancedMode) => prefs.updateSettings({ advancedMode }))),
      settingRow(
        'At start, open',
        'A split of two chat panes always comes back; otherwise the home view or the chat updated last.',
        segmented<Launch>('At start, open', [['home', 'Home'], ['lastChat', 'Last chat']], settings.launch, (launch) => prefs.updateSettings({ launch })),
      ),
      settingRow('Expand tool calls', "Shows each tool call's details in chats without a click.", toggle('Expand tool calls', settings.expandTools, (expandTools) => prefs.updateSettings({ expandTools }))),
      settingRow('Copy chat text when selected', 'Text selected in a chat goes to the clipboard at once.', toggle('Copy chat text when selected', settings.autoCopyChatText, (autoCopyChatText) => prefs.updateSettings({ autoCopyChatText }))),
    ];
  }

  // The optional views, offered in advanced mode when turned on here.
  private optionalViews(): Node[] {
    const { prefs } = this.deps;
    const view = (name: keyof OptionalViews, label: string, hint: string) =>
      settingRow(label, hint, toggle(label, prefs.settings.views[name], (on) => prefs.updateSettings({ views: { ...prefs.settings.views, [name]: on } })));
    return [
      view('board', 'Board', "The project's dot tasks by state: create, run and follow them."),
      view('agents', 'Agents', 'The agents dot drives, with their install and sign-in state.'),
      view('pairing', 'Pairing', 'Pair a phone with this workspace through the relay.'),
    ];
  }

  private appearance(): Node[] {
    const { prefs, zoom } = this.deps;
    const settings = prefs.settings;
    const theme = segmented<Theme>('Theme', [['dark', 'Dark'], ['light', 'Light'], ['system', 'System']], settings.theme, (value) => prefs.updateSettings({ theme: value }));
    const zoomControl = h(
      'div',
      { class: 'toolbar' },
      button('−', () => zoom('out'), { title: 'Zoom out', attrs: { 'aria-label': 'Zoom out' } }),
      h('span', { class: 'zoom-value', 'aria-live': 'polite' }, `${Math.round(settings.zoom * 100)} %`),
      button('+', () => zoom('in'), { title: 'Zoom in', attrs: { 'aria-label': 'Zoom in' } }),
      button('Reset', () => zoom('reset'), { variant: 'ghost' }),
    );
    const density = segmented<Density>('Density', [['comfortable', 'Comfortable'], ['compact', 'Compact']], settings.density, (value) => prefs.updateSettings({ density: value }));
    return [
      settingRow('Theme', 'System follows the light or dark appearance of your desktop.', theme),
      settingRow('Zoom', 'Also with Ctrl+= and Ctrl+−.', zoomControl),
      settingRow('Density', 'Compact fits more rows on the screen.', density),
    ];
  }

  // Open terminals follow these at once.
  private terminal(): Node[] {
    const { prefs } = this.deps;
    const current = prefs.terminal();
    const fontSize = textInput('Font size', { type: 'number', value: String(current.fontSize), attrs: { min: 9, max: 28 }, onChange: (value) => prefs.updateTerminal({ fontSize: Number(value) }) });
    const fontFamily = textInput('Font family', { value: current.fontFamily, onChange: (fontFamily) => prefs.updateTerminal({ fontFamily }) });
    const cursorStyle = segmented<CursorStyle>('Cursor', [['bar', 'Bar'], ['block', 'Block'], ['underline', 'Underline']], current.cursorStyle, (value) => prefs.updateTerminal({ cursorStyle: value }));
    const scrollback = textInput('Scroll-back lines', {
      type: 'number',
      value: String(current.scrollback),
      attrs: { min: 500, max: 100000, step: 500 },
      onChange: (value) => prefs.updateTerminal({ scrollback: Number(value) }),
    });
    return [
      settingRow('Font size', '9 to 28 points.', fontSize),
      settingRow('Font family', 'A CSS font list.', fontFamily),
      settingRow('Cursor', null, cursorStyle),
      settingRow('Blinking cursor', null, toggle('Blinking cursor', current.cursorBlink, (cursorBlink) => prefs.updateTerminal({ cursorBlink }))),
      settingRow('Scroll-back lines', '500 to 100000.', scrollback),
      settingRow('WebGL rendering', 'Falls back to the DOM renderer when WebGL is unavailable.', toggle('WebGL rendering', current.webgl, (webgl) => prefs.updateTerminal({ webgl }))),
    ];
  }

  private keyboard(): HTMLElement {
    const rows = this.deps.actions
      .list()
      .filter((action) => action.chord)
      .map((action) =>
        h('tr', {}, h('td', {}, action.title), h('td', {}, h('kbd', {}, chordLabel(action.chord ?? '')))),
      );
    return h('table', { class: 'table shortcuts' }, h('tbody', {}, ...rows));
  }

  private about(): Node[] {
    if (this.version === null) {
      void readVersion(this.deps.invoke).then((version) => {
        this.version = version;
        this.renderIf('about');
      });
    }
    const { kind } = this.update;
    const controls = h(
      'div',
      { class: 'toolbar' },
      button('Check for updates', () => void this.checkUpdates(), { busy: kind === 'checking', disabled: kind === 'installing' }),
      kind === 'available' && button('Install and restart', () => void this.install(), { variant: 'primary' }),
    );
    const status = updateText(this.update);
    return [
      settingRow('Version', null, h('span', { class: 'version' }, this.version ?? '')),
      settingRow('Updates', null, controls),
      kind === 'checking' || kind === 'installing' ? progress(status, { class: 'update-status' }) : statusLine(status, { class: 'update-status' }),
      ...this.views.aboutRows(settingRow),
    ];
  }

  private async checkUpdates(): Promise<void> {
    this.setUpdate({ kind: 'checking' });
    this.setUpdate(await checkForUpdate(this.deps.invoke));
  }

  private async install(): Promise<void> {
    if (this.update.kind !== 'available') return;
    const { update } = this.update;
    this.setUpdate({ kind: 'installing' });
    let progress: unknown;
    try {
      progress = channel(() => undefined);
    } catch (error) {
      this.setUpdate({ kind: 'installFailed', error: String(error) });
      return;
    }
    this.setUpdate(await installAndRestart(this.deps.invoke, update, progress));
  }

  private setUpdate(state: UpdateState): void {
    this.update = state;
    this.renderIf('about');
  }

  private renderIf(category: string): void {
    if (this.current === category) this.draw();
  }

  // Only while the page shows: an opening draws it whole anyway.
  private draw(): void {
    if (this.element.isConnected && this.element.closest('[hidden]') === null) this.render();
  }
}
