// A run's events turned into the chat's items: the agent's words, its tool
// calls, notes and failures, the native session id for the next turn's
// resume, the questions waiting for the user, and the limit that ended it.
// Each agent prints its own JSON lines; the shape of a line tells whose it
// is (Claude Code's stream, the Codex and ACP drivers' lines, OpenCode's and
// Kilo's events), and plain text is shown as the agent's words.
import { inputSummary } from '../approvals/approvals';
import { fieldsOf, type Fields } from '../views/observable';
import type { FileChange } from './changes';
import type { ChatEvent } from './events';

// A tool call's state; "stopped" when the run was stopped under it.
export type ToolState = 'running' | 'done' | 'failed' | 'stopped';
export const TOOL_STATES: readonly ToolState[] = ['running', 'done', 'failed', 'stopped'];

// A tool call keeps its state and, once it ended, how long it took.
export type ToolItem = { kind: 'tool'; label: string; detail: string; state?: ToolState; ms?: number };

// The files a turn changed, in the folder it ran in.
export type ChangesItem = { kind: 'changes'; root: string; files: FileChange[] };

// The user's words; a handoff's document names the agent it came from.
export type UserItem = { kind: 'user'; text: string; handoffFrom?: string };

export type ChatItem = { kind: 'text' | 'note' | 'error'; text: string } | UserItem | ToolItem | ChangesItem;

export interface Question {
  id: string;
  prompt: string;
  options: string[];
  // Only Codex runs take answers while they run; other agents' questions
  // show without an answer box.
  answerable: boolean;
}

