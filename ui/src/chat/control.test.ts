import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { carryOut } from '../control/responder';
import { chatFile, type Chat } from './chats';
import { ALREADY_RUNNING, chatActions, NO_WORKTREES, UNKNOWN_CHAT } from './control';
import type { ChatEvent, ChatTransport, ChatTurn } from './events';
import { ChatLibrary } from './library';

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
function library() {
  const turns: ChatTurn[] = [];
  const ends: Array<(event: ChatEvent) => void> = [];
  const stops: string[] = [];
  const transport: ChatTransport = {
    send: (turn, onEvent) =>
      new Promise<void>((resolve) => {
        turns.push(turn);
        ends.push((event) => {
          onEvent(event);
          resolve();
        });
      }),
    stop: async (run) => void stops.push(run.chatId),
  };
  const call = (async (cmd: string) => (cmd === 'simple_chats_load' ? { chats: [chatFile(saved)], quarantined: [] } : null)) as Call;
  let ids = 0;
  const chats = new ChatLibrary({
    call,
    transport,
    newId: () => `id-${++ids}`,
    now: () => 5,
    profile: () => null,
    selectedProfile: () => null,
  });
  return { chats, turns, ends, stops };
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
