// Work for the moments the window has nothing else to do, one task a slot,
// so that a click that comes between two is answered first.
export type IdleSlot = () => Promise<void>;

export const idleSlot: IdleSlot = () =>
  new Promise((resolve) => {
    if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(() => resolve(), { timeout: 1000 });
    else setTimeout(resolve, 0);
  });

// Runs each task in an idle slot of its own; resolves once every task's
// work has ended, failed or not (a view shows its own failure when opened).
export async function whenIdle(tasks: ReadonlyArray<() => unknown>, slot: IdleSlot = idleSlot): Promise<void> {
  const running: unknown[] = [];
  for (const task of tasks) {
    await slot();
    try {
      running.push(task());
    } catch {
      // Shown by the view itself when it opens.
    }
  }
  await Promise.allSettled(running);
}

// Work that must not hold up the frame that shows a view: it starts once
// that frame is on the screen (the frame after it has begun).
export function afterShown(work: () => void): void {
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(work, 0)));
}
