// The Connections view's state: the user's registry of MCP servers with the
// presets and the servers the agents already have, the editor of one
// registry server, its reviewed plan and the outcomes of applying it, the
// live checks of the agents' servers, and the Hermes snippet.
//
// Nothing reaches an agent's file before the user has seen the plan; the
// plan goes back to the program exactly as it came. A project's own server
// runs, or is imported, only with the command the user agreed to.
import { errorText } from '../bridge';
import type { KnownAgents } from '../chat/agents';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { Observable } from '../views/observable';
import {
  draftOfPreset,
  draftOfServer,
  draftProblem,
  emptyDraft,
  plainRow,
  secretsToSend,
  serverOf,
  toggleSecret,
  type Draft,
  type Place,
  type Row,
  type SecretToSend,
} from './draft';
import {
  readCheckOutcome,
  readNativeServers,
  readOutcomes,
  readPlan,
  readServer,
  readState,
  serverJson,
  type Candidate,
  type CheckOutcome,
  type CommandReview,
  type McpState,
  type NativeServer,
  type Outcome,
  type Plan,
  type Preset,
  type Server,
} from './records';

export const CONFIRM_IMPORT = "This server comes from the project's own configuration. Confirm its command before importing: ";

export interface Part<T> {
  value: T | null;
  error: string | null;
}

export interface Planned {
  server: Server;
  // The program's answer, sent back unchanged with the apply.
  answer: unknown;
  plan: Plan;
}

export class Editor {
  planned: Planned | null = null;
  error: string | null = null;
  busy = false;
  // A plan, or the refusal to plan, just arrived: the page brings it into
  // sight once.
  reveal = false;

  constructor(
    public draft: Draft,
    // The registry server being changed; none for a new one.
    readonly base: Server | null,
  ) {}
}

export type CheckState =
  | { kind: 'running' }
  | { kind: 'confirm'; review: CommandReview; message: string }
  | { kind: 'done'; outcome: CheckOutcome }
  | { kind: 'failed'; error: string };

// What an apply left, as the registry read afterwards holds it: the server
// as stored, or null when it is not there (none of its targets could be
// written, or it has none left and was removed).
export interface Applied {
  server: string;
  outcomes: Outcome[];
  stored: Server | null;
  // The server was applied with no target, to take it out of the registry.
  removal: boolean;
  // Just applied: the page brings it into sight once.
  reveal: boolean;
}

export const NO_TARGET = 'Choose at least one target: a server with no target is not kept in your registry.';

export interface ImportConfirm {
  candidate: Candidate;
  // The command line exactly as the program wrote it.
  command: string;
}

export function checkKey(server: Pick<NativeServer, 'sourceId' | 'name'>): string {
  return `${server.sourceId}\n${server.name}`;
}

// The draft once the sent secrets are gone from it; a secret typed again
// while they were being sent stays until it is sent itself.
function withoutSent(draft: Draft, sent: readonly SecretToSend[]): Draft {
  const clear = (rows: Row[]) =>
    rows.map((row) => (row.secret && sent.some((secret) => secret.name === row.reference && secret.value === row.typed) ? { ...row, typed: '' } : row));
  return { ...draft, env: clear(draft.env), headers: clear(draft.headers) };
}

export class Connections extends Observable {
  state: Part<McpState> = { value: null, error: null };
  natives: Part<NativeServer[]> = { value: null, error: null };
  editor: Editor | null = null;
  readonly checks = new Map<string, CheckState>();
  importing: ImportConfirm | null = null;
  importError: string | null = null;
  applied: Applied | null = null;
  snippet: { server: string; text: string } | null = null;
  snippetError: string | null = null;
  copied = false;

  constructor(
    private readonly call: Call,
    // Whose names the page gives the agents.
    readonly agents: KnownAgents = { agents: [] },
  ) {
    super();
  }

  // Each part loads on its own: an agent file that cannot be listed leaves
  // the registry usable.
  async refresh(): Promise<void> {
    const [state, natives] = await Promise.all([
      this.load(async () => readState(await this.call('mcp_state'))),
      this.load(async () => readNativeServers(await this.call('mcp_native_servers'))),
    ]);
    this.state = state;
    this.natives = natives;
    this.changed();
  }

