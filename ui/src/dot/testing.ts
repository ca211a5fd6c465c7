// Fakes of dot's commands and of the view's timers for the Dot view's tests.
import { expect } from 'vitest';
import type { Call } from '../contract/call';
import type { DotChatTurn, DotTask, Schedule } from './dot';

export const turn = (id: string, fields: Partial<DotChatTurn> = {}): DotChatTurn => ({
  id,
  ts: 1700000000,
  role: 'user',
  text: `message ${id}`,
  project: '',
  projectName: '',
  taskId: null,
  ...fields,
});

export const task = (id: string, fields: Partial<DotTask> = {}): DotTask => ({
  id,
  ts: 1700000000,
  project: '/work/widgets',
  projectName: 'widgets',
  agent: 'codex',
  task: `task ${id}`,
  status: 'done',
  result: 'done, committed',
  worktree: '/work/widgets-wt',
  branch: '',
  text: '',
  nextStep: '',
  ...fields,
});

// dot as the desktop answers it: the chat log and the task log, a reply
// for each message (dot's answer made by `answer`), and failures the test
// sets per command.
export function program(state: { turns?: DotChatTurn[]; tasks?: DotTask[]; answer?: (message: string) => Partial<DotChatTurn> } = {}) {
  const dot = { turns: [] as DotChatTurn[], tasks: [] as DotTask[], answer: () => ({}), ...state };
  const failures = new Map<string, unknown>();
  const calls: Array<[string, Record<string, unknown>]> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (failures.has(cmd)) throw failures.get(cmd);
    switch (cmd) {
      case 'dot_chat_log':
        return dot.turns;
      case 'dot_tasks':
        return dot.tasks;
      case 'dot_task':
        if (!/^[A-Za-z0-9-]+$/.test(String(args.id))) throw 'That is not a dot task.';
        return dot.tasks.find((entry) => entry.id === args.id) ?? null;
      case 'dot_chat': {
        const message = String(args.message).trim();
        if (message === '') throw 'Say something first.';
        const project = typeof args.project === 'string' ? args.project : '';
        const user = turn(`u${dot.turns.length}`, { text: message, project });
        const reply = turn(`d${dot.turns.length}`, { role: 'dot', text: 'Hi!', project, ...dot.answer(message) });
        dot.turns.push(user, reply);
        return { user, dot: reply };
      }
      case 'dot_run': {
        const sentence = String(args.task).trim();
        if (sentence === '') throw 'Give dot a task in one sentence.';
        const project = typeof args.project === 'string' ? args.project : '';
        const started = task(`r${dot.tasks.length}`, { task: sentence, project, status: 'running', result: 'running' });
        dot.tasks.push(started);
        return { taskId: started.id };
      }
      default:
        throw `unexpected ${cmd}`;
    }
  }) as Call;
  return { dot, call, calls, failures };
}

// Timers the test fires itself.
export function timers() {
  const pending: Array<{ run: () => void; ms: number }> = [];
  const schedule: Schedule = (run, ms) => {
    const entry = { run, ms };
    pending.push(entry);
    return () => pending.splice(pending.indexOf(entry), 1);
  };
  // Fires the one pending timer and lets the refresh it starts finish.
  const fire = async () => {
    expect(pending).toHaveLength(1);
    pending.shift()?.run();
    await settled();
  };
  return { pending, schedule, fire };
}

export const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

