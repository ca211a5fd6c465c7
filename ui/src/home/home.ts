// What the Home view knows beyond the chats and agents: whether the
// first-start introduction is due, the project's saved tasks, and the
// failure of opening a folder.
import { errorText } from '../bridge';
import { UNREADABLE_ANSWER, type Call } from '../contract/call';
import { Observable, fieldsOf } from '../views/observable';
import { listTasks, type TaskRevision } from '../workflows/tasks';

export class HomeState extends Observable {
  introduction = false;
  onboardingError: string | null = null;
  tasks: TaskRevision[] = [];
  tasksLoaded = false;
  tasksError: string | null = null;
  folderError: string | null = null;
  openingFolder = false;

  constructor(private readonly call: Call) {
    super();
  }

  // The introduction is due for a user who never finished it and never
  // opened a project.
  async readOnboarding(): Promise<void> {
    try {
      const show = fieldsOf(await this.call('onboarding_state'))?.show;
      if (typeof show !== 'boolean') throw new Error(UNREADABLE_ANSWER);
      this.introduction = show;
      this.onboardingError = null;
    } catch (error) {
      this.onboardingError = errorText(error);
    }
    this.changed();
  }

  async finishIntroduction(): Promise<void> {
    try {
      await this.call('mark_onboarded');
      this.introduction = false;
      this.onboardingError = null;
    } catch (error) {
      this.onboardingError = errorText(error);
    }
    this.changed();
  }

  // The window's project's saved tasks; none without a project. Home reads
  // them each time it is shown: a read that finds what it shows already
  // draws nothing again.
  async readTasks(hasProject: boolean): Promise<void> {
    const shown = this.tasksShown();
    if (!hasProject) {
      this.tasks = [];
      this.tasksError = null;
    } else {
      try {
        this.tasks = await listTasks(this.call);
        this.tasksError = null;
      } catch (error) {
        this.tasksError = errorText(error);
      }
    }
    this.tasksLoaded = true;
    if (this.tasksShown() !== shown) this.changed();
  }

  private tasksShown(): string {
    return JSON.stringify([this.tasks, this.tasksLoaded, this.tasksError]);
  }

  // Runs the folder's opening and keeps its failure to show beside the button.
  async openFolder(open: () => Promise<void>): Promise<void> {
    if (this.openingFolder) return;
    this.openingFolder = true;
    this.folderError = null;
    this.changed();
    try {
      await open();
    } catch (error) {
      this.folderError = errorText(error);
    }
    this.openingFolder = false;
    this.changed();
  }
}
