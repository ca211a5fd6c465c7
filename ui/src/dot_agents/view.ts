// The Agents view: the agents dot drives, with their install and sign-in
// state, and what to run to sign in.
import { h } from '../dom';
import { badge, button, card, dataTable, inlineError, page, pageHeader, progress, type Tone } from '../kit';
import { RefreshCw } from '../kit/icons';
import { present } from '../views/parts';
import { signInLook } from '../views/sign_in';
import { DotAgents, type DotAgent } from './model';

function signInState(agent: DotAgent): readonly [string, Tone] {
  if (!agent.installed) return ['Not installed', 'neutral'];
  return signInLook(agent.signedIn === null ? 'unknown' : agent.signedIn ? 'ok' : 'missing');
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
    const again = button(model.loading ? 'Checking…' : 'Check again', () => void model.load(), { icon: RefreshCw, busy: model.loading });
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

  private row(agent: DotAgent): HTMLElement {
    const [state, tone] = signInState(agent);
    return h(
      'tr',
      { 'data-agent': agent.id },
      h('td', {}, agent.id),
      h('td', {}, agent.version ?? '—'),
      h('td', {}, badge(state, tone, { dot: true, title: agent.signInDetail ?? undefined })),
      h('td', {}, agent.installed ? button('Sign in', () => void this.model.signIn(agent.id)) : h('code', {}, agent.install ?? '')),
    );
  }

  // What the last sign-in asked for the agent answered.
  private signIn(agent: DotAgent): HTMLElement | null {
    const answer = this.model.signIns.get(agent.id);
    if (answer === undefined) return null;
    if ('error' in answer) return inlineError(answer.error);
    return card(
      { attrs: { 'data-sign-in': agent.id } },
      h('h3', { class: 'section-title' }, `Sign in to ${agent.id}`),
      h('p', { class: 'hint' }, answer.message),
      h('pre', { class: 'code-block' }, answer.command),
    );
  }
}
