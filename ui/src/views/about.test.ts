import { describe, expect, it } from 'vitest';
import type { Call } from '../contract/call';
import type { EngineReply } from '../engine/client';
import { EngineStatus, TroubleshootingReport, engineStateText, type EngineState } from './about';

function engine(health: () => Promise<EngineReply>, start: () => Promise<void> = async () => undefined) {
  const calls: string[] = [];
  const client = {
    engineRequest: async (method: string, path: string) => {
      calls.push(`${method} ${path}`);
      return health();
    },
    engineStart: async () => {
      calls.push('start');
      return start();
    },
  };
  return { status: new EngineStatus(client), calls };
}

describe('engine state on the About page', () => {
  it.each<[string, () => Promise<EngineReply>, EngineState]>([
    ['healthy', async () => ({ status: 200, body: { ok: true } }), { kind: 'running' }],
    ['answering but not healthy', async () => ({ status: 503, body: { ok: true } }), { kind: 'failed', message: 'The local engine is not healthy (status 503).' }],
    ['ok as text', async () => ({ status: 200, body: { ok: 'true' } }), { kind: 'failed', message: 'The local engine is not healthy (status 200).' }],
    ['unreachable', () => Promise.reject('Could not reach Corvandel on this computer.'), { kind: 'failed', message: 'Could not reach Corvandel on this computer.' }],
  ])('%s', async (_, health, state) => {
    const { status, calls } = engine(health);
    await status.check();
    expect(status.state).toEqual(state);
    expect(calls).toEqual(['GET /v0/health']);
  });

  it('starts again only after a failure, then asks the health again', async () => {
    let healthy = false;
    const { status, calls } = engine(async () => (healthy ? { status: 200, body: { ok: true } } : { status: 503, body: null }), async () => {
      healthy = true;
    });
    await status.startAgain();
    expect(calls).toEqual([]);
    await status.check();
    const seen: string[] = [];
    status.onChange(() => seen.push(engineStateText(status.state)));
    await status.startAgain();
    expect(seen).toEqual(['Starting…', 'Running']);
    expect(calls).toEqual(['GET /v0/health', 'start', 'GET /v0/health']);
  });

  it('shows why the start failed', async () => {
    const { status } = engine(
      async () => ({ status: 503, body: null }),
      () => Promise.reject('Another program is using port 8765, so Corvandel cannot start. Close it, then try again.'),
    );
    await status.check();
    await status.startAgain();
    expect(status.state).toEqual({
      kind: 'failed',
      message: 'Another program is using port 8765, so Corvandel cannot start. Close it, then try again.',
    });
  });
});

describe('troubleshooting report', () => {
  it('asks for the project folder, or none, and keeps the text to copy', async () => {
    const calls: unknown[] = [];
    const call = (async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      return '# Corvandel Troubleshooting Report\n';
    }) as Call;
    let project: string | null = null;
    const report = new TroubleshootingReport(call, () => project);
    await report.make();
    project = '/work/p';
    await report.make();
    expect(calls).toEqual([
      ['troubleshooting_report', { cwd: null }],
      ['troubleshooting_report', { cwd: '/work/p' }],
    ]);
    const copied: string[] = [];
    await report.copy(async (text) => void copied.push(text));
    expect(copied).toEqual(['# Corvandel Troubleshooting Report\n']);
    expect(report.copied).toBe(true);
    await report.copy(() => Promise.reject(new Error('Clipboard refused')));
    expect(report.copyError).toBe('Clipboard refused');
    expect(report.state.kind).toBe('ready');
  });

  it('cannot read an answer that is no text', async () => {
    const report = new TroubleshootingReport((async () => ({})) as Call, () => null);
    await report.make();
    expect(report.state).toEqual({ kind: 'failed', error: 'The app sent something this screen cannot read.' });
  });
});
