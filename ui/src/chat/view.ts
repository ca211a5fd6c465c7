// The chat panes on the page: each pane's agent, mode, model, project and
// Claude profile, the transcript, what waits for the user (questions, tool
// approvals, the quality gate's question, cost notices), and the composer.
import { approvalCard } from '../approvals/view';
import { requestsOf, type Approvals } from '../approvals/approvals';
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { h } from '../dom';
import { FoldingToolbar } from '../kit/folding';
import type { MachineControls } from '../machine/controls';
import { MachineControlsView } from '../machine/controls_view';
import type { Preferences } from '../prefs';
import { timeText } from '../views/observable';
import { present } from '../views/parts';
import { badge, button, card, list, confirmDialog, emptyState, iconButton, inlineError, navItem, progress, select, setLabel, spinner, textArea, textInput, toolbar, type Tone } from '../kit';
import { Columns2, GitBranch, History, MessageSquare, MessageSquarePlus, Plus, Send, Square, Trash2, X } from '../kit/icons';
import { agentChoices, agentHints, agentName, canChat, MODES } from './agents';
import type { FileChange } from './changes';
import { copyText, selectedIn } from './copy';
import { costsText, type CostNotice } from './cost';
import type { PaneLayout } from './layout';
import type { ChatLibrary } from './library';
import type { Chat, ChatEntry } from './chats';
import { startChat } from './control';
import type { AgentPlace } from './events';
import { ChatHandoff, handoffTargets, redactionText, type RenderedHandoff } from './handoff';
import { linkOf, loadMarkdown, markdownElement, markdownReady } from './markdown';
import { NATIVE_AGENTS, NativeHistory, sessionLabel, type NativeSession } from './native';
import type { ClaudeProfiles } from './profiles';
import type { ChatSession } from './session';
import { promptWith, SlashMenu, type SlashEntry } from './slash';
import type { ChangesItem, ChatItem, Question, ToolItem, ToolState } from './stream';
import { canStartWorktree, ChatWorktrees } from './worktree';

export interface WorkspaceDeps {
  library: ChatLibrary;
  layout: PaneLayout;
  approvals: Approvals;
  profiles: ClaudeProfiles;
  prefs: Preferences;
  call: Call;
  // The window's open project, where new chats start.
  projectFolder: () => string | null;
  diffs?: DiffOpener;
  // The machine session's controls; none where the page has no machine.
  machine?: MachineControls;
}

function option(value: string, label: string, selected: boolean): HTMLOptionElement {
  const element = h('option', { value }, label);
  element.selected = selected;
  return element;
}

// Sets a control's value unless the user is typing in it.
function follow(control: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string): void {
  if (document.activeElement !== control && control.value !== value) control.value = value;
}

// Replaces a parent's children only when they differ, so that a control
// with the focus is never taken out and put back.
function keepChildren(parent: HTMLElement, children: readonly HTMLElement[]): void {
  const same = parent.children.length === children.length && children.every((child, index) => parent.children[index] === child);
  if (!same) parent.replaceChildren(...children);
}

// A choice with the group it is listed under, if any, and whether it is
// listed only to be seen.
type Option = readonly [value: string, label: string, group?: string, disabled?: boolean];

// Choices in a row under the same group share one labelled group.
function optionNodes(options: ReadonlyArray<Option>, value: string): HTMLElement[] {
  const nodes: HTMLElement[] = [];
  let group: HTMLOptGroupElement | null = null;
  for (const [optionValue, label, title, disabled] of options) {
    const element = option(optionValue, label, optionValue === value);
    element.disabled = disabled === true;
    if (title === undefined) {
      group = null;
      nodes.push(element);
      continue;
    }
    if (group === null || group.label !== title) {
      group = h('optgroup', { label: title });
      nodes.push(group);
    }
    group.append(element);
  }
  return nodes;
}

// Rebuilds a list's options only when what they say changes, so that an
// open list stays open.
function setOptions(select: HTMLSelectElement, options: ReadonlyArray<Option>, value: string): void {
  const key = JSON.stringify(options);
  if (select.dataset.options !== key) {
    select.dataset.options = key;
    select.replaceChildren(...optionNodes(options, value));
  }
  follow(select, value);
}

const TOOL_TONES: Readonly<Record<ToolState, Tone>> = { running: 'accent', done: 'success', failed: 'danger', stopped: 'warning' };

