// The window's one account of the chat agents: installed or not, version,
// sign-in and name, as "chat_agents" last told them for the chosen Claude
// profile. Home, Settings, the chat panes and the Agents view all read it,
// so each agent shows the same state everywhere.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { Observable } from '../views/observable';
import { loadAgents, type ChatAgent } from './agents';
import type { ClaudeProfile } from './events';

export class AgentStore extends Observable {
  agents: ChatAgent[] = [];
  agentsError: string | null = null;
  agentsLoading = false;
  private asked = 0;
  // Agents that finished a turn in this window: they are signed in, which
  // a later check that cannot tell does not undo.
  private readonly answered = new Set<string>();

  constructor(
    private readonly call: Call,
    private readonly profile: () => ClaudeProfile | null,
  ) {
    super();
  }

  // The newest answer wins when the profile changes while one is asked.
  async loadAgents(): Promise<void> {
    const asked = ++this.asked;
    this.agentsLoading = true;
    this.changed();
    try {
      const agents = await loadAgents(this.call, this.profile());
      if (asked !== this.asked) return;
      this.agents = agents.map((agent) => this.withAnswers(agent));
      this.agentsError = null;
    } catch (error) {
      if (asked !== this.asked) return;
      this.agentsError = errorText(error);
    }
    this.agentsLoading = false;
    this.changed();
  }

  answeredBy(name: string): void {
    this.answered.add(name);
    if (!this.agents.some((agent) => agent.name === name && agent.auth !== 'ok')) return;
    this.agents = this.agents.map((agent) => (agent.name === name ? { ...agent, auth: 'ok' } : agent));
    this.changed();
  }

  // A check that says "not signed in" is newer news than an answer.
  private withAnswers(agent: ChatAgent): ChatAgent {
    if (agent.auth === 'missing') this.answered.delete(agent.name);
    return agent.auth === 'unknown' && this.answered.has(agent.name) ? { ...agent, auth: 'ok' } : agent;
  }
}
