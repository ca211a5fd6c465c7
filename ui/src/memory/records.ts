// The memory records as the memory commands exchange them: the status
// report, a connection's preview and receipt, and the bridge settings.
// Answers are read for the fields this page shows; anything else is the
// other side's fault, shown rather than half-read.
import { agentName, type ChatAgent } from '../chat/agents';
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf, listOf, type Fields } from '../views/observable';

export interface Evidence {
  cli: string;
  scope: string;
  path: string;
  kind: string;
  detail: string;
}

export interface Candidate {
  id: string;
  name: string;
  known: boolean;
  capture: boolean;
  recall: boolean;
  badge: string;
  evidence: Evidence[];
  alsoVisibleTo: string[];
  tools: string[];
  checkNote: string | null;
}

export interface RuleFile {
  path: string;
  scope: string;
}

export interface Note {
  path: string;
  message: string;
}

export interface ModelChoice {
  id: string;
  label: string;
  providerFlag: string;
  keyEnv: string | null;
  detail: string;
  warning: string | null;
  sourceUrl: string;
}

export type DecisionKind = 'single' | 'pick' | 'offer-claude-mem';

export interface Decision {
  kind: DecisionKind;
  headline: string;
  models: ModelChoice[];
}

export interface StatusReport {
  checked: boolean;
  candidates: Candidate[];
  ruleFiles: RuleFile[];
  notes: Note[];
  decision: Decision;
  bridge: string | null;
}

export interface ClientRow {
  cli: string;
  badge: string;
  mode: string;
}

export interface Skip {
  cli: string;
  reason: string;
}

export interface HealthItem {
  label: string;
  ok: boolean;
}

export interface Receipt {
  id: string;
  tool: string;
  ok: boolean;
  error: string | null;
  commands: string[][];
  files: string[];
  skipped: Skip[];
  notes: string[];
  health: HealthItem[];
  uninstall: string[][];
  clients: ClientRow[];
}

export interface BridgeAssignment {
  backend: string;
  nativeCapture: string;
  noteModel: string | null;
}

export interface Preview {
  tool: string;
  clients: ClientRow[];
  skipped: Skip[];
  notes: string[];
  preview: string;
  bridge: BridgeAssignment;
}

export interface BridgeSettings {
  backend: string;
  nativeCapture: string;
  noteModel: string;
}

// The agent CLIs a memory tool can be connected to, in the engine's order,
// with what each one is while the window's agent list does not name it.
export const MEMORY_CLIS: ReadonlyArray<readonly [string, string]> = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex'],
  ['copilot', 'GitHub Copilot'],
  ['opencode', 'OpenCode'],
  ['kilo', 'Kilo Code'],
  ['antigravity', 'Antigravity'],
  ['pi', 'Pi'],
  ['goose', 'goose'],
  ['muse', 'Muse'],
  ['kimi', 'Kimi Code'],
  ['grok', 'Grok'],
  ['hermes', 'Hermes Agent'],
  ['gemini', 'Gemini CLI'],
  ['cursor', 'Cursor Agent'],
  ['cline', 'Cline'],
  ['freebuff', 'Freebuff'],
];

// A CLI by the name the window's agent list gives the agent.
export function cliLabel(id: string, agents: readonly ChatAgent[] = []): string {
  const listed = agentName(agents, id);
  return listed !== id ? listed : (MEMORY_CLIS.find(([cli]) => cli === id)?.[1] ?? id);
}

function must<T>(value: T | null | undefined): T {
  if (value === null || value === undefined) throw new Error(UNREADABLE_ANSWER);
  return value;
}

function text(fields: Fields, key: string): string {
  const value = fields[key];
  if (typeof value !== 'string') throw new Error(UNREADABLE_ANSWER);
  return value;
}

function textOrNull(fields: Fields, key: string): string | null {
  const value = fields[key];
  if (value === null || value === undefined) return null;
  if (typeof value !== 'string') throw new Error(UNREADABLE_ANSWER);
  return value;
}

function flag(fields: Fields, key: string): boolean {
  const value = fields[key];
  if (typeof value !== 'boolean') throw new Error(UNREADABLE_ANSWER);
  return value;
}

function texts(value: unknown): string[] {
  return listOf(value, (entry) => (typeof entry === 'string' ? entry : null));
}

function records<T>(value: unknown, read: (fields: Fields) => T): T[] {
  return listOf(value, (entry) => read(must(fieldsOf(entry))));
}

