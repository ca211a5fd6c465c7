// A chat turn as the program takes it, the events of its run, and the one
// way this page sends turns and stops runs: the machine endpoint's
// chats.send and chats.stop.
import { fieldsOf } from '../views/observable';

export interface ClaudeProfile {
  id: string;
  name: string;
  executablePath: string;
  args: string[];
  configDir: string | null;
}

// An agent with the folder and Claude profile it works with, as the
// commands that read an agent's own files take them.
export interface AgentPlace {
  agent: string;
  cwd: string;
  claudeProfile: ClaudeProfile | null;
}

export interface ChatTurn {
  runId: string;
  agent: string;
  cwd: string;
  prompt: string;
  resume: string | null;
  model: string | null;
  mode: string | null;
  recap: string | null;
  claudeProfile: ClaudeProfile | null;
  chatId: string | null;
}

export type ChatEvent =
  | { kind: 'started'; pid: number; model: string | null }
  | { kind: 'line'; line: string }
  | { kind: 'stderr'; line: string }
  | { kind: 'notice'; text: string }
  | { kind: 'exit'; code: number | null; cancelled: boolean; limit: Record<string, unknown> | null };

// One event as the channel delivers it; null for anything else.
export function readChatEvent(message: unknown): ChatEvent | null {
  const fields = fieldsOf(message);
  switch (fields?.kind) {
    case 'started':
      return {
        kind: 'started',
        pid: typeof fields.pid === 'number' ? fields.pid : 0,
        model: typeof fields.model === 'string' ? fields.model : null,
      };
    case 'line':
    case 'stderr':
      return typeof fields.line === 'string' ? { kind: fields.kind, line: fields.line } : null;
    case 'notice':
      return typeof fields.text === 'string' ? { kind: 'notice', text: fields.text } : null;
    case 'exit':
      return {
        kind: 'exit',
        code: typeof fields.code === 'number' ? fields.code : null,
        cancelled: fields.cancelled === true,
        limit: fieldsOf(fields.limit),
      };
    default:
      return null;
  }
}

export interface RunIds {
  runId: string;
  chatId: string;
}

export interface ChatTransport {
  // Runs one turn. Events reach `onEvent` in order, "exit" last; the promise
  // settles once the run has ended, or fails with the sentence that refused
  // the turn before anything started.
  send(turn: ChatTurn, onEvent: (event: ChatEvent) => void): Promise<void>;
  stop(run: RunIds): Promise<void>;
}

// What the machine transport needs of the window's machine client.
export interface ChatRequests {
  request(method: string, params?: Record<string, unknown>, options?: { onChat?: (event: unknown) => void }): Promise<unknown>;
}

// Turns through the machine endpoint: "chats.send" streams the turn's
// events as chat events of its request and replies once the run has ended;
// "chats.stop" takes the run id as the chat id that "chats.send" answered.
export function machineTransport(machine: ChatRequests): ChatTransport {
  return {
    async send(turn, onEvent) {
      await machine.request('chats.send', { turn }, {
        onChat: (message) => {
          const event = readChatEvent(message);
          if (event !== null) onEvent(event);
        },
      });
    },
    async stop(run) {
      await machine.request('chats.stop', { chat_id: run.runId });
    },
  };
}
