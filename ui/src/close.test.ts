import { describe, expect, it, vi } from 'vitest';
import { CloseGuard } from './close';

function guard(answers: Record<string, unknown> = {}) {
  const calls: Array<[string, unknown]> = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd in answers) throw answers[cmd];
    return null;
  });
  const errors: string[] = [];
  return { close: new CloseGuard(invoke, (text) => errors.push(text)), calls, errors };
}

describe('close guard', () => {
  it('tells the program only when the set of checks turns empty or non-empty, once listening', () => {
    const { close, calls } = guard();
    const removeFirst = close.add(() => true);
    expect(calls).toEqual([]);
    close.start();
    const removeSecond = close.add(() => true);
    removeFirst();
    removeSecond();
    expect(calls).toEqual([
      ['set_close_guard', { enabled: true }],
      ['set_close_guard', { enabled: false }],
    ]);
  });

  it('closes or quits only when no check declines', async () => {
    const { close, calls } = guard();
    close.start();
    await close.request(false);
    await close.request(true);
    const remove = close.add(() => false);
    await close.request(true);
    remove();
    expect(calls.map(([cmd]) => cmd)).toEqual([
      'close_window_confirmed',
      'quit_app',
      'set_close_guard',
      'set_close_guard',
    ]);
  });

  it('ignores a second request while checks are being asked', async () => {
    const { close, calls } = guard();
    let answer: (ok: boolean) => void = () => undefined;
    close.add(() => new Promise<boolean>((resolve) => (answer = resolve)));
    const first = close.request(false);
    await close.request(false);
    answer(true);
    await first;
    expect(calls.filter(([cmd]) => cmd === 'close_window_confirmed')).toHaveLength(1);
  });

  it('shows a failed close as its error text', async () => {
    const { close, errors } = guard({ close_window_confirmed: 'Command close_window_confirmed not found' });
    await close.request(false);
    expect(errors).toEqual(['Command close_window_confirmed not found']);
  });
});
