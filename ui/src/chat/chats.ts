// Saved chats: the shape this page writes into the program's chat folder,
// reading them back, and bringing a chat whose file changed on disk (a run
// outside this window wrote it) together with the items this pane has not
// saved yet.
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { fieldsOf, numberOr, textOr, type Fields } from '../views/observable';
import { readFileChange, type FileChange } from './changes';
import { TOOL_STATES, type ChatItem } from './stream';

// The chat's own checkout of its project (see worktree.ts).
export interface ChatWorktree {
  id: string;
  path: string;
  branch: string;
}

export interface Chat {
  id: string;
  title: string;
  agent: string;
  model: string;
  mode: string;
  projectPath: string;
  sessionId: string;
  claudeProfileId: string;
  items: ChatItem[];
  limit: Record<string, unknown> | null;
  createdAt: number;
  updatedAt: number;
  worktree?: ChatWorktree;
}

// The save refusals that another writer of the same chat causes.
export const CHANGED_ON_DISK = 'this chat changed on disk';

const TITLE_LIMIT = 60;

export function titleFrom(prompt: string): string {
  const line = prompt.replace(/\s+/g, ' ').trim();
  return line.length > TITLE_LIMIT ? `${line.slice(0, TITLE_LIMIT - 1)}…` : line;
}

function readWorktree(value: unknown): ChatWorktree | undefined {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.id !== 'string' || typeof fields.path !== 'string' || fields.id === '' || fields.path === '') return undefined;
  return { id: fields.id, path: fields.path, branch: textOr(fields.branch, '') };
}

function readItem(value: unknown): ChatItem | null {
  const fields = fieldsOf(value);
  switch (fields?.kind) {
    case 'user': {
      const from = fields.handoffFrom;
      return { kind: 'user', text: textOr(fields.text, ''), ...(typeof from === 'string' ? { handoffFrom: from } : {}) };
    }
    case 'text':
    case 'note':
    case 'error':
      return { kind: fields.kind, text: textOr(fields.text, '') };
    case 'tool': {
      const state = TOOL_STATES.find((known) => known === fields.state);
      const ms = fields.ms;
      return {
        kind: 'tool',
        label: textOr(fields.label, ''),
        detail: textOr(fields.detail, ''),
        ...(state === undefined ? {} : { state }),
        ...(typeof ms === 'number' && Number.isFinite(ms) && ms >= 0 ? { ms } : {}),
      };
    }
    case 'changes': {
      const files = Array.isArray(fields.files) ? fields.files.map(readFileChange).filter((file): file is FileChange => file !== null) : [];
      return { kind: 'changes', root: textOr(fields.root, ''), files };
    }
    default:
      return null;
  }
}

// What the lists show of a chat, and what a new chat takes from the chat
// before it.
type Shown = Pick<Chat, 'id' | 'title' | 'agent' | 'model' | 'mode' | 'projectPath' | 'claudeProfileId' | 'createdAt' | 'updatedAt'>;

// Members missing or of another type count as absent.
function readShown(value: unknown): (Shown & { fields: Fields }) | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.id !== 'string') return null;
  const text = (key: string) => textOr(fields[key], '');
  return {
    fields,
    id: fields.id,
    title: text('title'),
    agent: text('agent'),
    model: text('model'),
    mode: text('mode'),
    projectPath: text('projectPath'),
    claudeProfileId: text('claudeProfileId'),
    createdAt: numberOr(fields.createdAt, 0),
    updatedAt: numberOr(fields.updatedAt, 0),
  };
}

// Items of kinds this page does not know are left out.
export function readChat(value: unknown): Chat | null {
  const shown = readShown(value);
  if (shown === null) return null;
  const { fields, ...chat } = shown;
  const items = Array.isArray(fields.items) ? fields.items.map(readItem).filter((item): item is ChatItem => item !== null) : [];
  const worktree = readWorktree(fields.worktree);
  return {
    ...chat,
    sessionId: textOr(fields.sessionId, ''),
    items,
    limit: fieldsOf(fields.limit),
    ...(worktree ? { worktree } : {}),
  };
}

// The file's object: `limit` only when the chat is limited, `worktree`
// only when it has one.
export function chatFile(chat: Chat): Fields {
  const { limit, worktree, ...rest } = chat;
  return { ...rest, ...(limit === null ? {} : { limit }), ...(worktree === undefined ? {} : { worktree }) };
}

// A saved chat as the lists show it; its transcript is read when it is
// opened.
export interface ChatEntry extends Shown {
  limited: boolean;
}

export function entryOf(chat: Chat): ChatEntry {
  const { id, title, agent, model, mode, projectPath, claudeProfileId, createdAt, updatedAt } = chat;
  return { id, title, agent, model, mode, projectPath, claudeProfileId, createdAt, updatedAt, limited: chat.limit !== null };
}

function readEntry(value: unknown): ChatEntry | null {
  const shown = readShown(value);
  if (shown === null) return null;
  const { fields, ...entry } = shown;
  return { ...entry, limited: fields.limited === true };
}

export interface LoadedChats {
  chats: ChatEntry[];
  quarantined: string[];
}

export async function loadChats(call: Call): Promise<LoadedChats> {
  const answer = fieldsOf(await call('simple_chats_load'));
  if (answer === null || !Array.isArray(answer.chats)) throw new Error(UNREADABLE_ANSWER);
  const chats = answer.chats.map(readEntry).filter((chat): chat is ChatEntry => chat !== null);
  const quarantined = Array.isArray(answer.quarantined) ? answer.quarantined.filter((path): path is string => typeof path === 'string') : [];
  return { chats, quarantined };
}

export interface OpenedChat {
  // Null when no readable chat has the id.
  chat: Chat | null;
  // Where the chat's file was set aside, when opening it found it unreadable.
  quarantined: string | null;
}

export async function openChat(call: Call, id: string): Promise<OpenedChat> {
  const answer = fieldsOf(await call('simple_chat_load', { id }));
  if (answer === null) throw new Error(UNREADABLE_ANSWER);
  const chat = answer.chat === null ? null : readChat(answer.chat);
  if (answer.chat !== null && chat === null) throw new Error(UNREADABLE_ANSWER);
  return { chat, quarantined: typeof answer.quarantined === 'string' ? answer.quarantined : null };
}

// The chat as the disk has it, followed by the items this pane added since
// its last save; what this pane learned of the agent's session and limit
// stays, and so does its worktree, which only the window changes.
export function withUnsaved(disk: Chat, local: Chat, savedItems: number): Chat {
  const unsaved = local.items.slice(savedItems);
  const { worktree: _onDisk, ...rest } = disk;
  return {
    ...rest,
    ...(local.worktree ? { worktree: local.worktree } : {}),
    title: disk.title || local.title,
    sessionId: local.sessionId || disk.sessionId,
    limit: local.limit ?? disk.limit,
    items: [...disk.items, ...unsaved],
    updatedAt: Math.max(disk.updatedAt, local.updatedAt),
  };
}
