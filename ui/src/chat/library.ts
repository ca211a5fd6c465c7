// The window's chats: the saved ones as listed, the open sessions that run
// their turns, their unsent messages, the agents to choose from, and the
// cost notices of runs no open chat claims.
import { errorText } from '../bridge';
import { Observable } from '../views/observable';
import { AgentStore } from './agent_store';
import { chatAgents } from './agents';
import { entryOf, loadChats, openChat, type Chat, type ChatEntry } from './chats';
import type { CostNotice } from './cost';
import { ChatDrafts, type DraftDeps } from './drafts';
import type { ClaudeProfile } from './events';
import type { ChatStart } from './native';
import { ChatSession, type SessionDeps } from './session';

export interface LibraryDeps extends Pick<SessionDeps, 'call' | 'transport' | 'newId' | 'now' | 'profile' | 'lineChanges'>, Pick<DraftDeps, 'addCloseCheck' | 'rest'> {
  selectedProfile: () => ClaudeProfile | null;
  // Tells the machine what happened to a chat (a handoff); failures are
  // the teller's to log.
  note?: (note: Record<string, unknown>) => void;
}

// What a new chat takes from the chat before it.
export type ChatTemplate = Pick<Chat, 'agent' | 'model' | 'mode' | 'projectPath' | 'claudeProfileId'>;

export const DELETE_RUNNING = 'Stop the agent before deleting this chat.';
export const CHAT_SET_ASIDE = 'This chat’s file could not be read and was set aside.';

export class ChatLibrary extends Observable {
  // The saved chats as the lists show them.
  chats: ChatEntry[] = [];
  loadError: string | null = null;
  quarantined: string[] = [];
  // The agents to choose from; a chat pane follows their changes.
  readonly agentStore: AgentStore;
  // Each chat's unsent message.
  readonly drafts: ChatDrafts;
  notices: CostNotice[] = [];
  private readonly sessions = new Map<string, ChatSession>();

  constructor(private readonly deps: LibraryDeps) {
    super();
    this.drafts = new ChatDrafts({
      call: deps.call,
      saved: (chatId) => this.chats.some((chat) => chat.id === chatId),
      addCloseCheck: deps.addCloseCheck,
      rest: deps.rest,
    });
    this.agentStore = new AgentStore(deps.call, deps.selectedProfile);
    this.agentStore.onChange(() => {
      this.chooseMissingAgents();
      this.changed();
    });
  }

  // The saved chats and the unsent messages.
  async load(): Promise<void> {
    const failures: string[] = [];
    try {
      const loaded = await loadChats(this.deps.call);
      this.chats = loaded.chats;
      this.quarantined = loaded.quarantined;
    } catch (error) {
      failures.push(errorText(error));
    }
    try {
      await this.drafts.load();
    } catch (error) {
      failures.push(errorText(error));
    }
    this.loadError = failures.length > 0 ? failures.join(' ') : null;
    this.changed();
  }

  // Newest first, as the sidebar lists them: the saved chats, and the open
  // ones as they stand, including those whose first save has not landed.
  get recent(): ChatEntry[] {
    const byId = new Map(this.chats.map((chat) => [chat.id, chat]));
    for (const session of this.sessions.values()) {
      if (session.chat.items.length > 0) byId.set(session.chat.id, entryOf(session.chat));
    }
    return [...byId.values()].sort((a, b) => b.updatedAt - a.updatedAt);
  }

  // The chat's session; a saved chat opens at once and reads its
  // transcript.
  session(id: string): ChatSession | null {
    const open = this.sessions.get(id);
    if (open) return open;
    const saved = this.chats.find((chat) => chat.id === id);
    if (saved === undefined) return null;
    const { limited, ...shown } = saved;
    const session = this.open({ ...shown, sessionId: '', items: [], limit: limited ? {} : null }, true);
    session.read(() => this.transcript(id));
    return session;
  }

  // The chat's session once its transcript is in; null for a chat this
  // window does not know. One whose transcript could not be read fails.
  async opened(id: string): Promise<ChatSession | null> {
    const session = this.session(id);
    if (session === null) return null;
    if (!(await session.ready())) throw new Error(session.unreadable ?? 'The chat could not be read.');
    return session;
  }

