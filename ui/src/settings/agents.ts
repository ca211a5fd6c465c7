// Settings → Agents: the chat agents this computer has, with their version
// and whether they are signed in (as the chosen Claude profile sees them),
// and the Claude profiles with their test.
import type { ChatAgent } from '../chat/agents';
import type { ClaudeProfiles } from '../chat/profiles';
import { claudeProfilesSection } from '../chat/profiles_view';
import { h } from '../dom';
import { cells, dataTable, errorLine, present, section } from '../views/parts';

const SIGN_IN: Readonly<Record<ChatAgent['auth'], string>> = { ok: 'Signed in', missing: 'Not signed in', unknown: 'Unknown' };

// The agent list the chat panes pick from: the window reads it again
// whenever the chosen Claude profile changes.
export interface AgentList {
  agents: ChatAgent[];
  agentsError: string | null;
  agentsLoading: boolean;
  loadAgents(): Promise<void>;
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

export function agentsPage(model: AgentList, profiles: ClaudeProfiles | null): Node[] {
  const agents = model.agents;
  const hints = hintsOf(agents);
  return present(
    section(
      'Installed agents',
      h('div', { class: 'view-bar' }, h('button', { type: 'button', disabled: model.agentsLoading, onclick: () => void model.loadAgents() }, model.agentsLoading ? 'Checking…' : 'Check again')),
      errorLine(model.agentsError),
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
    profiles !== null && claudeProfilesSection(profiles),
  );
}
