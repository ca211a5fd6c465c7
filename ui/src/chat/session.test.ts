import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { chatFile, readChat, withUnsaved, type Chat } from './chats';
import type { ChatEvent, ChatTransport, ChatTurn } from './events';
import { ChatSession, recapOf } from './session';
import { chatOf, program } from './testing';

const CHANGED = 'Cannot store chat: this chat changed on disk; reload it before saving';

const chat = chatOf;


// A transport that plays the given events for each turn, or refuses it.
function transport(events: ChatEvent[] | Error, log: string[] = []) {
  const turns: ChatTurn[] = [];
  const stops: string[] = [];
  const value: ChatTransport = {
    async send(turn, onEvent) {
      turns.push(turn);
      log.push('chat_run');
      if (events instanceof Error) throw events.message;
      for (const event of events) onEvent(event);
    },
    async stop(run) {
      stops.push(run.runId);
    },
  };
  return { value, turns, stops };
}

function session(initial: Chat, call: Call, chatTransport: ChatTransport, saved = true) {
  let ids = 0;
  return new ChatSession(
    initial,
    { call, transport: chatTransport, newId: () => `run-${++ids}`, now: () => 1000, profile: () => null, log: () => undefined },
    saved,
  );
}

const opencodeTurn: ChatEvent[] = [
  { kind: 'started', pid: 1, model: null },
  { kind: 'line', line: JSON.stringify({ type: 'text', sessionID: 'ses_9', part: { text: 'Done.' } }) },
  { kind: 'exit', code: 0, cancelled: false, limit: null },
];

