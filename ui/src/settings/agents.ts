// Settings → Agents: the chat agents this computer has, with their version
// and whether they are signed in (as the chosen Claude profile sees them),
// and the Claude profiles with their test.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { loadAgents, type ChatAgent } from '../chat/agents';
import type { ClaudeProfiles } from '../chat/profiles';
import { claudeProfilesSection } from '../chat/profiles_view';
import { h } from '../dom';
import { Observable } from '../views/observable';
import { cells, dataTable, errorLine, present, section } from '../views/parts';

const SIGN_IN: Readonly<Record<ChatAgent['auth'], string>> = { ok: 'Signed in', missing: 'Not signed in', unknown: 'Unknown' };

export class AgentsOverview extends Observable {
  agents: ChatAgent[] | null = null;
  error: string | null = null;
  loading = false;
  private asked = 0;

  constructor(
    private readonly call: Call,
    readonly profiles: ClaudeProfiles | null,
  ) {
    super();
  }

  // The newest reading wins when the profile changes while one is read.
  async refresh(): Promise<void> {
    const asked = ++this.asked;
    this.loading = true;
    this.changed();
    try {
      const agents = await loadAgents(this.call, this.profiles?.selected ?? null);
      if (asked !== this.asked) return;
      this.agents = agents;
      this.error = null;
    } catch (error) {
      if (asked !== this.asked) return;
      this.error = errorText(error);
    }
    this.loading = false;
    this.changed();
  }
}

function stateOf(agent: ChatAgent): string {
  if (agent.unsupported !== null) return 'Cannot chat';
  return agent.installed ? SIGN_IN[agent.auth] : 'Not installed';
}

// What the user can do about the agents that cannot run yet.
function hintsOf(agents: readonly ChatAgent[]): string[] {
  return agents
    .filter((agent) => agent.unsupported === null && !agent.installed && agent.install !== null)
    .map((agent) => `${agent.label}: ${agent.install}`);
}

export function agentsPage(model: AgentsOverview): Node[] {
  const agents = model.agents ?? [];
  const hints = hintsOf(agents);
  return present(
    section(
      'Installed agents',
      h('div', { class: 'view-bar' }, h('button', { type: 'button', disabled: model.loading, onclick: () => void model.refresh() }, model.loading ? 'Checking…' : 'Check again')),
      errorLine(model.error),
      agents.length > 0 &&
        dataTable(
          ['Agent', 'Version', 'State'],
          agents.map((agent) => {
            const row = cells(agent.label, agent.version ?? '—', stateOf(agent));
            row.dataset.agent = agent.name;
            return row;
          }),
        ),
      hints.length > 0 && h('ul', {}, ...hints.map((hint) => h('li', { class: 'hint' }, hint))),
    ),
    model.profiles !== null && claudeProfilesSection(model.profiles),
  );
}
