// A fake local engine for the views of tasks: one project's tasks and its
// event feed, answered as the engine answers them, and timers the test fires.
import type { EngineReply } from '../engine/client';

export interface FakeTask {
  id: string;
  project_id: string;
  title: string;
  agent: string;
  status: string;
  result: string;
  updated_at: number;
  worktree: string;
  report: null | { status: string; one_line: string; next_step: string; branch: string | null; text: string };
}

export function fakeEngine(project = 'p1') {
  const state = { tasks: [] as FakeTask[], events: [] as Array<{ id: number; kind: string; data: unknown }> };
  const requests: Array<[string, string, unknown]> = [];
  const refusals = new Map<string, EngineReply>();
  const event = (kind: string, data: unknown) => state.events.push({ id: state.events.length + 1, kind, data });
  const task = (id: string, fields: Partial<FakeTask> = {}): FakeTask => ({
    id,
    project_id: project,
    title: `task ${id}`,
    agent: '',
    status: 'created',
    result: 'created',
    updated_at: 1700000000,
    worktree: '',
    report: null,
    ...fields,
  });
  const answer = (status: number, body: unknown): EngineReply => ({ status, body });
  const notFound = () => answer(404, { error: { code: 'not_found', message: 'No task has this id.', retry_safe: false } });

  async function engineRequest(method: string, path: string, body: unknown = null): Promise<EngineReply> {
    requests.push([method, path, body]);
    const refused = refusals.get(`${method} ${path.split('?')[0]}`);
    if (refused) return refused;
    const [route, query] = path.split('?');
    const parts = route.split('/').slice(2);
    if (parts[0] === 'projects' && parts[1] !== project) return answer(404, { error: { code: 'not_found', message: 'No project has this id.', retry_safe: false } });
    if (method === 'GET' && parts[0] === 'projects' && parts[2] === 'tasks') return answer(200, { tasks: [...state.tasks].reverse() });
    if (method === 'POST' && parts[0] === 'projects' && parts[2] === 'tasks') {
      const { title, dot_id } = body as { title: string; dot_id?: string };
      const created = task(`t${state.tasks.length + 1}`, { title, agent: dot_id ?? '' });
      state.tasks.push(created);
      event('task', { task: created });
      return answer(201, created);
    }
    if (method === 'GET' && parts[0] === 'projects' && parts[2] === 'stream') {
      const after = query?.startsWith('after=') ? Number(query.slice(6)) : null;
      const events = after === null ? state.events.slice(-100) : state.events.filter((e) => e.id > after);
      return answer(200, { events, more: false });
    }
    const found = state.tasks.find((known) => known.id === parts[1]);
    if (parts[0] === 'tasks' && !found) return notFound();
    if (method === 'GET' && parts[0] === 'tasks') return answer(200, found);
    if (method === 'POST' && parts[0] === 'tasks' && parts[2] === 'run' && found) {
      if (found.status !== 'created') return answer(409, { error: { code: 'conflict', message: 'This task has been run already; create a new task to run it again.', retry_safe: false } });
      Object.assign(found, { status: 'running', result: 'running' });
      event('moved', { task_id: found.id, from: 'created', to: 'running' });
      return answer(200, found);
    }
    return answer(404, { error: { code: 'not_found', message: 'There is nothing at this path.', retry_safe: false } });
  }

  // The worker finishing a task, as the engine tells it.
  const finish = (id: string, report: FakeTask['report']) => {
    const found = state.tasks.find((known) => known.id === id) as FakeTask;
    Object.assign(found, { status: report?.status ?? 'failed', result: report?.one_line ?? 'failed', report });
    event('moved', { task_id: id, from: 'running', to: found.status });
    event('report', { task_id: id });
  };

  return { state, requests, refusals, engine: { engineRequest }, task, finish };
}

export { settled, timers } from '../testing/timers';