describe('a chat turn', () => {
  it('brackets the run with the gate, saves before and after, and announces its end', async () => {
    const { call, calls, names } = program({ gate_finish: () => ({ skipped: true }) });
    const order: string[] = [];
    const wrapped = (async (cmd: string, args?: Record<string, unknown>) => {
      order.push(cmd);
      return call(cmd as never, args);
    }) as Call;
    const { value, turns } = transport(opencodeTurn, order);
    const chatSession = session(chat({ sessionId: 'ses_1', model: ' ' }), wrapped, value);
    await chatSession.send('Build it');
    await Promise.resolve();
    expect(order).toEqual(['simple_chat_save', 'gate_begin', 'chat_run', 'simple_chat_save', 'notify_event', 'gate_finish']);
    expect(turns[0]).toMatchObject({ runId: 'run-1', agent: 'opencode', cwd: '/p', prompt: 'Build it', resume: 'ses_1', model: null, mode: null, chatId: 'c1' });
    expect(calls.find(([cmd]) => cmd === 'gate_begin')?.[1]).toEqual({ threadId: 'c1', projectRoot: '/p', workdir: '/p' });
    expect(calls.find(([cmd]) => cmd === 'gate_finish')?.[1]).toMatchObject({ threadId: 'c1', agentOk: true, cancelled: false });
    expect(calls.find(([cmd]) => cmd === 'notify_event')?.[1]).toEqual({
      kind: 'run_finished',
      chatId: 'c1',
      title: 'Build it',
      agent: 'opencode',
      project: '/p',
      summary: 'Done.',
    });
    const lastSave = calls.filter(([cmd]) => cmd === 'simple_chat_save').pop()?.[1].chat as Record<string, unknown>;
    expect(lastSave).toMatchObject({ id: 'c1', sessionId: 'ses_9', items: [{ kind: 'user', text: 'Build it' }, { kind: 'text', text: 'Done.' }] });
    expect(lastSave).not.toHaveProperty('limit');
    expect(names()).not.toContain('gate_confirm_discard');
  });

  it('shows a turn refused before its start as an error, with no gate outcome and no notification', async () => {
    const { call, calls, names } = program();
    const { value } = transport(new Error('Choose a Claude profile in Settings → General before starting this chat'));
    const chatSession = session(chat({ agent: 'claude' }), call, value);
    await chatSession.send('hi');
    expect(chatSession.chat.items).toEqual([
      { kind: 'user', text: 'hi' },
      { kind: 'error', text: 'Choose a Claude profile in Settings → General before starting this chat' },
    ]);
    expect(names()).not.toContain('notify_event');
    expect(calls.find(([cmd]) => cmd === 'gate_finish')?.[1]).toMatchObject({ agentOk: false, cancelled: true });
  });

  it('runs without the gate when it cannot begin, and without one for a chat with no project', async () => {
    const refused = program({
      gate_begin: () => {
        throw 'A quality gate run is already in progress for this worktree';
      },
    });
    const first = session(chat(), refused.call, transport(opencodeTurn).value);
    await first.send('one');
    expect(refused.names()).toContain('gate_begin');
    expect(refused.names()).not.toContain('gate_finish');
    expect(first.gateNote).toContain('A quality gate run is already in progress for this worktree');

    const homeless = program();
    await session(chat({ projectPath: '' }), homeless.call, transport(opencodeTurn).value).send('two');
    expect(homeless.names()).not.toContain('gate_begin');
    expect(homeless.names()).not.toContain('gate_finish');
  });

  it('asks the gate question of a failed gate and answers it for the worktree', async () => {
    const { call, calls } = program({ gate_finish: () => ({ skipped: false, pendingId: 'p1', prompt: 'Discard the changes?' }) });
    const chatSession = session(chat(), call, transport(opencodeTurn).value);
    await chatSession.send('go');
    expect(chatSession.gateQuestion).toEqual({ workdir: '/p', pendingId: 'p1', prompt: 'Discard the changes?' });
    await chatSession.answerGate(true);
    expect(calls.pop()).toEqual(['gate_confirm_discard', { workdir: '/p', pendingId: 'p1', confirmed: true }]);
    expect(chatSession.gateQuestion).toBeNull();
  });

  it('announces a limit and keeps it with the chat', async () => {
    const { call, calls } = program();
    const limit = { agent: 'claude', matched: 'usage limit' };
    const { value } = transport([{ kind: 'exit', code: 1, cancelled: false, limit }]);
    const chatSession = session(chat(), call, value);
    await chatSession.send('go');
    expect(calls.find(([cmd]) => cmd === 'notify_event')?.[1]).toMatchObject({ kind: 'limit_hit' });
    expect(chatSession.chat.limit).toEqual(limit);
    expect(calls.find(([cmd]) => cmd === 'gate_finish')?.[1]).toMatchObject({ agentOk: false, cancelled: false });
  });

  it('refuses an empty message without a call', async () => {
    const { call, names } = program();
    const chatSession = session(chat(), call, transport(opencodeTurn).value);
    await chatSession.send('  \n ');
    expect(chatSession.error).toBe('Type a message first');
    expect(names()).toEqual([]);
  });

  it('stops its own run once and answers a Codex question with the run id', async () => {
    const { call, calls } = program();
    let play: (event: ChatEvent) => void = () => undefined;
    let finish: () => void = () => undefined;
    const stops: string[] = [];
    const held: ChatTransport = {
      send: (_turn, onEvent) =>
        new Promise<void>((resolve) => {
          play = onEvent;
          finish = resolve;
        }),
      stop: async (run) => {
        stops.push(`${run.runId}/${run.chatId}`);
      },
    };
    const chatSession = session(chat({ agent: 'codex' }), call, held);
    const turn = chatSession.send('go');
    await new Promise((resolve) => setTimeout(resolve, 0));
    play({ kind: 'line', line: JSON.stringify({ type: 'question', id: 'run-1:"q":0', prompt: 'Proceed?', options: ['Yes'] }) });
    expect(chatSession.questions).toHaveLength(1);
    await chatSession.answer(chatSession.questions[0], 'Yes');
    expect(calls.pop()).toEqual(['chat_answer', { runId: 'run-1', requestId: 'run-1:"q":0', answer: 'Yes' }]);
    expect(chatSession.questions).toEqual([]);
    await chatSession.stop();
    await chatSession.stop();
    expect(stops).toEqual(['run-1/c1']);
    play({ kind: 'exit', code: 0, cancelled: true, limit: null });
    finish();
    await turn;
    expect(chatSession.running).toBe(false);
    expect(chatSession.chat.items.slice(-2)).toEqual([
      { kind: 'note', text: 'Proceed? → Yes' },
      { kind: 'note', text: 'Stopped' },
    ]);
  });
});