const readEvidence = (fields: Fields): Evidence => ({
  cli: text(fields, 'cli'),
  scope: text(fields, 'scope'),
  path: text(fields, 'path'),
  kind: text(fields, 'kind'),
  detail: text(fields, 'detail'),
});

const readCandidate = (fields: Fields): Candidate => ({
  id: text(fields, 'id'),
  name: text(fields, 'name'),
  known: flag(fields, 'known'),
  capture: flag(fields, 'capture'),
  recall: flag(fields, 'recall'),
  badge: text(fields, 'badge'),
  evidence: records(fields.evidence, readEvidence),
  alsoVisibleTo: texts(fields.alsoVisibleTo),
  tools: texts(fields.tools),
  checkNote: textOrNull(fields, 'checkNote'),
});

const readModel = (fields: Fields): ModelChoice => ({
  id: text(fields, 'id'),
  label: text(fields, 'label'),
  providerFlag: text(fields, 'providerFlag'),
  keyEnv: textOrNull(fields, 'keyEnv'),
  detail: text(fields, 'detail'),
  warning: textOrNull(fields, 'warning'),
  sourceUrl: text(fields, 'sourceUrl'),
});

function readDecision(fields: Fields): Decision {
  const kind = text(fields, 'kind');
  if (kind !== 'single' && kind !== 'pick' && kind !== 'offer-claude-mem') throw new Error(UNREADABLE_ANSWER);
  return { kind, headline: text(fields, 'headline'), models: records(fields.models ?? [], readModel) };
}

export function readStatus(answer: unknown): StatusReport {
  const fields = must(fieldsOf(answer));
  return {
    checked: flag(fields, 'checked'),
    candidates: records(fields.candidates, readCandidate),
    ruleFiles: records(fields.ruleFiles, (row) => ({ path: text(row, 'path'), scope: text(row, 'scope') })),
    notes: records(fields.notes, (row) => ({ path: text(row, 'path'), message: text(row, 'message') })),
    decision: readDecision(must(fieldsOf(fields.decision))),
    bridge: textOrNull(fields, 'bridge'),
  };
}

const readClient = (fields: Fields): ClientRow => ({ cli: text(fields, 'cli'), badge: text(fields, 'badge'), mode: text(fields, 'mode') });
const readSkip = (fields: Fields): Skip => ({ cli: text(fields, 'cli'), reason: text(fields, 'reason') });
const argvs = (value: unknown): string[][] => listOf(value, (entry) => (Array.isArray(entry) ? texts(entry) : null));

export function readReceipt(answer: unknown): Receipt {
  const fields = must(fieldsOf(answer));
  return {
    id: text(fields, 'id'),
    tool: text(fields, 'tool'),
    ok: flag(fields, 'ok'),
    error: textOrNull(fields, 'error'),
    commands: argvs(fields.commands),
    files: texts(fields.files),
    skipped: records(fields.skipped, readSkip),
    notes: texts(fields.notes),
    health: records(fields.health, (row) => ({ label: text(row, 'label'), ok: flag(row, 'ok') })),
    uninstall: argvs(fields.uninstall),
    clients: records(fields.clients, readClient),
  };
}

export function readPreview(answer: unknown): Preview {
  const fields = must(fieldsOf(answer));
  const bridge = must(fieldsOf(fields.bridge));
  return {
    tool: text(fields, 'tool'),
    clients: records(fields.clients, readClient),
    skipped: records(fields.skipped, readSkip),
    notes: texts(fields.notes),
    preview: text(fields, 'preview'),
    bridge: { backend: text(bridge, 'backend'), nativeCapture: text(bridge, 'nativeCapture'), noteModel: textOrNull(bridge, 'noteModel') },
  };
}

export function readBridgeSettings(answer: unknown): BridgeSettings {
  const fields = must(fieldsOf(answer));
  return { backend: text(fields, 'backend'), nativeCapture: text(fields, 'nativeCapture'), noteModel: text(fields, 'noteModel') };
}

// The kept-file sentences of an undo; empty when every file was put back.
export function readKept(answer: unknown): string[] {
  return texts(answer);
}

const CANONICAL_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

export function isReceiptId(id: string): boolean {
  return CANONICAL_ID.test(id);
}

// A failed connection leaves a receipt on disk; its error's last line is
// "Receipt: <id>".
export function receiptIdOfError(error: string): string | null {
  const lines = error.split('\n');
  const last = lines[lines.length - 1] ?? '';
  if (!last.startsWith('Receipt: ')) return null;
  const id = last.slice('Receipt: '.length);
  return isReceiptId(id) ? id : null;
}

export function argvText(argv: readonly string[]): string {
  return argv.join(' ');
}
