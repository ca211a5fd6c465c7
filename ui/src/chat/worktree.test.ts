import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { chatFile, readChat, withUnsaved, type Chat, type ChatWorktree } from './chats';
import type { ChatTransport, ChatTurn } from './events';
import { ChatSession } from './session';
import { canStartWorktree, ChatWorktrees, readChatWorktree, readWorktreeCheck, workdirOf } from './worktree';
import { chatOf, program } from './testing';

const tree: ChatWorktree = { id: 'ab12cd34-0000', path: '/store/chat-worktrees/u1', branch: 'corvandel/chat/ab12cd34' };

const chat = (fields: Partial<Chat> = {}): Chat => chatOf({ title: 'Fix login', ...fields });


function session(initial: Chat, call: Call) {
  const turns: ChatTurn[] = [];
  const transport: ChatTransport = {
    async send(turn, onEvent) {
      turns.push(turn);
      onEvent({ kind: 'exit', code: 0, cancelled: false, limit: null });
    },
    async stop() {},
  };
  const opened = new ChatSession(initial, { call, transport, newId: () => 'run-1', now: () => 9, profile: () => null, log: () => undefined });
  return { opened, turns };
}

describe('reading worktree answers', () => {
  it.each([
    [tree, tree],
    [{ ...tree, id: '' }, null],
    [{ id: 'a', path: '/w' }, null],
    [null, null],
  ])('a created worktree %j reads as %j', (value, read) => {
    expect(readChatWorktree(value)).toEqual(read);
  });

  it.each([
    [{ clean: true, reason: null }, { clean: true, reason: null }],
    [{ clean: false, reason: 'it has changes, untracked or ignored files' }, { clean: false, reason: 'it has changes, untracked or ignored files' }],
    [{ clean: 'yes', reason: null }, null],
    [{ clean: false, reason: 3 }, null],
  ])('a check %j reads as %j', (value, read) => {
    expect(readWorktreeCheck(value)).toEqual(read);
  });
});

describe('where a chat works', () => {
  it.each([
    ['a chat without a worktree', chat(), true, true],
    ['a chat whose project cannot have one', chat(), false, false],
    ['a chat without a project', chat({ projectPath: '' }), true, false],
    ['a chat that already ran', chat({ items: [{ kind: 'user', text: 'hi' }] }), true, false],
    ['a chat that has one', chat({ worktree: tree }), true, false],
  ])('%s: a worktree can start: %s', (_, subject, available, can) => {
    expect(canStartWorktree(subject, available)).toBe(can);
  });

  it('runs in the worktree and keeps the project for the gate', async () => {
    const { call, calls } = program();
    const { opened, turns } = session(chat({ worktree: tree }), call);
    await opened.send('Go');
    expect(workdirOf(opened.chat)).toBe(tree.path);
    expect(turns[0].cwd).toBe(tree.path);
    expect(calls.find(([cmd]) => cmd === 'gate_begin')?.[1]).toEqual({ threadId: 'c1', projectRoot: '/p', workdir: tree.path });
  });

  it('keeps its project folder while it has a worktree', () => {
    const { opened } = session(chat({ worktree: tree }), program().call);
    opened.configure({ projectPath: '/elsewhere', model: 'm' });
    expect(opened.chat.projectPath).toBe('/p');
    expect(opened.chat.model).toBe('m');
  });

  it('keeps the worktree in its file, and over a disk copy written elsewhere', () => {
    const withTree = chat({ worktree: tree });
    expect(readChat(JSON.parse(JSON.stringify(chatFile(withTree))))).toEqual(withTree);
    expect(chatFile(chat())).not.toHaveProperty('worktree');
    expect(readChat(chatFile(chat()))).not.toHaveProperty('worktree');
    expect(withUnsaved(chat(), withTree, 0).worktree).toEqual(tree);
    expect(withUnsaved(withTree, chat(), 0)).not.toHaveProperty('worktree');
  });
});

