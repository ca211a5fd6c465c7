// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { KNOWN_AGENTS } from '../testing/agents';
import { ApprovalsView } from './view';
import { APPROVALS_EVENT, Approvals, applyChange, inputSummary, rememberScope, timeLeftText, type ApprovalRequest } from './approvals';

const request = (id: string, fields: Partial<ApprovalRequest> = {}): ApprovalRequest => ({
  id,
  source: 'codex',
  chatId: 'c1',
  runId: null,
  toolName: 'Bash',
  input: { command: 'npm test' },
  createdAt: 1700000000,
  expiresAt: 1700000600,
  ...fields,
});

// A program whose approvals_pending answer waits until the test gives it,
// and a window event the test fires.
function program(decide: (args: Record<string, unknown>) => unknown = () => null) {
  const calls: Array<[string, unknown]> = [];
  let asked: (release: (answer: () => unknown) => void) => void = () => undefined;
  const askedFor = new Promise<(answer: () => unknown) => void>((resolve) => (asked = resolve));
  const call = ((cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (cmd === 'approvals_pending') return new Promise<() => unknown>((resolve) => asked(resolve)).then((answer) => answer());
    if (cmd === 'approvals_decide') return Promise.resolve().then(() => decide(args));
    return Promise.reject(`unexpected ${cmd}`);
  }) as Call;
  const handlers = new Map<string, (payload: unknown) => void>();
  const listen = async <T,>(event: string, handler: (payload: T) => void) => {
    handlers.set(event, handler as (payload: unknown) => void);
    return () => handlers.delete(event);
  };
  const approvals = new Approvals({ call, listen });
  const emit = (payload: unknown) => handlers.get(APPROVALS_EVENT)?.(payload);
  // Answers the list once the page has asked for it.
  const answerPending = async (answer: () => unknown) => (await askedFor)(answer);
  // Started with these requests waiting; the calls seen afterwards.
  const startedWith = async (requests: ApprovalRequest[]) => {
    const started = approvals.start();
    await answerPending(() => requests);
    await started;
    calls.length = 0;
  };
  return { approvals, calls, emit, askedFor, answerPending, startedWith };
}

