import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER } from '../contract/call';
import { chatAgent } from '../testing/agents';
import { cliLabel, isReceiptId, readPreview, readReceipt, readStatus, receiptIdOfError } from './records';
import { PREVIEW, RECEIPT, STATUS_NONE, STATUS_ONE } from './testing/answers';

describe('memory records', () => {
  it('reads the status report as the program writes it', () => {
    const report = readStatus(STATUS_ONE);
    expect(report.decision.kind).toBe('single');
    expect(report.candidates[0]).toMatchObject({ id: 'claude-mem', badge: 'capture+recall', checkNote: null });
    expect(report.candidates[0].evidence[0]).toEqual({ cli: 'claude', scope: 'user', path: '~/.claude.json', kind: 'mcp', detail: 'claude-mem' });
    expect(report.ruleFiles).toEqual([{ path: './AGENTS.md', scope: 'project' }]);
    expect(report.bridge).toBe('Memory bridge is off.');
    const none = readStatus(STATUS_NONE);
    expect(none.decision.models.map((model) => model.providerFlag)).toEqual(['claude', 'host', 'gemini', 'openrouter']);
    expect(none.bridge).toBeNull();
  });

  it('refuses answers of another shape instead of half-reading them', () => {
    const broken = [
      null,
      { ...STATUS_ONE, candidates: [{ ...STATUS_ONE.candidates[0], known: 'yes' }] },
      { ...STATUS_ONE, decision: { ...STATUS_ONE.decision, kind: 'maybe' } },
      { ...STATUS_ONE, notes: [{ path: 'registry' }] },
    ];
    for (const answer of broken) expect(() => readStatus(answer), JSON.stringify(answer)).toThrow(UNREADABLE_ANSWER);
    expect(() => readReceipt({ ...RECEIPT, commands: [['npx', 3]] })).toThrow(UNREADABLE_ANSWER);
    expect(() => readPreview({ ...PREVIEW, bridge: null })).toThrow(UNREADABLE_ANSWER);
  });

  it("names each agent as the window's agent list does, and so while the list is still unknown", () => {
    const agents = [chatAgent('copilot', 'GitHub Copilot'), chatAgent('acp:goose', 'goose'), chatAgent('acp:hermes', 'Hermes Agent'), chatAgent('kilo', 'Kilo Code')];
    const names = (known: typeof agents) => ['copilot', 'goose', 'hermes', 'kilo', 'antigravity'].map((cli) => cliLabel(cli, known));
    const named = ['GitHub Copilot', 'goose', 'Hermes Agent', 'Kilo Code', 'Antigravity'];
    expect(names(agents)).toEqual(named);
    expect(names([])).toEqual(named);
  });

  it('reads a receipt and a preview', () => {
    const receipt = readReceipt(RECEIPT);
    expect(receipt.commands).toEqual([['npx', '-y', 'claude-mem@12.1.0', 'install']]);
    expect(receipt.health).toEqual([{ label: 'claude-mem hook launcher', ok: true }]);
    const preview = readPreview(PREVIEW);
    expect(preview.bridge).toEqual({ backend: 'claude-mem', nativeCapture: 'claude', noteModel: null });
    expect(preview.skipped).toEqual([{ cli: 'kilo', reason: 'Kilo support comes in a later release.' }]);
  });

  it.each([
    ['step failed\nReceipt: 0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b', '0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b'],
    ['Receipt: 0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b', '0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b'],
    ['step failed\nReceipt: 0F8E2A4C-1B3D-4E5F-9A7B-6C5D4E3F2A1B', null],
    ['Receipt: 0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b\nstep failed', null],
    ['step failed\nReceipt: 0f8e2a4c-1b3d-1e5f-9a7b-6c5d4e3f2a1b', null],
    ['unknown memory tool nope', null],
  ])('finds the receipt id that ends %j', (error, id) => {
    expect(receiptIdOfError(error)).toBe(id);
  });

  it.each([
    ['0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b', true],
    ['{0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b}', false],
    ['0f8e2a4c1b3d4e5f9a7b6c5d4e3f2a1b', false],
    ['0f8e2a4c-1b3d-4e5f-7a7b-6c5d4e3f2a1b', false],
    ['../0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b', false],
  ])('takes %s as a receipt id: %s', (id, canonical) => {
    expect(isReceiptId(id)).toBe(canonical);
  });
});
