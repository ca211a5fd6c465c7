// The application's commands as the page calls them: one table
// (commands.json) of every command with the argument keys the page passes,
// and a call that takes only those. The desktop's tests read the same table
// and check that the program reads exactly these keys. Each key's value in
// the table says what the page passes there; only the keys are checked.
import { invoke as shellInvoke, type Invoke } from '../bridge';
import table from './commands.json';

type Table = typeof table.commands;
export type AppCommand = keyof Table;
export type ArgKey<C extends AppCommand> = keyof Table[C] & string;
export type Args<C extends AppCommand> = { [K in ArgKey<C>]?: unknown };

// An answer whose shape this page does not know.
export const UNREADABLE_ANSWER = 'The app sent something this screen cannot read.';

export type Call = <C extends AppCommand>(cmd: C, args?: Args<C>) => Promise<unknown>;

const COMMANDS: Readonly<Record<string, Readonly<Record<string, string>>>> = table.commands;

// Commands of the program that the page never calls: chat turns, files, git
// and GitHub go through the machine endpoint.
export const NEVER_CALLED: readonly string[] = table.neverCalled;

export function argKeys(cmd: string): readonly string[] | undefined {
  const keys = COMMANDS[cmd];
  return keys ? Object.keys(keys) : undefined;
}

// A call outside the table is this page's own fault: it fails without
// reaching the program.
export function contractCall(invoke: Invoke): Call {
  return (cmd, args = {}) => {
    const keys = argKeys(cmd);
    if (!keys) return Promise.reject(new Error(`${cmd} is not an application command`));
    const unknown = Object.keys(args).filter((key) => !keys.includes(key));
    if (unknown.length > 0) return Promise.reject(new Error(`${cmd} takes no argument ${unknown.join(', ')}`));
    return invoke(cmd, args);
  };
}

export const call: Call = contractCall(shellInvoke);
