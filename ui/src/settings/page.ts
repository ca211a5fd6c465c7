// The settings page: its categories down the side, the chosen one beside.
import type { ActionRegistry } from '../actions';
import { channel, ShellCommand, type Invoke } from '../bridge';
import { chordLabel } from '../chords';
import type { Call } from '../contract/call';
import { h } from '../dom';
import type { EngineClient } from '../engine/client';
import type { CursorStyle, KeyValueStore, Launch, Preferences } from '../prefs';
import { checkForUpdate, installAndRestart, readVersion, updateText, type UpdateState } from '../updates';
import { SettingsViews, VIEW_CATEGORIES } from '../views/settings-views';
import type { ZoomChange } from '../zoom';
import { visibleCategories, type Category } from './categories';
import type { EngineLink } from '../link/engine';
import type { LinkManager } from '../link/manager';
import { RemoteAgentsPage } from './remote_agents';
import type { ClaudeProfiles } from '../chat/profiles';
import type { Machine } from '../files/machine';
import { agentsPage, type AgentList } from './agents';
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

interface Choice<T extends string> {
  value: T;
  label: string;
}

function segmented<T extends string>(choices: Choice<T>[], current: T, pick: (value: T) => void): HTMLElement {
  return h(
    'div',
    { class: 'segmented', role: 'group' },
    ...choices.map((choice) =>
      h('button', { type: 'button', 'aria-pressed': String(choice.value === current), onclick: () => pick(choice.value) }, choice.label),
    ),
  );
}

function row(label: string, hint: string | null, control: Node): HTMLElement {
  return h(
    'div',
    { class: 'setting' },
    h('div', { class: 'setting-text' }, h('div', { class: 'setting-label' }, label), hint && h('div', { class: 'hint' }, hint)),
    control,
  );
}

export class SettingsPage {
  readonly element: HTMLElement;
  private readonly nav = h('nav', { class: 'settings-nav' });
  private readonly content = h('section', { class: 'settings-content' });
  private current = 'general';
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

