// The Automations view's state: the project's automations and runs with the
// background scheduler's status, the editor of one definition, and the two
// reviews. Nothing is saved and no run starts without the program's review
// of exactly what is sent: a save sends the reviewed request with its token,
// a run the reviewed id and version with theirs.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { Observable } from '../views/observable';
import { timers, type Schedule } from '../views/schedule';
import { listTasks, type TaskRevision } from '../workflows/tasks';
import {
  ACTIVE_STATUSES,
  configOf,
  draftOf,
  readAutomation,
  readReview,
  readRun,
  readScheduler,
  readSnapshot,
  type Automation,
  type AutomationRun,
  type Draft,
  type Review,
  type SaveRequest,
  type Snapshot,
  type WatchStatus,
} from './records';

export interface AutomationsDeps {
  call: Call;
  now?: () => number;
  // Whether the page is on the screen; without it the runs are read only
  // when asked.
  shown?: () => boolean;
  schedule?: Schedule;
}

// How often a page that shows a waiting or running run reads the runs again.
export const FOLLOW_MS = 2000;

export class Editor {
  draft: Draft;
  // The request the program described, with its token; gone once the draft
  // changes, since the token names exactly that request.
  reviewed: { request: SaveRequest; review: Review } | null = null;
  error: string | null = null;
  busy = false;

  constructor(
    readonly base: Automation | null,
    now: number,
  ) {
    this.draft = draftOf(base?.config ?? null, now);
  }

  request(): SaveRequest {
    return { id: this.base?.id ?? null, expectedVersion: this.base?.version ?? null, config: configOf(this.draft) };
  }
}

export interface RunReview {
  automation: Automation;
  review: Review;
}

export class Automations extends Observable {
  snapshot: Snapshot | null = null;
  tasks: TaskRevision[] = [];
  error: string | null = null;
  editor: Editor | null = null;
  runReview: RunReview | null = null;
  detail: AutomationRun | null = null;
  busy = false;
  private cancelFollow: (() => void) | null = null;

  constructor(private readonly deps: AutomationsDeps) {
    super();
  }

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  // Reads everything again; the saved tasks are what an agent automation runs.
  async refresh(): Promise<void> {
    await this.act(async () => {
      const [snapshot, tasks] = await Promise.all([
        this.deps.call('automation_snapshot').then(readSnapshot),
        listTasks(this.deps.call).catch(() => this.tasks),
      ]);
      this.snapshot = snapshot;
      this.tasks = tasks;
    });
    this.follow();
  }

  unread(): number {
    return this.snapshot?.runs.filter((run) => !run.read).length ?? 0;
  }

  runsOf(automation: Automation): AutomationRun[] {
    return this.snapshot?.runs.filter((run) => run.automation.id === automation.id) ?? [];
  }

  // The poll state of a GitHub watch; none before its first enabled save.
  watchOf(automation: Automation): WatchStatus | null {
    return this.snapshot?.watches.find((watch) => watch.automationId === automation.id) ?? null;
  }

  // While GitHub's rate limit holds every watch back: until when.
  githubHeldUntil(): number | null {
    const until = this.snapshot?.githubNotBefore ?? 0;
    return until > this.now() ? until : null;
  }

  newAutomation(): void {
    this.editor = new Editor(null, this.now());
    this.changed();
  }

  edit(automation: Automation): void {
    this.editor = new Editor(automation, this.now());
    this.changed();
  }

  closeEditor(): void {
    this.editor = null;
    this.changed();
  }

  // Every change of the draft drops its review.
  change(update: Partial<Draft>): void {
    const editor = this.editor;
    if (!editor) return;
    Object.assign(editor.draft, update);
    editor.reviewed = null;
    editor.error = null;
    this.changed();
  }

  // Fills the watch's repository from the project's remote of that name.
  async fillRepository(): Promise<void> {
    const editor = this.editor;
    if (!editor) return;
    await this.inEditor(editor, async () => {
      const repository = await this.deps.call('automation_github_target', { remote: editor.draft.remote });
      if (typeof repository !== 'string') throw new Error(UNREADABLE_ANSWER);
      editor.draft.repository = repository;
      editor.reviewed = null;
    });
  }

  async review(): Promise<void> {
    const editor = this.editor;
    if (!editor) return;
    await this.inEditor(editor, async () => {
      editor.reviewed = null;
      const request = editor.request();
      editor.reviewed = { request, review: readReview(await this.deps.call('review_automation', { request })) };
    });
  }

