// Failover: the provider limits still in force for the project, when each
// blocked agent should be free again, and the spend caps that pause an
// agent before it costs more.
import { errorText } from '../bridge';
import { agentName, type ChatAgent } from '../chat/agents';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { h } from '../dom';
import { fieldsOf, listOf, numberOr, Observable, textOr, timeText } from './observable';
import { present } from './parts';
import { button, cells, dataTable, emptyState, field, inlineError, progress, section, statusLine, textInput } from '../kit';
import { CircleCheck, Save } from '../kit/icons';

export interface ActiveLimit {
  agent: string;
  kind: string;
  resetsAtUnix: number | null;
  detectedAtUnix: number;
}

export interface LimitForecast {
  agent: string;
  kind: string;
  detectedAtUnix: number;
  resetsAtUnix: number;
}

export interface CapView {
  sessionCapUsd: number;
  dayCapUsd: number;
  pauses: boolean;
}

export const CHOOSE_PROJECT = 'Choose a project first';

function readLimit(value: unknown): ActiveLimit | null {
  const fields = fieldsOf(value);
  const agent = textOr(fields?.agent, null);
  const kind = textOr(fields?.kind, null);
  const detectedAtUnix = numberOr(fields?.detectedAtUnix, null);
  if (agent === null || kind === null || detectedAtUnix === null) return null;
  return { agent, kind, resetsAtUnix: numberOr(fields?.resetsAtUnix, null), detectedAtUnix };
}

function readForecast(value: unknown): LimitForecast | null {
  const limit = readLimit(value);
  return limit && limit.resetsAtUnix !== null ? { ...limit, resetsAtUnix: limit.resetsAtUnix } : null;
}

export function readCapView(answer: unknown): CapView {
  const fields = fieldsOf(answer);
  const sessionCapUsd = numberOr(fields?.sessionCapUsd, null);
  const dayCapUsd = numberOr(fields?.dayCapUsd, null);
  if (sessionCapUsd === null || dayCapUsd === null || typeof fields?.pauses !== 'boolean') throw new Error(UNREADABLE_ANSWER);
  return { sessionCapUsd, dayCapUsd, pauses: fields.pauses };
}

// A cap field: empty leaves that cap as it is.
export function capInput(text: string): number | null {
  return text.trim() === '' ? null : Number(text);
}

// Each part loads on its own: a broken limit history leaves the caps usable.
interface Part<T> {
  value: T;
  error: string | null;
}

export interface FailoverDeps {
  call: Call;
  projectFolder: () => string | null;
}

export class Failover extends Observable {
  limits: Part<ActiveLimit[] | null> = { value: null, error: null };
  forecast: Part<LimitForecast[] | null> = { value: null, error: null };
  caps: Part<CapView | null> = { value: null, error: null };
  savingCaps = false;
  capsSaved = false;

  constructor(private readonly deps: FailoverDeps) {
    super();
  }

  async refresh(): Promise<void> {
    const project = this.deps.projectFolder();
    const { call } = this.deps;
    const noProject = { value: null, error: CHOOSE_PROJECT };
    const [limits, forecast, caps] = await Promise.all([
      project === null ? noProject : this.load(async () => listOf(await call('failover_active_limits', { project }), readLimit)),
      project === null ? noProject : this.load(async () => listOf(await call('usage_limit_forecast', { cwd: project }), readForecast)),
      this.load(async () => readCapView(await call('cost_cap_get'))),
    ]);
    this.limits = limits;
    this.forecast = forecast;
    this.caps = caps;
    this.capsSaved = false;
    this.changed();
  }

  // An empty field keeps that cap; both empty is refused by the program.
  async saveCaps(session: number | null, day: number | null): Promise<void> {
    if (this.savingCaps) return;
    this.savingCaps = true;
    this.capsSaved = false;
    this.changed();
    try {
      this.caps = { value: readCapView(await this.deps.call('cost_cap_set', { session, day })), error: null };
      this.capsSaved = true;
    } catch (error) {
      this.caps = { value: this.caps.value, error: errorText(error) };
    } finally {
      this.savingCaps = false;
      this.changed();
    }
  }

  private async load<T>(read: () => Promise<T>): Promise<Part<T | null>> {
    try {
      return { value: await read(), error: null };
    } catch (error) {
      return { value: null, error: errorText(error) };
    }
  }
}

function resetText(unix: number | null): string {
  return unix === null ? 'No reset time reported' : timeText(unix);
}

function capsForm(model: Failover): HTMLElement {
  const caps = model.caps.value;
  const amount = (label: string, value: number | undefined) => textInput(label, { type: 'number', value: value === undefined ? '' : String(value), attrs: { min: 0, step: 'any' } });
  const session = amount('Session cap in US dollars', caps?.sessionCapUsd);
  const day = amount('Day cap in US dollars', caps?.dayCapUsd);
  return h(
    'form',
    {
      class: 'caps fields-row',
      onsubmit: (event: Event) => {
        event.preventDefault();
        void model.saveCaps(capInput(session.value), capInput(day.value));
      },
    },
    field('Per session (USD)', session),
    field('Per day (USD)', day),
    button('Save caps', null, { type: 'submit', variant: 'primary', icon: Save, busy: model.savingCaps }),
  );
}

// The page of the "failover" category, its agents named as `agents` names them.
export function failoverPage(model: Failover, agents: readonly ChatAgent[]): Node[] {
  const name = (agent: string) => agentName(agents, agent);
  const limits = model.limits.value;
  const forecast = model.forecast.value;
  return present(
    section(
      { title: 'Active limits', description: 'Agents that reported a usage limit, and when it resets.' },
      inlineError(model.limits.error),
      limits === null && model.limits.error === null && progress('Reading the limits…'),
      limits?.length === 0 && emptyState({ icon: CircleCheck, text: 'No agent is at a usage limit.' }),
      limits !== null &&
        limits.length > 0 &&
        dataTable(
          ['Agent', 'Limit', 'Seen', 'Resets'],
          limits.map((limit) => cells(name(limit.agent), limit.kind, timeText(limit.detectedAtUnix), resetText(limit.resetsAtUnix))),
        ),
    ),
    section(
      'Forecast',
      inlineError(model.forecast.error),
      forecast !== null &&
        forecast.length > 0 &&
        dataTable(['Agent', 'Limit', 'Expected free'], forecast.map((entry) => cells(name(entry.agent), entry.kind, timeText(entry.resetsAtUnix)))),
      forecast?.length === 0 && h('p', { class: 'hint' }, 'Every agent is free.'),
    ),
    section(
      { title: 'Spend caps', description: 'An agent that reaches a cap is paused, not stopped, until you resume it.' },
      capsForm(model),
      inlineError(model.caps.error),
      model.capsSaved && statusLine('Caps saved.', { tone: 'success' }),
    ),
  );
}