describe('ChatWorktrees', () => {
  it('makes a worktree named after the chat, and the next turn starts a new agent session there', async () => {
    const { call, calls } = program({ chat_worktree_create: () => tree });
    const { opened } = session(chat({ sessionId: 'old' }), call);
    const worktrees = new ChatWorktrees(call);
    await worktrees.create(opened);
    expect(calls).toEqual([['chat_worktree_create', { project: '/p', title: 'Fix login' }]]);
    expect(opened.chat.worktree).toEqual(tree);
    expect(opened.chat.sessionId).toBe('');
    expect(worktrees.error).toBeNull();
  });

  it('shows why a worktree could not be made, and an unreadable answer as such', async () => {
    const refused = program({
      chat_worktree_create: () => {
        throw new Error('Could not create a worktree: Run request is limited to 8192 bytes without NUL');
      },
    });
    const first = session(chat(), refused.call).opened;
    const worktrees = new ChatWorktrees(refused.call);
    await worktrees.create(first);
    expect(worktrees.error).toContain('Could not create a worktree');
    expect(first.chat.worktree).toBeUndefined();
    expect(worktrees.busy).toBe(false);

    const odd = program({ chat_worktree_create: () => ({ id: 'x' }) });
    const second = new ChatWorktrees(odd.call);
    await second.create(session(chat(), odd.call).opened);
    expect(second.error).toBe(UNREADABLE_ANSWER);
  });

  it('removes a clean worktree and the chat goes back to its project, saved', async () => {
    const { call, calls, names } = program({ chat_worktree_check: () => ({ clean: true, reason: null }) });
    const { opened, turns } = session(chat({ worktree: tree, sessionId: 's', items: [{ kind: 'user', text: 'hi' }] }), call);
    await new ChatWorktrees(call).remove(opened);
    expect(names()).toEqual(['chat_worktree_check', 'chat_worktree_remove', 'simple_chat_save']);
    expect(calls[1][1]).toEqual({ project: '/p', id: tree.id });
    expect(opened.chat.worktree).toBeUndefined();
    expect(calls[2][1].chat).not.toHaveProperty('worktree');
    await opened.send('again');
    expect(turns[0].cwd).toBe('/p');
    expect(turns[0].resume).toBeNull();
  });

  it.each([
    ['leftovers', { clean: false, reason: 'it has changes, untracked or ignored files' }, 'The worktree stays: it has changes, untracked or ignored files.'],
    ['a moved checkout', { clean: false, reason: 'Worktree location changed' }, 'The worktree stays: Worktree location changed.'],
  ])('keeps a worktree with %s and says why', async (_, check, text) => {
    const { call, names } = program({ chat_worktree_check: () => check });
    const { opened } = session(chat({ worktree: tree }), call);
    const worktrees = new ChatWorktrees(call);
    await worktrees.remove(opened);
    expect(names()).toEqual(['chat_worktree_check']);
    expect(worktrees.error).toBe(text);
    expect(opened.chat.worktree).toEqual(tree);
  });

  it('keeps the worktree when the removal is refused', async () => {
    const { call } = program({
      chat_worktree_check: () => ({ clean: true, reason: null }),
      chat_worktree_remove: () => {
        throw new Error('This checkout still has an open project window.');
      },
    });
    const { opened } = session(chat({ worktree: tree }), call);
    const worktrees = new ChatWorktrees(call);
    await worktrees.remove(opened);
    expect(worktrees.error).toContain('open project window');
    expect(opened.chat.worktree).toEqual(tree);
  });

  it('asks once per project whether it can have worktrees, and the newest project wins', async () => {
    let answer: (value: unknown) => void = () => undefined;
    const pending = new Map<string, Promise<unknown>>([['/slow', new Promise((resolve) => (answer = resolve))]]);
    const { call, names } = program({ chat_worktree_available: (args) => pending.get(args.project as string) ?? true });
    const worktrees = new ChatWorktrees(call);
    const slow = worktrees.probe('/slow');
    await worktrees.probe('/p');
    await worktrees.probe('/p');
    answer(false);
    await slow;
    expect(worktrees.availableFor).toBe('/p');
    expect(worktrees.available).toBe(true);
    await worktrees.probe('');
    expect(worktrees.available).toBe(false);
    expect(names()).toEqual(['chat_worktree_available', 'chat_worktree_available']);
  });
});
