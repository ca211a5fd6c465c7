import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { carryOut } from '../control/responder';
import { chatFile, entryOf, type Chat } from './chats';
import { ALREADY_RUNNING, chatActions, NO_WORKTREES, UNKNOWN_CHAT } from './control';
import type { ChatEvent, ChatTransport, ChatTurn } from './events';
import { agentHints } from './agents';
import { ChatLibrary, DELETE_RUNNING } from './library';

const saved: Chat = {
  id: 'c1',
  title: 'Saved',
  agent: 'opencode',
  model: '',
  mode: '',
  projectPath: '',
  sessionId: 's',
  claudeProfileId: '',
  items: [],
  limit: null,
  createdAt: 1,
  updatedAt: 1,
};

// Turns that run until the test ends them.
function library(options: { stopFails?: string; deleteFails?: string } = {}) {
  const turns: ChatTurn[] = [];
  const ends: Array<(event: ChatEvent) => void> = [];
  const stops: string[] = [];
  const calls: Array<[string, unknown]> = [];
  const notes: unknown[] = [];
  const transport: ChatTransport = {
    send: (turn, onEvent) =>
      new Promise<void>((resolve) => {
        turns.push(turn);
        ends.push((event) => {
          onEvent(event);
          resolve();
        });
      }),
    stop: async (run) => {
      if (options.stopFails) throw new Error(options.stopFails);
      stops.push(run.chatId);
    },
  };
  const call = (async (cmd: string, args: unknown) => {
    calls.push([cmd, args]);
    if (cmd === 'simple_chat_delete' && options.deleteFails) throw new Error(options.deleteFails);
    if (cmd === 'simple_chats_load') return { chats: [entryOf(saved)], quarantined: [] };
    return cmd === 'simple_chat_load' ? { chat: chatFile(saved), quarantined: null } : null;
  }) as Call;
  let ids = 0;
  const chats = new ChatLibrary({
    call,
    transport,
    newId: () => `id-${++ids}`,
    now: () => 5,
    profile: () => null,
    selectedProfile: () => null,
    note: (note) => notes.push(note),
  });
  return { chats, turns, ends, stops, calls, notes };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('control requests on the window chats', () => {
  it('sends a prompt to a saved chat, reports it running, refuses a second one, and stops it', async () => {
    const { chats, turns, stops } = library();
    await chats.load();
    const actions = chatActions(chats);
    const sent = await carryOut('send_prompt', { chatId: 'c1', prompt: '  go  ', agent: null, project: null }, actions);
    expect(sent).toEqual({ chatId: 'c1', runId: 'id-1' });
    await settle();
    expect(turns[0]).toMatchObject({ chatId: 'c1', prompt: 'go', resume: 's', agent: 'opencode' });
    expect(await carryOut('running_ids', {}, actions)).toEqual(['c1']);
    expect(await carryOut('run_status', { chatId: 'c1' }, actions)).toEqual({ chatId: 'c1', running: true, runId: 'id-1' });
    await expect(carryOut('send_prompt', { chatId: 'c1', prompt: 'again' }, actions)).rejects.toThrow(ALREADY_RUNNING);
    expect(await carryOut('stop_run', { chatId: 'c1' }, actions)).toEqual({ chatId: 'c1', stopped: true });
    expect(stops).toEqual(['c1']);
  });

  it('never reports a run as stopped that was not running or did not stop', async () => {
    const idle = library();
    await idle.chats.load();
    expect(await carryOut('stop_run', { chatId: 'c1' }, chatActions(idle.chats))).toEqual({ chatId: 'c1', stopped: false });
    expect(idle.stops).toEqual([]);

    const stuck = library({ stopFails: 'The machine could not run that request' });
    await stuck.chats.load();
    const actions = chatActions(stuck.chats);
    await carryOut('send_prompt', { chatId: 'c1', prompt: 'go' }, actions);
    await expect(carryOut('stop_run', { chatId: 'c1' }, actions)).rejects.toThrow('The machine could not run that request');
    expect(await carryOut('running_ids', {}, actions)).toEqual(['c1']);
  });

  it('starts a handed-off chat titled as the handoff, tells the machine and shows it', async () => {
    const { chats, turns, notes } = library();
    const shown: string[] = [];
    const actions = chatActions(chats, { started: (session) => shown.push(session.chat.id) });
    const chat = (await carryOut(
      'start_chat',
      { project: '/p', agent: 'claude', prompt: 'You are taking over', shown: 'Continued from codex via handoff', handoffFrom: { chatId: 'c1', agent: 'codex' } },
      actions,
    )) as Chat;
    await settle();
    expect(chat).toMatchObject({ id: 'id-1', chatId: 'id-1', agent: 'claude', title: 'Continued from codex via handoff' });
    expect(turns[0]).toMatchObject({ chatId: 'id-1', prompt: 'You are taking over' });
    expect(notes).toEqual([{ kind: 'handoff', threadId: 'c1', from: 'codex', to: 'claude' }]);
    expect(shown).toEqual(['id-1']);
    expect(chats.runningChatIds()).toEqual(['id-1']);
  });

  it('starts a new chat with the agent and project it names', async () => {
    const { chats, turns } = library();
    const actions = chatActions(chats);
    const chat = (await carryOut('start_chat', { project: '/p', agent: 'codex', prompt: 'hello' }, actions)) as Chat;
    await settle();
    expect(chat).toMatchObject({ id: 'id-1', agent: 'codex', projectPath: '/p' });
    expect(turns[0]).toMatchObject({ chatId: 'id-1', agent: 'codex', cwd: '/p', prompt: 'hello', resume: null });
  });

  it.each([
    ['send_prompt', { chatId: 'nope', prompt: 'x' }, UNKNOWN_CHAT],
    ['stop_run', { chatId: 'nope' }, UNKNOWN_CHAT],
    ['run_status', { chatId: 'nope' }, UNKNOWN_CHAT],
    ['send_prompt', { chatId: 'c1', prompt: 'x', worktree: true }, NO_WORKTREES],
  ])('%s %j fails', async (kind, payload, message) => {
    const { chats } = library();
    await chats.load();
    await expect(carryOut(kind, payload, chatActions(chats))).rejects.toThrow(message);
  });
});

describe('deleting a saved chat', () => {
  it('removes it from the program and the list, but never while its agent runs', async () => {
    const { chats, calls } = library();
    await chats.load();
    const actions = chatActions(chats);
    await carryOut('send_prompt', { chatId: 'c1', prompt: 'go' }, actions);
    expect(await chats.delete('c1')).toBe(DELETE_RUNNING);
    expect(calls.filter(([cmd]) => cmd === 'simple_chat_delete')).toEqual([]);

    const idle = library();
    await idle.chats.load();
    expect(await idle.chats.delete('c1')).toBeNull();
    expect(idle.calls.at(-1)).toEqual(['simple_chat_delete', { id: 'c1' }]);
    expect(idle.chats.recent).toEqual([]);
    expect(idle.chats.session('c1')).toBeNull();
  });

  it('keeps the chat when the program refuses', async () => {
    const { chats } = library({ deleteFails: 'Cannot remove chat: permission denied' });
    await chats.load();
    expect(await chats.delete('c1')).toBe('Cannot remove chat: permission denied');
    expect(chats.recent.map((chat) => chat.id)).toEqual(['c1']);
  });
});

describe('an agent read as signed out', () => {
  it('counts as signed in once it answered a turn, and not after a failed one', async () => {
    const { chats, ends } = library();
    await chats.load();
    const signedOut = { name: 'opencode', label: 'OpenCode', installed: true, unsupported: null, acp: false, install: null, version: null, auth: 'missing' as const };
    chats.agentStore.agents = [signedOut];
    const session = (await chats.opened('c1'))!;
    const failed = session.send('first');
    await settle();
    ends[0]({ kind: 'exit', code: 1, cancelled: false, limit: null });
    await failed;
    expect(agentHints(chats.agentStore.agents[0])).toEqual(['OpenCode is not signed in.']);
    const answered = session.send('again');
    await settle();
    ends[1]({ kind: 'exit', code: 0, cancelled: false, limit: null });
    await answered;
    expect(agentHints(chats.agentStore.agents[0])).toEqual([]);
  });
});
