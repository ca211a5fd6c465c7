// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { CatalogClient } from '../skills/client';
import { INVENTORY, ITEM_SKILL } from '../skills/testing/answers';
import { bridge } from '../testing/fake_call';
import { WorkflowsPage } from './workflows';

const PROJECT = '/work/project';
const REFERENCE = { id: ITEM_SKILL.id, name: 'review', path: ITEM_SKILL.path };

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const buttonNamed = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;

describe('the task editor of the workflows view', () => {
  it('offers the usable skills, attaches one through the catalogue and saves it with the task', async () => {
    const { call, calls } = bridge({
      list_tasks: () => [],
      list_task_runs: () => [],
      set_workspace_root: () => null,
      instruction_catalog: () => INVENTORY,
      skill_reference: () => REFERENCE,
      save_task: (args) => ({ taskId: 't', revisionId: 'r', version: 1, createdAt: 0, config: args.config }),
      task_history: () => [],
    });
    const launcher = { runTask: async () => undefined, resumeRun: async () => undefined };
    const page = new WorkflowsPage({ call, launcher, close: () => undefined, catalog: new CatalogClient(call, () => PROJECT) });
    await page.refresh();
    buttonNamed(page.element, 'New task').click();
    await settle();

    // The skill with a metadata problem is not offered.
    const choices = [...page.element.querySelectorAll('select[aria-label="Skill to attach"] option')].map((option) => option.textContent);
    expect(choices).toEqual(['review (project)']);
    buttonNamed(page.element, 'Attach skill').click();
    await settle();
    expect(page.element.textContent).toContain(ITEM_SKILL.path);

    buttonNamed(page.element, 'Save').click();
    await settle();
    expect(calls.filter(([name]) => name !== 'list_tasks' && name !== 'list_task_runs' && name !== 'task_history')).toEqual([
      ['set_workspace_root', { path: PROJECT }],
      ['instruction_catalog', {}],
      ['set_workspace_root', { path: PROJECT }],
      ['skill_reference', { id: ITEM_SKILL.id }],
      ['save_task', { taskId: null, expectedRevision: null, config: { name: '', agent: 'claude', instructions: '', files: [], skills: [REFERENCE] } }],
    ]);
  });
});