  private async load<T>(read: () => Promise<T>): Promise<Part<T>> {
    try {
      return { value: await read(), error: null };
    } catch (error) {
      return { value: null, error: errorText(error) };
    }
  }

  newServer(): void {
    this.open(new Editor(emptyDraft(), null));
  }

  fromPreset(preset: Preset): void {
    this.open(new Editor(draftOfPreset(preset), null));
  }

  edit(server: Server): void {
    this.open(new Editor(draftOfServer(server), server));
  }

  closeEditor(): void {
    this.editor = null;
    this.changed();
  }

  private open(editor: Editor): void {
    this.editor = editor;
    this.applied = null;
    this.changed();
  }

  // Every change of the draft drops its plan: the plan is of that server.
  // While the user types, the page is redrawn only when that drops
  // something shown, so the field keeps its focus.
  change(update: Partial<Draft>, typing = false): void {
    const editor = this.editor;
    if (!editor) return;
    const shown = editor.planned !== null || editor.error !== null;
    editor.draft = { ...editor.draft, ...update };
    editor.planned = null;
    editor.error = null;
    if (!typing || shown) this.changed();
  }

  private rows(place: Place): Row[] {
    const draft = this.editor?.draft;
    if (!draft) return [];
    return place === 'env' ? draft.env : draft.headers;
  }

  private setRows(place: Place, rows: Row[], typing = false): void {
    this.change(place === 'env' ? { env: rows } : { headers: rows }, typing);
  }

  addRow(place: Place): void {
    this.setRows(place, [...this.rows(place), plainRow('', '')]);
  }

  removeRow(place: Place, index: number): void {
    this.setRows(place, this.rows(place).filter((_, at) => at !== index));
  }

  // Typed into one of the row's fields.
  setRow(place: Place, index: number, update: Partial<Row>): void {
    this.setRows(place, this.rows(place).map((row, at) => (at === index ? { ...row, ...update } : row)), true);
  }

  toggleRowSecret(place: Place, index: number): void {
    const draft = this.editor?.draft;
    if (!draft) return;
    this.setRows(place, this.rows(place).map((row, at) => (at === index ? toggleSecret(row, place, draft) : row)));
  }

  setTarget(target: string, on: boolean): void {
    const targets = this.editor?.draft.targets ?? [];
    this.change({ targets: on ? (targets.includes(target) ? targets : [...targets, target]) : targets.filter((id) => id !== target) });
  }

  // The registry's server of that name, as last read.
  registered(name: string): Server | null {
    return this.state.value?.servers.find((server) => server.name === name) ?? null;
  }

  // A server without targets only takes a registered one out; a new one
  // would be planned, applied and then not be kept.
  private problem(draft: Draft): string | null {
    if (draft.targets.length === 0 && this.registered(draft.name) === null) return NO_TARGET;
    return draftProblem(draft);
  }

  // Sends the typed secrets to the store, then asks for the plan of the
  // server that keeps only their references.
  async plan(): Promise<void> {
    const editor = this.editor;
    if (!editor || editor.busy) return;
    const problem = this.problem(editor.draft);
    editor.error = problem;
    editor.planned = null;
    if (problem !== null) {
      editor.reveal = true;
      this.changed();
      return;
    }
    editor.busy = true;
    this.changed();
    try {
      const secrets = secretsToSend(editor.draft);
      try {
        for (const secret of secrets) await this.call('mcp_secret_set', { name: secret.name, value: secret.value });
      } finally {
        editor.draft = withoutSent(editor.draft, secrets);
      }
      const draft = editor.draft;
      const server = serverOf(draft);
      const answer = await this.call('mcp_plan', { server: serverJson(server) });
      const plan = readPlan(answer);
      if (editor.draft === draft) {
        editor.planned = { server, answer, plan };
        editor.reveal = true;
      }
    } catch (error) {
      editor.error = errorText(error);
    } finally {
      editor.busy = false;
      this.changed();
    }
  }

