// A chat's own git worktree: a checkout of its project on a branch of its
// own, where the chat's turns run so that the agent's edits stay apart until
// the user keeps or drops them.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { fieldsOf, Observable, readOrFail } from '../views/observable';
import type { Chat, ChatWorktree } from './chats';
import type { ChatSession } from './session';

export interface WorktreeCheck {
  clean: boolean;
  reason: string | null;
}

export function readChatWorktree(value: unknown): ChatWorktree | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.id !== 'string' || typeof fields.path !== 'string' || typeof fields.branch !== 'string') return null;
  if (fields.id === '' || fields.path === '') return null;
  return { id: fields.id, path: fields.path, branch: fields.branch };
}

export function readWorktreeCheck(value: unknown): WorktreeCheck | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.clean !== 'boolean') return null;
  if (fields.reason !== null && typeof fields.reason !== 'string') return null;
  return { clean: fields.clean, reason: fields.reason };
}

// The folder the chat's turns run in.
export function workdirOf(chat: Chat): string {
  return chat.worktree?.path ?? chat.projectPath;
}

// A worktree is made before the chat's first turn, from a project folder
// whose repository has a commit.
export function canStartWorktree(chat: Chat, available: boolean): boolean {
  return available && chat.worktree === undefined && chat.items.length === 0 && chat.projectPath !== '';
}

export class ChatWorktrees extends Observable {
  // Whether `availableFor` can have a worktree; false until known.
  available = false;
  availableFor: string | null = null;
  busy = false;
  error: string | null = null;
  private asked = 0;

  constructor(private readonly call: Call) {
    super();
  }

  // Asks once per project folder; the newest folder's answer wins.
  async probe(project: string): Promise<void> {
    if (project === this.availableFor) return;
    const asked = ++this.asked;
    this.availableFor = project;
    this.available = false;
    this.error = null;
    this.changed();
    if (project === '') return;
    let available = false;
    try {
      available = (await this.call('chat_worktree_available', { project })) === true;
    } catch {
      // Not knowing counts as not available: the toggle stays hidden.
    }
    if (asked !== this.asked) return;
    this.available = available;
    this.changed();
  }

  async create(session: ChatSession): Promise<void> {
    const { chat } = session;
    if (this.busy || !canStartWorktree(chat, true)) return;
    await this.work(async () => {
      const made = readOrFail(await this.call('chat_worktree_create', { project: chat.projectPath, title: chat.title || 'New chat' }), readChatWorktree);
      session.setWorktree(made);
    });
  }

  // The checkout is removed only when it holds nothing but its commits; the
  // branch stays, so committed work is kept.
  async remove(session: ChatSession): Promise<void> {
    const worktree = session.chat.worktree;
    if (this.busy || worktree === undefined || session.running) return;
    const project = session.chat.projectPath;
    await this.work(async () => {
      const check = readOrFail(await this.call('chat_worktree_check', { project, id: worktree.id }), readWorktreeCheck);
      if (!check.clean) throw new Error(`The worktree stays: ${check.reason ?? 'it is not clean'}.`);
      await this.call('chat_worktree_remove', { project, id: worktree.id });
      session.setWorktree(undefined);
    });
  }

  // The chat in another pane or a fresh chat: nothing of the last one's
  // failure stays.
  reset(): void {
    this.error = null;
    this.changed();
  }

  private async work(task: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      await task();
    } catch (error) {
      this.error = errorText(error);
    }
    this.busy = false;
    this.changed();
  }
}
