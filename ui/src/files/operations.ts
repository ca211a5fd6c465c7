// Changes to the project's entries from the file tree. Renaming and moving
// to the Trash first read the entry's revision with files.state, so the
// endpoint refuses the change when the entry changed since.
import { fieldsOf, textOf, type Machine } from './machine';

export class FileOperations {
  constructor(
    private readonly machine: Machine,
    private readonly projectRoot: string,
  ) {}

  async rename(path: string, destination: string): Promise<void> {
    const revision = await this.revision(path);
    await this.request('files.rename', { path, destination, revision });
  }

  async trash(path: string): Promise<void> {
    const revision = await this.revision(path);
    await this.request('files.trash', { path, revision });
  }

  async createFolder(path: string): Promise<void> {
    await this.request('files.create_folder', { path });
  }

  async reveal(path: string): Promise<void> {
    await this.request('files.reveal', { path });
  }

  private async revision(path: string): Promise<string> {
    return textOf(fieldsOf(await this.request('files.state', { path })), 'revision');
  }

  private request(method: string, params: Record<string, unknown>): Promise<unknown> {
    return this.machine.request(method, params, { projectRoot: this.projectRoot });
  }
}
