import { UNREADABLE_ANSWER } from '../contract/call';

// A view's state with listeners that redraw it when it changes, and the
// readers of command answers that the views share.
export class Observable {
  private readonly listeners = new Set<() => void>();

  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected changed(): void {
    for (const listener of this.listeners) listener();
  }
}

export type Fields = Record<string, unknown>;

export function fieldsOf(value: unknown): Fields | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Fields) : null;
}

export function textOr<T>(value: unknown, fallback: T): string | T {
  return typeof value === 'string' ? value : fallback;
}

export function numberOr<T>(value: unknown, fallback: T): number | T {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// A list answer; an entry that does not read makes the whole answer unreadable.
export function listOf<T>(answer: unknown, read: (entry: unknown) => T | null): T[] {
  const entries = Array.isArray(answer) ? answer.map(read) : [null];
  if (entries.includes(null)) throw new Error(UNREADABLE_ANSWER);
  return entries as T[];
}

// An answer of one object; one that does not read is unreadable.
export function readOrFail<T>(value: unknown, read: (value: unknown) => T | null): T {
  const result = read(value);
  if (result === null) throw new Error(UNREADABLE_ANSWER);
  return result;
}

export function timeText(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString();
}
