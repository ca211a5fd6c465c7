// Timers the test fires itself.
import type { Schedule } from '../views/schedule';

export function timers() {
  const pending: Array<{ run: () => void; ms: number }> = [];
  const schedule: Schedule = (run, ms) => {
    const entry = { run, ms };
    pending.push(entry);
    return () => {
      const at = pending.indexOf(entry);
      if (at >= 0) pending.splice(at, 1);
    };
  };
  const fire = async () => {
    const entry = pending.shift();
    entry?.run();
    await settled();
  };
  return { pending, schedule, fire };
}

export const settled = () => new Promise((resolve) => setTimeout(resolve, 0));