// The end of the output the quality gate keeps with its outcome.
const LOG_TAIL_CHARS = 4000;

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function filled(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function parseObject(line: string): Fields | null {
  const trimmed = line.trim();
  if (!trimmed.startsWith('{')) return null;
  try {
    return fieldsOf(JSON.parse(trimmed));
  } catch {
    return null;
  }
}

// A question a command-line agent prints as one JSON line, in any of its
// three forms: a JSON-RPC request for user input, a plain question, or a
// user-input item.
export function cliQuestion(value: Fields): { id: string; prompt: string } | null {
  const method = text(value.method);
  if (method !== null && method.length >= 16 && method.endsWith('requestUserInput')) {
    const questions = fieldsOf(value.params)?.questions;
    const first = Array.isArray(questions) ? fieldsOf(questions[0]) : null;
    const id = filled(first?.id);
    const prompt = filled(text(first?.question) ?? text(first?.prompt));
    if (id === null || prompt === null) return null;
    return { id: text(value.id) ?? id, prompt };
  }
  if (value.type === 'cli_question' || value.type === 'question') {
    const id = filled(value.id);
    const prompt = filled(text(value.prompt) ?? text(value.question));
    return id !== null && prompt !== null ? { id, prompt } : null;
  }
  const item = fieldsOf(value.item);
  if (item?.type === 'request_user_input' || item?.type === 'user_input') {
    const id = filled(text(item.id) ?? text(value.id));
    const prompt = filled(text(item.question) ?? text(item.prompt));
    return id !== null && prompt !== null ? { id, prompt } : null;
  }
  return null;
}

const CODEX_TOOL_LABELS: Readonly<Record<string, string>> = {
  command_execution: 'Shell',
  file_change: 'Edit',
  web_search: 'Search',
};

function changedPaths(changes: unknown): string {
  if (!Array.isArray(changes)) return '';
  return changes
    .map((change) => text(fieldsOf(change)?.path))
    .filter((path): path is string => path !== null)
    .join(', ');
}

function codexState(item: Fields, completed: boolean): ToolState {
  if (!completed) return 'running';
  const exitCode = item.exit_code;
  return item.status === 'failed' || (typeof exitCode === 'number' && exitCode !== 0) ? 'failed' : 'done';
}

export class StreamReducer {
  readonly items: ChatItem[];
  sessionId: string | null;
  questions: Question[] = [];
  limit: Record<string, unknown> | null = null;
  exit: { code: number | null; cancelled: boolean } | null = null;
  private readonly tools = new Map<string, number>();
  // When each running tool call was first seen, by its item's place.
  private readonly toolStarts = new Map<number, number>();
  // Whether the last item is the agent's text that streamed pieces extend.
  private textOpen = false;
  private failed = false;
  private wrote = false;
  private tail = '';
  private readonly stderr: string[] = [];

  constructor(
    readonly agent: string,
    items: ChatItem[] = [],
    sessionId: string | null = null,
    private readonly clock: () => number = () => performance.now(),
  ) {
    this.items = items;
    this.sessionId = sessionId;
  }

  // The end of the run's output, both streams, for the quality gate.
  get logTail(): string {
    return this.tail;
  }

  apply(event: ChatEvent): void {
    switch (event.kind) {
      case 'started':
        return;
      case 'line':
        this.keepTail(event.line);
        this.line(event.line);
        return;
      case 'stderr':
        this.keepTail(event.line);
        this.stderr.push(event.line);
        if (this.stderr.length > 5) this.stderr.shift();
        return;
      case 'notice':
        // Told beside the agent's words: it neither fails the run nor stands for a reply.
        this.items.push({ kind: 'note', text: event.text });
        this.textOpen = false;
        return;
      case 'exit':
        this.end(event);
        return;
    }
  }

  private keepTail(line: string): void {
    this.tail = `${this.tail}${line}\n`;
    if (this.tail.length > LOG_TAIL_CHARS * 2) this.tail = this.tail.slice(-LOG_TAIL_CHARS);
  }

  private end(event: Extract<ChatEvent, { kind: 'exit' }>): void {
    this.textOpen = false;
    const left: ToolState = event.cancelled ? 'stopped' : event.code === 0 ? 'done' : 'failed';
    for (const index of [...this.toolStarts.keys()]) this.settleTool(index, left);
    this.exit = { code: event.code, cancelled: event.cancelled };
    this.questions = [];
    this.tail = this.tail.slice(-LOG_TAIL_CHARS);
    if (event.cancelled) {
      this.push({ kind: 'note', text: 'Stopped' });
      return;
    }
    if (event.limit !== null) {
      this.limit = event.limit;
      const matched = text(event.limit.matched);
      this.push({ kind: 'error', text: matched ? `The agent hit a usage limit: ${matched}` : 'The agent hit a usage limit' });
      return;
    }
    if (event.code === 0 || this.failed) return;
    const said = this.stderr.length > 0 ? `\n${this.stderr.join('\n')}` : '';
    const how = event.code === null ? 'The agent was stopped before it finished' : `The agent exited with code ${event.code}`;
    this.push({ kind: 'error', text: `${how}${said}` });
  }

  private line(line: string): void {
    if (line.trim() === '') return;
    const value = parseObject(line);
    if (value === null) {
      this.appendText(this.textOpen ? `\n${line}` : line);
      return;
    }
    this.takeSession(value);
    if (typeof value.acp === 'string') return this.acp(value);
    if (this.agent === 'codex' && this.codex(value)) return;
    if (this.claude(value) || this.opencode(value)) return;
    const question = cliQuestion(value);
    if (question !== null) {
      this.ask({ ...question, options: [], answerable: false });
      return;
    }
    const said = text(value.response) ?? text(value.result) ?? text(value.text);
    if (said !== null && said.trim() !== '') this.say(said);
  }

  private takeSession(value: Fields): void {
    const id =
      filled(value.session_id) ??
      filled(value.sessionID) ??
      filled(value.thread_id) ??
      (value.acp === 'session' ? filled(value.sessionId) : null);
    if (id !== null) this.sessionId = id;
  }

  // A whole message from the agent.
  private say(words: string): void {
    this.push({ kind: 'text', text: words });
    this.textOpen = false;
  }

  // A piece of a message that the next pieces extend.
  private appendText(piece: string): void {
    const last = this.items[this.items.length - 1];
    if (this.textOpen && last?.kind === 'text') {
      this.items[this.items.length - 1] = { kind: 'text', text: last.text + piece };
    } else {
      this.push({ kind: 'text', text: piece.replace(/^\n/, '') });
      this.textOpen = true;
    }
  }

  private push(item: ChatItem): void {
    this.items.push(item);
    this.textOpen = false;
    this.wrote = true;
    if (item.kind === 'error') this.failed = true;
  }

  private tool(key: string | null, label: string, detail: string, state: ToolState): void {
    const known = key === null ? undefined : this.tools.get(key);
    if (known !== undefined && this.items[known]?.kind === 'tool') {
      const before = this.items[known] as ToolItem;
      this.items[known] = { ...before, label: label || before.label, detail: detail || before.detail };
      if (state !== 'running') this.settleTool(known, state);
      return;
    }
    this.push({ kind: 'tool', label, detail, state });
    const index = this.items.length - 1;
    if (key !== null) this.tools.set(key, index);
    if (state === 'running') this.toolStarts.set(index, this.clock());
  }

  private settleTool(index: number, state: ToolState): void {
    const item = this.items[index];
    const started = this.toolStarts.get(index);
    if (item?.kind !== 'tool' || started === undefined) return;
    this.toolStarts.delete(index);
    this.items[index] = { ...item, state, ms: Math.max(0, Math.round(this.clock() - started)) };
  }

  // A tool call that ended, known only by its key.
  private toolEnded(key: string | null, state: ToolState): void {
    const known = key === null ? undefined : this.tools.get(key);
    if (known !== undefined) this.settleTool(known, state);
  }

  private ask(question: Question): void {
    this.questions = [...this.questions.filter((waiting) => waiting.id !== question.id), question];
  }

  private acp(value: Fields): void {
    switch (value.acp) {
      case 'note':
        if (filled(value.text)) this.push({ kind: 'note', text: value.text as string });
        return;
      case 'error':
        this.push({ kind: 'error', text: filled(value.message) ?? 'The agent failed' });
        return;
      case 'done':
        this.textOpen = false;
        return;
      case 'update':
        this.acpUpdate(fieldsOf(value.update) ?? {});
        return;
    }
  }

  private acpUpdate(update: Fields): void {
    switch (update.sessionUpdate) {
      case 'agent_message_chunk': {
        const piece = text(fieldsOf(update.content)?.text);
        if (piece !== null) this.appendText(piece);
        return;
      }
      case 'tool_call':
      case 'tool_call_update': {
        const key = filled(update.toolCallId);
        const title = text(update.title) ?? '';
        const label = title !== '' ? title : (text(update.kind) ?? (update.sessionUpdate === 'tool_call' ? 'Tool' : ''));
        const status = text(update.status);
        this.tool(key, label, '', status === 'failed' ? 'failed' : status === 'completed' ? 'done' : 'running');
        return;
      }
    }
  }

  // The Codex driver's lines; false when the line is none of them.
  private codex(value: Fields): boolean {
    switch (value.type) {
      case 'thread.started':
      case 'turn.completed':
        return true;
      case 'turn.failed':
        this.push({ kind: 'error', text: filled(fieldsOf(value.error)?.message) ?? 'Codex turn failed' });
        return true;
      case 'question': {
        const id = filled(value.id);
        const prompt = filled(value.prompt);
        const options = Array.isArray(value.options) ? value.options.filter((option): option is string => typeof option === 'string') : [];
        if (id !== null && prompt !== null) this.ask({ id, prompt, options, answerable: true });
        return true;
      }
      case 'question.expired':
        this.questions = this.questions.filter((question) => question.id !== value.id);
        return true;
      case 'item.started':
      case 'item.completed':
        this.codexItem(fieldsOf(value.item) ?? {}, value.type === 'item.completed');
        return true;
      default:
        return false;
    }
  }

  private codexItem(item: Fields, completed: boolean): void {
    const type = text(item.type) ?? '';
    const key = filled(item.id);
    if (type === 'agent_message') {
      if (completed && filled(item.text)) this.say(item.text as string);
      return;
    }
    if (type === 'error') {
      if (completed) this.push({ kind: 'error', text: filled(item.message) ?? 'Codex reported an error' });
      return;
    }
    if (type === 'mcp_tool_call') {
      const name = [text(item.server), text(item.tool)].filter(Boolean).join('.');
      this.tool(key, name || 'Tool', inputSummary(item.arguments ?? null), codexState(item, completed));
      return;
    }
    const label = CODEX_TOOL_LABELS[type];
    if (label === undefined) return;
    let detail = '';
    if (type === 'command_execution') {
      detail = text(item.command) ?? '';
      if (completed && typeof item.exit_code === 'number' && item.exit_code !== 0) detail += ` (exit ${item.exit_code})`;
    } else if (type === 'file_change') {
      detail = changedPaths(item.changes);
    } else {
      detail = text(item.query) ?? '';
    }
    this.tool(key, label, detail, codexState(item, completed));
  }

  // Claude Code's stream-json; false when the line is none of its events.
  private claude(value: Fields): boolean {
    switch (value.type) {
      case 'system':
        return true;
      case 'assistant': {
        const content = fieldsOf(value.message)?.content;
        if (!Array.isArray(content)) return true;
        for (const block of content.map(fieldsOf)) {
          if (block?.type === 'text' && filled(block.text)) this.say(block.text as string);
          if (block?.type === 'tool_use') this.tool(filled(block.id), text(block.name) ?? 'Tool', inputSummary(block.input ?? null), 'running');
        }
        return true;
      }
      case 'user': {
        const content = fieldsOf(value.message)?.content;
        for (const block of Array.isArray(content) ? content.map(fieldsOf) : []) {
          if (block?.type === 'tool_result') this.toolEnded(filled(block.tool_use_id), block.is_error === true ? 'failed' : 'done');
        }
        return true;
      }
      case 'result':
        if (value.is_error === true || (typeof value.subtype === 'string' && value.subtype !== 'success')) {
          this.push({ kind: 'error', text: filled(value.result) ?? `Claude Code ended with ${String(value.subtype ?? 'an error')}` });
        } else if (!this.wrote && filled(value.result)) {
          this.say(value.result as string);
        }
        return true;
      default:
        return false;
    }
  }

  // OpenCode's and Kilo Code's JSON events; false when the line is none.
  private opencode(value: Fields): boolean {
    const part = fieldsOf(value.part);
    switch (value.type) {
      case 'step_start':
      case 'step_finish':
        return part !== null;
      case 'text':
        if (part === null) return false;
        if (filled(part.text)) this.say(part.text as string);
        return true;
      case 'tool_use': {
        if (part === null) return false;
        const state = fieldsOf(part.state) ?? {};
        const detail = text(state.title) || inputSummary(state.input ?? null);
        const status = state.status === 'error' ? 'failed' : state.status === 'completed' ? 'done' : 'running';
        this.tool(filled(part.callID) ?? filled(part.id), text(part.tool) ?? 'Tool', detail, status);
        return true;
      }
      case 'error': {
        const error = fieldsOf(value.error);
        const message = text(fieldsOf(error?.data)?.message) ?? text(error?.message) ?? text(error?.name);
        this.push({ kind: 'error', text: message ?? 'The agent reported an error' });
        return true;
      }
      default:
        return false;
    }
  }
}
