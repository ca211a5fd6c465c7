// The machine session's controls as the chat pane shows them: what the
// machine is, its state, the buttons that apply to it, the checkpoints to
// go back to, and the last request's status. In simple mode the strip shows
// only while the machine cannot take a chat's turn, so that it can be
// started or woken there.
import { h } from '../dom';
import type { Preferences } from '../prefs';
import { present } from '../views/parts';
import { button, confirmDialog, inlineError, select, toolbar, type ButtonVariant } from '../kit';
import type { MachineControls, RequestStatus } from './controls';

const STATE_TEXT: Readonly<Record<string, string>> = { down: 'stopped', up: 'running', sleeping: 'asleep' };

export const MACHINE_ABOUT =
  'The machine is the session on this computer that runs your agents’ turns and counts machine hours. Chats send only while it runs; asleep or stopped, it takes no turn until it wakes or starts again.';

function statusText(status: RequestStatus): string {
  if (status.status !== 'done') return `${status.method}: ${status.status}`;
  return status.ok ? `${status.method}: done` : `${status.method}: failed — ${status.error ?? 'no reason given'}`;
}

export class MachineControlsView {
  readonly element = h('details', { class: 'machine-controls', 'data-machine': 'controls' });
  private readonly summary = h('summary', {});
  private readonly body = h('div', { class: 'machine-controls-body' });
  // The checkpoint picked to restore, kept across redraws.
  private picked: string | null = null;

  // In advanced mode the strip shows whatever the machine's state.
  constructor(
    private readonly model: MachineControls,
    private readonly prefs: Pick<Preferences, 'settings' | 'onChange'>,
  ) {
    this.element.append(this.summary, this.body);
    model.onChange(() => this.render());
    prefs.onChange(() => this.render());
    this.render();
  }

  private button(label: string, method: string, run: () => void, variant: ButtonVariant = 'secondary'): HTMLButtonElement {
    const { busy } = this.model;
    return button(busy === method ? `${label}…` : label, run, { variant, disabled: busy !== null, attrs: { 'data-machine': method } });
  }

  // Stopping ends the machine's session: it asks first.
  private async stop(): Promise<void> {
    const confirmed = await confirmDialog({
      title: 'Stop the machine?',
      message: 'Its session ends: chats cannot send a turn until you start it again. A turn still running must be stopped first.',
      confirm: 'Stop the machine',
      confirmAttrs: { 'data-machine': 'confirm-stop' },
    });
    if (confirmed) await this.model.stop();
  }

  render(): void {
    const model = this.model;
    const state = model.state;
    this.element.hidden = !this.prefs.settings.advancedMode && (state === null || state === 'up');
    if (this.element.hidden) return;
    this.summary.textContent = `Machine: ${state === null ? 'not started yet' : STATE_TEXT[state]}`;
    this.body.replaceChildren(
      h('p', { class: 'hint' }, MACHINE_ABOUT),
      toolbar(
        ...present(
          state === 'down' && this.button('Start', 'machine.start', () => void model.start(), 'primary'),
          state === 'sleeping' && this.button('Wake', 'machine.wake', () => void model.wake(), 'primary'),
          state === 'up' && this.button('Sleep', 'machine.sleep', () => void model.sleep()),
          state === 'up' && this.button('Checkpoint', 'machine.checkpoint', () => void model.checkpoint()),
          state !== 'down' && this.button('Stop…', 'machine.stop', () => void this.stop()),
        ),
      ),
      this.restore(),
      ...present(
        model.lastRequest !== null &&
          toolbar(
            this.button('Request status', 'request.status', () => void model.checkStatus(), 'ghost'),
            model.requestStatus !== null && h('span', { class: 'hint', role: 'status', 'data-machine': 'status' }, statusText(model.requestStatus)),
          ),
        inlineError(model.error),
      ),
    );
  }

  // A checkpoint records that the machine ran; restoring one brings it back
  // to that. Only checkpoints taken are offered.
  private restore(): HTMLElement {
    const { checkpoints } = this.model;
    if (checkpoints.length === 0) return h('p', { class: 'hint' }, 'No checkpoint yet: Checkpoint records the running machine to come back to.');
    const newest = checkpoints.length;
    const picked = this.picked !== null && checkpoints.includes(this.picked) ? this.picked : checkpoints[0];
    const chosen = select(
      'Checkpoint to restore',
      checkpoints.map((id, index) => [id, `Checkpoint ${newest - index} (${id.slice(0, 8)})`] as const),
      picked,
      (id) => (this.picked = id),
    );
    return toolbar(chosen, this.button('Restore', 'machine.restore', () => void this.model.restore(chosen.value)));
  }
}
