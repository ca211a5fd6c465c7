// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { CatalogClient } from '../skills/client';
import { INVENTORY, ITEM_SKILL } from '../skills/testing/answers';
import { KNOWN_AGENTS } from '../testing/agents';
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
    const page = new WorkflowsPage({ call, launcher, close: () => undefined, catalog: new CatalogClient(call, () => PROJECT), agents: KNOWN_AGENTS });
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

describe('the workflows view', () => {
  it("names each task's agent, an agent the window does not know by its id, and keeps the ids as the picker's values", async () => {
    const revision = (revisionId: string, name: string, agent: string) => ({ taskId: revisionId, revisionId, version: 1, createdAt: 0, config: { name, agent, instructions: '', files: [], skills: [] } });
    const tidy = revision('r1', 'Tidy', 'claude');
    const run = { id: 'u1', revision: tidy, sessionId: 's', request: '', status: 'exited', createdAt: 0, finishedAt: 0, exitCode: 0, error: null, nativeSession: { agent: 'claude', id: 'n1', cwd: PROJECT, nativePath: '/n1' }, resumeOf: null, bindingError: null };
    const { call } = bridge({
      list_tasks: () => [tidy, revision('r2', 'Sweep', 'grok')],
      list_task_runs: () => [run],
      set_workspace_root: () => null,
      instruction_catalog: () => INVENTORY,
      task_history: () => [tidy],
      task_revision: () => tidy,
    });
    const launcher = { runTask: async () => undefined, resumeRun: async () => undefined };
    const page = new WorkflowsPage({ call, launcher, close: () => undefined, catalog: new CatalogClient(call, () => PROJECT), agents: KNOWN_AGENTS });
    await page.refresh();
    const metas = () => [...page.element.querySelectorAll('.list-row-meta')].map((meta) => meta.textContent);
    expect(metas()).toEqual(['Claude Code · version 1', 'grok · version 1', new Date(0).toLocaleString() + ' · Exited with code 0', 'Claude Code session n1']);

    buttonNamed(page.element, 'Tidy').click();
    await settle();
    const picker = page.element.querySelector('select[aria-label="Agent"]') as HTMLSelectElement;
    expect([picker.value, ...[...picker.options].slice(0, 4).map((option) => `${option.value}=${option.textContent}`)]).toEqual(['claude', 'claude=Claude Code', 'codex=codex', 'opencode=OpenCode', 'agy=agy']);
    buttonNamed(page.element, 'Version 1').click();
    await settle();
    expect(page.element.querySelector('.workflows-revision h4')?.textContent).toBe('Tidy · version 1 · Claude Code');
  });
});
