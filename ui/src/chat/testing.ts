// Fixtures the chat tests share: a saved chat and a program whose answers
// the test sets per command, keeping every call.
import type { Call } from '../contract/call';
import type { Chat } from './chats';

export function chatOf(fields: Partial<Chat> = {}): Chat {
  return {
    id: 'c1',
    title: '',
    agent: 'opencode',
    model: '',
    mode: '',
    projectPath: '/p',
    sessionId: '',
    claudeProfileId: '',
    items: [],
    limit: null,
    createdAt: 1,
    updatedAt: 1,
    ...fields,
  };
}

export type Answer = (args: Record<string, unknown>) => unknown;

export function program(answers: Record<string, Answer> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, structuredClone(args)]);
    const answer = answers[cmd];
    return answer ? answer(args) : null;
  }) as Call;
  return { call, calls, names: () => calls.map(([cmd]) => cmd) };
}
