// The agents dot drives, as the local engine names them, with the command
// that installs each and the one that signs the user in. Whether each is
// installed and signed in is the window's agent list's to tell.
import { errorText } from '../bridge';
import type { EngineClient, EngineReply } from '../engine/client';
import { fieldsOf, Observable, textOr } from '../views/observable';

export interface DotAgent {
  id: string;
  // The command that installs it, when there is one.
  install: string | null;
}

export interface SignIn {
  command: string;
  message: string;
}

const UNREADABLE = 'The app sent something this screen cannot read.';

export function readAgent(value: unknown): DotAgent | null {
  const fields = fieldsOf(value);
  const id = textOr(fields?.id, null);
  if (fields === null || id === null) return null;
  return { id, install: textOr(fields.install, null) };
}

function bodyOf(reply: EngineReply): Record<string, unknown> {
  const body = fieldsOf(reply.body);
  if (reply.status >= 200 && reply.status < 300 && body !== null) return body;
  throw new Error(textOr(fieldsOf(body?.error)?.message, null) ?? `The local engine answered ${reply.status}.`);
}

export class DotAgents extends Observable {
  agents: DotAgent[] = [];
  error: string | null = null;
  loading = false;
  // The answer to the last sign-in asked for each agent: its command, or
  // why there is none.
  readonly signIns = new Map<string, SignIn | { error: string }>();

  constructor(private readonly engine: Pick<EngineClient, 'engineRequest'>) {
    super();
  }

  async load(): Promise<void> {
    if (this.loading) return;
    this.loading = true;
    this.changed();
    try {
      const listed = bodyOf(await this.engine.engineRequest('GET', '/v0/dots', null)).dots;
      const agents = Array.isArray(listed) ? listed.map(readAgent) : [null];
      if (agents.includes(null)) throw new Error(UNREADABLE);
      this.agents = agents as DotAgent[];
      this.error = null;
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.loading = false;
      this.changed();
    }
  }

  async signIn(id: string): Promise<void> {
    try {
      const body = bodyOf(await this.engine.engineRequest('POST', `/v0/dots/${encodeURIComponent(id)}/sign-in`, null));
      const command = textOr(body.command, null);
      const message = textOr(body.message, null);
      if (command === null || message === null) throw new Error(UNREADABLE);
      this.signIns.set(id, { command, message });
    } catch (error) {
      this.signIns.set(id, { error: errorText(error) });
    }
    this.changed();
  }
}