  constructor(private readonly deps: SettingsDeps) {
    const header = h(
      'header',
      { class: 'settings-header' },
      h('h1', {}, 'Settings'),
      h('button', { type: 'button', class: 'quiet', title: 'Close settings', onclick: () => deps.close() }, 'Close'),
    );
    this.element = h('div', { class: 'settings' }, header, h('div', { class: 'settings-body' }, this.nav, this.content));
    this.workflows = new WorkflowsPage({
      call: deps.call,
      launcher: deps.launcher,
      close: deps.close,
      catalog: new CatalogClient(deps.call, deps.projectFolder),
    });
    this.automations = new Automations({ call: deps.call });
    this.automations.onChange(() => this.renderIf('automations'));
    this.connections = new Connections(deps.call);
    this.connections.onChange(() => this.renderIf('connections'));
    this.memory = new Memory(deps.call, deps.projectFolder);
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
      redraw: (category) => this.renderIf(category),
    });
    this.remoteAgents = new RemoteAgentsPage({ manager: deps.link, engine: deps.linkEngine });
    deps.agents?.onChange(() => this.renderIf('agents'));
    this.github = deps.machine
      ? new GithubSettings({ machine: deps.machine, call: deps.call, store: deps.store, projectFolder: deps.projectFolder })
      : null;
    this.github?.onChange(() => this.renderIf('github'));
    this.routing = new ModelRouting(deps.call, deps.projectFolder);
    this.routing.onChange(() => this.renderIf('model-routing'));
    deps.prefs.onChange(() => this.render());
    deps.profiles?.onChange(() => this.renderIf('agents'));
  }

  show(category?: string): void {
    if (category) this.current = category;
    this.render();
    if (this.current === 'workflows') void this.workflows.refresh();
    if (this.current === 'automations') void this.automations.refresh();
    if (this.current === 'connections') void this.connections.refresh();
    if (this.current === 'memory') void this.memory.refresh();
    if (this.current === 'remote') void this.remote.refresh();
    if (this.current === 'skills') void this.skills.refresh();
    this.views.opened(this.current);
    if (this.current === 'remote-agents') void this.remoteAgents.refresh();
    if (this.current === 'agents') void this.deps.agents?.loadAgents();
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
    this.nav.replaceChildren(
      ...categories.map((entry) =>
        h(
          'button',
          { type: 'button', 'aria-current': entry.id === this.current ? 'page' : undefined, onclick: () => this.show(entry.id) },
          entry.title,
        ),
      ),
    );
    const title = categories.find((entry) => entry.id === this.current)?.title ?? '';
    this.content.replaceChildren(h('h2', {}, title), ...this.page());
  }

  private page(): Node[] {
    switch (this.current) {
      case 'general':
        return this.general();
      case 'agents':
        return this.deps.agents ? agentsPage(this.deps.agents, this.deps.profiles ?? null) : [];
      case 'github':
        return this.github ? githubPage(this.github, row) : [];
      case 'model-routing':
        return modelRoutingPage(this.routing, row);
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
        return automationsPage(this.automations);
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
        return this.views.page(this.current, row) ?? [];
    }
  }

  private general(): Node[] {
    const { prefs } = this.deps;
    const settings = prefs.settings;
    const checkbox = (label: string, checked: boolean, change: (checked: boolean) => void) =>
      h('input', {
        type: 'checkbox',
        checked,
        'aria-label': label,
        onchange: (event: Event) => change((event.target as HTMLInputElement).checked),
      });
    const launch = segmented<Launch>(
      [
        { value: 'home', label: 'Home' },
        { value: 'lastChat', label: 'Last chat' },
      ],
      settings.launch,
      (value) => prefs.updateSettings({ launch: value }),
    );
    return [
      row('Advanced mode', 'Offers the panels, views and settings for advanced work.', checkbox('Advanced mode', settings.advancedMode, (advancedMode) => prefs.updateSettings({ advancedMode }))),
      row('At start, open', 'A split of two chat panes always comes back; otherwise the home view or the chat updated last.', launch),
      row('Expand tool calls', "Shows each tool call's details in chats without a click.", checkbox('Expand tool calls', settings.expandTools, (expandTools) => prefs.updateSettings({ expandTools }))),
      row('Copy chat text when selected', 'Text selected in a chat goes to the clipboard at once.', checkbox('Copy chat text when selected', settings.autoCopyChatText, (autoCopyChatText) => prefs.updateSettings({ autoCopyChatText }))),
    ];
  }

  // The optional views, offered in advanced mode; only the Pairing view
  // exists so far.
  private optionalViews(): Node[] {
    const { prefs } = this.deps;
    const pairing = h('input', {
      type: 'checkbox',
      checked: prefs.settings.views.pairing,
      'aria-label': 'Pairing',
      onchange: (event: Event) =>
        prefs.updateSettings({ views: { ...prefs.settings.views, pairing: (event.target as HTMLInputElement).checked } }),
    });
    return [row('Pairing', 'Pair a phone with this workspace through the relay.', pairing)];
  }

  private appearance(): Node[] {
    const { prefs, zoom } = this.deps;
    const settings = prefs.settings;
    const theme = segmented(
      [
        { value: 'dark', label: 'Dark' },
        { value: 'light', label: 'Light' },
        { value: 'system', label: 'System' },
      ],
      settings.theme,
      (value) => prefs.updateSettings({ theme: value }),
    );
    const zoomControl = h(
      'div',
      { class: 'zoom' },
      h('button', { type: 'button', title: 'Zoom out', onclick: () => zoom('out') }, '−'),
      h('span', { class: 'zoom-value' }, `${Math.round(settings.zoom * 100)} %`),
      h('button', { type: 'button', title: 'Zoom in', onclick: () => zoom('in') }, '+'),
      h('button', { type: 'button', class: 'quiet', onclick: () => zoom('reset') }, 'Reset'),
    );
    const density = segmented(
      [
        { value: 'comfortable', label: 'Comfortable' },
        { value: 'compact', label: 'Compact' },
      ],
      settings.density,
      (value) => prefs.updateSettings({ density: value }),
    );
    return [row('Theme', null, theme), row('Zoom', null, zoomControl), row('Density', null, density)];
  }

  // Open terminals follow these at once.
  private terminal(): Node[] {
    const { prefs } = this.deps;
    const current = prefs.terminal();
    const valueOf = (event: Event) => (event.target as HTMLInputElement).value;
    const checkedOf = (event: Event) => (event.target as HTMLInputElement).checked;
    const fontSize = h('input', {
      type: 'number',
      min: 9,
      max: 28,
      value: current.fontSize,
      'aria-label': 'Font size',
      onchange: (event: Event) => prefs.updateTerminal({ fontSize: Number(valueOf(event)) }),
    });
    const fontFamily = h('input', {
      type: 'text',
      value: current.fontFamily,
      'aria-label': 'Font family',
      onchange: (event: Event) => prefs.updateTerminal({ fontFamily: valueOf(event) }),
    });
    const cursorStyle = segmented<CursorStyle>(
      [
        { value: 'bar', label: 'Bar' },
        { value: 'block', label: 'Block' },
        { value: 'underline', label: 'Underline' },
      ],
      current.cursorStyle,
      (value) => prefs.updateTerminal({ cursorStyle: value }),
    );
    const cursorBlink = h('input', {
      type: 'checkbox',
      checked: current.cursorBlink,
      'aria-label': 'Blinking cursor',
      onchange: (event: Event) => prefs.updateTerminal({ cursorBlink: checkedOf(event) }),
    });
    const scrollback = h('input', {
      type: 'number',
      min: 500,
      max: 100000,
      step: 500,
      value: current.scrollback,
      'aria-label': 'Scroll-back lines',
      onchange: (event: Event) => prefs.updateTerminal({ scrollback: Number(valueOf(event)) }),
    });
    const webgl = h('input', {
      type: 'checkbox',
      checked: current.webgl,
      'aria-label': 'WebGL rendering',
      onchange: (event: Event) => prefs.updateTerminal({ webgl: checkedOf(event) }),
    });
    return [
      row('Font size', '9 to 28 points.', fontSize),
      row('Font family', 'A CSS font list.', fontFamily),
      row('Cursor', null, cursorStyle),
      row('Blinking cursor', null, cursorBlink),
      row('Scroll-back lines', '500 to 100000.', scrollback),
      row('WebGL rendering', 'Falls back to the DOM renderer when WebGL is unavailable.', webgl),
    ];
  }

  private keyboard(): HTMLElement {
    const rows = this.deps.actions
      .list()
      .filter((action) => action.chord)
      .map((action) =>
        h('tr', {}, h('td', {}, action.title), h('td', {}, h('kbd', {}, chordLabel(action.chord ?? '')))),
      );
    return h('table', { class: 'shortcuts' }, h('tbody', {}, ...rows));
  }

  private about(): Node[] {
    if (this.version === null) {
      void readVersion(this.deps.invoke).then((version) => {
        this.version = version;
        this.renderIf('about');
      });
    }
    const busy = this.update.kind === 'checking' || this.update.kind === 'installing';
    const controls = h(
      'div',
      { class: 'updates' },
      h('button', { type: 'button', disabled: busy, onclick: () => void this.checkUpdates() }, 'Check for updates'),
      this.update.kind === 'available' &&
        h('button', { type: 'button', class: 'primary', onclick: () => void this.install() }, 'Install and restart'),
    );
    return [
      row('Version', null, h('span', { class: 'version' }, this.version ?? '')),
      row('Updates', null, controls),
      h('p', { class: 'update-status', role: 'status' }, updateText(this.update)),
      ...this.views.aboutRows(row),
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
    if (this.current === category && this.element.isConnected) this.render();
  }
}
