// The sidebar's projects: the recent projects the local engine lists. The
// chosen one is the window's project, which the file, source control, gate
// and terminal panels work in.
import { errorText } from './bridge';
import type { Call } from './contract/call';
import { h } from './dom';
import { navItem } from './kit';
import { Folder } from './kit/icons';
import type { EngineClient } from './engine/client';
import { idOf, listOf } from './link/events';
import type { KeyValueStore } from './prefs';

export const CHOSEN_PROJECT_KEY = 'corvandel.simple.project';
export const NO_PROJECTS_HINT = 'The local engine did not list the projects';

export interface ListedProject {
  id: string;
  name: string;
  path: string;
}

export interface ProjectListDeps {
  engine: Pick<EngineClient, 'engineRequest' | 'engineStart'>;
  call: Call;
  store: KeyValueStore;
}

function textField(entry: unknown, key: string): string {
  const value = (entry as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : '';
}

// Entries without an id or a path cannot be chosen, so they are left out.
export function listedProjects(body: unknown): ListedProject[] {
  return listOf(body, 'projects').flatMap((entry) => {
    const id = idOf(entry);
    const path = id === null ? '' : textField(entry, 'path');
    if (id === null || path === '') return [];
    const name = textField(entry, 'name');
    return [{ id, path, name: name === '' ? (path.split('/').filter(Boolean).pop() ?? path) : name }];
  });
}

// The stored choice while the engine still lists it, else the first project.
export function chosenProject(projects: ListedProject[], stored: string | null): ListedProject | null {
  return projects.find((project) => project.id === stored) ?? projects[0] ?? null;
}

export class ProjectList {
  readonly element = h('div', { class: 'sidebar-projects' });
  private projects: ListedProject[] = [];
  private chosen: ListedProject | null = null;
  private hint: string | null = null;
  private readonly listeners: Array<() => void> = [];

  constructor(private readonly deps: ProjectListDeps) {
    this.render();
  }

  // The chosen project's folder; null until one is chosen.
  folder(): string | null {
    return this.chosen?.path ?? null;
  }

  // The engine's id of the chosen project; null until one is chosen.
  id(): string | null {
    return this.chosen?.id ?? null;
  }

  current(): ListedProject | null {
    return this.chosen;
  }

  // A folder the user picked becomes a recent project, which the engine
  // then lists, and the window's project.
  async open(path: string): Promise<void> {
    await this.deps.call('chat_remember_project', { path });
    this.hint = await this.readProjects();
    const opened = this.projects.find((project) => project.path === path || project.path === `${path}/`);
    if (opened === undefined) throw new Error(this.hint ?? `The local engine did not list ${path} after it was opened.`);
    await this.choose(opened);
    if (this.hint !== null) throw new Error(this.hint);
  }

  onChange(listener: () => void): void {
    this.listeners.push(listener);
  }

  async load(): Promise<void> {
    this.projects = [];
    this.hint = await this.readProjects();
    this.render();
    const first = chosenProject(this.projects, this.deps.store.getItem(CHOSEN_PROJECT_KEY));
    if (first !== null) await this.choose(first);
  }

  // Null when the engine listed them, else the hint to show.
  private async readProjects(): Promise<string | null> {
    try {
      await this.deps.engine.engineStart();
      const reply = await this.deps.engine.engineRequest('GET', '/v0/projects');
      if (reply.status < 200 || reply.status >= 300) return `${NO_PROJECTS_HINT} (status ${reply.status}).`;
      this.projects = listedProjects(reply.body);
      return null;
    } catch (error) {
      return `${NO_PROJECTS_HINT}: ${errorText(error)}`;
    }
  }

  // The window moves to the project first, so no panel reads a folder the
  // window does not hold.
  async choose(project: ListedProject): Promise<void> {
    try {
      await this.deps.call('set_workspace_root', { path: project.path });
    } catch (error) {
      this.hint = `Could not open ${project.name}: ${errorText(error)}`;
      this.render();
      return;
    }
    this.chosen = project;
    this.hint = null;
    this.deps.store.setItem(CHOSEN_PROJECT_KEY, project.id);
    this.render();
    for (const listener of this.listeners) listener();
  }

  private render(): void {
    this.element.replaceChildren(
      h('div', { class: 'sidebar-head' }, h('span', {}, 'Projects')),
      ...this.projects.map((project) =>
        navItem(Folder, project.name, { class: 'nav-item sidebar-project', title: project.path, 'aria-current': project.id === this.chosen?.id ? 'true' : undefined }, () => void this.choose(project)),
      ),
      ...(this.hint === null ? [] : [h('p', { class: 'hint sidebar-hint', role: 'status' }, this.hint)]),
    );
  }
}