describe('approvals', () => {
  const ids = (approvals: Approvals) => approvals.requests.map((entry) => entry.id);
  const change = (added: ApprovalRequest[], removed: string[] = []) => ({ added, removed });

  it('listens before it asks, and the changes heard while the list was on its way are applied to it', async () => {
    const { approvals, emit, askedFor } = program();
    const started = approvals.start();
    const release = await askedFor;
    // Taken before these changes, answered after them.
    emit(change([request('new')], ['gone']));
    emit(change([], ['old']));
    release(() => [request('gone'), request('old'), request('kept')]);
    await started;
    expect(ids(approvals)).toEqual(['kept', 'new']);
  });

  it('a list taken after the changes it is answered with stays as it is', async () => {
    const { approvals, emit, askedFor } = program();
    const started = approvals.start();
    const release = await askedFor;
    emit(change([request('a')]));
    emit(change([], ['a']));
    release(() => [request('b')]);
    await started;
    expect(ids(approvals)).toEqual(['b']);
  });

  it('shows the answered list, then follows every change, an unreadable one shown as such', async () => {
    const { approvals, emit, startedWith } = program();
    await startedWith([request('a'), request('b', { chatId: null, runId: 'r7' })]);
    expect(ids(approvals)).toEqual(['a', 'b']);
    emit(change([request('c')], ['a']));
    expect(ids(approvals)).toEqual(['b', 'c']);
    emit(change([request('b', { toolName: 'Edit' })]));
    expect(approvals.requests.map((entry) => entry.toolName)).toEqual(['Edit', 'Bash']);
    emit({ added: [{ id: 'd' }], removed: [] });
    expect(approvals.error).toBe('The app sent something this screen cannot read.');
    expect(ids(approvals)).toEqual(['b', 'c']);
    emit({ added: [] });
    expect(approvals.error).toBe('The app sent something this screen cannot read.');
    emit(change([], ['b', 'c', 'never-shown']));
    expect(approvals).toMatchObject({ requests: [], error: null });
  });

  it('names the agent that asks, and keeps the id of one the window does not know', async () => {
    const { approvals, emit, startedWith } = program();
    await startedWith([request('a', { source: 'claude' }), request('b', { source: 'grok', chatId: null, runId: 'r7' })]);
    const view = new ApprovalsView(approvals, KNOWN_AGENTS, () => 1700000000_000);
    expect([...view.element.querySelectorAll('.approval .list-row-meta')].map((meta) => meta.textContent)).toEqual(['Claude Code · Chat c1', 'grok · Run r7']);
    // With nothing waiting the view's countdown stops.
    emit({ added: [], removed: ['a', 'b'] });
    expect(view.element.querySelector('.approval')).toBeNull();
  });

  it('a whole list in an event replaces the shown one', () => {
    expect(applyChange([request('a')], [request('b')]).map((entry) => entry.id)).toEqual(['b']);
  });

  it('shows why the list could not be read', async () => {
    const { approvals, answerPending } = program();
    const started = approvals.start();
    await answerPending(() => Promise.reject('state not registered: ControlState'));
    await started;
    expect(approvals.error).toBe('state not registered: ControlState');
  });

  it.each([
    ['Allow', 'allow', false],
    ['Allow and remember', 'allow', true],
    ['Deny', 'deny', false],
  ] as const)('%s sends the decision and remember, never a reason', async (_button, decision, remember) => {
    const { approvals, calls, startedWith } = program();
    await startedWith([request('a'), request('b')]);
    await approvals.decide('a', decision, remember);
    expect(calls).toEqual([['approvals_decide', { requestId: 'a', decision, remember }]]);
    expect(approvals.requests.map((entry) => entry.id)).toEqual(['b']);
  });

  it('decides a request once while its decision is on the way, and keeps it shown with the refusal', async () => {
    const refusal = 'approval a is not pending';
    const { approvals, calls, emit, startedWith } = program(() => Promise.reject(refusal));
    await startedWith([request('a')]);
    const first = approvals.decide('a', 'allow');
    expect(approvals.isDeciding('a')).toBe(true);
    await approvals.decide('a', 'deny');
    await first;
    expect(calls).toHaveLength(1);
    expect(approvals.requests.map((entry) => entry.id)).toEqual(['a']);
    expect(approvals.decisionErrors.get('a')).toBe(refusal);
    emit({ added: [], removed: ['a'] });
    expect(approvals.decisionErrors.size).toBe(0);
  });

  const deadline = 1700000600 * 1000;
  it.each([
    [deadline - 600_000, '10:00'],
    [deadline - 61_000, '1:01'],
    [deadline - 59_001, '1:00'],
    [deadline - 1, '0:01'],
    [deadline, 'Expired'],
    [deadline + 5_000, 'Expired'],
  ])('at %d the time left reads %s', (now, text) => {
    expect(timeLeftText(request('a'), now)).toBe(text);
  });

  it.each([
    [{ command: 'rm -rf build\n&& make' }, 'rm -rf build && make'],
    [{ command: ['git', 'push'] }, 'git push'],
    [{ file_path: '/work/p/a.ts', content: 'x' }, '/work/p/a.ts'],
    [{ a: 1 }, '{"a":1}'],
    ['plain text', 'plain text'],
    [null, ''],
    [{ command: 'x'.repeat(300) }, `${'x'.repeat(199)}…`],
  ])('input %j is summarised as %j', (input, summary) => {
    expect(inputSummary(input)).toBe(summary);
  });

  it.each([
    [{ chatId: 'c1', runId: 'r1' }, 'Chat c1'],
    [{ chatId: '', runId: 'r7' }, 'Run r7'],
    [{ chatId: null, runId: null }, null],
  ])('a request with %j is remembered for %s', (ids, scope) => {
    expect(rememberScope(request('a', ids))).toBe(scope);
  });
});
