// A stand-in for the application's commands in the views' tests: each
// command answers through its own function, and every call is recorded.
import type { Call } from '../contract/call';

export type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

export function bridge(answers: Answers) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    const answer = answers[cmd];
    if (!answer) throw `unexpected ${cmd}`;
    return answer(args);
  }) as Call;
  return { call, calls };
}
