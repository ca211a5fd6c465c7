// Starts the front end: preferences, actions, the frame, and the links to
// the window shell (menu actions, key chords, close requests, zoom).
import './kit/tokens.css';
import './kit/kit.css';
import './styles.css';
import { ActionRegistry, runMenuAction } from './actions';
import { Approvals } from './approvals/approvals';
import { ApprovalsView } from './approvals/view';
import { errorText, invoke, listen, ShellCommand } from './bridge';
import { PreviewBrowser } from './browser/browser';
import { BrowserDock } from './browser/dock';
import { BrowserPanel } from './browser/panel';
import { chordOf } from './chords';
import { readCostNotice, COST_CAP_PAUSED, COST_GUARD_DEGRADED } from './chat/cost';
import { machineTransport } from './chat/events';
import { PaneLayout, startupPanes } from './chat/layout';
import { ChatLibrary } from './chat/library';
import { ClaudeProfiles } from './chat/profiles';
import { chatActions } from './chat/control';
import { ChatList, ChatWorkspace } from './chat/view';
import { CloseGuard } from './close';
import { call } from './contract/call';
import { CONTROL_EVENT, ControlResponder } from './control/responder';
import { h, selectAllInFocused } from './dom';
import { DotAgents } from './dot_agents/model';
import { AgentsView } from './dot_agents/view';
import { DotView } from './dot/view';
import { engineRequest, engineStart } from './engine/client';
import type { FilesPanel } from './files/panel';
import { Frame } from './frame';
import type { GitPanel } from './git/panel';
import { GateView, type Worktree } from './gate/view';
import { HomeState } from './home/home';
import { HomeView } from './home/view';
import { Bot, Clock, Columns2, Files, GitBranch, Globe, ListChecks, ShieldCheck, Smartphone, Sparkles, SquareTerminal } from './kit/icons';
import { engineLink } from './link/engine_client';
import { linkManager } from './link/loader';
import { HoursView } from './machine/hours';
import { MachineControls } from './machine/controls';
import { machineClient } from './machine/shared';
import { PanelDock } from './panel_dock';
import { Preferences } from './prefs';
import { ProjectList } from './projects';
import type { SettingsDeps } from './settings/page';
import { BoardView } from './tasks/board';
import { TerminalDock } from './terminal/dock';
import { ThemeController } from './theme';
import { randomUuid } from './uuid';
import { applyZoom, zoomAfter, type ZoomChange } from './zoom';

const page = document.documentElement;
const prefs = new Preferences(window.localStorage);
const actions = new ActionRegistry();
const theme = new ThemeController(page);
const link = () => linkManager();

function zoom(change: ZoomChange): void {
  prefs.updateSettings({ zoom: zoomAfter(prefs.settings.zoom, change) });
}

// No project is chosen until the sidebar's projects arrive.
const projects = new ProjectList({ engine: { engineRequest, engineStart }, call, store: window.localStorage });
const projectFolder = (): string | null => projects.folder();

const profiles = new ClaudeProfiles(window.localStorage, call);
// The machine endpoint: one client for the whole window.
const machine = machineClient();

// The chat panes. Turns go through the machine endpoint, as every client's do.
const library = new ChatLibrary({
  call,
  transport: machineTransport(machine),
  newId: randomUuid,
  now: Date.now,
  profile: (id) => profiles.forChat(id),
  selectedProfile: () => profiles.selected,
  note: (note) => machine.note(note),
  lineChanges: (folder) => machine.request('git.line_changes', {}, { projectRoot: folder }),
  // Asked only once the page runs, when the guard is there.
  addCloseCheck: (check) => closeGuard.add(check),
});
// What each agent is, the same in every view.
const agentStore = library.agentStore;

// The settings page is loaded with its own chunk the first time it opens.
const settingsDeps: SettingsDeps = {
  prefs,
  profiles,
  actions,
  invoke,
  call,
  engine: { engineRequest, engineStart },
  store: window.localStorage,
  hasProject: () => projectFolder() !== null,
  projectFolder,
  zoom,
  close: () => frame.closeOverlay(),
  launcher: {
    runTask: (title, revisionId, request) => terminal.runTask(title, revisionId, request),
    resumeRun: (title, runId) => terminal.resumeRun(title, runId),
  },
  link,
  linkEngine: engineLink(),
  machine,
  agents: agentStore,
};
const frame: Frame = new Frame(prefs, () => import('./settings/page').then(({ SettingsPage }) => new SettingsPage(settingsDeps)));
const closeGuard = new CloseGuard(call, (text) => frame.notify(text));
const terminal: TerminalDock = new TerminalDock({ prefs, call, notify: (text) => frame.notify(text), projectFolder }, frame);
const browser = new BrowserDock(
  prefs,
  new PreviewBrowser({ call, store: window.localStorage, projectFolder }),
  frame,
  (model) => new BrowserPanel(model),
);
const advanced = () => prefs.settings.advancedMode;

