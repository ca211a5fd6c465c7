// The Remote agents category: the address through which agents on other
// machines call this workspace's MCP endpoint over the relay, and join
// tokens for one project, each shown once.
import { errorText } from '../bridge';
import { h, present } from '../dom';
import { button, emptyState, field, inlineError, progress, section, select, textInput, toolbar } from '../kit';
import { Globe, Plus, RefreshCw } from '../kit/icons';
import type { EngineLink } from '../link/engine';
import { idOf, listOf } from '../link/events';
import type { LinkManager } from '../link/manager';
import { RelayUnreachable } from '../link/relay_http';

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

const NOT_SET_UP =
  'Remote agents are not set up in this build: it was made without a relay, the service through which agents on other machines reach this computer.';

function failureOf(status: number, body: unknown): string {
  const message = (body as { error?: { message?: unknown } } | null)?.error?.message;
  return typeof message === 'string' ? message : `The workspace answered ${status}.`;
}

export class RemoteAgentsPage {
  readonly element = h('div', { class: 'remote-agents' });
  // False once the link says the build has no relay.
  private relay = true;
  private address: string | null = null;
  private projects: Project[] = [];
  private chosen = '';
  private token: JoinToken | null = null;
  // Why there is no address; a relay that does not answer when the page
  // opens is a state of the relay, not a failure of the user's.
  private addressError: string | null = null;
  private relaySilent = false;
  private asking = false;
  private tokenError: string | null = null;

  constructor(private readonly deps: RemoteAgentsDeps) {}

  async refresh(): Promise<void> {
    this.tokenError = null;
    this.token = null;
    await this.readAddress(false);
    if (!this.relay) return this.render();
    try {
      const reply = await this.deps.engine.request('GET', '/v0/projects', null);
      this.projects = reply.status >= 200 && reply.status < 300 ? projectsOf(reply.body) : [];
    } catch {
      this.projects = [];
    }
    if (!this.projects.some((project) => project.id === this.chosen)) this.chosen = this.projects[0]?.id ?? '';
    this.render();
  }

  // `retried` when the user asked again.
  private async readAddress(retried: boolean): Promise<void> {
    this.addressError = null;
    this.asking = true;
    if (retried) this.render();
    try {
      const manager = await this.deps.manager();
      this.relay = manager.hasRelay;
      if (this.relay) this.address = await manager.mcpAddress();
      this.relaySilent = false;
    } catch (error) {
      this.addressError = errorText(error);
      this.relaySilent = error instanceof RelayUnreachable && !retried;
    }
    this.asking = false;
    if (retried) this.render();
  }

  private async createToken(): Promise<void> {
    this.tokenError = null;
    try {
      const reply = await this.deps.engine.request('POST', '/v0/join-tokens', { project_id: this.chosen });
      const body = reply.body as { token?: unknown; expires_at?: unknown } | null;
      if (reply.status < 200 || reply.status >= 300 || typeof body?.token !== 'string') {
        throw new Error(failureOf(reply.status, reply.body));
      }
      this.token = { token: body.token, expiresAt: typeof body.expires_at === 'string' ? body.expires_at : null };
    } catch (error) {
      this.tokenError = errorText(error);
    }
    this.render();
  }

  private addressPart(): HTMLElement | null {
    if (this.address) {
      return field('MCP address', textInput('MCP address', { value: this.address, readOnly: true, class: 'mcp-address' }), {
        help: 'Give it to the agent with the token: every call names the project as project_id.',
      });
    }
    if (this.addressError === null) return progress('Reading the address…');
    const again = button('Try again', () => void this.readAddress(true), { icon: RefreshCw, busy: this.asking });
    if (this.relaySilent) return emptyState({ icon: Globe, text: `No address yet. ${this.addressError}`, action: again, class: 'relay-silent' });
    return h('div', {}, inlineError(this.addressError), toolbar(again));
  }

  private render(): void {
    if (!this.relay) {
      this.element.replaceChildren(emptyState({ icon: Globe, text: NOT_SET_UP, class: 'no-relay' }));
      return;
    }
    const project = select(
      'Project',
      this.projects.map((entry) => [entry.id, entry.name] as const),
      this.chosen,
      (id) => {
        this.chosen = id;
        this.render();
      },
    );
    this.element.replaceChildren(
      ...present(
        section(
          { title: 'MCP address', description: 'Agents on other machines can work on one project through this address, with a join token for that project.' },
          this.addressPart(),
        ),
        section(
          { title: 'Join tokens', description: 'An agent sends its join token with every call as Authorization: Bearer <token>.' },
          h('div', { class: 'fields-row join-token' }, field('Project', project), button('Create a join token', () => void this.createToken(), { variant: 'primary', icon: Plus, disabled: this.chosen === '' })),
          this.token &&
            h(
              'div',
              { class: 'token-shown' },
              field('Join token', textInput('Join token', { value: this.token.token, readOnly: true, class: 'join-token-value' }), { help: joinTokenNote(this.token.expiresAt) }),
            ),
          inlineError(this.tokenError),
        ),
      ),
    );
  }
}
