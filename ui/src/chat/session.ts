// One open chat: its turns, from the user's message to the agent's end, with
// the quality gate around each turn and a notification after it; stopping
// the run, answering its questions, and saving the chat. A save refused
// because another writer changed the chat on disk reloads the chat, puts
// this pane's unsaved items after what the disk has, and saves again. A
// saved chat opens before its transcript is read: until it is in, the chat
// neither runs nor is saved.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { fieldsOf, Observable } from '../views/observable';
import { CHANGED_ON_DISK, chatFile, openChat, titleFrom, withUnsaved, type Chat, type ChatWorktree } from './chats';
import { changedBetween, readLineChanges, type FileChange } from './changes';
import type { CostNotice } from './cost';
import type { ChatTransport, ChatTurn, ClaudeProfile } from './events';
import { StreamReducer, type ChatItem, type Question } from './stream';
import { workdirOf } from './worktree';

export interface SessionDeps {
  call: Call;
  transport: ChatTransport;
  newId: () => string;
  now: () => number;
  profile: (id: string) => ClaudeProfile | null;
  // A failure no pane shows, such as an undelivered notification.
  log?: (message: string, error: unknown) => void;
  // The chat was saved; the list of chats follows.
  saved?: (chat: Chat) => void;
  // The line counts of a folder's changes against its last commit, as the
  // endpoint's "git.line_changes" answers them.
  lineChanges?: (folder: string) => Promise<unknown>;
  // The agent ran a turn to its end: it is signed in, whatever was read before.
  answered?: (agent: string) => void;
}

export interface GateQuestion {
  workdir: string;
  pendingId: string;
  prompt: string;
}

interface Run {
  runId: string;
  reducer: StreamReducer;
  stopping: boolean;
}

// Conflicts in a row before the pane gives up and shows the refusal.
const SAVE_ATTEMPTS = 3;
export const CHAT_GONE = 'This chat is no longer saved on this computer.';
const SUMMARY_LIMIT = 300;
const RECAP_LIMIT = 8000;

// What the chat said so far, for agents that cannot reopen their session.
export function recapOf(items: readonly ChatItem[]): string | null {
  const lines: string[] = [];
  for (const item of items) {
    if (item.kind === 'user') lines.push(`User: ${item.text}`);
    else if (item.kind === 'text') lines.push(`Agent: ${item.text}`);
  }
  if (lines.length === 0) return null;
  const recap = lines.join('\n\n');
  return recap.length > RECAP_LIMIT ? recap.slice(-RECAP_LIMIT) : recap;
}

function summaryOf(items: readonly ChatItem[]): string {
  for (let index = items.length - 1; index >= 0; index--) {
    const item = items[index];
    if (item.kind === 'text' || item.kind === 'error' || item.kind === 'note') {
      const line = item.text.replace(/\s+/g, ' ').trim();
      return line.length > SUMMARY_LIMIT ? `${line.slice(0, SUMMARY_LIMIT - 1)}…` : line;
    }
  }
  return 'The agent finished.';
}

export class ChatSession extends Observable {
  private run: Run | null = null;
  private savedItems: number;
  private saving: Promise<void> = Promise.resolve();
  // The transcript being read; null once it is in or could not be.
  private reading: Promise<void> | null = null;
  private readonly log: NonNullable<SessionDeps['log']>;
  // Why the transcript could not be read.
  unreadable: string | null = null;
  error: string | null = null;
  gateNote: string | null = null;
  gateQuestion: GateQuestion | null = null;
  notice: CostNotice | null = null;
  readonly answerErrors = new Map<string, string>();

  constructor(
    public chat: Chat,
    private readonly deps: SessionDeps,
    saved = true,
  ) {
    super();
    this.savedItems = saved ? chat.items.length : 0;
    this.log = deps.log ?? ((message, error) => console.error(message, error));
  }

  get running(): boolean {
    return this.run !== null;
  }

  // Whether the transcript is still being read.
  get opening(): boolean {
    return this.reading !== null;
  }

  // The chat can run and be saved: its transcript is in.
  get open(): boolean {
    return this.reading === null && this.unreadable === null;
  }

  // Reads the saved chat's transcript in place of what the list told of it.
  read(transcript: () => Promise<Chat | null>): void {
    this.reading = transcript()
      .then(
        (chat) => {
          if (chat === null) {
            this.unreadable = CHAT_GONE;
            return;
          }
          this.chat = chat;
          this.savedItems = chat.items.length;
        },
        (error: unknown) => {
          this.unreadable = errorText(error);
        },
      )
      .finally(() => {
        this.reading = null;
        this.changed();
      });
  }

  // Resolves once the transcript is in (true) or could not be read.
  async ready(): Promise<boolean> {
    await this.reading;
    return this.open;
  }

  get runId(): string | null {
    return this.run?.runId ?? null;
  }

  get stopping(): boolean {
    return this.run?.stopping ?? false;
  }