// "0.4 s", "12 s", "3 min 5 s".
export function durationText(ms: number): string {
  if (ms < 10_000) return `${(ms / 1000).toFixed(1)} s`;
  const seconds = Math.round(ms / 1000);
  return seconds < 60 ? `${seconds} s` : `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

function toolSummary(item: ToolItem): HTMLElement {
  const firstLine = item.detail.split('\n', 1)[0];
  return h(
    'summary',
    {},
    h('span', { class: 'chat-tool-label' }, item.label),
    firstLine !== '' && h('span', { class: 'chat-tool-detail' }, firstLine),
    item.state === 'running' && spinner(),
    item.state !== undefined && badge(item.state, TOOL_TONES[item.state], { class: 'chat-tool-state' }),
    item.ms !== undefined && h('span', { class: 'hint chat-tool-time' }, durationText(item.ms)),
  );
}

// Opens a changed file's diff in the source control panel, where the
// window's panel shows that folder.
export interface DiffOpener {
  can(root: string): boolean;
  open(root: string, path: string): void;
}

function changeCounts(file: FileChange): HTMLElement[] {
  if (file.added === null || file.removed === null) return [h('span', { class: 'hint' }, 'binary')];
  return [h('span', { class: 'chat-change-added' }, `+${file.added}`), h('span', { class: 'chat-change-removed' }, `\u2212${file.removed}`)];
}

function changesView(item: ChangesItem, diffs: DiffOpener | undefined): HTMLElement {
  const opens = diffs !== undefined && diffs.can(item.root);
  return h(
    'li',
    { class: 'chat-item changes' },
    h('p', { class: 'hint' }, item.files.length === 1 ? 'Changed 1 file' : `Changed ${item.files.length} files`),
    h(
      'ul',
      { class: 'chat-changes' },
      ...item.files.map((file) =>
        h(
          'li',
          {},
          opens
            ? button(file.path, () => diffs.open(item.root, file.path), { variant: 'ghost', class: 'chat-change-path', title: 'Show the diff in source control' })
            : h('span', { class: 'chat-change-path' }, file.path),
          ...changeCounts(file),
        ),
      ),
    ),
  );
}

function itemView(item: Exclude<ChatItem, ChangesItem>, open: boolean, toggled: (open: boolean) => void): HTMLElement {
  if (item.kind === 'tool') {
    const details = h('details', { class: 'chat-tool', 'data-state': item.state }, toolSummary(item), item.detail !== '' && h('code', {}, item.detail));
    details.open = open;
    details.addEventListener('toggle', () => toggled(details.open));
    return h('li', { class: 'chat-item tool' }, details);
  }
  return h('li', { class: `chat-item ${item.kind}` }, item.text);
}

// A handoff's document opens its chat folded to where it came from; it is
// the window's Markdown like an answer.
function handoffMessage(text: string, from: string, open: boolean): HTMLElement {
  const details = h(
    'details',
    { class: 'chat-handoff-message' },
    h('summary', {}, from === '' ? 'Handed off from another agent' : `Handed off from ${from}`),
    markdownElement(text),
  );
  details.open = open;
  return h('li', { class: 'chat-item handoff' }, details);
}

function slashView(menu: SlashMenu, choose: (entry: SlashEntry) => void): HTMLElement {
  return h(
    'ul',
    { class: 'chat-slash', role: 'listbox', 'aria-label': 'Slash commands' },
    ...present(menu.loading && menu.entries.length === 0 && h('li', {}, progress('Reading the commands…')), menu.error !== null && h('li', {}, inlineError(menu.error))),
    ...menu.entries.map((entry, index) => {
      const selected = index === menu.selected;
      return h(
        'li',
        {
          role: 'option',
          'aria-selected': String(selected),
          class: selected ? 'selected' : '',
          // Keeps the focus in the composer.
          onmousedown: (event: Event) => event.preventDefault(),
          onclick: () => choose(entry),
        },
        h('strong', {}, `/${entry.name}`),
        entry.kind === 'skill' && h('span', { class: 'hint' }, ' skill'),
        entry.description !== '' && h('span', { class: 'hint' }, ` — ${entry.description}`),
      );
    }),
  );
}

function nativeView(history: NativeHistory, choose: (session: NativeSession) => void, close: () => void): HTMLElement {
  const sessions = history.sessions ?? [];
  return h(
    'div',
    { class: 'chat-native' },
    h('div', { class: 'panel-head' }, h('h3', { class: 'subsection-title' }, 'Earlier sessions of this agent in this project'), iconButton(X, 'Close', close)),
    ...present(
      history.loading && progress('Reading the sessions…'),
      !history.loading && history.error === null && sessions.length === 0 && h('p', { class: 'hint' }, 'No earlier sessions.'),
      inlineError(history.error),
    ),
    h(
      'ul',
      { class: 'chat-native-list' },
      ...sessions.map((session) =>
        h(
          'li',
          {},
          button(history.opening === session.id ? 'Opening…' : sessionLabel(session), () => choose(session), {
            variant: 'ghost',
            disabled: history.opening !== null,
            busy: history.opening === session.id,
          }),
          session.updatedAt > 0 && h('span', { class: 'hint' }, ` ${timeText(session.updatedAt / 1000)}`),
        ),
      ),
    ),
  );
}

function handoffPreview(preview: RenderedHandoff): HTMLElement[] {
  return [
    h('p', { class: 'hint' }, `Fidelity: ${preview.fidelity}. ${redactionText(preview.redactions)}`),
    ...present(preview.limitations.length > 0 && h('ul', { class: 'chat-handoff-limits' }, ...preview.limitations.map((line) => h('li', { class: 'hint' }, line)))),
    markdownElement(preview.text, 'chat-handoff-text'),
  ];
}

function noticeView(notice: CostNotice, resume: () => void, dismiss: () => void): HTMLElement {
  const element = card(
    { class: 'card-accent chat-notice' },
    h('p', {}, notice.text),
    notice.kind === 'paused' && h('p', { class: 'hint' }, costsText(notice)),
    toolbar(notice.kind === 'paused' && button('Resume run', resume, { variant: 'primary' }), button('Dismiss', dismiss, { variant: 'ghost' })),
  );
  element.setAttribute('role', 'status');
  return element;
}

class ChatPaneView {
  readonly element = h('section', { class: 'chat-pane' });
  private session: ChatSession | null = null;
  private stopListening: () => void = () => undefined;
  private drawing = false;
  private readonly agent = select('Agent', [], '', null, { class: 'chat-agent' });
  private readonly mode = select('Mode', [], '', null);
  private readonly model = textInput('Model', { placeholder: 'Model (optional)', class: 'chat-model' });
  private readonly project = textInput('Project folder', { placeholder: 'Project folder (empty: home folder)', class: 'chat-project' });
  private readonly profile = select('Claude profile', [], '', null);
  private readonly composer = textArea('Message', { rows: 3, placeholder: 'Message the agent', class: 'chat-input' });
  private readonly slash: SlashMenu;
  private readonly slashBox = h('div', { class: 'chat-slash-box' });
  // Why a message was not sent, or a link not opened: beside the composer,
  // in view however far the transcript scrolls.
  private readonly composerErrors = h('div', { class: 'chat-composer-errors' });
  private readonly send = button('Send', null, { type: 'submit', variant: 'primary', icon: Send });
  private readonly stop = button('Stop', null, { variant: 'danger', icon: Square, title: 'Stop the agent' });
  private readonly title = h('h2', { class: 'chat-title' });
  // The title shares its row with what can be done to the chat; the chat's
  // settings stand in one row below them.
  private readonly actions = h('div', { class: 'toolbar chat-actions toolbar-icons-when-narrow' });
  // In a narrow pane the settings with no room in the row wait in its
  // menu, so that the transcript keeps most of the pane's height.
  private readonly tools = new FoldingToolbar('More chat settings', { class: 'chat-tools' });
  private readonly header = h('header', { class: 'chat-header' }, h('div', { class: 'chat-header-top' }, this.title, this.actions), this.tools.element);
  private readonly hints = h('div', { class: 'chat-hints' });
  private readonly transcript = h('ol', { class: 'chat-items' });
  private readonly questionsBox = h('div', { class: 'chat-waiting' });
  private readonly waiting = h('div', { class: 'chat-waiting' });
  private readonly body = h('div', { class: 'chat-body' }, this.transcript, this.questionsBox, this.waiting);
  private readonly form: HTMLFormElement;
  private readonly newButton = button('New', null, { variant: 'ghost', icon: MessageSquarePlus, title: 'New chat' });
  private readonly historyButton = button('History', null, { variant: 'ghost', icon: History, title: "Continue one of the agent's own earlier sessions" });
  private readonly history: NativeHistory;
  private readonly worktrees: ChatWorktrees;
  private readonly worktreeButton = button('Worktree', null, { variant: 'ghost', icon: GitBranch, title: 'Run this chat in a new git worktree of its project, on a branch of its own' });
  private readonly closeButton = iconButton(X, 'Close this pane', null);
  private readonly handoff: ChatHandoff;
  private readonly handoffButton = button('Hand off', null, {
    variant: 'ghost',
    icon: Columns2,
    title: "Hand this chat's work to another agent in a new chat beside it",
    attrs: { 'data-handoff': 'open' },
  });
  private readonly handoffNote = textArea('Note for the next agent', { rows: 1, placeholder: 'Note for the next agent (optional)', class: 'chat-handoff-note', attrs: { 'data-handoff': 'note' } });
  private readonly handoffTarget = select('Hand off to', [], '', null, { attrs: { 'data-handoff': 'target' } });
  private readonly handoffConfirm = button('Start handoff', null, { variant: 'primary', attrs: { 'data-handoff': 'confirm' } });
  private readonly handoffPreview = h('div', { class: 'chat-handoff-preview' });
  // The document is the one part of the panel that scrolls, and it folds.
  private readonly handoffDocument = h('details', { class: 'chat-handoff-document', open: true }, h('summary', {}, 'Handoff document'), this.handoffPreview);
  private drawnPreview: RenderedHandoff | null = null;
  private readonly handoffError = h('div', {});
  private readonly handoffBox: HTMLElement;
  // Each waiting question keeps its form, so that an answer being typed
  // survives the redraws of a streaming run.
  private readonly questionForms = new Map<string, { element: HTMLElement; error: HTMLElement }>();
  private ticker: ReturnType<typeof setInterval> | null = null;
  // Tool items the user opened or closed against the expand-tools setting.
  private readonly flippedTools = new Set<number>();
  private projectError: string | null = null;
  private linkError: string | null = null;
  // The agent's answers as drawn, by their place in the transcript, so that
  // a streaming run parses only the answer that grows.
  private readonly answers = new Map<number, { text: string; from: string | undefined; markdown: boolean; element: HTMLElement }>();
  private readonly machineView: MachineControlsView | null;

  constructor(
    private readonly index: number,
    private readonly deps: WorkspaceDeps,
  ) {
    this.machineView = deps.machine ? new MachineControlsView(deps.machine, deps.prefs) : null;
    this.transcript.addEventListener('mouseup', () => this.copySelected());
    for (const part of [this.transcript, this.handoffPreview] as HTMLElement[]) {
      part.addEventListener('click', (event) => this.openLink(event));
      part.addEventListener('keydown', (event: KeyboardEvent) => {
        if (event.key === 'Enter') this.openLink(event);
      });
    }
    this.transcript.addEventListener('keyup', (event) => {
      if (event.shiftKey) this.copySelected();
    });
    for (const mode of MODES) this.mode.append(option(mode.value, mode.label, false));
    // A list of sessions belongs to the agent and folder it was read for.
    this.agent.addEventListener('change', () => {
      // An agent that cannot chat is listed to say why; it is never taken.
      const chosen = deps.library.agentStore.agents.find((agent) => agent.name === this.agent.value);
      if (this.session && chosen !== undefined && !canChat(chosen)) {
        this.agent.value = this.session.chat.agent;
        return;
      }
      this.session?.configure({ agent: this.agent.value });
      this.history.hide();
      this.handoff.hide();
    });
    this.mode.addEventListener('change', () => this.session?.configure({ mode: this.mode.value }));
    this.model.addEventListener('change', () => this.session?.configure({ model: this.model.value }));
    this.project.addEventListener('change', () => {
      this.history.hide();
      this.handoff.hide();
      void this.chooseProject(this.project.value.trim());
    });
    this.profile.addEventListener('change', () => {
      this.session?.configure({ claudeProfileId: this.profile.value });
      deps.profiles.select(this.profile.value);
      this.history.hide();
    });
    this.slash = new SlashMenu(deps.call);
    this.slash.onChange(() => this.drawSlash());
    this.composer.addEventListener('input', () => {
      this.keepDraft();
      this.followSlash();
    });
    this.composer.addEventListener('blur', () => this.slash.close());
    this.composer.addEventListener('keydown', (event) => {
      if (this.slashKey(event)) return;
      if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        this.submit();
      }
    });
    this.stop.addEventListener('click', () => void this.session?.stop());
    this.newButton.addEventListener('click', () => this.newChat());
    this.history = new NativeHistory(deps.call);
    this.history.onChange(() => this.draw());
    this.historyButton.addEventListener('click', () => this.toggleHistory());
    this.worktrees = new ChatWorktrees(deps.call);
    this.worktrees.onChange(() => this.draw());
    this.worktreeButton.addEventListener('click', () => {
      if (this.session) void this.worktrees.create(this.session);
    });
    this.closeButton.addEventListener('click', () => deps.layout.closePane(this.index));
    this.handoff = new ChatHandoff(deps.call, (agent) => agentName(deps.library.agentStore.agents, agent));
    this.handoff.onChange(() => this.draw());
    this.handoffButton.addEventListener('click', () => this.toggleHandoff());
    // The preview follows the note once it is typed.
    this.handoffNote.addEventListener('change', () => {
      const chat = this.session?.chat;
      if (chat && this.handoff.shown) void this.handoff.show(chat, this.handoffNote.value);
    });
    this.handoffTarget.addEventListener('change', () => {
      this.handoff.target = this.handoffTarget.value;
      this.draw();
    });
    this.handoffConfirm.addEventListener('click', () => void this.handOff());
    this.handoffBox = h(
      'div',
      { class: 'chat-handoff', 'data-handoff': 'panel' },
      h(
        'div',
        { class: 'panel-head' },
        h('h3', { class: 'subsection-title' }, 'Hand off to another agent'),
        iconButton(X, 'Close', () => this.handoff.hide(), { attrs: { 'data-handoff': 'close' } }),
      ),
      toolbar(this.handoffNote, this.handoffTarget, this.handoffConfirm),
      this.handoffError,
      this.handoffDocument,
    );
    this.form = h(
      'form',
      {
        class: 'chat-composer',
        onsubmit: (event: Event) => {
          event.preventDefault();
          this.submit();
        },
      },
      this.composerErrors,
      this.slashBox,
      this.composer,
      h('div', { class: 'toolbar chat-composer-actions' }, h('span', { class: 'hint' }, 'Enter sends, Shift+Enter starts a new line.'), this.send, this.stop),
    );
    this.element.addEventListener('pointerdown', () => deps.layout.focus(this.index));
    this.element.addEventListener('focusin', () => deps.layout.focus(this.index));
    deps.approvals.onChange(() => this.draw());
    deps.profiles.onChange(() => this.draw());
  }

  show(session: ChatSession | null): void {
    if (session !== this.session) {
      this.stopListening();
      this.session = session;
      this.projectError = null;
      this.questionForms.clear();
      this.flippedTools.clear();
      this.answers.clear();
      this.linkError = null;
      this.slash.close();
      this.history.hide();
      this.handoff.hide();
      this.handoffNote.value = '';
      this.worktrees.reset();
      // The box holds the shown chat's own unsent message; the one left is kept now.
      const { drafts } = this.deps.library;
      void drafts.keep();
      this.composer.value = session ? drafts.text(session.chat.id) : '';
      this.stopListening = session ? session.onChange(() => this.draw()) : () => undefined;
    }
    this.draw();
  }

  // What the box holds is the unsent message of the chat it shows.
  private keepDraft(): void {
    if (this.session) this.deps.library.drafts.set(this.session.chat.id, this.composer.value);
  }

  focusComposer(): void {
    if (this.session) this.composer.focus();
  }

  // With the preference on, text selected in the transcript is copied.
  private copySelected(): void {
    if (!this.deps.prefs.settings.autoCopyChatText) return;
    const text = selectedIn(this.transcript, window.getSelection());
    if (text.trim() === '') return;
    void copyText(text, navigator.clipboard, () => document.execCommand('copy'));
  }

  // A link in an answer or the handoff opens in the user's browser.
  private openLink(event: Event): void {
    const url = linkOf(event);
    if (url === null) return;
    event.preventDefault();
    this.deps.call('open_external_url', { url }).then(
      () => {
        if (this.linkError === null) return;
        this.linkError = null;
        this.draw();
      },
      (error: unknown) => {
        this.linkError = errorText(error);
        this.draw();
      },
    );
  }

  // An answer, or a handoff's document, as Markdown; a handoff drawn again
  // stays as open as the user left it.
  private answerView(index: number, item: { text: string; handoffFrom?: string }): HTMLElement {
    const { text, handoffFrom } = item;
    const markdown = markdownReady();
    const from = handoffFrom === undefined || handoffFrom === '' ? handoffFrom : agentName(this.deps.library.agentStore.agents, handoffFrom);
    const drawn = this.answers.get(index);
    if (drawn !== undefined && drawn.text === text && drawn.from === from && drawn.markdown === markdown) return drawn.element;
    const open = drawn?.element.querySelector('details')?.open === true;
    const element = from === undefined ? h('li', { class: 'chat-item text' }, markdownElement(text)) : handoffMessage(text, from, open);
    this.answers.set(index, { text, from, markdown, element });
    if (!markdown) this.redrawWithMarkdown();
    return element;
  }

  private redrawWithMarkdown(): void {
    loadMarkdown().then(
      () => {
        this.drawnPreview = null;
        this.draw();
      },
      () => undefined,
    );
  }

  // Redraws at most once a frame: a streaming agent changes its chat often.
  draw(): void {
    if (this.drawing) return;
    this.drawing = true;
    const redraw = () => {
      this.drawing = false;
      this.render();
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(redraw);
    else redraw();
  }

  private placeOf(chat: Chat): AgentPlace {
    const claudeProfile = chat.agent === 'claude' ? this.deps.profiles.forChat(chat.claudeProfileId) : null;
    return { agent: chat.agent, cwd: chat.projectPath, claudeProfile };
  }

  private followSlash(): void {
    const chat = this.session?.chat;
    if (chat) this.slash.follow(this.composer.value, this.placeOf(chat));
  }

  private toggleHistory(): void {
    const chat = this.session?.chat;
    if (this.history.shown || !chat) this.history.hide();
    else void this.history.show(this.placeOf(chat));
  }

  private toggleHandoff(): void {
    const chat = this.session?.chat;
    if (this.handoff.shown || !chat) this.handoff.hide();
    else void this.handoff.show(chat, this.handoffNote.value);
  }

  // The chosen agent starts in a new chat in the pane beside this one.
  private async handOff(): Promise<void> {
    const session = this.session;
    if (!session || session.running) return;
    const { library, layout } = this.deps;
    const started = await this.handoff.handOff(session.chat, this.handoffNote.value, (start) => {
      const opened = startChat(library, start);
      layout.showBeside(this.index, opened.chat.id);
      return opened;
    });
    if (started !== null && this.handoff.error === null) this.handoffNote.value = '';
  }

  // The chosen session continues in a new chat of this pane, with the
  // agent, folder and profile of the chat it was chosen from.
  private async openNative(session: NativeSession): Promise<void> {
    const template = this.session?.chat ?? null;
    const start = await this.history.open(session);
    if (start === null || template === null) return;
    const opened = this.deps.library.create(template, start);
    this.deps.layout.focus(this.index);
    this.deps.layout.show(opened.chat.id);
  }

  // Arrows move through an open slash menu, Enter and Tab take the chosen
  // command, Escape closes it. True when the key was the menu's.
  private slashKey(event: KeyboardEvent): boolean {
    if (!this.slash.open || event.isComposing) return false;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      this.slash.move(event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Escape') {
      this.slash.close();
    } else if ((event.key === 'Enter' && !event.shiftKey) || event.key === 'Tab') {
      const entry = this.slash.chosen();
      if (entry === null) return false;
      this.chooseSlash(entry);
    } else {
      return false;
    }
    event.preventDefault();
    return true;
  }

  private chooseSlash(entry: SlashEntry): void {
    this.composer.value = promptWith(entry);
    this.keepDraft();
    this.composer.focus();
    this.composer.setSelectionRange(this.composer.value.length, this.composer.value.length);
    this.slash.close();
  }

  private drawSlash(): void {
    this.slashBox.replaceChildren(...present(this.slash.open && slashView(this.slash, (entry) => this.chooseSlash(entry))));
  }

  // Sends the shown chat's own message, never what another chat left.
  private submit(): void {
    const session = this.session;
    if (!session || session.running || !session.open) return;
    const { drafts } = this.deps.library;
    this.keepDraft();
    const prompt = drafts.text(session.chat.id);
    if (prompt.trim() === '') return;
    // A refused message stays in the composer.
    if (session.chat.agent !== '') {
      this.composer.value = '';
      drafts.set(session.chat.id, '');
    }
    this.slash.close();
    void session.send(prompt);
  }

  private async chooseProject(path: string): Promise<void> {
    const session = this.session;
    if (!session) return;
    this.projectError = null;
    session.configure({ projectPath: path });
    if (path === '') return;
    try {
      await this.deps.call('chat_remember_project', { path });
    } catch (error) {
      this.projectError = errorText(error);
      this.draw();
    }
  }

  private render(): void {
    const { layout } = this.deps;
    this.element.dataset.focused = String(layout.state.focused === this.index && layout.split);
    const session = this.session;
    if (!session) {
      this.keepTicking(false);
      this.element.replaceChildren(
        h(
          'div',
          { class: 'chat-empty' },
          emptyState({ icon: MessageSquare, text: 'No chat in this pane. Start one, or open a saved chat from the sidebar.', action: button('New chat', () => this.newChat(), { variant: 'primary', icon: Plus }) }),
        ),
      );
      return;
    }
    const { chat } = session;
    this.title.textContent = chat.title || 'New chat';
    // A draft kept before this window read its drafts shows once they are in.
    follow(this.composer, this.deps.library.drafts.text(chat.id));
    this.renderControls(session);
    const expandTools = this.deps.prefs.settings.expandTools;
    const tool = (index: number) => (open: boolean) => {
      if (open !== expandTools) this.flippedTools.add(index);
      else this.flippedTools.delete(index);
    };
    this.transcript.replaceChildren(
      ...session.items.map((item, index) => {
        if (item.kind === 'text' || (item.kind === 'user' && item.handoffFrom !== undefined)) return this.answerView(index, item);
        if (item.kind === 'changes') return changesView(item, this.deps.diffs);
        return itemView(item, expandTools !== this.flippedTools.has(index), tool(index));
      }),
      ...this.liveItems(session),
    );
    keepChildren(this.questionsBox, this.questionParts(session));
    this.waiting.replaceChildren(...this.waitingParts(session));
    this.composerErrors.replaceChildren(...present(inlineError(session.error), inlineError(this.linkError)));
    this.send.disabled = session.running || !session.open;
    this.stop.hidden = !session.running;
    this.stop.disabled = session.stopping;
    setLabel(this.stop, session.stopping ? 'Stopping…' : 'Stop');
    this.renderHandoff(session);
    if (this.element.firstChild !== this.header) {
      this.element.replaceChildren(...present(this.header, this.hints, this.machineView?.element, this.handoffBox, this.body, this.form));
    }
    if (session.running) this.body.scrollTop = this.body.scrollHeight;
  }

  private newChat(): void {
    const session = this.deps.library.newChat(this.deps.projectFolder());
    this.deps.layout.focus(this.index);
    this.deps.layout.show(session.chat.id);
  }

  // The transcript being read, or why it could not be; the run's items as
  // they stream in.
  private liveItems(session: ChatSession): HTMLElement[] {
    if (session.opening) return [h('li', { class: 'chat-item note' }, progress('Reading the chat…'))];
    if (session.unreadable !== null) return present(h('li', { class: 'chat-item' }, inlineError(session.unreadable)));
    if (!session.running) return [];
    return [h('li', { class: 'chat-item note running' }, session.stopping ? 'Stopping…' : 'Working…')];
  }

  private renderControls(session: ChatSession): void {
    const { library, profiles, layout } = this.deps;
    const { chat } = session;
    const agents = library.agentStore.agents;
    const known = agents.some((agent) => agent.name === chat.agent);
    setOptions(this.agent, [...(known ? [] : [[chat.agent, chat.agent === '' ? 'Choose an agent' : chat.agent] as const]), ...agentChoices(agents)], chat.agent);
    follow(this.mode, chat.mode);
    follow(this.model, chat.model);
    follow(this.project, chat.projectPath);
    setOptions(
      this.profile,
      profiles.profiles.map((profile): [string, string] => [profile.id, profile.name]),
      chat.claudeProfileId,
    );
    const locked = session.running || !session.open;
    for (const control of [this.agent, this.mode, this.model, this.project, this.profile, this.handoffButton]) control.disabled = locked;
    // The worktree is a checkout of this project.
    if (chat.worktree !== undefined) this.project.disabled = true;
    const worktrees = this.worktrees;
    if (session.open && chat.worktree === undefined && chat.items.length === 0) void worktrees.probe(chat.projectPath);
    const canWorktree = canStartWorktree(chat, worktrees.available && worktrees.availableFor === chat.projectPath);
    this.worktreeButton.disabled = worktrees.busy || locked;
    setLabel(this.worktreeButton, worktrees.busy && chat.worktree === undefined ? 'Making worktree…' : 'Worktree');
    const claude = chat.agent === 'claude';
    this.tools.setItems(present(this.agent, this.mode, this.model, this.project, claude && profiles.profiles.length > 0 && this.profile));
    keepChildren(
      this.actions,
      present(
        canWorktree && this.worktreeButton,
        NATIVE_AGENTS.has(chat.agent) && this.historyButton,
        chat.items.length > 0 && this.handoffButton,
        this.newButton,
        layout.split && this.closeButton,
      ),
    );
    const row = agents.find((agent) => agent.name === chat.agent);
    const hints = row ? agentHints(row) : [];
    this.hints.replaceChildren(
      ...hints.map((hint) => h('p', { class: 'hint' }, hint)),
      ...present(
        inlineError(library.agentStore.agentsError),
        inlineError(this.projectError),
        chat.worktree !== undefined &&
          h(
            'div',
            { class: 'toolbar chat-worktree' },
            h('span', { class: 'hint', title: chat.worktree.path }, `Works in its own worktree on ${chat.worktree.branch}`),
            button(worktrees.busy ? 'Removing…' : 'Remove worktree', () => void worktrees.remove(session), {
              variant: 'ghost',
              disabled: locked,
              busy: worktrees.busy,
              title: 'Remove the checkout once it holds nothing uncommitted; the branch stays',
            }),
          ),
        inlineError(worktrees.error),
        this.history.shown &&
          nativeView(
            this.history,
            (native) => void this.openNative(native),
            () => this.history.hide(),
          ),
      ),
    );
  }

  // The preview, the note and the agents to hand off to: those of the
  // agent picker but the chat's own.
  private renderHandoff(session: ChatSession): void {
    const { handoff } = this;
    this.handoffBox.hidden = !handoff.shown;
    if (!handoff.shown) return;
    const targets = handoffTargets(this.deps.library.agentStore.agents, session.chat.agent);
    setOptions(this.handoffTarget, [['', 'Choose an agent'], ...agentChoices(targets)], handoff.target);
    const chosen = targets.some((agent) => agent.name === handoff.target);
    this.handoffConfirm.disabled = !chosen || handoff.preview === null || handoff.preparing || session.running;
    setLabel(this.handoffConfirm, handoff.preparing ? 'Handing off…' : 'Start handoff');
    this.handoffNote.disabled = handoff.preparing;
    this.handoffTarget.disabled = handoff.preparing;
    // The document is drawn again only when it changes, so that its scroll stays.
    if (handoff.preview === null || handoff.preview !== this.drawnPreview) {
      this.drawnPreview = handoff.preview;
      if (handoff.preview !== null && !markdownReady()) this.redrawWithMarkdown();
      this.handoffPreview.replaceChildren(
        ...(handoff.preview !== null ? handoffPreview(handoff.preview) : present(handoff.previewing && progress('Reading the handoff…'))),
      );
    }
    this.handoffError.replaceChildren(...present(inlineError(handoff.error)));
  }

  private waitingParts(session: ChatSession): HTMLElement[] {
    const { approvals } = this.deps;
    const requests = requestsOf(approvals.requests, session.chat.id, session.runId);
    this.keepTicking(requests.length > 0);
    const now = Date.now();
    const gate = session.gateQuestion;
    return present(
      requests.length > 0 && list(requests.map((request) => approvalCard(approvals, request, now, this.deps.library.agentStore.agents)), { class: 'approvals-list' }),
      gate !== null &&
        card(
          { class: 'card-accent chat-gate', attrs: { role: 'alert' } },
          h('p', {}, gate.prompt),
          toolbar(button('Discard changes', () => void session.answerGate(true), { variant: 'danger' }), button('Keep changes', () => void session.answerGate(false))),
        ),
      session.gateNote !== null && h('p', { class: 'hint' }, session.gateNote),
      session.notice !== null &&
        noticeView(
          session.notice,
          () => void session.resumeAfterCap(),
          () => session.showNotice(null),
        ),
    );
  }

  private questionParts(session: ChatSession): HTMLElement[] {
    const waiting = new Set(session.questions.map((question) => question.id));
    for (const id of this.questionForms.keys()) if (!waiting.has(id)) this.questionForms.delete(id);
    return session.questions.map((question) => this.questionView(session, question));
  }

  private questionView(session: ChatSession, question: Question): HTMLElement {
    let form = this.questionForms.get(question.id);
    if (form === undefined) {
      form = this.questionForm(session, question);
      this.questionForms.set(question.id, form);
    }
    const failure = session.answerErrors.get(question.id) ?? null;
    form.error.replaceChildren(...present(inlineError(failure)));
    return form.element;
  }

  private questionForm(session: ChatSession, question: Question): { element: HTMLElement; error: HTMLElement } {
    const error = h('div', {});
    if (!question.answerable) {
      const element = card({ class: 'card-accent chat-question' }, h('p', {}, question.prompt), h('p', { class: 'hint' }, 'This agent cannot take an answer while it runs.'));
      return { element, error };
    }
    const input = textInput('Answer', { placeholder: 'Your answer' });
    const answer = (text: string) => {
      if (text.trim() !== '') void session.answer(question, text);
    };
    const element = h(
      'form',
      {
        class: 'card card-accent chat-question',
        onsubmit: (event: Event) => {
          event.preventDefault();
          answer(input.value);
        },
      },
      h('p', {}, question.prompt),
      toolbar(...question.options.map((label) => button(label, () => answer(label))), input, button('Answer', null, { type: 'submit', variant: 'primary' })),
      error,
    );
    return { element, error };
  }

  // The approvals' countdowns move while the pane shows any.
  private keepTicking(wanted: boolean): void {
    if (wanted && this.ticker === null) {
      this.ticker = setInterval(() => {
        if (this.element.isConnected) this.draw();
      }, 1000);
    } else if (!wanted && this.ticker !== null) {
      clearInterval(this.ticker);
      this.ticker = null;
    }
  }
}

// The least width of a chat pane (its style says the same): enough for its
// header's row of buttons as icons and a readable line.
export const CHAT_PANE_MIN_WIDTH = 320;

export class ChatWorkspace {
  readonly element = h('div', { class: 'chat-workspace' });
  private readonly notices = h('div', { class: 'chat-notices' });
  private readonly paneBox = h('div', { class: 'chat-panes' });
  private readonly panes: ChatPaneView[];

  constructor(private readonly deps: WorkspaceDeps) {
    this.panes = [new ChatPaneView(0, deps), new ChatPaneView(1, deps)];
    this.element.append(this.notices, this.paneBox);
    deps.layout.onChange(() => this.render());
    deps.library.onChange(() => this.render());
    deps.prefs.onChange(() => this.render());
    this.render();
  }

  // Panes side by side need each their least width.
  leastWidth(): number {
    const { chats, orientation } = this.deps.layout.state;
    return orientation === 'side' ? chats.length * CHAT_PANE_MIN_WIDTH : CHAT_PANE_MIN_WIDTH;
  }

  get focused(): ChatSession | null {
    const id = this.deps.layout.focusedChat;
    return id === null ? null : this.deps.library.session(id);
  }

  // A new chat in the focused pane.
  newChat(): void {
    const session = this.deps.library.newChat(this.deps.projectFolder());
    this.deps.layout.show(session.chat.id);
    this.focusComposer();
  }

  // A new chat with the agent in the project, in the focused pane.
  newChatWith(agent: string, projectPath: string): void {
    const session = this.deps.library.create(null);
    session.configure({ agent, projectPath });
    this.deps.layout.show(session.chat.id);
    this.focusComposer();
  }

  focusComposer(): void {
    this.panes[this.deps.layout.state.focused]?.focusComposer();
  }

  private render(): void {
    const { layout, library } = this.deps;
    const { chats, orientation } = layout.state;
    this.paneBox.dataset.orientation = orientation;
    const shown = chats.map((id, index) => {
      const pane = this.panes[index];
      pane.show(id === null ? null : library.session(id));
      return pane.element;
    });
    if (shown.length !== this.paneBox.childElementCount || shown.some((element, index) => this.paneBox.children[index] !== element)) {
      this.paneBox.replaceChildren(...shown);
    }
    this.notices.replaceChildren(
      ...library.notices.map((notice) =>
        noticeView(
          notice,
          () => void library.resume(notice),
          () => library.dismiss(notice),
        ),
      ),
      ...present(inlineError(library.loadError)),
    );
  }
}

// The sidebar's saved chats, newest first; one opens in the focused pane.
// A chat is deleted after a confirmation; a chat whose agent runs cannot be.
export class ChatList {
  readonly element = h('div', { class: 'sidebar-chats' });
  private error: string | null = null;

  constructor(
    private readonly library: ChatLibrary,
    private readonly layout: PaneLayout,
    private readonly open: (chatId: string) => void,
    private readonly newChat: () => void,
  ) {
    library.onChange(() => this.render());
    layout.onChange(() => this.render());
    this.render();
  }

  private async ask(chat: ChatEntry): Promise<void> {
    this.error = null;
    const title = chat.title || 'New chat';
    const confirmed = await confirmDialog({
      title: `Delete “${title}”?`,
      message: 'The chat and its transcript are removed from this computer. The agent’s own session files stay.',
      confirm: 'Delete',
      danger: true,
      confirmAttrs: { 'data-chat-delete': 'confirm' },
    });
    if (!confirmed) return;
    this.error = await this.library.delete(chat.id);
    if (this.error === null) this.layout.forget(chat.id);
    this.render();
  }

  private row(chat: ChatEntry, shown: boolean, running: boolean): HTMLElement {
    const title = chat.title || 'New chat';
    const open = navItem(MessageSquare, title, {
      class: running ? 'nav-item sidebar-chat running' : 'nav-item sidebar-chat',
      'aria-current': shown ? 'true' : undefined,
      title: chat.projectPath || undefined,
    }, () => this.open(chat.id));
    if (running) open.append(h('span', { class: 'spinner', role: 'img', 'aria-label': 'Running' }));
    const remove = iconButton(Trash2, `Delete ${title}`, () => void this.ask(chat), {
      title: running ? 'Stop the agent before deleting this chat' : `Delete ${title}`,
      disabled: running,
      attrs: { 'data-chat-delete': 'ask' },
    });
    return h('div', { class: 'sidebar-chat-row' }, open, remove);
  }

  private render(): void {
    const shown = new Set(this.layout.state.chats);
    const running = new Set(this.library.runningChatIds());
    const recent = this.library.recent;
    this.element.replaceChildren(
      h('div', { class: 'sidebar-head sidebar-chats-head' }, h('span', {}, 'Chats'), iconButton(Plus, 'New chat', () => this.newChat())),
      ...recent.map((chat) => this.row(chat, shown.has(chat.id), running.has(chat.id))),
      ...present(
        recent.length === 0 && this.library.loadError === null && h('p', { class: 'hint sidebar-hint' }, 'No chats yet.'),
        inlineError(this.error),
        this.library.quarantined.length > 0 &&
          h('p', { class: 'hint sidebar-hint' }, `${this.library.quarantined.length} chat file(s) could not be read and were set aside.`),
      ),
    );
  }
}
