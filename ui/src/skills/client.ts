// The catalogue's commands as the page sends them: each one right after
// `set_workspace_root` with the window's project, and strictly one after
// another, so that no other call can move the window's project between the
// two.
import type { AppCommand, Args, Call } from '../contract/call';

// The program's own sentence for a window without a project.
export const NO_PROJECT = 'Choose a project first';

export class CatalogClient {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly call: Call,
    private readonly projectFolder: () => string | null,
  ) {}

  send<C extends AppCommand>(cmd: C, args?: Args<C>): Promise<unknown> {
    const run = async () => {
      const path = this.projectFolder();
      if (path === null) throw new Error(NO_PROJECT);
      await this.call('set_workspace_root', { path });
      return this.call(cmd, args);
    };
    const answer = this.tail.then(run, run);
    this.tail = answer.catch(() => undefined);
    return answer;
  }
}
