// Search generations: the endpoint runs a search only when its generation is
// above every earlier one of the same project and kind, for the life of the
// program. A counter that began at 0 on each page load would make every
// search after a reload stale, so the counter starts from the clock and is
// raised by at least one per search.
export class SearchGenerations {
  private readonly last = new Map<string, number>();

  constructor(private readonly now: () => number = Date.now) {}

  next(projectRoot: string, content: boolean): number {
    const key = keyOf(projectRoot, content);
    const value = Math.max((this.last.get(key) ?? 0) + 1, Math.floor(this.now()));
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
