// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { bridge, type Answers } from '../testing/fake_call';
import { CatalogClient, NO_PROJECT } from './client';
import { Skills, skillTemplate } from './skills';
import { DOCUMENT, INVENTORY, ITEM_SKILL, REVIEW, SKILL_TEXT, STALE } from './testing/answers';
import { skillsPage } from './view';

const PROJECT = '/work/project';

function page(answers: Answers = {}, folder: string | null = '/bundles/review', project: string | null = PROJECT) {
  const { call, calls } = bridge({
    set_workspace_root: () => null,
    instruction_catalog: () => INVENTORY,
    instruction_document: () => DOCUMENT,
    save_instruction: () => null,
    create_instruction: () => '/work/project/.claude/skills/lint/SKILL.md',
    review_skill_import: () => REVIEW,
    import_skill_bundle: () => '/work/project/.claude/skills/review/SKILL.md',
    ...answers,
  });
  const model = new Skills(new CatalogClient(call, () => project), async () => folder);
  return { model, calls };
}

const sent = (calls: Array<[string, Record<string, unknown>]>, cmd: string) => calls.filter(([name]) => name === cmd).map(([, args]) => args);
const text = (model: Skills) => {
  const root = document.createElement('div');
  root.append(...skillsPage(model));
  return root.textContent ?? '';
};

describe('the skills page', () => {
  it('sets the project before each command and sends one call at a time', async () => {
    let answerList: (value: unknown) => void = () => undefined;
    const { model, calls } = page({ instruction_catalog: () => new Promise((resolve) => (answerList = resolve)) });
    const listing = model.refresh();
    const opening = model.open(ITEM_SKILL.id);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls.map(([name]) => name)).toEqual(['set_workspace_root', 'instruction_catalog']);
    answerList(INVENTORY);
    await Promise.all([listing, opening]);
    expect(calls).toEqual([
      ['set_workspace_root', { path: PROJECT }],
      ['instruction_catalog', {}],
      ['set_workspace_root', { path: PROJECT }],
      ['instruction_document', { id: ITEM_SKILL.id }],
    ]);
  });

  it('says to choose a project and calls nothing without one', async () => {
    const { model, calls } = page({}, null, null);
    await model.refresh();
    expect(model.listError).toBe(NO_PROJECT);
    expect(calls).toEqual([]);
  });

  it('shows the items by scope with their agents, diagnostics, read-only reasons, duplicates and the warnings', async () => {
    const { model } = page();
    await model.refresh();
    const shown = text(model);
    const order = ['Project', 'Inherited from parent folders', 'User'].map((title) => shown.indexOf(title));
    expect(order).toEqual([...order].sort((a, b) => a - b));
    for (const expected of [
      'codex, opencode, pi, copilot · AGENTS.md',
      'duplicate name',
      'Open the parent project to edit inherited instructions',
      'Missing YAML frontmatter with name and description',
      'Some instruction paths are unavailable or contain a link cycle',
    ]) {
      expect(shown).toContain(expected);
    }
  });

  it('saves with the text the editing began from and keeps the edits when the file changed on disk', async () => {
    let refuse = true;
    const { model, calls } = page({ save_instruction: () => (refuse ? Promise.reject(STALE) : null) });
    await model.open(ITEM_SKILL.id);
    model.edit(`${SKILL_TEXT}More.\n`);
    await model.save();
    expect(sent(calls, 'save_instruction')).toEqual([{ id: ITEM_SKILL.id, content: `${SKILL_TEXT}More.\n`, expectedContent: SKILL_TEXT }]);
    expect(model.editor?.error).toBe(STALE);
    expect(model.editor?.draft).toBe(`${SKILL_TEXT}More.\n`);
    expect(text(model)).toContain('Reload the disk version');

    refuse = false;
    await model.save();
    expect(model.editor?.saved).toBe(true);
    expect(model.dirty).toBe(false);
    model.edit('changed again');
    await model.reloadFromDisk();
    expect(model.editor?.draft).toBe(SKILL_TEXT);
  });

  it('creates a skill whose front matter follows its name, then opens it', async () => {
    const { model, calls } = page();
    model.setRequest({ name: 'lint' });
    expect(model.request.content).toBe(skillTemplate('lint'));
    model.setRequest({ content: `${skillTemplate('lint')}Lint it.\n`, provider: 'codex', scope: 'user' });
    await model.create();
    expect(sent(calls, 'create_instruction')).toEqual([
      { request: { kind: 'skill', provider: 'codex', scope: 'user', name: 'lint', content: `${skillTemplate('lint')}Lint it.\n` } },
    ]);
    expect(sent(calls, 'instruction_document')).toEqual([{ id: '/work/project/.claude/skills/lint/SKILL.md' }]);
    expect(model.created).toBe('/work/project/.claude/skills/lint/SKILL.md');
  });

  it('imports the chosen folder with the reviewed fingerprint, the agent and the scope', async () => {
    const { model, calls } = page();
    await model.chooseBundle();
    expect(sent(calls, 'review_skill_import')).toEqual([{ directory: '/bundles/review' }]);
    expect(text(model)).toContain('2 files · 2.0 KiB');
    model.setBundleTarget({ provider: 'cursor', scope: 'user' });
    await model.importBundle();
    expect(sent(calls, 'import_skill_bundle')).toEqual([
      { directory: '/bundles/review', provider: 'cursor', scope: 'user', fingerprint: REVIEW.fingerprint },
    ]);
    expect(model.bundle.imported).toBe('/work/project/.claude/skills/review/SKILL.md');
    expect(sent(calls, 'instruction_catalog')).toHaveLength(1);
  });

  it('keeps the review when the import is refused, and reviews nothing when the dialog is cancelled', async () => {
    const changed = 'Skill bundle changed after review; inspect it again before importing';
    const { model } = page({ import_skill_bundle: () => Promise.reject(changed) });
    await model.chooseBundle();
    await model.importBundle();
    expect(model.bundle.error).toBe(changed);
    expect(model.bundle.review).toEqual(REVIEW);

    const cancelled = page({}, null);
    await cancelled.model.chooseBundle();
    expect(sent(cancelled.calls, 'review_skill_import')).toEqual([]);
  });
});
