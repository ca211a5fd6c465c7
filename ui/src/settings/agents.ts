// Settings → Agents: the chat agents this computer has, with their version
// and whether they are signed in (as the chosen Claude profile sees them),
// and the Claude profiles with their test.
import { byReadiness, canChat, firstUseText, type ChatAgent } from '../chat/agents';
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

// An agent a chat cannot start with, and why: how to install it, or why it
// cannot chat.
function reasonRow(agent: ChatAgent, reason: string | null): HTMLElement {
  return h('tr', { 'data-agent': agent.name }, h('td', {}, agent.label), h('td', {}, reason ?? '—'));
}

// The agents a chat can start with, installed ones first, then those npx
// fetches on their first run; then those not installed, with how to install
// them, and those that cannot chat, with why.
export function agentsPage(model: AgentList, profiles: ClaudeProfiles | null): Node[] {
  const agents = byReadiness(model.agents);
  const ready = agents.filter(canChat);
  const missing = agents.filter((agent) => agent.unsupported === null && !agent.installed);
  const unsupported = agents.filter((agent) => agent.unsupported !== null);
  const checked = !model.agentsLoading && model.agentsError === null;
  return present(
    section(
      {
        title: 'Installed agents',
        description: 'The coding agents on this computer, and whether each is signed in.',
        actions: [button(model.agentsLoading ? 'Checking…' : 'Check again', () => void model.loadAgents(), { variant: 'ghost', icon: RefreshCw, busy: model.agentsLoading })],
      },
      model.agentsLoading && agents.length === 0 && progress('Checking your agents…'),
      inlineError(model.agentsError),
      ready.length > 0 &&
        dataTable(
          ['Agent', 'Version', 'State'],
          ready.map((agent) => {
            const [state, tone] = agentStateLook(agent);
            return h(
              'tr',
              { 'data-agent': agent.name },
              h('td', {}, agent.label),
              h('td', {}, agent.version ?? firstUseText(agent) ?? '—'),
              h('td', {}, badge(state, tone, { dot: true })),
            );
          }),
        ),
      checked && agents.length === 0 && emptyState({ icon: Bot, text: 'No agent was checked yet.' }),
      checked && agents.length > 0 && ready.length === 0 && emptyState({ icon: Bot, text: 'No coding agent is installed on this computer yet.' }),
    ),
    missing.length > 0 &&
      section(
        { title: 'Not installed', description: 'A chat can start with these once they are installed.' },
        dataTable(['Agent', 'How to install'], missing.map((agent) => reasonRow(agent, agent.install))),
      ),
    unsupported.length > 0 &&
      section({ title: 'Cannot chat', description: 'They are known here, but cannot run chats.' }, dataTable(['Agent', 'Why'], unsupported.map((agent) => reasonRow(agent, agent.unsupported)))),
    profiles !== null && claudeProfilesSection(profiles),
  );
}
