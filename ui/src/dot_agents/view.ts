// The Agents view: the agents dot drives, with their install and sign-in
// state as the window's agent list has them, and what to run to sign in.
import { agentName, type ChatAgent } from '../chat/agents';
import { h } from '../dom';
import { badge, button, card, dataTable, inlineError, page, pageHeader, progress } from '../kit';
import { RefreshCw } from '../kit/icons';
import type { AgentList } from '../settings/agents';
import type { Observable } from '../views/observable';
import { present } from '../views/parts';
import { agentStateLook, type SignIn } from '../views/sign_in';
import { DotAgents, type DotAgent } from './model';

function engineSignIn(agent: DotAgent): SignIn {
  if (agent.signedIn === null) return 'unknown';
  return agent.signedIn ? 'ok' : 'missing';
}

// The engine's own check stands in only while the window's list lacks the agent.
function sightOf(agent: DotAgent, listed: ChatAgent | undefined): Pick<ChatAgent, 'installed' | 'unsupported' | 'auth'> {
  return listed ?? { installed: agent.installed, unsupported: null, auth: engineSignIn(agent) };
}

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

  // Resolves once the view holds what it asked for.
  async open(): Promise<void> {
    const loads = [this.model.load()];
    if (this.agents.agents.length === 0 && !this.agents.agentsLoading) loads.push(this.agents.loadAgents());
    await Promise.all(loads);
  }

  private checkAgain(): void {
    void this.model.load();
    void this.agents.loadAgents();
  }

  private render(): void {
    const { model } = this;
    const checking = model.loading || this.agents.agentsLoading;
    const again = button(checking ? 'Checking…' : 'Check again', () => this.checkAgain(), { icon: RefreshCw, busy: checking });
    this.element.replaceChildren(
      page(
        pageHeader({ title: 'Agents', description: 'The agents dot drives, whether each is installed and signed in.', actions: [again] }),
        ...present(
          model.loading && model.agents.length === 0 ? progress('Checking the agents…') : null,
          inlineError(model.error),
          model.agents.length > 0 && dataTable(['Agent', 'Version', 'Sign-in', ''], model.agents.map((agent) => this.row(agent))),
          ...model.agents.map((agent) => this.signIn(agent)),
        ),
      ),
    );
  }

  private listed(agent: DotAgent): ChatAgent | undefined {
    return this.agents.agents.find((entry) => entry.name === agent.id);
  }

  private row(agent: DotAgent): HTMLElement {
    const listed = this.listed(agent);
    const sight = sightOf(agent, listed);
    const [state, tone] = agentStateLook(sight);
    // The engine's detail explains its own check, shown where that check agrees.
    const detail = listed === undefined || listed.auth === engineSignIn(agent) ? agent.signInDetail : null;
    return h(
      'tr',
      { 'data-agent': agent.id },
      h('td', {}, agentName(this.agents.agents, agent.id)),
      h('td', {}, (listed === undefined ? agent.version : listed.version) ?? '—'),
      h('td', {}, badge(state, tone, { dot: true, title: detail ?? undefined })),
      h('td', {}, this.action(agent, sight.installed, sight.auth)),
    );
  }

  // How to install the agent, or a way to sign in unless it is signed in.
  private action(agent: DotAgent, installed: boolean, auth: SignIn): HTMLElement | null {
    if (!installed) return h('code', {}, agent.install ?? '');
    return auth === 'ok' ? null : button('Sign in', () => void this.model.signIn(agent.id));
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
