// Runs `run` after `ms`; the answer cancels it. The views that keep
// following what changes elsewhere take one, so that tests run the time
// themselves.
export type Schedule = (run: () => void, ms: number) => () => void;

export const timers: Schedule = (run, ms) => {
  const timer = setTimeout(run, ms);
  return () => clearTimeout(timer);
};
