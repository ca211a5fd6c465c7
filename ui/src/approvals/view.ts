// The Approvals view: each waiting tool request with who asks, where, what
// the tool would do and the time left, and the buttons that decide it.
import { agentName, type ChatAgent, type KnownAgents } from '../chat/agents';
import { h } from '../dom';
import { badge, button, codeBlock, emptyState, inlineError, list, listRow, page, pageHeader, toolbar } from '../kit';
import { Check, Inbox, X } from '../kit/icons';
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
    // The window's agents, by which an asking agent is named.
    private readonly agents: KnownAgents,
    private readonly now: () => number = Date.now,
  ) {
    model.onChange(() => this.render());
    this.render();
  }

  private render(): void {
    const { requests } = this.model;
    this.element.replaceChildren(
      page(
        pageHeader({ title: 'Approvals', description: 'Tool requests of your agents that wait for your decision.' }),
        inlineError(this.model.error),
        requests.length === 0 && emptyState({ icon: Inbox, text: 'No approvals waiting' }),
        requests.length > 0 && list(requests.map((request) => approvalCard(this.model, request, this.now(), this.agents.agents)), { class: 'approvals-list' }),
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
// and the chat pane whose agent asks both show it. An agent that asks is
// named as `agents` names it; another source keeps its own word.
export function approvalCard(model: Approvals, request: ApprovalRequest, now: number, agents: readonly ChatAgent[]): HTMLElement {
  const expired = msLeft(request, now) === 0;
  const busy = model.isDeciding(request.id) || expired;
  const summary = inputSummary(request.input);
  const scope = rememberScope(request);
  return listRow({
    class: 'approval',
    attrs: { 'data-request': request.id },
    title: [h('strong', {}, request.toolName), badge(timeLeftText(request, now), expired ? 'danger' : 'warning', { title: 'Time left' })],
    meta: [`${agentName(agents, request.source)} · ${where(request)}`],
    body: [
      summary !== '' && codeBlock(summary, { class: 'approval-input' }),
      toolbar(
        button('Allow', () => void model.decide(request.id, 'allow'), { variant: 'primary', icon: Check, disabled: busy }),
        scope !== null &&
          button('Allow and remember', () => void model.decide(request.id, 'allow', true), { disabled: busy, title: `Allow ${request.toolName} for the rest of ${scope}` }),
        button('Deny', () => void model.decide(request.id, 'deny'), { variant: 'danger', icon: X, disabled: busy }),
      ),
      inlineError(model.decisionErrors.get(request.id) ?? null),
    ],
  });
}