  async save(): Promise<Automation | null> {
    const editor = this.editor;
    const reviewed = editor?.reviewed;
    if (!editor || !reviewed) return null;
    let saved: Automation | null = null;
    await this.inEditor(editor, async () => {
      saved = readAutomation(
        await this.deps.call('save_automation', { request: reviewed.request, reviewToken: reviewed.review.token }),
      );
      this.editor = null;
    });
    if (saved) await this.refresh();
    return saved;
  }

  async pause(automation: Automation): Promise<void> {
    await this.act(async () => {
      readAutomation(await this.deps.call('pause_automation', { id: automation.id, version: automation.version }));
    }, true);
  }

  async remove(automation: Automation): Promise<void> {
    await this.act(async () => {
      await this.deps.call('delete_automation', { id: automation.id, version: automation.version });
      if (this.editor?.base?.id === automation.id) this.editor = null;
    }, true);
  }

  async reviewRun(automation: Automation): Promise<void> {
    await this.act(async () => {
      this.runReview = null;
      const review = readReview(await this.deps.call('review_automation_run', { id: automation.id, version: automation.version }));
      this.runReview = { automation, review };
    });
  }

  cancelRunReview(): void {
    this.runReview = null;
    this.changed();
  }

  async startRun(): Promise<AutomationRun | null> {
    const pending = this.runReview;
    if (!pending) return null;
    let queued: AutomationRun | null = null;
    await this.act(async () => {
      const { automation, review } = pending;
      queued = readRun(
        await this.deps.call('run_automation', { id: automation.id, version: automation.version, reviewToken: review.token }),
      );
      this.runReview = null;
    }, true);
    return queued;
  }

  // Opening a run shows its full record and marks it read.
  async openRun(id: string): Promise<void> {
    await this.act(async () => {
      this.detail = readRun(await this.deps.call('automation_run_detail', { id }));
      await this.deps.call('read_automation_run', { id });
      const listed = this.snapshot?.runs.find((run) => run.id === id);
      if (listed) listed.read = true;
    });
  }

  closeRun(): void {
    this.detail = null;
    this.changed();
  }

  async cancelRun(id: string): Promise<void> {
    await this.act(async () => {
      await this.deps.call('cancel_automation_run', { id });
      if (this.detail?.id === id) this.detail = readRun(await this.deps.call('automation_run_detail', { id }));
    }, true);
  }

  async startScheduler(): Promise<void> {
    await this.act(async () => {
      const status = readScheduler(await this.deps.call('automation_scheduler_start'));
      if (this.snapshot) this.snapshot.scheduler = status;
    });
  }

  // Stops only the scheduler whose status this view showed.
  async stopScheduler(): Promise<void> {
    await this.act(async () => {
      const owner = this.snapshot?.scheduler.owner ?? '';
      const status = readScheduler(await this.deps.call('automation_scheduler_stop', { owner }));
      if (this.snapshot) this.snapshot.scheduler = status;
    });
  }

  // While the page shows a run that waits or runs, its runs are read again
  // every FOLLOW_MS, so that each run's state shows as it changes.
  private follow(): void {
    this.cancelFollow?.();
    this.cancelFollow = null;
    if (!this.following()) return;
    this.cancelFollow = (this.deps.schedule ?? timers)(() => {
      this.cancelFollow = null;
      if (this.following()) void this.reread().then(() => this.follow());
    }, FOLLOW_MS);
  }

  private following(): boolean {
    const active = this.snapshot?.runs.some((run) => ACTIVE_STATUSES.includes(run.status)) ?? false;
    return active && (this.deps.shown?.() ?? false);
  }

  // A quiet read: the controls stay as they are, and a failed read leaves
  // the page as it was for the next one to try again.
  private async reread(): Promise<void> {
    try {
      this.snapshot = readSnapshot(await this.deps.call('automation_snapshot'));
      const open = this.detail;
      if (open && ACTIVE_STATUSES.includes(open.status)) {
        const run = readRun(await this.deps.call('automation_run_detail', { id: open.id }));
        if (this.detail?.id === run.id) this.detail = run;
      }
    } catch {
      // The page keeps what it showed; the next read tries again.
    }
    this.changed();
  }

  private async act(work: () => Promise<void>, thenRefresh = false): Promise<void> {
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      await work();
    } catch (error) {
      this.error = errorText(error);
      thenRefresh = false;
    } finally {
      this.busy = false;
      this.changed();
    }
    if (thenRefresh) await this.refresh();
  }

  private async inEditor(editor: Editor, work: () => Promise<void>): Promise<void> {
    editor.busy = true;
    editor.error = null;
    this.changed();
    try {
      await work();
    } catch (error) {
      editor.error = errorText(error);
    } finally {
      editor.busy = false;
      this.changed();
    }
  }
}
