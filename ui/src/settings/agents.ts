// Settings → Agents: the chat agents this computer has, with their version
// and whether they are signed in (as the chosen Claude profile sees them),
// and the Claude profiles with their test.
import { byReadiness, firstUseText, type ChatAgent } from '../chat/agents';
import type { ClaudeProfiles } from '../chat/profiles';
import { claudeProfilesSection } from '../chat/profiles_view';
import { h } from '../dom';
import { present } from '../views/parts';
import { badge, button, dataTable, emptyState, inlineError, progress, section } from '../kit';
import { Bot, RefreshCw } from '../kit/icons';
import { agentStateLook } from '../views/sign_in';

// The agent list the chat panes pick from: the window reads it again
// whenever the chosen Claude profile changes.
export interface AgentList {
  agents: ChatAgent[];
  agentsError: string | null;
  agentsLoading: boolean;
  loadAgents(): Promise<void>;
}

// What the user can do about the agents that cannot run yet.
function hintsOf(agents: readonly ChatAgent[]): string[] {
  return agents
    .filter((agent) => agent.unsupported === null && !agent.installed && agent.install !== null)
    .map((agent) => `${agent.label}: ${agent.install}`);
}

// Installed agents first, then those npx fetches on their first run.
export function agentsPage(model: AgentList, profiles: ClaudeProfiles | null): Node[] {
  const agents = byReadiness(model.agents);
  const hints = hintsOf(agents);
  return present(
    section(
      {
        title: 'Installed agents',
        description: 'The coding agents on this computer, and whether each is signed in.',
        actions: [button(model.agentsLoading ? 'Checking…' : 'Check again', () => void model.loadAgents(), { variant: 'ghost', icon: RefreshCw, busy: model.agentsLoading })],
      },
      model.agentsLoading && agents.length === 0 && progress('Checking your agents…'),
      inlineError(model.agentsError),
      agents.length > 0 &&
        dataTable(
          ['Agent', 'Version', 'State'],
          agents.map((agent) => {
            const [state, tone] = agentStateLook(agent);
            return h(
              'tr',
              { 'data-agent': agent.name },
              h('td', {}, agent.label),
              h('td', {}, agent.version ?? firstUseText(agent) ?? '—'),
              h('td', { title: agent.unsupported ?? undefined }, badge(state, tone, { dot: true })),
            );
          }),
        ),
      !model.agentsLoading && model.agentsError === null && agents.length === 0 && emptyState({ icon: Bot, text: 'No agent was checked yet.' }),
      hints.length > 0 && h('div', {}, h('h4', { class: 'subsection-title' }, 'How to install the others'), h('ul', {}, ...hints.map((hint) => h('li', { class: 'hint' }, hint)))),
    ),
    profiles !== null && claudeProfilesSection(profiles),
  );
}
