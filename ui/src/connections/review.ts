// What the page shows of a plan, its outcomes and a live check, as lines
// of text: the DOM only lays them out.
import type { ChatAgent } from '../chat/agents';
import { commandLine, targetLabel, type CheckResult, type CommandReview, type Entry, type Outcome, type Plan } from './records';

export interface StepView {
  title: string;
  where: string;
  changed: string;
  before: string[];
  after: string[];
  guidance: string;
}

export interface PlanView {
  steps: StepView[];
  blocked: string[];
  // Nothing in any agent's file changes; applying only records the server.
  nothingToWrite: boolean;
}

const ACTIONS: Record<string, string> = { add: 'Add', edit: 'Change', remove: 'Remove' };

function names(list: readonly string[]): string {
  return list.length === 0 ? 'none' : list.join(', ');
}

// An entry as the program describes it: names of variables and headers,
// never their values. Absent: the agent does not have it.
export function entryLines(entry: Entry | null): string[] {
  if (entry === null) return ['Not there'];
  const lines = [`Transport: ${entry.transport}`];
  if (entry.argumentCount > 0 || entry.transport === 'stdio') lines.push(`Arguments: ${entry.argumentCount}`);
  if (entry.environmentKeys.length > 0) lines.push(`Variables: ${names(entry.environmentKeys)}`);
  if (entry.headerKeys.length > 0) lines.push(`Headers: ${names(entry.headerKeys)}`);
  if (entry.endpointOrigin !== null) lines.push(`Endpoint: ${entry.endpointOrigin}`);
  if (entry.enabled !== null) lines.push(entry.enabled ? 'Enabled' : 'Disabled');
  lines.push(`Members: ${names(entry.fields)}`);
  if (!entry.editable) lines.push('Not editable here');
  if (entry.diagnostic !== null) lines.push(entry.diagnostic);
  return lines;
}

// `agents` name the targets, as the window's agent list does.
export function planView(plan: Plan, agents: readonly ChatAgent[] = []): PlanView {
  return {
    steps: plan.steps.map(({ target, review }) => ({
      title: `${targetLabel(target, agents)} · ${ACTIONS[review.action] ?? review.action} ${review.name}`,
      where: `${review.path} (${review.scope})`,
      changed: `Changed: ${names(review.changedFields)}`,
      before: entryLines(review.before),
      after: entryLines(review.after),
      guidance: review.guidance,
    })),
    blocked: plan.blocked.map((outcome) => `${targetLabel(outcome.target, agents)}: ${outcome.error ?? 'blocked'}`),
    nothingToWrite: plan.steps.length === 0,
  };
}

export function outcomeLine(outcome: Outcome, agents: readonly ChatAgent[] = []): string {
  return `${targetLabel(outcome.target, agents)}: ${outcome.ok ? 'written' : (outcome.error ?? 'failed')}`;
}

const STATUS: Record<string, string> = { connected: 'Connected', failed: 'Failed', unsupported: 'Not checked', confirm: 'Confirm the command' };

export function checkLines(result: CheckResult): string[] {
  const lines = [`${STATUS[result.status] ?? result.status}: ${result.message}`];
  if (result.status === 'connected') {
    lines.push(result.toolCount === 1 ? '1 tool' : `${result.toolCount ?? 0} tools`);
    if (result.tools.length > 0) lines.push(result.tools.join(', '));
  }
  return lines;
}

// The command a project server would run, for the user to agree to.
export function commandReviewLines(review: CommandReview): string[] {
  return [
    `Command: ${commandLine(review.argv)}`,
    `Folder: ${review.cwd}`,
    `Variables: ${names(review.env)}`,
    `Configured in: ${review.path}`,
  ];
}