// The machine endpoint, subscribed and started once.
machine.start().catch((error) => console.error('machine_subscribe failed', errorText(error)));
const notify = (text: string) => frame.notify(text);
const files = new PanelDock<FilesPanel>(
  prefs,
  frame,
  'files',
  () =>
    import('./files/panel').then(
      ({ FilesPanel }) => new FilesPanel({ machine, projectFolder, notify, addCloseCheck: (check) => closeGuard.add(check) }),
    ),
  notify,
);
const git = new PanelDock<GitPanel>(
  prefs,
  frame,
  'git',
  () => import('./git/panel').then(({ GitPanel }) => new GitPanel({ machine, projectFolder, notify, store: window.localStorage })),
  notify,
);
// The optional Pairing view, in its own chunk with the QR code drawing.
let pairingView: Promise<HTMLElement> | null = null;
const pairing = () =>
  (pairingView ??= Promise.all([link(), import('./link/pairing_view'), import('./link/settings')]).then(
    ([manager, view, settings]) => new view.PairingView(manager, settings.builtSettings().phoneWebUrl).element,
  ));
frame.addView(
  'Pairing',
  'pairing',
  Smartphone,
  () => advanced() && prefs.settings.views.pairing,
  () => {
    pairing()
      .then((element) => frame.showView(element, 'pairing'))
      .catch((error) => frame.notify(String(error)));
  },
  () => pairing(),
);

// The tool approvals agents wait for, offered in every mode: a waiting agent
// is stuck until someone decides.
const approvals = new Approvals({ call, listen });
let approvalsView: ApprovalsView | null = null;
const approvalsElement = () => (approvalsView ??= new ApprovalsView(approvals, agentStore)).element;
frame.addView('Approvals', 'approvals', ShieldCheck, () => true, () => frame.showView(approvalsElement(), 'approvals'), approvalsElement);
approvals.onChange(() => frame.setViewCount('approvals', approvals.requests.length, 'waiting'));
void approvals.start();

const machineControls = new MachineControls(machine, randomUuid);
const storedPanes = PaneLayout.stored(window.localStorage);
const panes = new PaneLayout(window.localStorage);
const chats = new ChatWorkspace({
  library,
  layout: panes,
  approvals,
  profiles,
  prefs,
  call,
  projectFolder,
  // The source control panel shows the window's project.
  diffs: {
    can: (root) => git.offered() && root === projectFolder(),
    open: (_root, path) => {
      git
        .show()
        .then((panel) => panel?.showDiff(path))
        .catch((error) => notify(errorText(error)));
    },
  },
  machine: machineControls,
});
const showChats = () => frame.showView(chats.element);
// Two panes side by side need more room: the dock gives way first.
frame.setLeastWidth(chats.element, () => chats.leastWidth());
panes.onChange(() => frame.widthsChanged());
// A new chat with the agent, in the window's project.
const newChatWith = (agent: string) => {
  chats.newChatWith(agent, projectFolder() ?? '');
  showChats();
  chats.focusComposer();
};
const chatList = new ChatList(
  library,
  panes,
  (chatId) => {
    panes.show(chatId);
    showChats();
  },
  () => {
    chats.newChat();
    showChats();
  },
);
frame.setSidebarSection(h('div', { class: 'sidebar-section-lists' }, projects.element, chatList.element));
const projectsLoaded = projects.load();
void library.load().then(() => {
  const start = startupPanes(storedPanes, prefs.settings.launch, library.chats);
  if (start === null) return;
  panes.restore(start);
  showChats();
});
// The agent list describes the chosen Claude profile.
let listedProfile = '';
const listAgents = () => {
  const chosen = JSON.stringify(profiles.selected);
  if (chosen === listedProfile) return;
  listedProfile = chosen;
  void agentStore.loadAgents();
};
profiles.onChange(listAgents);
listAgents();
for (const event of [COST_CAP_PAUSED, COST_GUARD_DEGRADED]) {
  listen(event, (payload) => {
    const notice = readCostNotice(event, payload);
    if (notice !== null) library.notice(notice);
  }).catch((error) => console.error(`${event} listener failed`, error));
}
const chatPane = (index: number) => {
  panes.focus(index);
  showChats();
  chats.focusComposer();
};