  // The chat's items, with the running turn's as they stream in.
  get items(): readonly ChatItem[] {
    return this.run?.reducer.items ?? this.chat.items;
  }

  get questions(): Question[] {
    return this.run?.reducer.questions ?? [];
  }

  // A change of agent ends the agent's session: the next turn starts anew.
  configure(change: Partial<Pick<Chat, 'title' | 'agent' | 'model' | 'mode' | 'projectPath' | 'claudeProfileId'>>): void {
    if (this.running || !this.open) return;
    // A chat in its own worktree stays with that worktree's project.
    const { projectPath, ...others } = change;
    const moves = projectPath !== undefined && this.chat.worktree === undefined;
    const next = { ...this.chat, ...others, ...(moves ? { projectPath } : {}) };
    if (change.agent !== undefined && change.agent !== this.chat.agent) next.sessionId = '';
    this.chat = next;
    this.changed();
  }

  // Another folder is another agent session: the chat starts afresh there.
  setWorktree(worktree: ChatWorktree | undefined): void {
    if (this.running || !this.open) return;
    const { worktree: _old, ...rest } = this.chat;
    this.chat = { ...rest, ...(worktree ? { worktree } : {}), sessionId: '' };
    this.changed();
    if (this.chat.items.length > 0) void this.save();
  }

  // Sends the prompt as the chat's next turn; resolves when the turn ended
  // and the chat was saved. The gate's finish and the notification follow.
  // A handoff's prompt names the agent the work came from.
  async send(prompt: string, handoffFrom?: string): Promise<void> {
    if (this.running) return;
    const refusal = !this.open ? (this.unreadable ?? 'The chat is still being read') : prompt.trim() === '' ? 'Type a message first' : this.chat.agent === '' ? 'Choose an agent first' : null;
    if (refusal !== null) {
      this.error = refusal;
      this.changed();
      return;
    }
    const { chat } = this;
    const runId = this.deps.newId();
    const earlier = chat.items;
    const turn: ChatTurn = {
      runId,
      agent: chat.agent,
      cwd: workdirOf(chat),
      prompt,
      resume: chat.sessionId || null,
      model: chat.model.trim() || null,
      mode: chat.mode || null,
      recap: chat.agent.startsWith('acp:') && earlier.length > 0 ? recapOf(earlier) : null,
      claudeProfile: chat.agent === 'claude' ? this.deps.profile(chat.claudeProfileId) : null,
      chatId: chat.id,
    };
    this.error = null;
    this.gateNote = null;
    this.notice = null;
    this.chat = { ...chat, title: chat.title || titleFrom(prompt), items: [...earlier, { kind: 'user', text: prompt, ...(handoffFrom === undefined ? {} : { handoffFrom }) }], updatedAt: this.deps.now() };
    const run: Run = { runId, reducer: new StreamReducer(chat.agent, [...this.chat.items]), stopping: false };
    this.run = run;
    this.changed();
    await this.save();
    // After the save, which may have brought in what another writer added.
    run.reducer = new StreamReducer(chat.agent, [...this.chat.items], this.chat.sessionId || null);
    const gated = await this.beginGate();
    const before = run.stopping ? null : await this.lineChanges();
    if (run.stopping) {
      // Stopped before the agent was asked to start.
      run.reducer.apply({ kind: 'exit', code: null, cancelled: true, limit: null });
    } else {
      try {
        await this.deps.transport.send(turn, (event) => {
          run.reducer.apply(event);
          this.changed();
        });
      } catch (error) {
        if (run.reducer.exit === null) run.reducer.items.push({ kind: 'error', text: errorText(error) });
      }
    }
    const { reducer } = run;
    const after = before === null ? null : await this.lineChanges();
    const changed = before !== null && after !== null ? changedBetween(before, after) : [];
    if (changed.length > 0) reducer.items.push({ kind: 'changes', root: workdirOf(this.chat), files: changed });
    this.chat = {
      ...this.chat,
      items: reducer.items,
      sessionId: reducer.sessionId ?? '',
      // A turn that ran says whether the chat is limited now.
      limit: reducer.exit !== null ? reducer.limit : this.chat.limit,
      updatedAt: this.deps.now(),
    };
    this.run = null;
    this.changed();
    await this.save();
    const ended = reducer.exit;
    if (ended?.code === 0 && !ended.cancelled) this.deps.answered?.(turn.agent);
    // A turn refused before its agent started is no run to announce.
    if (ended !== null) void this.notify(reducer);
    if (gated) await this.finishGate(ended?.code === 0 && !ended.cancelled && reducer.limit === null, ended?.cancelled ?? true, reducer.logTail);
  }

  async stop(): Promise<void> {
    const run = this.run;
    if (run === null || run.stopping) return;
    run.stopping = true;
    this.changed();
    try {
      await this.deps.transport.stop({ runId: run.runId, chatId: this.chat.id });
    } catch (error) {
      run.stopping = false;
      this.error = errorText(error);
      this.changed();
    }
  }

