// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER } from '../contract/call';
import type { MachineEvent, RequestOptions } from './client';
import { MachineControls } from './controls';
import { MachineControlsView } from './controls_view';

type Answer = (params: Record<string, unknown>, options: RequestOptions) => unknown;

// The endpoint as the test plays it: each method's answer, or its refusal.
function machine(answers: Record<string, Answer>) {
  const sent: Array<{ method: string; params: Record<string, unknown>; requestId: string | undefined }> = [];
  let listener: (event: MachineEvent) => void = () => undefined;
  const requests = {
    request: async (method: string, params: Record<string, unknown> = {}, options: RequestOptions = {}) => {
      sent.push({ method, params, requestId: options.requestId });
      const answer = answers[method];
      if (!answer) throw new Error(`unknown method "${method}"`);
      return answer(params, options);
    },
    onEvent: (next: (event: MachineEvent) => void) => {
      listener = next;
      return () => undefined;
    },
  };
  let ids = 0;
  const controls = new MachineControls(requests, () => `r${++ids}`);
  return { controls, sent, emit: (event: MachineEvent) => listener(event) };
}

const status = (state: string) => () => ({ runnerId: 'm1', kind: 'local', state });
const buttons = (view: MachineControlsView) =>
  [...view.element.querySelectorAll('button')].map((button) => button.textContent);

describe('the machine controls', () => {
  it('follow the session events and the status each method answers', async () => {
    const { controls, sent, emit } = machine({
      'machine.sleep': status('sleeping'),
      'machine.wake': () => {
        throw new Error('The machine is not asleep');
      },
      'machine.stop': status('down'),
    });
    const view = new MachineControlsView(controls);
    emit({ kind: 'session', runnerId: 'm1', machineKind: 'local', state: 'up' });
    expect(controls.state).toBe('up');
    expect(buttons(view)).toEqual(['Stop', 'Sleep', 'Checkpoint', 'Restore']);

    await controls.sleep();
    expect(controls.state).toBe('sleeping');
    expect(buttons(view)).toEqual(['Stop', 'Wake', 'Checkpoint', 'Restore', 'Request status']);
    await controls.wake();
    expect(controls.error).toBe('The machine is not asleep');
    expect(controls.state).toBe('sleeping');
    expect(view.element.textContent).toContain('The machine is not asleep');
    await controls.stop();
    expect(controls.state).toBe('down');
    expect(buttons(view)[0]).toBe('Start');
    expect(sent.map((request) => request.method)).toEqual(['machine.sleep', 'machine.wake', 'machine.stop']);
    // Each request carries an id of its own.
    expect(sent.map((request) => request.requestId)).toEqual(['r1', 'r2', 'r3']);
  });

  it('makes a checkpoint, restores it and reads the status of that request', async () => {
    const { controls, sent } = machine({
      'machine.checkpoint': () => ({ id: 'cp-1' }),
      'machine.restore': status('up'),
      'request.status': (_, options) => ({ request_id: options.requestId, status: 'done', ok: true, result: {}, error: null }),
    });
    await controls.checkpoint();
    expect(controls.checkpoints).toEqual(['cp-1']);
    const view = new MachineControlsView(controls);
    expect(view.element.querySelector<HTMLInputElement>('input')?.value).toBe('cp-1');

    await controls.restore(' cp-1 ');
    await controls.checkStatus();
    expect(sent.slice(1)).toEqual([
      { method: 'machine.restore', params: { id: 'cp-1' }, requestId: 'r2' },
      { method: 'request.status', params: {}, requestId: 'r2' },
    ]);
    expect(controls.requestStatus).toEqual({ requestId: 'r2', method: 'machine.restore', status: 'done', ok: true, error: null });
    expect(view.element.querySelector('[data-machine=status]')?.textContent).toBe('machine.restore: done');
  });

  it('refuses a restore without a checkpoint and shows answers it cannot read', async () => {
    const { controls, sent } = machine({ 'machine.checkpoint': () => ({ name: 'x' }), 'machine.stop': () => null });
    await controls.restore('  ');
    expect(controls.error).toBe('Choose a checkpoint first.');
    await controls.checkpoint();
    expect(controls.error).toBe(UNREADABLE_ANSWER);
    await controls.stop();
    expect(controls.error).toBe(UNREADABLE_ANSWER);
    expect(sent.map((request) => request.method)).toEqual(['machine.checkpoint', 'machine.stop']);
  });
});
