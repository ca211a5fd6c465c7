// The machine-hours view: how long this computer worked with agent work open
// (active) and without (idle), in total, per project and per agent, beside
// the plan's hours.
import { errorText } from '../bridge';
import { agentName, type KnownAgents } from '../chat/agents';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { h } from '../dom';
import { button, cells, dataTable, inlineError, page, pageHeader, progress, type Part } from '../kit';
import { RefreshCw } from '../kit/icons';
import type { MachineClient } from './client';

export interface UsageSlice {
  name: string;
  activeSeconds: number;
  idleSeconds: number;
}

export interface UsageSnapshot {
  plan: string;
  includedHours: number;
  usedHours: number;
  leftHours: number;
  activeSeconds: number;
  idleSeconds: number;
  byProject: UsageSlice[];
  byAgent: UsageSlice[];
}


function record(value: unknown): Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(UNREADABLE_ANSWER);
  return value as Record<string, unknown>;
}

const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function slices(value: unknown): UsageSlice[] {
  if (!Array.isArray(value)) return [];
  return value.map((entry) => {
    const item = record(entry);
    return { name: typeof item.name === 'string' ? item.name : '', activeSeconds: number(item.activeSeconds), idleSeconds: number(item.idleSeconds) };
  });
}

export function readUsage(value: unknown): UsageSnapshot {
  const fields = record(value);
  return {
    plan: typeof fields.plan === 'string' ? fields.plan : '',
    includedHours: number(fields.includedHours),
    usedHours: number(fields.usedHours),
    leftHours: number(fields.leftHours),
    activeSeconds: number(fields.activeSeconds),
    idleSeconds: number(fields.idleSeconds),
    byProject: slices(fields.byProject),
    byAgent: slices(fields.byAgent),
  };
}

// Seconds as hours and minutes: 0:00, 1:05, 123:59.
export function hoursText(seconds: number): string {
  const minutes = Math.floor(Math.max(seconds, 0) / 60);
  return `${Math.floor(minutes / 60)}:${String(minutes % 60).padStart(2, '0')}`;
}

export class HoursView {
  readonly element = h('div', { class: 'hours' });
  // A machine session ran: hours are recorded, or one came up since the
  // window opened. Before that there are no hours to show.
  hasSession = false;

  constructor(
    private readonly call: Call,
    // The window's agents, by which the agents' rows are named.
    private readonly agents: KnownAgents,
  ) {}

  // Follows the machine's sessions and asks once for recorded hours;
  // `found` is told when the first session shows.
  async watch(machine: Pick<MachineClient, 'onEvent'>, found: () => void): Promise<void> {
    const seen = () => {
      if (this.hasSession) return;
      this.hasSession = true;
      found();
    };
    machine.onEvent((event) => {
      if (event.kind === 'session' && event.state !== 'down') seen();
    });
    try {
      const usage = readUsage(await this.call('machine_usage'));
      if (usage.activeSeconds + usage.idleSeconds > 0) seen();
    } catch {
      // No hours store: nothing recorded to show.
    }
  }

  async open(): Promise<void> {
    this.show(progress('Reading the machine hours…'));
    try {
      this.render(readUsage(await this.call('machine_usage')));
    } catch (error) {
      this.show(inlineError(errorText(error)));
    }
  }

  private show(...children: Part[]): void {
    const refresh = button('Refresh', () => void this.open(), { variant: 'ghost', icon: RefreshCw });
    this.element.replaceChildren(page(pageHeader({ title: 'Machine hours', description: 'The hours your cloud machine was active this period.', actions: [refresh] }), ...children));
  }

  private render(usage: UsageSnapshot): void {
    const table = (title: string, rows: UsageSlice[], empty: string, name = (label: string) => label) =>
      dataTable(
        [title, 'Active', 'Idle'],
        rows.map((row) => cells(row.name === '' ? empty : name(row.name), hoursText(row.activeSeconds), hoursText(row.idleSeconds))),
        { class: 'hours-table' },
      );
    this.show(
      h('p', {}, `Plan ${usage.plan}: ${usage.usedHours.toFixed(1)} of ${usage.includedHours} hours used, ${usage.leftHours.toFixed(1)} left.`),
      h('p', { class: 'hint' }, `Active ${hoursText(usage.activeSeconds)} · idle ${hoursText(usage.idleSeconds)} (idle time is not counted)`),
      table('Project', usage.byProject, 'No project'),
      table('Agent', usage.byAgent, 'No agent', (agent) => agentName(this.agents.agents, agent)),
    );
  }
}
