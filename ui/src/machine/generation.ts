// Search generations: the endpoint runs a search only when its generation is
// above every earlier one of the same project, kind and client. Each
// instance is a client of its own, named by a fresh id, so its count starts
// at 1 and owes nothing to the clock: a reload or a clock that moved back
// never leaves a page's searches below what an earlier page sent.
import { randomUuid } from '../uuid';

export class SearchGenerations {
  readonly client: string;
  private readonly last = new Map<string, number>();

  constructor(uuid: () => string = randomUuid) {
    this.client = uuid();
  }

  next(projectRoot: string, content: boolean): number {
    const key = keyOf(projectRoot, content);
    const value = (this.last.get(key) ?? 0) + 1;
    this.last.set(key, value);
    return value;
  }

  // Whether no search of the same project and kind was sent since.
  isLatest(projectRoot: string, content: boolean, generation: number): boolean {
    return this.last.get(keyOf(projectRoot, content)) === generation;
  }
}

function keyOf(projectRoot: string, content: boolean): string {
  return `${content ? 'content' : 'name'}\u0000${projectRoot}`;
}
