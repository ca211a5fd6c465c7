// The Quality gate view: one panel per worktree with its command, the open
// discard question and the recorded outcomes, newest first.
import type { Call } from '../contract/call';
import { h } from '../dom';
import type { Machine } from '../files/machine';
import { present } from '../views/parts';
import { button, card, codeBlock, dataTable, emptyState, inlineError, page, pageHeader, progress, section, statusLine, textInput, toolbar } from '../kit';
import { FolderOpen, ListChecks, Save, ShieldCheck } from '../kit/icons';
import { durationText, GatePanel, outcomeText, type GateRow } from './gate';
import { machineFiles } from './suggest';

export interface Worktree {
  label: string;
  workdir: string;
}

export const CHOOSE_PROJECT = 'Choose a project first';

// No command yet: turns are kept unchecked, and the project's own test
// command, when its files name one, is one click away.
function notSetUp(panel: GatePanel): HTMLElement {
  const suggestion = panel.suggestion;
  const text = 'No gate command is set, so agent turns are kept without a check.';
  return emptyState({
    icon: ShieldCheck,
    text: suggestion === null ? `${text} Enter the command that runs this project’s tests below.` : `${text} This project’s tests run with ${suggestion}.`,
    action: suggestion === null ? null : button(`Use ${suggestion}`, () => void panel.setCommand(suggestion), { variant: 'primary', disabled: panel.busy }),
    class: 'gate-not-set',
  });
}

function commandSection(panel: GatePanel): HTMLElement {
  const file = panel.command.value;
  const placeholder = panel.suggestion ?? 'The command that runs your tests';
  const input = textInput('Gate command', { class: 'gate-command', placeholder, disabled: panel.busy, value: file?.command ?? '' });
  const unconfirmed = file !== null && panel.awaitsConfirmation;
  return section(
    { title: 'Command', description: 'One shell line, run in the worktree after each agent turn: exit 0 keeps the changes as a commit; anything else asks whether to discard them.' },
    file?.command === '' && panel.command.error === null && notSetUp(panel),
    unconfirmed &&
      card(
        { class: 'card-accent gate-unconfirmed', attrs: { role: 'alert' } },
        h('p', {}, 'The gate runs this command only once you confirm it for this worktree: it was not set here (it came with the repository, or another program wrote it).'),
        codeBlock(file.command, { class: 'gate-log' }),
        toolbar(button('Confirm command', () => void panel.confirmShipped(), { variant: 'primary', disabled: panel.busy })),
      ),
    h(
      'form',
      {
        class: 'fields-row gate-command-form',
        onsubmit: (event: Event) => {
          event.preventDefault();
          void panel.setCommand(input.value);
        },
      },
      input,
      button('Save command', null, { type: 'submit', icon: Save, busy: panel.busy }),
    ),
    inlineError(panel.command.error),
    panel.saved && statusLine('Command saved.', { tone: 'success' }),
  );
}

function questionSection(panel: GatePanel): HTMLElement | null {
  const question = panel.pending.value;
  if (question === null && panel.pending.error === null) return null;
  return section(
    'Waiting for you',
    question && h('p', {}, question.prompt),
    question &&
      toolbar(
        button('Discard changes', () => void panel.answerDiscard(true), { variant: 'danger', disabled: panel.busy }),
        button('Keep changes', () => void panel.answerDiscard(false), { disabled: panel.busy }),
      ),
    inlineError(panel.pending.error),
  );
}

function rowCells(row: GateRow): HTMLElement {
  return h(
    'tr',
    {},
    h('td', {}, outcomeText(row)),
    h('td', {}, row.description, row.logTail !== '' && h('details', {}, h('summary', {}, 'Output'), codeBlock(row.logTail, { class: 'gate-log' }))),
    h('td', {}, row.exitCode === null ? '—' : String(row.exitCode)),
    h('td', {}, durationText(row.durationMs)),
    h('td', { title: row.commit }, row.commit.slice(0, 10)),
  );
}

function historySection(panel: GatePanel): HTMLElement {
  const rows = [...panel.rows.value].reverse();
  return section(
    'History',
    inlineError(panel.rows.error),
    panel.rows.error === null && rows.length === 0 && emptyState({ icon: ListChecks, text: 'The gate has not run in this worktree.' }),
    rows.length > 0 && dataTable(['Outcome', 'Description', 'Exit', 'Took', 'Commit'], rows.map(rowCells)),
  );
}

export class GateView {
  readonly element = h('div', { class: 'gate' });
  private readonly panels = new Map<string, GatePanel>();

  constructor(
    private readonly call: Call,
    private readonly worktrees: () => Worktree[],
    private readonly machine: Machine,
  ) {}

  // Each opening reads every worktree's gate again.
  open(): void {
    for (const worktree of this.worktrees()) void this.panel(worktree.workdir).refresh();
    this.render();
  }

  private panel(workdir: string): GatePanel {
    let panel = this.panels.get(workdir);
    if (!panel) {
      panel = new GatePanel(this.call, workdir, machineFiles(this.machine, workdir));
      panel.onChange(() => this.render());
      this.panels.set(workdir, panel);
    }
    return panel;
  }

  private render(): void {
    const worktrees = this.worktrees();
    this.element.replaceChildren(
      page(
        pageHeader({ title: 'Quality gate', description: 'A command that checks every agent turn before its changes are kept.' }),
        worktrees.length === 0 && emptyState({ icon: FolderOpen, text: CHOOSE_PROJECT }),
        ...worktrees.map((worktree) => this.worktreePanel(worktree)),
      ),
    );
  }

  private worktreePanel(worktree: Worktree): HTMLElement {
    const panel = this.panel(worktree.workdir);
    return h(
      'section',
      { class: 'gate-worktree', 'data-workdir': worktree.workdir },
      h('h2', { class: 'section-title', title: worktree.workdir }, worktree.label),
      ...(panel.loaded ? present(questionSection(panel), commandSection(panel), historySection(panel)) : [progress('Reading the gate…')]),
    );
  }
}
