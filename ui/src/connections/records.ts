// The MCP records as the connection commands exchange them: the registry's
// servers, the presets, the agents' own servers, a live check's result, and
// a fan-out plan with its outcomes. Answers are read for the fields this
// page shows; anything else is the other side's fault, shown rather than
// half-read.
import { agentName, type ChatAgent } from '../chat/agents';
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf, type Fields } from '../views/observable';

export type StringMap = Record<string, string>;

export type Transport =
  | { transport: 'stdio'; command: string; args: string[]; env: StringMap }
  | { transport: 'http'; url: string; headers: StringMap };

export type Server = Transport & { name: string; targets: string[] };

export interface SecretField {
  key: string;
  label: string;
  place: 'env' | 'header';
  prefix: string;
}

export interface Preset {
  id: string;
  label: string;
  description: string;
  transport: Transport;
  secrets: SecretField[];
}

export interface Candidate {
  sourceId: string;
  provider: string;
  name: string;
  importable: boolean;
}

export interface McpState {
  servers: Server[];
  presets: Preset[];
  candidates: Candidate[];
}

export interface NativeServer {
  sourceId: string;
  revision: string;
  name: string;
  transport: string;
  provider: string;
  path: string;
  editable: boolean;
}

export interface CommandReview {
  argv: string[];
  cwd: string;
  env: string[];
  path: string;
}

export interface CheckResult {
  status: string;
  transport: string;
  toolCount: number | null;
  tools: string[];
  message: string;
  checkedAt: string;
  confirm: CommandReview | null;
}

// Exactly one of `result` and `error` is set.
export interface CheckOutcome {
  target: string;
  result: CheckResult | null;
  error: string | null;
}

// One entry of an agent's file as the program describes it: names of
// variables and headers, never their values.
export interface Entry {
  transport: string;
  enabled: boolean | null;
  environmentKeys: string[];
  headerKeys: string[];
  fields: string[];
  argumentCount: number;
  endpointOrigin: string | null;
  editable: boolean;
  diagnostic: string | null;
}

export interface Review {
  path: string;
  provider: string;
  scope: string;
  name: string;
  action: string;
  changedFields: string[];
  before: Entry | null;
  after: Entry | null;
  guidance: string;
}

export interface Outcome {
  target: string;
  ok: boolean;
  error: string | null;
}

export interface Step {
  target: string;
  review: Review;
}

export interface Plan {
  steps: Step[];
  blocked: Outcome[];
}

// The registry's target ids, in the registry's order, with what each one is
// while the window's agent list does not name it.
export const TARGETS: ReadonlyArray<readonly [string, string]> = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex'],
  ['opencode', 'OpenCode'],
  ['agy', 'Antigravity'],
  ['copilot', 'GitHub Copilot'],
  ['goose', 'goose'],
  ['hermes', 'Hermes Agent'],
  ['acp', 'Chat sessions (ACP)'],
];

// A target by the name the window's agent list gives the agent.
export function targetLabel(id: string, agents: readonly ChatAgent[] = []): string {
  const listed = agentName(agents, id);
  return listed !== id ? listed : (TARGETS.find(([target]) => target === id)?.[1] ?? id);
}

