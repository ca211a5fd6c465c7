// The Remote agents category: the address through which agents on other
// machines call this workspace's MCP endpoint over the relay, and join
// tokens for one project, each shown once.
import { errorText } from '../bridge';
import { h, present } from '../dom';
import type { EngineLink } from '../link/engine';
import { idOf, listOf } from '../link/events';
import type { LinkManager } from '../link/manager';

export interface RemoteAgentsDeps {
  manager: () => Promise<LinkManager>;
  engine: EngineLink;
}

interface Project {
  id: string;
  name: string;
}

interface JoinToken {
  token: string;
  expiresAt: string | null;
}

// The text shown under a new token.
export function joinTokenNote(expiresAt: string | null): string {
  const shownOnce = 'Shown once. Copy it now; Corvandel does not keep it.';
  return expiresAt === null ? shownOnce : `${shownOnce} Expires ${new Date(expiresAt).toLocaleString()}.`;
}

function projectsOf(body: unknown): Project[] {
  return listOf(body, 'projects').flatMap((entry) => {
    const id = idOf(entry);
    if (id === null) return [];
    const name = (entry as { name?: unknown }).name;
    return [{ id, name: typeof name === 'string' && name !== '' ? name : id }];
  });
}

function failureOf(status: number, body: unknown): string {
  const message = (body as { error?: { message?: unknown } } | null)?.error?.message;
  return typeof message === 'string' ? message : `The workspace answered ${status}.`;
}

export class RemoteAgentsPage {
  readonly element = h('div', { class: 'remote-agents' });
  private address: string | null = null;
  private projects: Project[] = [];
  private chosen = '';
  private token: JoinToken | null = null;
  private error: string | null = null;

  constructor(private readonly deps: RemoteAgentsDeps) {}

  async refresh(): Promise<void> {
    this.error = null;
    this.token = null;
    try {
      this.address = await (await this.deps.manager()).mcpAddress();
    } catch (error) {
      this.error = errorText(error);
    }
    try {
      const reply = await this.deps.engine.request('GET', '/v0/projects', null);
      this.projects = reply.status >= 200 && reply.status < 300 ? projectsOf(reply.body) : [];
    } catch {
      this.projects = [];
    }
    if (!this.projects.some((project) => project.id === this.chosen)) this.chosen = this.projects[0]?.id ?? '';
    this.render();
  }

  private async createToken(): Promise<void> {
    this.error = null;
    try {
      const reply = await this.deps.engine.request('POST', '/v0/join-tokens', { project_id: this.chosen });
      const body = reply.body as { token?: unknown; expires_at?: unknown } | null;
      if (reply.status < 200 || reply.status >= 300 || typeof body?.token !== 'string') {
        throw new Error(failureOf(reply.status, reply.body));
      }
      this.token = { token: body.token, expiresAt: typeof body.expires_at === 'string' ? body.expires_at : null };
    } catch (error) {
      this.error = errorText(error);
    }
    this.render();
  }

  private render(): void {
    const select = h(
      'select',
      {
        'aria-label': 'Project',
        onchange: (event: Event) => (this.chosen = (event.target as HTMLSelectElement).value),
      },
      ...this.projects.map((project) =>
        h('option', { value: project.id, selected: project.id === this.chosen }, project.name),
      ),
    );
    this.element.replaceChildren(
      ...present(
        h('p', {}, 'Agents on other machines can work on one project through this address, with a join token for that project.'),
        this.address && h('input', { type: 'text', readonly: true, value: this.address, class: 'mcp-address', 'aria-label': 'MCP address' }),
        h('p', { class: 'hint' }, 'Give it to the agent with the token: every call names the project as project_id.'),
        h('p', { class: 'hint' }, 'An agent sends its join token with every call as Authorization: Bearer <token>.'),
        h(
          'div',
          { class: 'join-token' },
          select,
          h('button', { type: 'button', disabled: this.chosen === '', onclick: () => void this.createToken() }, 'Create a join token'),
        ),
        this.token &&
          h(
            'div',
            { class: 'token-shown' },
            h('input', { type: 'text', readonly: true, value: this.token.token, class: 'join-token-value', 'aria-label': 'Join token' }),
            h('p', { class: 'hint' }, joinTokenNote(this.token.expiresAt)),
          ),
        this.error && h('p', { class: 'problem', role: 'alert' }, this.error),
      ),
    );
  }
}