  // Applies the reviewed plan, reads everything again and shows the
  // outcomes with what the registry on disk now holds of the server.
  async apply(): Promise<void> {
    const editor = this.editor;
    const planned = editor?.planned;
    if (!editor || !planned || editor.busy) return;
    editor.busy = true;
    this.changed();
    let outcomes: Outcome[] | null = null;
    try {
      outcomes = readOutcomes(await this.call('mcp_apply', { server: serverJson(planned.server), plan: planned.answer }));
    } catch (error) {
      // Some files may have been written: that plan is spent.
      editor.error = errorText(error);
      editor.planned = null;
    }
    await this.refresh();
    editor.busy = false;
    if (outcomes !== null && this.state.value !== null) {
      const { name, targets } = planned.server;
      this.applied = { server: name, outcomes, stored: this.registered(name), removal: targets.length === 0, reveal: true };
      if (this.editor === editor) this.editor = null;
    } else if (outcomes !== null) {
      editor.planned = null;
      editor.error = `Applied, but your registry could not be read again: ${this.state.error ?? ''}`;
    }
    this.changed();
  }

  // A live check of one of the agents' servers; `confirmed` is the command
  // the user agreed to after a check asked for it.
  async check(server: NativeServer, confirmed: string[] | null = null): Promise<void> {
    const key = checkKey(server);
    if (this.checks.get(key)?.kind === 'running') return;
    this.checks.set(key, { kind: 'running' });
    this.changed();
    let state: CheckState;
    try {
      const outcome = readCheckOutcome(
        await this.call('mcp_check', { sourceId: server.sourceId, revision: server.revision, name: server.name, confirmedCommand: confirmed }),
      );
      const result = outcome.result;
      if (result?.status === 'confirm') {
        if (result.confirm === null) throw new Error(UNREADABLE_ANSWER);
        state = { kind: 'confirm', review: result.confirm, message: result.message };
      } else {
        state = { kind: 'done', outcome };
      }
    } catch (error) {
      state = { kind: 'failed', error: errorText(error) };
    }
    this.checks.set(key, state);
    this.changed();
  }

  // Runs the check again with exactly the command the program showed.
  async confirmCheck(server: NativeServer): Promise<void> {
    const state = this.checks.get(checkKey(server));
    if (state?.kind !== 'confirm') return;
    await this.check(server, [...state.review.argv]);
  }

  cancelCheck(server: NativeServer): void {
    this.checks.delete(checkKey(server));
    this.changed();
  }

  // Brings an agent's server into the editor; a project's own command is
  // imported only once the user has agreed to it.
  async importCandidate(candidate: Candidate, confirmed: string[] | null = null): Promise<void> {
    this.importing = null;
    this.importError = null;
    this.changed();
    try {
      const server = readServer(
        await this.call('mcp_import', {
          sourceId: candidate.sourceId,
          provider: candidate.provider,
          name: candidate.name,
          confirmedCommand: confirmed,
        }),
      );
      this.open(new Editor(draftOfServer(server), null));
    } catch (error) {
      const message = errorText(error);
      if (message.startsWith(CONFIRM_IMPORT)) this.importing = { candidate, command: message.slice(CONFIRM_IMPORT.length) };
      else this.importError = message;
      this.changed();
    }
  }

  // The program shows the command line joined with single spaces, so the
  // words are those between them; a command whose own words hold a space
  // cannot be confirmed this way, and the program asks again.
  async confirmImport(): Promise<void> {
    const pending = this.importing;
    if (!pending) return;
    await this.importCandidate(pending.candidate, pending.command.split(' '));
  }

  cancelImport(): void {
    this.importing = null;
    this.changed();
  }

  async hermesSnippet(server: Server): Promise<void> {
    this.snippet = null;
    this.snippetError = null;
    this.copied = false;
    try {
      const text = await this.call('mcp_hermes_snippet', { server: serverJson(server) });
      if (typeof text !== 'string') throw new Error(UNREADABLE_ANSWER);
      this.snippet = { server: server.name, text };
    } catch (error) {
      this.snippetError = errorText(error);
    }
    this.changed();
  }

  async copySnippet(write: (text: string) => Promise<void>): Promise<void> {
    if (!this.snippet) return;
    try {
      await write(this.snippet.text);
      this.copied = true;
    } catch (error) {
      this.snippetError = errorText(error);
    }
    this.changed();
  }

  closeSnippet(): void {
    this.snippet = null;
    this.snippetError = null;
    this.changed();
  }
}
