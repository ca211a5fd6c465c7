// Settings → Agents: the chat agents this computer has, with their version
// and whether they are signed in (as the chosen Claude profile sees them),
// those npx runs apart from them, and the Claude profiles with their test.
import { npxPackage, readiness, type ChatAgent, type Readiness } from '../chat/agents';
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

function stateRow(agent: ChatAgent, detail: string): HTMLElement {
  const [state, tone] = agentStateLook(agent);
  return h('tr', { 'data-agent': agent.name }, h('td', {}, agent.label), h('td', {}, detail), h('td', {}, badge(state, tone, { dot: true })));
}

// The agents installed here, with whether each is signed in; then those npx
// runs, which are not installed here and download on their first chat; then
// those not installed, with how to install them, and those that cannot
// chat, with why.
export function agentsPage(model: AgentList, profiles: ClaudeProfiles | null): Node[] {
  const { agents } = model;
  const of = (stands: Readiness) => agents.filter((agent) => readiness(agent) === stands);
  const [installed, npx, missing, unsupported] = [of('installed'), of('npx'), of('missing'), of('unsupported')];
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
      installed.length > 0 && dataTable(['Agent', 'Version', 'State'], installed.map((agent) => stateRow(agent, agent.version ?? '—'))),
      checked && agents.length === 0 && emptyState({ icon: Bot, text: 'No agent was checked yet.' }),
      checked && agents.length > 0 && installed.length === 0 && emptyState({ icon: Bot, text: 'No coding agent is installed on this computer yet.' }),
    ),
    npx.length > 0 &&
      section(
        { title: 'Agents that run through npx', description: 'Not installed on this computer: npx downloads each one the first time a chat starts with it.' },
        dataTable(['Agent', 'Package', 'State'], npx.map((agent) => stateRow(agent, npxPackage(agent) ?? '—'))),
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
