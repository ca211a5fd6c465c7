// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER } from '../contract/call';
import type { MachineEvent, RequestOptions } from './client';
import { MachineControls } from './controls';
import { MACHINE_ABOUT, MachineControlsView } from './controls_view';
import type { Preferences } from '../prefs';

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

// The preferences as the strip reads them: the mode, and its changes.
function mode(advancedMode: boolean) {
  const listeners: Array<() => void> = [];
  const prefs = {
    settings: { advancedMode } as Preferences['settings'],
    onChange: (listener: () => void) => {
      listeners.push(listener);
      return () => undefined;
    },
    set(advanced: boolean) {
      prefs.settings = { advancedMode: advanced } as Preferences['settings'];
      for (const listener of listeners) listener();
    },
  };
  return prefs;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the machine controls', () => {
  it('follow the session events and the status each method answers', async () => {
    const { controls, sent, emit } = machine({
      'machine.sleep': status('sleeping'),
      'machine.wake': () => {
        throw new Error('The machine is not asleep');
      },
      'machine.stop': status('down'),
    });
    const view = new MachineControlsView(controls, mode(true));
    emit({ kind: 'session', runnerId: 'm1', machineKind: 'local', state: 'up' });
    expect(controls.state).toBe('up');
    expect(buttons(view)).toEqual(['Sleep', 'Checkpoint', 'Stop…']);

    await controls.sleep();
    expect(controls.state).toBe('sleeping');
    expect(buttons(view)).toEqual(['Wake', 'Stop…', 'Request status']);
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
    const view = new MachineControlsView(controls, mode(true));
    expect(view.element.querySelector('select')).toBeNull();
    await controls.checkpoint();
    expect(controls.checkpoints).toEqual(['cp-1']);
    // Only the checkpoints taken are offered, newest first.
    const picker = view.element.querySelector<HTMLSelectElement>('select[aria-label="Checkpoint to restore"]')!;
    expect([...picker.options].map((option) => [option.value, option.textContent])).toEqual([['cp-1', 'Checkpoint 1 (cp-1)']]);
    expect(view.element.querySelector('input')).toBeNull();

    view.element.querySelector<HTMLButtonElement>('[data-machine="machine.restore"]')!.click();
    await settle();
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

  // A strip in every chat, simple mode included, meant nothing to most
  // users; it stays where a chat cannot run without it.
  it('shows in simple mode only while the machine cannot take a turn, and always in advanced mode', () => {
    const { controls, emit } = machine({});
    const prefs = mode(false);
    const view = new MachineControlsView(controls, prefs);
    const states: Array<[string | null, boolean]> = [];
    const look = () => states.push([controls.state, view.element.hidden]);
    look();
    for (const state of ['up', 'sleeping', 'down', 'up']) {
      emit({ kind: 'session', runnerId: 'm1', machineKind: 'local', state });
      look();
    }
    expect(states).toEqual([
      [null, true],
      ['up', true],
      ['sleeping', false],
      ['down', false],
      ['up', true],
    ]);
    prefs.set(true);
    expect(view.element.hidden).toBe(false);
    expect(view.element.textContent).toContain(MACHINE_ABOUT);
  });

  it('stops the machine only once the dialog is confirmed, from a button that is not the danger colour', async () => {
    const { controls, sent, emit } = machine({ 'machine.stop': status('down') });
    const view = new MachineControlsView(controls, mode(true));
    document.body.append(view.element);
    emit({ kind: 'session', runnerId: 'm1', machineKind: 'local', state: 'up' });
    const stop = () => view.element.querySelector<HTMLButtonElement>('[data-machine="machine.stop"]')!;
    expect(view.element.querySelector('.btn-danger')).toBeNull();

    stop().click();
    const dialog = document.querySelector<HTMLElement>('[role=alertdialog]')!;
    expect(dialog.textContent).toContain('Stop the machine?');
    [...dialog.querySelectorAll('button')].find((button) => button.textContent === 'Cancel')!.click();
    await settle();
    expect(sent).toEqual([]);

    stop().click();
    document.querySelector<HTMLButtonElement>('[data-machine=confirm-stop]')!.click();
    await settle();
    expect(sent.map((request) => request.method)).toEqual(['machine.stop']);
    expect(controls.state).toBe('down');
    expect(buttons(view)[0]).toBe('Start');
    view.element.remove();
  });
});
