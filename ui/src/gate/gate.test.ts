import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import { durationText, GatePanel, readCommandFile, readGateRow, UNCONFIRMED_DESCRIPTION, type GateRow } from './gate';

const row = (fields: Partial<GateRow> = {}): GateRow => ({
  id: 'row-1',
  threadId: 't1',
  projectRoot: '/work/p',
  command: 'npm test',
  commit: 'a'.repeat(40),
  exitCode: 0,
  passed: true,
  durationMs: 1200,
  status: 'keep',
  description: 'Gate passed (exit 0)',
  logTail: 'ok',
  ...fields,
});

const question = { id: 'pending-1', threadId: 't1', prompt: 'Quality gate failed (exit 3). Discard these changes and reset the worktree to the last kept commit?' };

// A worktree's gate as the program keeps it: the gate file's command (and
// whether the user confirmed it), the ledger's rows and the open question.
function worktree(state: { command?: string; confirmed?: boolean; invalid?: string; rows?: unknown[]; pending?: unknown } = {}) {
  const gate = { command: '', rows: [] as unknown[], pending: null as unknown, ...state };
  const calls: Array<[string, unknown]> = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    expect(args.workdir).toBe('/work/p');
    switch (cmd) {
      case 'gate_command':
        if (gate.invalid) throw gate.invalid;
        return gate.confirmed === undefined ? { command: gate.command } : { command: gate.command, confirmed: gate.confirmed };
      case 'gate_rows':
        return gate.rows;
      case 'gate_pending':
        return gate.pending;
      case 'gate_set_command': {
        const text = String(args.command).trim();
        if (text === '') throw 'Enter a quality gate command';
        if (text.includes('\n')) throw 'A quality gate command is one local line of at most 2000 bytes';
        Object.assign(gate, { command: text, confirmed: gate.confirmed === undefined ? undefined : true, invalid: undefined });
        return null;
      }
      case 'gate_confirm_discard': {
        if (args.pendingId !== question.id) throw 'Nothing is waiting to discard';
        gate.pending = null;
        if (!args.confirmed) return null;
        const discarded = row({ id: question.id, status: 'discard', exitCode: 3, passed: false, description: 'Gate failed (exit 3); discarded after confirm' });
        gate.rows = [...gate.rows, discarded];
        return discarded;
      }
      default:
        throw `unexpected ${cmd}`;
    }
  }) as Call;
  const panel = new GatePanel(call, '/work/p', { names: async () => [], read: async () => '' });
  return { panel, calls, gate };
}

