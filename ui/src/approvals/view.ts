// The Approvals view: each waiting tool request with who asks, where, what
// the tool would do and the time left, and the buttons that decide it.
import { h } from '../dom';
import { present } from '../views/parts';
import { inlineError } from '../kit';
import { inputSummary, msLeft, rememberScope, timeLeftText, type ApprovalRequest, type Approvals } from './approvals';

const TICK_MS = 1000;

function where(request: ApprovalRequest): string {
  if (request.chatId) return `Chat ${request.chatId}`;
  if (request.runId) return `Run ${request.runId}`;
  return 'No chat or run';
}

export class ApprovalsView {
  readonly element = h('div', { class: 'approvals' });
  private ticker: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly model: Approvals,
    private readonly now: () => number = Date.now,
  ) {
    model.onChange(() => this.render());
    this.render();
  }

  private render(): void {
    const { requests } = this.model;
    this.element.replaceChildren(
      ...present(
        h('h1', {}, 'Approvals'),
        inlineError(this.model.error),
        requests.length === 0 && h('p', { class: 'hint' }, 'No agent is waiting for a decision.'),
        requests.length > 0 && h('ul', { class: 'approvals-list' }, ...requests.map((request) => approvalCard(this.model, request, this.now()))),
      ),
    );
    this.keepTicking(requests.length > 0);
  }

  // The countdowns move only while the view is on the page.
  private keepTicking(wanted: boolean): void {
    if (wanted && this.ticker === null) {
      this.ticker = setInterval(() => {
        if (this.element.isConnected) this.render();
      }, TICK_MS);
    } else if (!wanted && this.ticker !== null) {
      clearInterval(this.ticker);
      this.ticker = null;
    }
  }
}

// One waiting request with the buttons that decide it; the Approvals view
// and the chat pane whose agent asks both show it.
export function approvalCard(model: Approvals, request: ApprovalRequest, now: number): HTMLElement {
  const expired = msLeft(request, now) === 0;
  const busy = model.isDeciding(request.id) || expired;
  const summary = inputSummary(request.input);
  const scope = rememberScope(request);
  return h(
    'li',
    { class: 'approval', 'data-request': request.id },
    h(
      'div',
      { class: 'approval-head' },
      h('strong', {}, request.toolName),
      h('span', { class: 'hint' }, `${request.source} · ${where(request)}`),
      h('span', { class: expired ? 'approval-time expired' : 'approval-time', title: 'Time left' }, timeLeftText(request, now)),
    ),
    summary !== '' && h('code', { class: 'approval-input' }, summary),
    h(
      'div',
      { class: 'view-bar' },
      h('button', { type: 'button', class: 'primary', disabled: busy, onclick: () => void model.decide(request.id, 'allow') }, 'Allow'),
      scope !== null &&
        h(
          'button',
          { type: 'button', disabled: busy, title: `Allow ${request.toolName} for the rest of ${scope}`, onclick: () => void model.decide(request.id, 'allow', true) },
          'Allow and remember',
        ),
      h('button', { type: 'button', class: 'danger', disabled: busy, onclick: () => void model.decide(request.id, 'deny') }, 'Deny'),
    ),
    inlineError(model.decisionErrors.get(request.id) ?? null),
  );
}