// The quality gate of the project folder; agents' worktrees join it when
// desktop chat makes them.
const gateWorktrees = (): Worktree[] => {
  const project = projectFolder();
  return project === null ? [] : [{ label: project.split('/').filter(Boolean).pop() ?? project, workdir: project }];
};
const gateView = new GateView(call, gateWorktrees, machine);
frame.addView(
  'Quality gate',
  'gate',
  ListChecks,
  advanced,
  () => {
    gateView.open();
    frame.showView(gateView.element, 'gate');
  },
  () => {
    gateView.open();
    return gateView.element;
  },
);

// dot's tasks in the window's project, through the local engine, in every
// mode; the Board shows them by state and the Agents view the agents dot
// drives, both when turned on under Views in advanced mode.
const projectId = () => projects.id();
const dotView = new DotView({ engine: { engineRequest }, projectId, agents: agentStore });
const openDot = () => {
  frame.showView(dotView.element, 'dot');
  dotView.open();
};
// A view of the project's tasks reads them once the project is known.
const tasksPrepared = (view: DotView | BoardView) => async () => {
  await projectsLoaded;
  await view.tasks.refresh();
  return view.element;
};
frame.addView('Dot', 'dot', Sparkles, () => true, openDot, tasksPrepared(dotView));
const boardView = new BoardView({ engine: { engineRequest }, projectId, agents: agentStore });
frame.addView(
  'Board',
  'board',
  Columns2,
  () => advanced() && prefs.settings.views.board,
  () => {
    frame.showView(boardView.element, 'board');
    boardView.open();
  },
  tasksPrepared(boardView),
);
const agentsView = new AgentsView(new DotAgents({ engineRequest }), agentStore);
frame.addView(
  'Agents',
  'agents',
  Bot,
  () => advanced() && prefs.settings.views.agents,
  () => {
    frame.showView(agentsView.element, 'agents');
    agentsView.open();
  },
  async () => {
    await agentsView.open();
    return agentsView.element;
  },
);
// Machine hours, once this computer has had a machine session.
const hoursView = new HoursView(call, agentStore);
frame.addView(
  'Machine hours',
  'hours',
  Clock,
  () => advanced() && hoursView.hasSession,
  () => {
    void hoursView.open();
    frame.showView(hoursView.element, 'hours');
  },
  async () => {
    await hoursView.open();
    return hoursView.element;
  },
);
void hoursView.watch(machine, () => frame.offersChanged());
// A view of tasks on the page shows the newly chosen project's.
projects.onChange(() => {
  for (const view of [dotView, boardView]) {
    if (view.element.isConnected) view.open();
  }
});

// Home: the project, the agents to start a chat with, the recent chats.
const homeState = new HomeState(call);
const home = new HomeView({
  state: homeState,
  agents: agentStore,
  chats: library,
  project: () => projects.current(),
  prefs,
  openFolder: async () => {
    const chosen = await invoke(ShellCommand.openDialog, { directory: true, title: 'Open a folder' });
    if (typeof chosen === 'string') await projects.open(chosen);
  },
  newChat: newChatWith,
  openChat: (chatId) => {
    panes.show(chatId);
    showChats();
  },
  newTerminal: () => void terminal.newTerminal(),
  runTask: (task) => void terminal.runTask(task.config.name, task.revisionId, ''),
  openSettings: (category) => frame.openSettings(category),
});
frame.setHome(home.element, () => home.refresh());
frame.showHome();
projects.onChange(() => home.refresh());
void homeState.readOnboarding();

// The panels' toggles in the header, in advanced mode.
frame.addHeaderAction(Files, 'Toggle files', advanced, () => void files.toggle());
frame.addHeaderAction(SquareTerminal, 'Toggle terminal', advanced, () => void terminal.toggle());
frame.addHeaderAction(GitBranch, 'Toggle source control', advanced, () => void git.toggle());
frame.addHeaderAction(Globe, 'Toggle preview', advanced, () => void browser.toggle());

