// The Agents view: the agents dot drives, as the engine names them, with
// their install and sign-in state as the window's agent list has them (the
// one account every view reads), and what to run to sign in.
import { agentName, type ChatAgent } from '../chat/agents';
import { h } from '../dom';
import { badge, button, card, dataTable, inlineError, page, pageHeader, progress } from '../kit';
import { RefreshCw } from '../kit/icons';
import type { AgentList } from '../settings/agents';
import type { Observable } from '../views/observable';
import { present } from '../views/parts';
import { agentStateLook } from '../views/sign_in';
import { DotAgents, type DotAgent } from './model';

export class AgentsView {
  readonly element = h('div', { class: 'dot-agents' });

  constructor(
    readonly model: DotAgents,
    private readonly agents: AgentList & Observable,
  ) {
    model.onChange(() => this.render());
    agents.onChange(() => this.render());
    this.render();
  }

  // Resolves once the view holds what it asked for. dot's agents stay the
  // same, so the engine is asked for them until it has named them.
  async open(): Promise<void> {
    const loads: Array<Promise<void>> = [];
    if (this.model.agents.length === 0) loads.push(this.model.load());
    if (this.agents.agents.length === 0 && !this.agents.agentsLoading) loads.push(this.agents.loadAgents());
    await Promise.all(loads);
  }

  // Checks the agents again for every view that shows them.
  private checkAgain(): void {
    if (this.model.agents.length === 0) void this.model.load();
    void this.agents.loadAgents();
  }

  private render(): void {
    const { model, agents } = this;
    const checking = model.loading || agents.agentsLoading;
    const again = button(checking ? 'Checking…' : 'Check again', () => this.checkAgain(), { icon: RefreshCw, busy: checking });
    this.element.replaceChildren(
      page(
        pageHeader({ title: 'Agents', description: 'The agents dot drives, whether each is installed and signed in.', actions: [again] }),
        ...present(
          checking && (model.agents.length === 0 || agents.agents.length === 0) ? progress('Checking the agents…') : null,
          inlineError(model.error),
          inlineError(agents.agentsError),
          model.agents.length > 0 && dataTable(['Agent', 'Version', 'Sign-in', ''], model.agents.map((agent) => this.row(agent))),
          ...model.agents.map((agent) => this.signIn(agent)),
        ),
      ),
    );
  }

  // A row the window's list does not have yet shows no state of its own.
  private row(agent: DotAgent): HTMLElement {
    const listed = this.agents.agents.find((entry) => entry.name === agent.id);
    const look = listed && agentStateLook(listed);
    return h(
      'tr',
      { 'data-agent': agent.id },
      h('td', {}, agentName(this.agents.agents, agent.id)),
      h('td', {}, listed?.version ?? '—'),
      h('td', {}, look ? badge(look[0], look[1], { dot: true }) : '—'),
      h('td', {}, listed ? this.action(agent, listed) : null),
    );
  }

  // How to install the agent, or a way to sign in unless it is signed in.
  private action(agent: DotAgent, listed: ChatAgent): HTMLElement | null {
    if (!listed.installed) return h('code', {}, agent.install ?? '');
    return listed.auth === 'ok' ? null : button('Sign in', () => void this.model.signIn(agent.id));
  }

  // What the last sign-in asked for the agent answered.
  private signIn(agent: DotAgent): HTMLElement | null {
    const answer = this.model.signIns.get(agent.id);
    if (answer === undefined) return null;
    if ('error' in answer) return inlineError(answer.error);
    return card(
      { attrs: { 'data-sign-in': agent.id } },
      h('h3', { class: 'section-title' }, `Sign in to ${agentName(this.agents.agents, agent.id)}`),
      h('p', { class: 'hint' }, answer.message),
      h('pre', { class: 'code-block' }, answer.command),
    );
  }
}