  async answer(question: Question, answer: string): Promise<void> {
    const run = this.run;
    if (run === null || !question.answerable) return;
    this.answerErrors.delete(question.id);
    try {
      await this.deps.call('chat_answer', { runId: run.runId, requestId: question.id, answer });
      run.reducer.questions = run.reducer.questions.filter((waiting) => waiting.id !== question.id);
      run.reducer.items.push({ kind: 'note', text: `${question.prompt} → ${answer}` });
    } catch (error) {
      this.answerErrors.set(question.id, errorText(error));
    }
    this.changed();
  }

  // Discard (confirmed) resets the worktree to the last kept commit; keep
  // leaves the turn's changes.
  async answerGate(discard: boolean): Promise<void> {
    const question = this.gateQuestion;
    if (question === null) return;
    try {
      await this.deps.call('gate_confirm_discard', { workdir: question.workdir, pendingId: question.pendingId, confirmed: discard });
      this.gateQuestion = null;
      this.gateNote = discard ? 'The changes were discarded.' : 'The changes were kept.';
    } catch (error) {
      this.gateNote = errorText(error);
    }
    this.changed();
  }

  showNotice(notice: CostNotice | null): void {
    this.notice = notice;
    this.changed();
  }

  async resumeAfterCap(): Promise<void> {
    const notice = this.notice;
    if (notice?.kind !== 'paused') return;
    try {
      await this.deps.call('cost_cap_resume', { cwd: notice.cwd, session: notice.sessionId });
      this.notice = null;
    } catch (error) {
      this.error = errorText(error);
    }
    this.changed();
  }

  // Saves are made one after another, so that a slow one never overwrites
  // a later one.
  save(): Promise<void> {
    this.saving = this.saving.then(() => this.saveNow());
    return this.saving;
  }

  private async saveNow(): Promise<void> {
    // What the list told of a chat is not the chat: it would replace the transcript.
    if (!this.open) return;
    for (let attempt = 1; ; attempt++) {
      const snapshot = this.chat;
      try {
        await this.deps.call('simple_chat_save', { chat: chatFile(snapshot) });
        this.savedItems = snapshot.items.length;
        if (this.error?.startsWith('Cannot store chat') || this.error?.startsWith('Cannot save chat')) this.error = null;
        this.deps.saved?.(snapshot);
        this.changed();
        return;
      } catch (error) {
        const text = errorText(error);
        if (!text.includes(CHANGED_ON_DISK) || attempt >= SAVE_ATTEMPTS || !(await this.reload())) {
          this.error = text;
          this.changed();
          return;
        }
      }
    }
  }

  // The chat as the disk has it now, with this pane's unsaved items after.
  private async reload(): Promise<boolean> {
    try {
      const { chat: disk } = await openChat(this.deps.call, this.chat.id);
      if (disk === null) return false;
      const merged = withUnsaved(disk, this.chat, this.savedItems);
      this.savedItems = disk.items.length;
      this.chat = merged;
      this.changed();
      return true;
    } catch (error) {
      this.log('reloading the chat failed', error);
      return false;
    }
  }

  // None where the chat has no project or its folder has no repository.
  private async lineChanges(): Promise<FileChange[] | null> {
    const read = this.deps.lineChanges;
    if (read === undefined || this.chat.projectPath === '') return null;
    try {
      return readLineChanges(await read(workdirOf(this.chat)));
    } catch (error) {
      this.log('reading the changed files failed', error);
      return null;
    }
  }

  private async beginGate(): Promise<boolean> {
    const project = this.chat.projectPath;
    if (project === '') return false;
    try {
      await this.deps.call('gate_begin', { threadId: this.chat.id, projectRoot: project, workdir: workdirOf(this.chat) });
      return true;
    } catch (error) {
      this.gateNote = `The quality gate does not watch this turn: ${errorText(error)}`;
      this.changed();
      return false;
    }
  }

  private async finishGate(agentOk: boolean, cancelled: boolean, logTail: string): Promise<void> {
    const workdir = workdirOf(this.chat);
    try {
      const result = fieldsOf(await this.deps.call('gate_finish', { threadId: this.chat.id, agentOk, cancelled, logTail }));
      const pendingId = result?.pendingId;
      const prompt = result?.prompt;
      if (typeof pendingId === 'string' && typeof prompt === 'string') this.gateQuestion = { workdir, pendingId, prompt };
      else this.gateNote = null;
    } catch (error) {
      this.gateNote = errorText(error);
    }
    this.changed();
  }

  private async notify(reducer: StreamReducer): Promise<void> {
    const { chat } = this;
    try {
      await this.deps.call('notify_event', {
        kind: reducer.limit !== null ? 'limit_hit' : 'run_finished',
        chatId: chat.id,
        title: chat.title,
        agent: chat.agent,
        project: chat.projectPath || null,
        summary: summaryOf(reducer.items),
      });
    } catch (error) {
      this.log('notify_event failed', error);
    }
  }
}