// The program's control requests, the chat ones carried out on this
// window's chats.
// A chat a handoff started opens beside the chat it continues when that
// one is shown, else in the focused pane.
const control = new ControlResponder({
  call,
  actions: chatActions(library, {
    started: (session, request) => {
      if (request.handoffFrom === null) return;
      const source = panes.state.chats.indexOf(request.handoffFrom.chatId);
      if (source >= 0) panes.showBeside(source, session.chat.id);
      else panes.show(session.chat.id);
      showChats();
    },
  }),
});
listen(CONTROL_EVENT, (request) => void control.receive(request)).catch((error) =>
  console.error('control request listener failed', error),
);

// Registered in the table's order: among actions sharing a chord, the first
// registered one runs.
actions.register('window.close', () => closeGuard.request(false));
actions.register('app.quit', () => closeGuard.request(true));
actions.register('view.zoomIn', () => zoom('in'));
actions.register('view.zoomOut', () => zoom('out'));
actions.register('view.resetZoom', () => zoom('reset'));
actions.register('help.shortcuts', () => frame.openSettings('keyboard'));
actions.register('app.failover', () => frame.openSettings('failover'), advanced);
actions.register('app.analytics', () => frame.openSettings('analytics'), advanced);
actions.register('app.modelRouting', () => frame.openSettings('model-routing'), advanced);
actions.register('app.automations', () => frame.openSettings('automations'), advanced);
actions.register('view.browser', () => browser.toggle(), advanced);
actions.register('browser.focusAddress', () => browser.focusAddress(), () => browser.shown);
actions.register('browser.reload', () => browser.reload(), () => browser.shown);
actions.register('view.files', () => files.toggle(), advanced);
actions.register('files.save', () => files.open?.save(), () => files.open?.hasTabs === true);
actions.register('files.closeTab', () => files.open?.closeTab(), () => files.open?.hasTabs === true);
actions.register('files.quickOpen', async () => (await files.show())?.quickOpen(), advanced);
actions.register('view.terminal', () => terminal.toggle(), advanced);
actions.register('terminal.closeTab', () => terminal.closeTab(), () => terminal.canCloseTab);
actions.register('view.git', () => git.toggle(), advanced);
actions.register('app.connections', () => frame.openSettings('connections'), advanced);
actions.register('app.remote', () => frame.openSettings('remote'), advanced);
actions.register('app.skills', () => frame.openSettings('skills'), advanced);
actions.register('view.split', () => {
  panes.toggleSplit();
  showChats();
});
actions.register('view.splitOrientation', () => panes.toggleOrientation());
actions.register('view.focusPane1', () => chatPane(0));
actions.register('view.focusPane2', () => chatPane(1), () => panes.split);
actions.register('view.closePane', () => panes.closePane(), () => panes.split);
actions.register('chat.stop', () => void chats.focused?.stop(), () => chats.focused?.running === true);
actions.register('app.workflows', () => frame.openSettings('workflows'), advanced);
actions.register('chat.new', () => {
  chats.newChat();
  showChats();
});
actions.register('view.sidebar', () => frame.toggleSidebar());
actions.register('app.settings', () => frame.openSettings());
actions.register('dot.open', openDot);
actions.register('view.closeOverlay', () => frame.closeOverlay());

// The web view follows the stored zoom and theme.
let appliedZoom: number | null = null;
function followPreferences(): void {
  theme.apply(prefs.settings.theme);
  if (prefs.settings.zoom !== appliedZoom) {
    appliedZoom = prefs.settings.zoom;
    void applyZoom(appliedZoom, invoke, page);
  }
}
prefs.onChange(followPreferences);
followPreferences();

// A chord with Command or Control that belongs to an action runs it instead
// of the web view's own handling of the key.
window.addEventListener(
  'keydown',
  (event) => {
    if (!event.ctrlKey && !event.metaKey) return;
    const chord = chordOf(event);
    const action = chord === null ? undefined : actions.forChord(chord);
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    void action.run();
  },
  true,
);

listen('menu-action', (payload) => runMenuAction(actions, payload, selectAllInFocused)).catch((error) =>
  console.error('Native menu bridge unavailable', error),
);
listen('close-requested', () => void closeGuard.request(false))
  .then(() => closeGuard.start())
  .catch((error) => console.error('close-requested listener failed', error));

document.body.append(frame.root);
// Home was drawn before the frame joined the page; the next frame paints it.
// Then, while the window is idle, every view and panel gets its code and
// first data, so that no first click waits for them.
home.joinedPage();
void home.painted.then(() =>
  frame.prepareViews([
    () => advanced() && import('./files/panel'),
    () => advanced() && import('./git/panel'),
  ]),
);
// The phone link runs for as long as the window is open.
void link();
