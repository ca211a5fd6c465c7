// The files a turn changed. The project's line counts against its last
// commit are read before and after the turn: a file whose counts moved, or
// that appeared or went, is one the turn changed, and is listed with its
// counts after the turn.
import { UNREADABLE_ANSWER } from '../contract/call';
import { fieldsOf } from '../views/observable';

export interface FileChange {
  path: string;
  // None for a binary file, or one too large to count.
  added: number | null;
  removed: number | null;
}

function count(value: unknown): number | null {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : null;
}

export function readFileChange(value: unknown): FileChange | null {
  const fields = fieldsOf(value);
  if (fields === null || typeof fields.path !== 'string' || fields.path === '') return null;
  return { path: fields.path, added: count(fields.added), removed: count(fields.removed) };
}

// The endpoint's answer to "git.line_changes"; none where the folder has no
// repository.
export function readLineChanges(value: unknown): FileChange[] | null {
  const fields = fieldsOf(value);
  if (fields?.available === false) return null;
  const files = fields?.files;
  if (!Array.isArray(files)) throw new Error(UNREADABLE_ANSWER);
  return files.map(readFileChange).filter((file): file is FileChange => file !== null);
}

export function changedBetween(before: readonly FileChange[], after: readonly FileChange[]): FileChange[] {
  const earlier = new Map(before.map((file) => [file.path, file]));
  const now = new Set(after.map((file) => file.path));
  const moved = after.filter((file) => {
    const was = earlier.get(file.path);
    return was === undefined || was.added !== file.added || was.removed !== file.removed;
  });
  const gone = before.filter((file) => !now.has(file.path)).map((file) => ({ path: file.path, added: 0, removed: 0 }));
  return [...moved, ...gone];
}
