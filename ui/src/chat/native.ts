// An agent's own past sessions for the chat's project: the list to choose
// from, and the chosen one's messages, which start a new chat that resumes
// that session.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { fieldsOf, listOf, Observable } from '../views/observable';
import { titleFrom } from './chats';
import type { AgentPlace } from './events';
import type { ChatItem } from './stream';

// The agents whose session stores the program can read.
export const NATIVE_AGENTS: ReadonlySet<string> = new Set(['claude', 'codex', 'opencode', 'agy', 'copilot', 'kilo']);

export interface NativeSession {
  id: string;
  title: string | null;
  updatedAt: number;
}

export interface NativeMessage {
  role: 'user' | 'assistant';
  text: string;
}

// What a chat starts with when it continues a native session.
export interface ChatStart {
  title: string;
  sessionId: string;
  items: ChatItem[];
}

export function readNativeSession(value: unknown): NativeSession | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.id !== 'string' || typeof fields.updatedAt !== 'number') return null;
  if (fields.title !== null && typeof fields.title !== 'string') return null;
  return { id: fields.id, title: fields.title, updatedAt: fields.updatedAt };
}

export function readNativeMessage(value: unknown): NativeMessage | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.text !== 'string') return null;
  if (fields.role !== 'user' && fields.role !== 'assistant') return null;
  return { role: fields.role, text: fields.text };
}

// The session's messages as the chat shows them; the title is the
// session's own, else the first thing the user asked.
export function chatStartOf(session: NativeSession, messages: readonly NativeMessage[]): ChatStart {
  const items = messages.map((message): ChatItem => ({ kind: message.role === 'user' ? 'user' : 'text', text: message.text }));
  const firstAsk = messages.find((message) => message.role === 'user')?.text ?? '';
  return { title: session.title ?? titleFrom(firstAsk), sessionId: session.id, items };
}

export function sessionLabel(session: NativeSession): string {
  return session.title ?? 'Untitled session';
}

export class NativeHistory extends Observable {
  // Null while the list is not shown.
  sessions: NativeSession[] | null = null;
  loading = false;
  error: string | null = null;
  // The session whose messages are being read.
  opening: string | null = null;
  private place: AgentPlace | null = null;
  private asked = 0;

  constructor(private readonly call: Call) {
    super();
  }

  get shown(): boolean {
    return this.sessions !== null;
  }

  async show(place: AgentPlace): Promise<void> {
    const asked = ++this.asked;
    this.place = place;
    this.sessions = [];
    this.loading = true;
    this.error = null;
    this.opening = null;
    this.changed();
    try {
      const sessions = listOf(await this.call('chat_native_sessions', place), readNativeSession);
      if (asked !== this.asked) return;
      this.sessions = sessions;
    } catch (error) {
      if (asked !== this.asked) return;
      this.error = errorText(error);
    }
    this.loading = false;
    this.changed();
  }

  hide(): void {
    this.asked++;
    this.sessions = null;
    this.place = null;
    this.loading = false;
    this.error = null;
    this.opening = null;
    this.changed();
  }

  // The chat to start, or null when the session cannot be read (the error
  // says why) or the list was closed meanwhile.
  async open(session: NativeSession): Promise<ChatStart | null> {
    const place = this.place;
    if (place === null || this.opening !== null) return null;
    const asked = this.asked;
    this.opening = session.id;
    this.error = null;
    this.changed();
    try {
      const messages = listOf(await this.call('chat_native_history', { ...place, sessionId: session.id }), readNativeMessage);
      if (asked !== this.asked) return null;
      this.hide();
      return chatStartOf(session, messages);
    } catch (error) {
      if (asked !== this.asked) return null;
      this.opening = null;
      this.error = errorText(error);
      this.changed();
      return null;
    }
  }
}