  // A new chat that takes its agent, mode, model, project and profile from
  // the chat it follows; it is saved with its first message. A chat that
  // continues an agent's own session starts with that session's messages
  // and id, so that its first turn resumes it.
  create(template: ChatTemplate | null, start: ChatStart | null = null): ChatSession {
    const now = this.deps.now();
    const chat: Chat = {
      id: this.deps.newId(),
      title: start?.title ?? '',
      agent: template?.agent ?? this.firstUsableAgent(),
      model: template?.model ?? '',
      mode: template?.mode ?? '',
      projectPath: template?.projectPath ?? '',
      sessionId: start?.sessionId ?? '',
      claudeProfileId: template?.claudeProfileId ?? this.deps.selectedProfile()?.id ?? '',
      items: start?.items ?? [],
      limit: null,
      createdAt: now,
      updatedAt: now,
    };
    return this.open(chat, false);
  }

  // A chat the user starts: in the open project (else where the last chat
  // ran), with the agent, mode, model and profile of the chat used last.
  newChat(project: string | null): ChatSession {
    const last = this.recent[0] ?? null;
    const session = this.create(last);
    session.chat = { ...session.chat, projectPath: project ?? last?.projectPath ?? '' };
    return session;
  }

  // An installed agent before one npx fetches on its first run.
  private firstUsableAgent(): string {
    return chatAgents(this.agentStore.agents)[0]?.name ?? '';
  }

  // Chats started before the agents were known take the first usable one.
  private chooseMissingAgents(): void {
    const agent = this.firstUsableAgent();
    if (agent === '') return;
    for (const session of this.sessions.values()) {
      if (session.chat.agent === '' && session.chat.items.length === 0) session.configure({ agent });
    }
  }

  sessionForRun(runId: string): ChatSession | null {
    for (const session of this.sessions.values()) if (session.runId === runId) return session;
    return null;
  }

  // Removes a saved chat for good; a chat whose agent runs stays. The
  // failure's sentence, or null once it is gone.
  async delete(id: string): Promise<string | null> {
    const open = this.sessions.get(id);
    if (open?.running) return DELETE_RUNNING;
    try {
      await this.deps.call('simple_chat_delete', { id });
    } catch (error) {
      return errorText(error);
    }
    // A turn started while the file was removed keeps its chat.
    if (this.sessions.get(id)?.running) return DELETE_RUNNING;
    this.sessions.delete(id);
    this.chats = this.chats.filter((chat) => chat.id !== id);
    this.drafts.set(id, '');
    this.changed();
    return null;
  }

  // The chat `started` continues the work of chat `from`.
  handedOff(from: { chatId: string; agent: string }, started: ChatSession): void {
    this.deps.note?.({ kind: 'handoff', threadId: from.chatId, from: from.agent, to: started.chat.agent });
  }

  runningChatIds(): string[] {
    return [...this.sessions.values()].filter((session) => session.running).map((session) => session.chat.id);
  }

  // A cost notice goes to the chat whose run it is about.
  notice(notice: CostNotice): void {
    const session = this.sessionForRun(notice.runId);
    if (session) {
      session.showNotice(notice);
      return;
    }
    this.notices = [...this.notices.filter((shown) => shown.runId !== notice.runId), notice];
    this.changed();
  }

  dismiss(notice: CostNotice): void {
    this.notices = this.notices.filter((shown) => shown !== notice);
    this.changed();
  }

  async resume(notice: CostNotice): Promise<void> {
    try {
      await this.deps.call('cost_cap_resume', { cwd: notice.cwd, session: notice.sessionId });
      this.dismiss(notice);
    } catch (error) {
      this.loadError = errorText(error);
      this.changed();
    }
  }

  private open(chat: Chat, saved: boolean): ChatSession {
    const session = new ChatSession(
      chat,
      {
        call: this.deps.call,
        transport: this.deps.transport,
        newId: this.deps.newId,
        now: this.deps.now,
        profile: this.deps.profile,
        lineChanges: this.deps.lineChanges,
        saved: (written) => this.remember(written),
        answered: (agent) => this.agentStore.answeredBy(agent),
      },
      saved,
    );
    // The sidebar follows an open chat's turns.
    let items = chat.items.length;
    session.onChange(() => {
      if (session.chat.items.length === items) return;
      items = session.chat.items.length;
      this.changed();
    });
    this.sessions.set(chat.id, session);
    return session;
  }

  private async transcript(id: string): Promise<Chat | null> {
    const opened = await openChat(this.deps.call, id);
    if (opened.quarantined !== null) {
      this.quarantined = [...this.quarantined, opened.quarantined];
      this.changed();
      throw new Error(CHAT_SET_ASIDE);
    }
    return opened.chat;
  }

  private remember(chat: Chat): void {
    const entry = entryOf(chat);
    const index = this.chats.findIndex((known) => known.id === chat.id);
    this.chats = index < 0 ? [...this.chats, entry] : this.chats.map((known) => (known.id === chat.id ? entry : known));
    this.changed();
  }
}
