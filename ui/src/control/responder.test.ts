import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { ANSWER_WITHIN_MS, ControlResponder, NO_CHAT, NO_CHAT_YET, type ChatActions } from './responder';

// A program that records the replies, a timer the test fires, and a log.
function responder(actions: ChatActions = NO_CHAT, replyFails = false) {
  const replies: Array<Record<string, unknown>> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    expect(cmd).toBe('control_reply');
    replies.push(args);
    if (replyFails) throw 'state not registered: ControlState';
    return null;
  }) as Call;
  const timers: Array<{ ms: number; fire: () => void; cancelled: boolean }> = [];
  const after = (ms: number, fire: () => void) => {
    const timer = { ms, fire, cancelled: false };
    timers.push(timer);
    return () => void (timer.cancelled = true);
  };
  const logged: Array<[string, unknown]> = [];
  const control = new ControlResponder({ call, actions, after, log: (message, error) => logged.push([message, error]) });
  return { control, replies, timers, logged };
}

const chat: ChatActions = {
  runningIds: async () => ['c1', 'c2'],
  runStatus: async (chatId) => ({ chatId, running: true }),
  sendPrompt: async (request) => ({ sent: request }),
  stopRun: async (chatId) => ({ chatId, stopped: true }),
  startChat: async (request) => ({ chatId: 'new', from: request.handoffFrom, project: request.project }),
};

describe('control responder', () => {
  it.each([
    ['running_ids', {}, NO_CHAT, { result: [] }],
    ['running_ids', {}, chat, { result: ['c1', 'c2'] }],
    ['run_status', { chatId: 'c1' }, NO_CHAT, { error: NO_CHAT_YET }],
    ['send_prompt', { chatId: 'c1', prompt: 'go' }, NO_CHAT, { error: NO_CHAT_YET }],
    ['stop_run', { chatId: 'c1' }, NO_CHAT, { error: NO_CHAT_YET }],
    ['start_chat', { agent: 'codex', prompt: 'go' }, NO_CHAT, { error: NO_CHAT_YET }],
    ['send_prompt', { chatId: 'c1', prompt: '   ' }, chat, { error: 'prompt is required' }],
    ['send_prompt', { chatId: 'c1' }, chat, { error: 'prompt is required' }],
    [
      'send_prompt',
      { chatId: null, project: '/p', agent: 7, prompt: ' go ', worktree: 'true' },
      chat,
      { result: { sent: { chatId: null, project: '/p', agent: null, prompt: 'go', worktree: false } } },
    ],
    ['stop_run', { chatId: '' }, chat, { error: 'chatId is required' }],
    ['stop_run', {}, chat, { error: 'chatId is required' }],
    ['stop_run', { chatId: 'c1' }, chat, { result: { chatId: 'c1', stopped: true } }],
    ['start_chat', { agent: 'codex', prompt: '' }, chat, { error: 'agent and prompt are required' }],
    ['start_chat', { agent: '', prompt: 'go' }, chat, { error: 'agent and prompt are required' }],
    [
      'start_chat',
      { project: '/p', agent: 'codex', prompt: 'go', handoffFrom: { chatId: 'c1', agent: null } },
      chat,
      { result: { chatId: 'new', from: null, project: '/p' } },
    ],
    [
      'start_chat',
      { project: '', agent: 'codex', prompt: 'go', handoffFrom: { chatId: 'c1', agent: 'claude' } },
      chat,
      { result: { chatId: 'new', from: { chatId: 'c1', agent: 'claude' }, project: '' } },
    ],
    ['open_door', {}, chat, { error: 'unknown control request open_door' }],
  ] as const)('%s with %j answers as told', async (kind, payload, actions, outcome) => {
    const { control, replies } = responder(actions);
    await control.receive({ id: 'r1', kind, payload });
    expect(replies).toEqual([{ id: 'r1', ...outcome }]);
  });

  it('answers a request delivered twice once', async () => {
    const { control, replies } = responder();
    await Promise.all([control.receive({ id: 'r1', kind: 'running_ids', payload: {} }), control.receive({ id: 'r1', kind: 'running_ids', payload: {} })]);
    await control.receive({ id: 'r2', kind: 'running_ids', payload: {} });
    expect(replies.map((reply) => reply.id)).toEqual(['r1', 'r2']);
  });

  it('answers with a failure when the action is not done in time, and nothing more when it finishes late', async () => {
    let finish: (value: unknown) => void = () => undefined;
    const slow = { ...chat, stopRun: () => new Promise((resolve) => (finish = resolve)) };
    const { control, replies, timers } = responder(slow);
    const answered = control.receive({ id: 'r1', kind: 'stop_run', payload: { chatId: 'c1' } });
    expect(timers.map((timer) => timer.ms)).toEqual([ANSWER_WITHIN_MS]);
    expect(ANSWER_WITHIN_MS).toBeLessThan(20_000);
    timers[0].fire();
    await answered;
    finish({ stopped: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(replies).toEqual([{ id: 'r1', error: 'The window could not finish stop_run in time.' }]);
  });

  it('stops the clock once answered', async () => {
    const { control, timers } = responder(chat);
    await control.receive({ id: 'r1', kind: 'running_ids', payload: {} });
    expect(timers.map((timer) => timer.cancelled)).toEqual([true]);
  });

  it('only logs a reply that fails', async () => {
    const { control, logged } = responder(NO_CHAT, true);
    await control.receive({ id: 'r1', kind: 'running_ids', payload: {} });
    expect(logged).toEqual([['control_reply failed', 'state not registered: ControlState']]);
  });

  it('cannot answer a request without an id', async () => {
    const { control, replies } = responder();
    await control.receive({ kind: 'running_ids' });
    await control.receive(null);
    expect(replies).toEqual([]);
  });
});
