// A project on a fake disk that answers the file methods as the endpoint does.
import type { Machine } from '../machine';

export const CHANGED = 'file changed on disk; your edits are still open. Reload the disk version or save your edits as a new file';

export class FakeProject implements Machine {
  files = new Map<string, string>();
  readOnly = new Map<string, string>();
  calls: Array<{ method: string; params: Record<string, unknown>; projectRoot: string | null | undefined }> = [];
  revisions = new Map<string, string>();
  generations: number[] = [];
  // As the endpoint: the highest generation per project, kind and client.
  private readonly searched = new Map<string, number>();

  async request(method: string, params: Record<string, unknown> = {}, options: { projectRoot?: string | null } = {}) {
    this.calls.push({ method, params, projectRoot: options.projectRoot });
    const path = params.path as string;
    switch (method) {
      case 'files.read':
        return this.document(path);
      case 'files.save': {
        const content = params.content as string;
        if (!('expected_content' in params)) {
          if (this.files.has(path)) throw new Error('a file already exists at this path; choose another name');
        } else {
          if (!this.files.has(path)) throw new Error('file changed or was removed on disk; reload before saving');
          if (this.readOnly.has(path)) throw new Error(this.readOnly.get(path));
          if (this.files.get(path) !== params.expected_content) throw new Error(CHANGED);
        }
        this.files.set(path, content);
        return this.document(path);
      }
      case 'files.list': {
        const prefix = path === '' ? '' : `${path}/`;
        const names = [...this.files.keys()].filter((file) => file.startsWith(prefix) && !file.slice(prefix.length).includes('/'));
        const entries = names.sort().map((file) => ({ name: file.slice(prefix.length), path: file, isDirectory: false, isSymlink: false, accessible: true }));
        return { path, entries, truncated: false };
      }
      case 'files.search': {
        this.generations.push(params.generation as number);
        this.takeGeneration(options.projectRoot, params);
        const query = params.query as string;
        const paths = [...this.files.keys()].sort();
        if (!params.content) {
          return { matches: paths.filter((file) => file.includes(query)).map((file) => ({ path: file, line: null, column: null, text: '' })), truncated: false };
        }
        const matches = [];
        for (const file of paths) {
          const lines = (this.files.get(file) ?? '').split('\n');
          for (let index = 0; index < lines.length; index++) {
            const column = lines[index].indexOf(query);
            if (column >= 0) matches.push({ path: file, line: index + 1, column: column + 1, text: lines[index] });
          }
        }
        return { matches, truncated: false, scanned: paths.length, skipped: 0 };
      }
      case 'files.state':
        return { path, isDirectory: false, revision: this.revisions.get(path) ?? '0000000000000001' };
      case 'files.rename':
      case 'files.trash':
        if (params.revision !== (this.revisions.get(path) ?? '0000000000000001')) {
          throw new Error('This item changed on disk. Refresh and review the operation again');
        }
        return {};
      default:
        return {};
    }
  }

  private takeGeneration(projectRoot: string | null | undefined, params: Record<string, unknown>) {
    const client = typeof params.client === 'string' ? params.client : '';
    const key = JSON.stringify([projectRoot, params.content === true, client]);
    const generation = params.generation as number;
    if ((this.searched.get(key) ?? -1) >= generation) throw new Error('Search cancelled');
    this.searched.set(key, generation);
  }

  private document(path: string) {
    if (!this.files.has(path)) throw new Error('file or folder is no longer available');
    return { path, content: this.files.get(path), sizeBytes: 1, readOnly: this.readOnly.get(path) ?? null };
  }

  saves() {
    return this.calls.filter((call) => call.method === 'files.save').map((call) => call.params);
  }
}

