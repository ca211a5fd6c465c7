// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { bridge, type Answers } from '../testing/fake_call';
import { Memory, NOT_A_RECEIPT_ID } from './memory';
import { BRIDGE, PREVIEW, RECEIPT, STATUS_NONE, STATUS_ONE } from './testing/answers';
import { memoryPage } from './view';

const FAILED_ID = '1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d';

async function loaded(status: unknown, answers: Answers = {}) {
  const { call, calls } = bridge({
    memory_status: () => status,
    memory_bridge_get: () => BRIDGE,
    memory_preview: () => PREVIEW,
    memory_connect: () => RECEIPT,
    memory_install: () => RECEIPT,
    memory_uninstall: () => [],
    memory_bridge_set: () => null,
    ...answers,
  });
  const model = new Memory(call, () => '/work/project');
  await model.refresh();
  calls.length = 0;
  return { model, calls };
}

const sent = (calls: Array<[string, Record<string, unknown>]>, cmd: string) => calls.filter(([name]) => name === cmd).map(([, args]) => args);

describe('the memory page', () => {
  it('asks for the status of the window project, with the tool check when asked', async () => {
    const { model, calls } = await loaded(STATUS_ONE);
    await model.check();
    expect(sent(calls, 'memory_status')).toEqual([{ check: true, cwd: '/work/project' }]);
    expect(model.checking).toBe(false);
    expect(model.bridgeDraft).toEqual(BRIDGE);
  });

  it('connects the found tool to its CLIs only after the preview of exactly that choice', async () => {
    const { model, calls } = await loaded(STATUS_ONE);
    expect(model.choice).toEqual({ tool: 'claude-mem', clis: ['claude', 'codex'] });
    await model.connect();
    expect(sent(calls, 'memory_connect')).toEqual([]);

    await model.showPreview();
    expect(model.preview?.preview).toBe(PREVIEW.preview);
    model.setCli('codex', false);
    expect(model.preview).toBeNull();
    await model.showPreview();
    await model.connect();
    expect(sent(calls, 'memory_preview')).toEqual([
      { tool: 'claude-mem', clis: ['claude', 'codex'] },
      { tool: 'claude-mem', clis: ['claude'] },
    ]);
    expect(sent(calls, 'memory_connect')).toEqual([{ tool: 'claude-mem', clis: ['claude'] }]);
    expect(model.receipt?.id).toBe(RECEIPT.id);
    expect(model.undoId).toBe(RECEIPT.id);
    expect(model.preview).toBeNull();
  });

  it.each([
    ['claude-plan', 'ignored', { provider: 'claude', model: null }],
    ['host', 'ignored', { provider: 'host', model: null }],
    ['gemini', '', { provider: 'gemini', model: null }],
    ['gemini', ' gemini-2.5-pro ', { provider: 'gemini', model: 'gemini-2.5-pro' }],
    ['openrouter', 'cohere/north', { provider: 'openrouter', model: 'cohere/north' }],
  ])('installs claude-mem with the %s model', async (choice, modelId, expected) => {
    const { model, calls } = await loaded(STATUS_NONE);
    expect(model.install.model).toBe('claude-plan');
    model.setInstall({ model: choice, modelId });
    await model.installClaudeMem();
    expect(sent(calls, 'memory_install')).toEqual([{ tool: 'claude-mem', clis: ['claude'], ...expected }]);
    expect(model.receipt?.id).toBe(RECEIPT.id);
  });

  it('offers to undo a failed connection from the receipt id that ends its error', async () => {
    const error = `claude-mem install exited with status 1\nReceipt: ${FAILED_ID}`;
    const { model, calls } = await loaded(STATUS_ONE, {
      memory_connect: () => Promise.reject(error),
      memory_uninstall: () => ['~/.codex/config.toml was changed after the connection and was kept.'],
    });
    await model.showPreview();
    await model.connect();
    expect(model.connectError).toBe(error);
    expect(model.receipt).toBeNull();
    expect(model.undoId).toBe(FAILED_ID);
    await model.undoConnection();
    expect(sent(calls, 'memory_uninstall')).toEqual([{ receipt: FAILED_ID }]);
    expect(model.undo).toEqual({ kind: 'done', kept: ['~/.codex/config.toml was changed after the connection and was kept.'] });
  });

  it('refuses an id that is no receipt id without asking the program', async () => {
    const { model, calls } = await loaded(STATUS_ONE);
    model.setUndoId('../../etc');
    await model.undoConnection();
    expect(model.undo).toEqual({ kind: 'failed', error: NOT_A_RECEIPT_ID });
    expect(sent(calls, 'memory_uninstall')).toEqual([]);
  });

  it('saves the bridge settings as typed and shows the refusal unchanged', async () => {
    const refusal = 'config.toml:2:18: `memory.native_capture` must be a comma-separated list of CLI ids';
    let refuse = true;
    const { model, calls } = await loaded(STATUS_ONE, {
      memory_bridge_set: () => (refuse ? Promise.reject(refusal) : null),
    });
    model.editBridge({ nativeCapture: 'Claude', noteModel: 'claude/haiku' });
    await model.saveBridge();
    expect(model.bridgeError).toBe(refusal);
    expect(model.bridgeSaved).toBe(false);
    refuse = false;
    model.editBridge({ nativeCapture: 'claude' });
    await model.saveBridge();
    expect(sent(calls, 'memory_bridge_set')).toEqual([
      { backend: 'claude-mem', nativeCapture: 'Claude', noteModel: 'claude/haiku' },
      { backend: 'claude-mem', nativeCapture: 'claude', noteModel: 'claude/haiku' },
    ]);
    expect(model.bridgeSaved).toBe(true);
    expect(model.bridgeError).toBeNull();
  });

  it('draws the report, the models on offer and the receipt', async () => {
    const one = await loaded(STATUS_ONE);
    await one.model.showPreview();
    await one.model.connect();
    const page = document.createElement('div');
    page.replaceChildren(...memoryPage(one.model));
    expect(page.textContent).toContain('One memory tool is installed: claude-mem.');
    expect(page.textContent).toContain('~/.claude-mem');
    expect(page.textContent).toContain('Memory bridge is off.');
    expect(page.textContent).toContain('./AGENTS.md (project)');
    expect(page.textContent).toContain(RECEIPT.id);

    const none = await loaded(STATUS_NONE);
    page.replaceChildren(...memoryPage(none.model));
    expect([...page.querySelectorAll('input[type=radio]')].length).toBe(4);
    expect(page.textContent).toContain('Skipped. The file is not valid configuration.');
    expect(page.textContent).toContain('Install claude-mem');
  });
});