function must<T>(value: T | null | undefined): T {
  if (value === null || value === undefined) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function fields(value: unknown): Fields {
  return must(fieldsOf(value));
}

function text(value: unknown): string {
  if (typeof value !== 'string') throw new Error(UNREADABLE_ANSWER);
  return value;
}

function textOrNull(value: unknown): string | null {
  return value === null || value === undefined ? null : text(value);
}

function bool(value: unknown): boolean {
  if (typeof value !== 'boolean') throw new Error(UNREADABLE_ANSWER);
  return value;
}

function number(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function list<T>(value: unknown, read: (entry: unknown) => T): T[] {
  if (!Array.isArray(value)) throw new Error(UNREADABLE_ANSWER);
  return value.map(read);
}

function stringMap(value: unknown): StringMap {
  const map: StringMap = {};
  for (const [key, entry] of Object.entries(fields(value))) map[key] = text(entry);
  return map;
}

function readTransport(f: Fields): Transport {
  if (f.transport === 'stdio') return { transport: 'stdio', command: text(f.command), args: list(f.args, text), env: stringMap(f.env) };
  if (f.transport === 'http') return { transport: 'http', url: text(f.url), headers: stringMap(f.headers) };
  throw new Error(UNREADABLE_ANSWER);
}

export function readServer(value: unknown): Server {
  const f = fields(value);
  return { name: text(f.name), ...readTransport(f), targets: list(f.targets, text) };
}

function readSecretField(value: unknown): SecretField {
  const f = fields(value);
  if (f.place !== 'env' && f.place !== 'header') throw new Error(UNREADABLE_ANSWER);
  return { key: text(f.key), label: text(f.label), place: f.place, prefix: text(f.prefix) };
}

function readPreset(value: unknown): Preset {
  const f = fields(value);
  return {
    id: text(f.id),
    label: text(f.label),
    description: text(f.description),
    transport: readTransport(fields(f.transport)),
    secrets: list(f.secrets, readSecretField),
  };
}

function readCandidate(value: unknown): Candidate {
  const f = fields(value);
  return { sourceId: text(f.sourceId), provider: text(f.provider), name: text(f.name), importable: bool(f.importable) };
}

export function readState(answer: unknown): McpState {
  const f = fields(answer);
  return {
    servers: list(fields(f.registry).servers, readServer),
    presets: list(f.presets, readPreset),
    candidates: list(f.candidates, readCandidate),
  };
}

function readNativeServer(value: unknown): NativeServer {
  const f = fields(value);
  return {
    sourceId: text(f.sourceId),
    revision: text(f.revision),
    name: text(f.name),
    transport: text(f.transport),
    provider: text(f.provider),
    path: text(f.path),
    editable: bool(f.editable),
  };
}

export function readNativeServers(answer: unknown): NativeServer[] {
  return list(answer, readNativeServer);
}

function readCommandReview(value: unknown): CommandReview {
  const f = fields(value);
  return { argv: list(f.argv, text), cwd: text(f.cwd), env: list(f.env, text), path: text(f.path) };
}

function readCheckResult(value: unknown): CheckResult {
  const f = fields(value);
  return {
    status: text(f.status),
    transport: text(f.transport),
    toolCount: f.toolCount === null ? null : number(f.toolCount),
    tools: list(f.tools, text),
    message: text(f.message),
    checkedAt: text(f.checkedAt),
    confirm: f.confirm === undefined ? null : readCommandReview(f.confirm),
  };
}

// The answer of one check: a list of exactly one outcome.
export function readCheckOutcome(answer: unknown): CheckOutcome {
  const outcomes = list(answer, (value) => {
    const f = fields(value);
    const outcome = { target: text(f.target), result: f.result === null ? null : readCheckResult(f.result), error: textOrNull(f.error) };
    if ((outcome.result === null) === (outcome.error === null)) throw new Error(UNREADABLE_ANSWER);
    return outcome;
  });
  if (outcomes.length !== 1) throw new Error(UNREADABLE_ANSWER);
  return outcomes[0];
}

function readEntry(value: unknown): Entry | null {
  if (value === null || value === undefined) return null;
  const f = fields(value);
  return {
    transport: text(f.transport),
    enabled: f.enabled === null || f.enabled === undefined ? null : bool(f.enabled),
    environmentKeys: list(f.environmentKeys, text),
    headerKeys: list(f.headerKeys, text),
    fields: list(f.fields, text),
    argumentCount: number(f.argumentCount),
    endpointOrigin: textOrNull(f.endpointOrigin),
    editable: bool(f.editable),
    diagnostic: textOrNull(f.diagnostic),
  };
}

function readReview(value: unknown): Review {
  const f = fields(value);
  return {
    path: text(f.path),
    provider: text(f.provider),
    scope: text(f.scope),
    name: text(f.name),
    action: text(f.action),
    changedFields: list(f.changedFields, text),
    before: readEntry(f.before),
    after: readEntry(f.after),
    guidance: text(f.guidance),
  };
}

export function readOutcome(value: unknown): Outcome {
  const f = fields(value);
  return { target: text(f.target), ok: bool(f.ok), error: textOrNull(f.error) };
}

// The plan as shown; the answer itself goes back to the program unchanged.
export function readPlan(answer: unknown): Plan {
  const f = fields(answer);
  return {
    steps: list(f.steps, (value) => {
      const step = fields(value);
      fields(step.change);
      return { target: text(step.target), review: readReview(step.review) };
    }),
    blocked: list(f.blocked, readOutcome),
  };
}

export function readOutcomes(answer: unknown): Outcome[] {
  return list(answer, readOutcome);
}

function sortedMap(map: StringMap): StringMap {
  const sorted: StringMap = {};
  for (const key of Object.keys(map).sort(byBytes)) sorted[key] = map[key];
  return sorted;
}

// Byte order of the UTF-8 texts, which for these keys is code point order.
function byBytes(a: string, b: string): number {
  const left = [...a].map((c) => c.codePointAt(0) ?? 0);
  const right = [...b].map((c) => c.codePointAt(0) ?? 0);
  for (let i = 0; i < Math.min(left.length, right.length); i++) {
    if (left[i] !== right[i]) return left[i] - right[i];
  }
  return left.length - right.length;
}

// The server record in the order the program writes it.
export function serverJson(server: Server): Record<string, unknown> {
  const kind =
    server.transport === 'stdio'
      ? { transport: 'stdio', command: server.command, args: [...server.args], env: sortedMap(server.env) }
      : { transport: 'http', url: server.url, headers: sortedMap(server.headers) };
  return { name: server.name, ...kind, targets: [...server.targets] };
}

// A command line as it will run, each argument quoted where a reader could
// take it for two or for none.
export function commandLine(argv: readonly string[]): string {
  return argv.map((word) => (/^[\w@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`)).join(' ');
}

// What a transport runs or reaches.
export function transportText(transport: Transport): string {
  return transport.transport === 'stdio' ? commandLine([transport.command, ...transport.args]) : transport.url;
}
