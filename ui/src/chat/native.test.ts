import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import type { AgentPlace, ChatEvent, ChatTransport, ChatTurn } from './events';
import { ChatLibrary } from './library';
import { chatStartOf, NativeHistory, readNativeSession, type NativeMessage, type NativeSession } from './native';

const place: AgentPlace = { agent: 'codex', cwd: '/p', claudeProfile: null };
const older: NativeSession = { id: 's-1', title: 'Fix the login', updatedAt: 1000 };
const untitled: NativeSession = { id: 's-2', title: null, updatedAt: 900 };
const messages: NativeMessage[] = [
  { role: 'user', text: 'Why does the   login\nfail?' },
  { role: 'assistant', text: 'The token expired.' },
  { role: 'user', text: 'Fix it' },
];

describe('readNativeSession', () => {
  it.each([
    [{ id: 'a', title: 'T', updatedAt: 5 }, { id: 'a', title: 'T', updatedAt: 5 }],
    [{ id: 'a', title: null, updatedAt: 0 }, { id: 'a', title: null, updatedAt: 0 }],
    [{ id: 'a', updatedAt: 5 }, null],
    [{ id: 'a', title: 'T', updatedAt: '5' }, null],
    [{ title: 'T', updatedAt: 5 }, null],
    ['a', null],
  ])('%j reads as %j', (value, session) => {
    expect(readNativeSession(value)).toEqual(session);
  });
});

describe('chatStartOf', () => {
  it('shows user messages as the user’s and the rest as the agent’s, and keeps the session id', () => {
    expect(chatStartOf(older, messages)).toEqual({
      title: 'Fix the login',
      sessionId: 's-1',
      items: [
        { kind: 'user', text: 'Why does the   login\nfail?' },
        { kind: 'text', text: 'The token expired.' },
        { kind: 'user', text: 'Fix it' },
      ],
    });
  });

  it.each([
    [messages, 'Why does the login fail?'],
    [[{ role: 'assistant', text: 'Hello' }, { role: 'user', text: 'Second' }] as NativeMessage[], 'Second'],
    [[], ''],
  ])('an untitled session takes its title from the first question: %#', (history, title) => {
    expect(chatStartOf(untitled, history).title).toBe(title);
  });
});

function history(answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const asked: Array<[string, Record<string, unknown>]> = [];
  const call = ((cmd: string, args: Record<string, unknown>) => {
    asked.push([cmd, args]);
    return answer(cmd, args);
  }) as Call;
  return { native: new NativeHistory(call), asked };
}

describe('NativeHistory', () => {
  it('lists the sessions, then reads the chosen one for the same agent, folder and profile', async () => {
    const { native, asked } = history(async (cmd) => (cmd === 'chat_native_sessions' ? [older, untitled] : messages));
    await native.show(place);
    expect(native.sessions).toEqual([older, untitled]);
    const start = await native.open(untitled);
    expect(asked).toEqual([
      ['chat_native_sessions', place],
      ['chat_native_history', { ...place, sessionId: 's-2' }],
    ]);
    expect(start?.sessionId).toBe('s-2');
    expect(start?.items).toHaveLength(3);
    expect(native.shown).toBe(false);
  });

  it('keeps the list open with the reason when a session cannot be read', async () => {
    const { native } = history(async (cmd) => {
      if (cmd === 'chat_native_sessions') return [older];
      throw new Error('That session is no longer in this project');
    });
    await native.show(place);
    expect(await native.open(older)).toBeNull();
    expect(native.shown).toBe(true);
    expect(native.opening).toBeNull();
    expect(native.error).toContain('That session is no longer in this project');
  });

  it('takes an answer with an unreadable entry as unreadable, and a refusal as the error', async () => {
    const { native } = history(async () => [older, { id: 'x' }]);
    await native.show(place);
    expect(native.error).toBe(UNREADABLE_ANSWER);
    const refused = history(async () => Promise.reject(new Error('pi has no resumable sessions Corvandel can read')));
    await refused.native.show({ ...place, agent: 'pi' });
    expect(refused.native.error).toContain('pi has no resumable sessions');
  });

  it('drops a history that arrives after the list was closed', async () => {
    let answer: (value: unknown) => void = () => undefined;
    const { native } = history((cmd) => (cmd === 'chat_native_sessions' ? Promise.resolve([older]) : new Promise((resolve) => (answer = resolve))));
    await native.show(place);
    const opening = native.open(older);
    native.hide();
    answer(messages);
    expect(await opening).toBeNull();
    expect(native.shown).toBe(false);
  });
});

describe('a chat continuing a native session', () => {
  it('shows the history and resumes the session on its first turn', async () => {
    const turns: ChatTurn[] = [];
    const transport: ChatTransport = {
      send: async (turn, onEvent: (event: ChatEvent) => void) => {
        turns.push(turn);
        onEvent({ kind: 'exit', code: 0, cancelled: false, limit: null });
      },
      stop: async () => undefined,
    };
    const library = new ChatLibrary({
      call: (async () => null) as Call,
      transport,
      newId: () => 'new',
      now: () => 7,
      profile: () => null,
      selectedProfile: () => null,
    });
    const template = library.create(null);
    template.configure({ agent: 'codex' });
    const session = library.create(template.chat, chatStartOf(older, messages));
    expect(session.items).toHaveLength(3);
    expect(library.recent.map((chat) => chat.title)).toEqual(['Fix the login']);
    await session.send('Go on');
    expect(turns[0].resume).toBe('s-1');
    expect(session.chat.items.map((item) => item.kind)).toEqual(['user', 'text', 'user', 'user']);
  });
});
