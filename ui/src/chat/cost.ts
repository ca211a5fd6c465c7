// The cost watch's window events about a running chat: the spend cap paused
// its agent (resumable), or spend tracking stopped working for it.
import { fieldsOf, numberOr } from '../views/observable';

export const COST_CAP_PAUSED = 'cost-cap-paused';
export const COST_GUARD_DEGRADED = 'cost-guard-degraded';

export type CostNotice =
  | { kind: 'paused'; runId: string; sessionId: string; cwd: string; text: string; sessionCostUsd: number; dayCostUsd: number }
  | { kind: 'degraded'; runId: string; sessionId: string; cwd: string; text: string };

// A payload without its four texts is ignored; missing costs count as 0.
export function readCostNotice(event: string, payload: unknown): CostNotice | null {
  const fields = fieldsOf(payload);
  const { runId, sessionId, cwd, message } = fields ?? {};
  if (typeof runId !== 'string' || typeof sessionId !== 'string' || typeof cwd !== 'string' || typeof message !== 'string') return null;
  if (event === COST_CAP_PAUSED) {
    return {
      kind: 'paused',
      runId,
      sessionId,
      cwd,
      text: `${message} The agent is paused, not killed.`,
      sessionCostUsd: numberOr(fields?.sessionCostUsd, 0),
      dayCostUsd: numberOr(fields?.dayCostUsd, 0),
    };
  }
  if (event === COST_GUARD_DEGRADED) {
    return { kind: 'degraded', runId, sessionId, cwd, text: `Spend tracking is unavailable for this run, so cost caps may not apply. ${message}` };
  }
  return null;
}

export function costsText(notice: Extract<CostNotice, { kind: 'paused' }>): string {
  return `This session $${notice.sessionCostUsd.toFixed(2)} · today $${notice.dayCostUsd.toFixed(2)}`;
}