describe('gate panel', () => {
  it.each([
    ['no gate file', {}, { command: { value: { command: '', confirmed: null }, error: null }, rows: [], pending: null }],
    ['a confirmed command with history', { command: 'npm test', confirmed: true, rows: [row()] }, { command: { value: { command: 'npm test', confirmed: true }, error: null }, rows: [row()], pending: null }],
    ['a shipped command not yet confirmed', { command: 'make check', confirmed: false }, { command: { value: { command: 'make check', confirmed: false }, error: null }, rows: [], pending: null }],
    [
      'an invalid gate file beside an open question',
      { invalid: 'Quality gate file must be JSON with a command', pending: question },
      { command: { value: null, error: 'Quality gate file must be JSON with a command' }, rows: [], pending: question },
    ],
  ])('shows %s', async (_state, state, shown) => {
    const { panel } = worktree(state);
    await panel.refresh();
    expect({ command: panel.command, rows: panel.rows.value, pending: panel.pending.value }).toEqual(shown);
  });

  it('keeps each part apart: an unreadable ledger leaves the command and the question', async () => {
    const { panel } = worktree({ command: 'npm test', rows: [{ ...row(), status: 'KEEP' }], pending: question });
    await panel.refresh();
    expect(panel.rows).toEqual({ value: [], error: 'The app sent something this screen cannot read.' });
    expect(panel.command.value?.command).toBe('npm test');
    expect(panel.pending.value).toEqual(question);
  });

  it('sets the command and reads it back; a refused one leaves the shown command', async () => {
    const { panel, calls } = worktree({ command: 'npm test' });
    await panel.refresh();
    await panel.setCommand('  make check ');
    expect(calls.slice(-2)).toEqual([
      ['gate_set_command', { workdir: '/work/p', command: '  make check ' }],
      ['gate_command', { workdir: '/work/p' }],
    ]);
    expect(panel).toMatchObject({ command: { value: { command: 'make check' }, error: null }, saved: true, busy: false });
    await panel.setCommand('make\ncheck');
    expect(panel).toMatchObject({
      command: { value: { command: 'make check' }, error: 'A quality gate command is one local line of at most 2000 bytes' },
      saved: false,
      busy: false,
    });
  });

  it('replaces an invalid gate file with a command', async () => {
    const { panel } = worktree({ invalid: 'Quality gate file must be JSON with a command' });
    await panel.refresh();
    await panel.setCommand('npm test');
    expect(panel.command).toEqual({ value: { command: 'npm test', confirmed: null }, error: null });
  });

  const refused = row({ command: 'make check', status: 'crash', exitCode: null, passed: false, description: UNCONFIRMED_DESCRIPTION });
  it.each([
    ['the program says it is unconfirmed', { command: 'make check', confirmed: false }, true],
    ['the program says it is confirmed', { command: 'make check', confirmed: true, rows: [refused] }, false],
    ['the newest outcome refused this command', { command: 'make check', rows: [refused] }, true],
    ['the newest outcome refused another command', { command: 'make lint', rows: [refused] }, false],
    ['an older outcome refused it, a newer one ran', { command: 'make check', rows: [refused, row({ command: 'make check' })] }, false],
    ['there is no command', { rows: [refused] }, false],
  ])('a command awaits confirmation when %s: %s', async (_case, state, awaits) => {
    const { panel } = worktree(state);
    await panel.refresh();
    expect(panel.awaitsConfirmation).toBe(awaits);
  });

  it.each([
    ['the program says so', { command: 'make check', confirmed: false }],
    ['the ledger says so', { command: 'make check', rows: [refused] }],
  ])('confirms a command that awaits it (%s) by setting it as it stands, once', async (_case, state) => {
    const { panel, calls } = worktree(state);
    await panel.refresh();
    await panel.confirmShipped();
    expect(calls.filter(([cmd]) => cmd === 'gate_set_command')).toEqual([['gate_set_command', { workdir: '/work/p', command: 'make check' }]]);
    expect(panel.awaitsConfirmation).toBe(false);
    await panel.confirmShipped();
    expect(calls.filter(([cmd]) => cmd === 'gate_set_command')).toHaveLength(1);
  });

  it.each([
    [true, [{ status: 'discard', description: 'Gate failed (exit 3); discarded after confirm' }]],
    [false, []],
  ])('answers the discard question with confirmed %s, then shows the ledger without it', async (confirmed, rows) => {
    const { panel, calls } = worktree({ command: 'npm test', pending: question });
    await panel.refresh();
    await panel.answerDiscard(confirmed);
    expect(calls).toContainEqual(['gate_confirm_discard', { workdir: '/work/p', pendingId: 'pending-1', confirmed }]);
    expect(panel.pending).toEqual({ value: null, error: null });
    expect(panel.rows.value).toMatchObject(rows);
  });

  it('keeps the question with the refusal, and takes one change at a time', async () => {
    const { panel, calls, gate } = worktree({ command: 'npm test', pending: question });
    await panel.refresh();
    gate.pending = null;
    const stale = { ...question, id: 'pending-0' };
    panel.pending = { value: stale, error: null };
    await Promise.all([panel.answerDiscard(true), panel.answerDiscard(false), panel.setCommand('make')]);
    expect(calls.filter(([cmd]) => cmd.startsWith('gate_confirm') || cmd === 'gate_set_command')).toHaveLength(1);
    expect(panel.pending).toEqual({ value: stale, error: 'Nothing is waiting to discard' });
  });

  it.each([
    [{ command: 'x' }, { command: 'x', confirmed: null }],
    [{ command: 'x', confirmed: false }, { command: 'x', confirmed: false }],
    [{ command: 3 }, null],
    [{ command: 'x', confirmed: 'no' }, null],
    [null, null],
  ])('gate_command answer %j reads as %j', (answer, file) => {
    if (file === null) expect(() => readCommandFile(answer)).toThrow('The app sent something this screen cannot read.');
    else expect(readCommandFile(answer)).toEqual(file);
  });

  it.each([
    [{ exitCode: null, passed: false, status: 'crash' }, true],
    [{ exitCode: -1, passed: false, status: 'discard' }, true],
    [{ exitCode: '0' }, false],
    [{ status: 'Keep' }, false],
    [{ passed: 1 }, false],
    [{ logTail: undefined }, false],
  ])('gate row with %j reads: %s', (fields, readable) => {
    expect(readGateRow({ ...row(), ...fields }) !== null).toBe(readable);
  });

  it.each([
    [0, '0 ms'],
    [950, '950 ms'],
    [1200, '1.2 s'],
    [59_940, '59.9 s'],
    [180_000, '3 min 0 s'],
    [61_500, '1 min 2 s'],
  ])('%d ms reads %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});
