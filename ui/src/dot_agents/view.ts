// The Agents view: the agents dot drives, with their install and sign-in
// state, and what to run to sign in.
import { h } from '../dom';
import { dataTable, errorLine, present, section } from '../views/parts';
import { DotAgents, type DotAgent } from './model';

function signInState(agent: DotAgent): string {
  if (!agent.installed) return 'Not installed';
  if (agent.signedIn === null) return 'Cannot tell';
  return agent.signedIn ? 'Signed in' : 'Not signed in';
}

export class AgentsView {
  readonly element = h('div', { class: 'dot-agents' });

  constructor(readonly model: DotAgents) {
    model.onChange(() => this.render());
    this.render();
  }

  open(): void {
    void this.model.load();
  }

  private render(): void {
    const { model } = this;
    this.element.replaceChildren(
      ...present(
        h('h1', {}, 'Agents'),
        h('div', { class: 'view-bar' }, h('button', { type: 'button', disabled: model.loading, onclick: () => void model.load() }, model.loading ? 'Checking…' : 'Check again')),
        errorLine(model.error),
        model.agents.length > 0 && dataTable(['Agent', 'Version', 'Sign-in', ''], model.agents.map((agent) => this.row(agent))),
        ...model.agents.map((agent) => this.signIn(agent)),
      ),
    );
  }

  private row(agent: DotAgent): HTMLElement {
    return h(
      'tr',
      { 'data-agent': agent.id },
      h('td', {}, agent.id),
      h('td', {}, agent.version ?? '—'),
      h('td', { title: agent.signInDetail ?? '' }, signInState(agent)),
      h('td', {}, agent.installed ? h('button', { type: 'button', onclick: () => void this.model.signIn(agent.id) }, 'Sign in') : agent.install ?? ''),
    );
  }

  // What the last sign-in asked for the agent answered.
  private signIn(agent: DotAgent): HTMLElement | null {
    const answer = this.model.signIns.get(agent.id);
    if (answer === undefined) return null;
    if ('error' in answer) return errorLine(answer.error);
    const shown = section(`Sign in to ${agent.id}`, h('p', { class: 'hint' }, answer.message), h('pre', { class: 'report-text' }, answer.command));
    shown.dataset.signIn = agent.id;
    return shown;
  }
}