describe('saving against another writer', () => {
  it('reloads a chat changed on disk, puts the unsaved items after the disk ones and saves again', async () => {
    const disk = chat({ title: 'Headless', items: [{ kind: 'user', text: 'a' }, { kind: 'text', text: 'b' }, { kind: 'note', text: 'from the headless run' }] });
    let refusals = 1;
    const { call, calls } = program({
      simple_chat_save: () => {
        if (refusals-- > 0) throw CHANGED;
        return null;
      },
      simple_chat_load: (args) => ({ chat: args.id === 'c1' ? chatFile(disk) : null, quarantined: null }),
    });
    const local = chat({ items: [{ kind: 'user', text: 'a' }, { kind: 'text', text: 'b' }] });
    const chatSession = session(local, call, transport(opencodeTurn).value);
    await chatSession.send('next');
    const saves = calls.filter(([cmd]) => cmd === 'simple_chat_save').map(([, args]) => readChat(args.chat)?.items.map((item) => (item.kind === 'tool' ? item.label : 'text' in item ? item.text : item.kind)));
    expect(saves).toEqual([
      ['a', 'b', 'next'],
      ['a', 'b', 'from the headless run', 'next'],
      ['a', 'b', 'from the headless run', 'next', 'Done.'],
    ]);
    expect(chatSession.error).toBeNull();
  });

  it('gives up after repeated conflicts and shows the refusal; other refusals are shown at once', async () => {
    const conflicted = program({
      simple_chat_save: () => {
        throw CHANGED;
      },
      simple_chat_load: () => ({ chat: chatFile(chat()), quarantined: null }),
    });
    const first = session(chat(), conflicted.call, transport(opencodeTurn).value, false);
    first.chat.items.push({ kind: 'note', text: 'x' });
    await first.save();
    expect(conflicted.names().filter((cmd) => cmd === 'simple_chat_save')).toHaveLength(3);
    expect(first.error).toBe(CHANGED);

    const locked = program({
      simple_chat_save: () => {
        throw 'Cannot store chat: a run outside this window is still writing this chat; save again when it ends';
      },
    });
    const second = session(chat(), locked.call, transport(opencodeTurn).value);
    await second.save();
    expect(locked.names()).toEqual(['simple_chat_save']);
    expect(second.error).toContain('still writing this chat');
  });

  it('keeps what the pane learned of the session when merging', () => {
    const disk = chat({ sessionId: 'old', items: [{ kind: 'user', text: 'a' }], updatedAt: 5 });
    const local = chat({ title: 'Mine', sessionId: 'new', items: [{ kind: 'user', text: 'a' }, { kind: 'text', text: 'b' }], updatedAt: 9 });
    expect(withUnsaved(disk, local, 1)).toMatchObject({ title: 'Mine', sessionId: 'new', updatedAt: 9, items: [{ kind: 'user', text: 'a' }, { kind: 'text', text: 'b' }] });
  });
});

describe('recap for agents that cannot reopen their session', () => {
  it('keeps what the user and the agent said, the end when it is long', () => {
    expect(recapOf([{ kind: 'user', text: 'hi' }, { kind: 'tool', label: 'x', detail: 'y' }, { kind: 'text', text: 'hello' }])).toBe('User: hi\n\nAgent: hello');
    expect(recapOf([])).toBeNull();
    expect(recapOf([{ kind: 'user', text: 'x'.repeat(9000) }])?.length).toBe(8000);
  });
});
