// Calls of one kind for one tab go out one at a time: commands may be
// handled concurrently on the other side, so keys sent side by side could
// arrive reordered. What queues up meanwhile is merged into the next call.
export class SerialSender<T> {
  private queued: T | undefined;
  private sending = false;

  constructor(
    private readonly send: (value: T) => Promise<void>,
    private readonly merge: (queued: T, next: T) => T,
  ) {}

  push(value: T): void {
    this.queued = this.queued === undefined ? value : this.merge(this.queued, value);
    if (!this.sending) void this.drain();
  }

  private async drain(): Promise<void> {
    this.sending = true;
    while (this.queued !== undefined) {
      const value = this.queued;
      this.queued = undefined;
      await this.send(value);
    }
    this.sending = false;
  }
}
