// The machine session's controls as the chat pane shows them: the state,
// the buttons that apply to it, the checkpoints, and the last request's
// status.
import { h } from '../dom';
import { present } from '../views/parts';
import { button, inlineError, textInput, toolbar, type ButtonVariant } from '../kit';
import type { MachineControls, RequestStatus } from './controls';

const STATE_TEXT: Readonly<Record<string, string>> = { down: 'stopped', up: 'running', sleeping: 'asleep' };

function statusText(status: RequestStatus): string {
  if (status.status !== 'done') return `${status.method}: ${status.status}`;
  return status.ok ? `${status.method}: done` : `${status.method}: failed — ${status.error ?? 'no reason given'}`;
}

export class MachineControlsView {
  readonly element = h('details', { class: 'machine-controls', 'data-machine': 'controls' });
  private readonly summary = h('summary', {});
  private readonly body = h('div', { class: 'machine-controls-body' });
  private readonly restoreId = textInput('Checkpoint to restore', { placeholder: 'Checkpoint id' });

  constructor(private readonly model: MachineControls) {
    this.element.append(this.summary, this.body);
    model.onChange(() => this.render());
    this.render();
  }

  private button(label: string, method: string, run: () => void, variant: ButtonVariant = 'secondary'): HTMLElement {
    const { busy } = this.model;
    return button(busy === method ? `${label}…` : label, run, { variant, disabled: busy !== null, attrs: { 'data-machine': method } });
  }

  render(): void {
    const model = this.model;
    const state = model.state;
    this.summary.textContent = `Machine: ${state === null ? 'not started yet' : STATE_TEXT[state]}`;
    if (model.checkpoints.length > 0 && this.restoreId.value === '' && document.activeElement !== this.restoreId) {
      this.restoreId.value = model.checkpoints[0];
    }
    this.body.replaceChildren(
      toolbar(
        ...present(
          state === 'down' && this.button('Start', 'machine.start', () => void model.start(), 'primary'),
          state !== 'down' && this.button('Stop', 'machine.stop', () => void model.stop(), 'danger'),
          state === 'up' && this.button('Sleep', 'machine.sleep', () => void model.sleep()),
          state === 'sleeping' && this.button('Wake', 'machine.wake', () => void model.wake(), 'primary'),
          this.button('Checkpoint', 'machine.checkpoint', () => void model.checkpoint()),
        ),
      ),
      h('div', { class: 'fields-row' }, this.restoreId, this.button('Restore', 'machine.restore', () => void model.restore(this.restoreId.value))),
      ...present(
        model.checkpoints.length > 0 && h('p', { class: 'hint' }, `Checkpoints: ${model.checkpoints.join(', ')}`),
        model.lastRequest !== null &&
          toolbar(
            this.button('Request status', 'request.status', () => void model.checkStatus(), 'ghost'),
            model.requestStatus !== null && h('span', { class: 'hint', role: 'status', 'data-machine': 'status' }, statusText(model.requestStatus)),
          ),
        inlineError(model.error),
      ),
    );
  }
}
