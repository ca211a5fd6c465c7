// Closing the window or quitting: every view that can hold unsaved work
// registers a check, and the program is told whether any check exists so
// that it holds the window's close button back and asks the page instead.
import { errorText } from './bridge';
import type { Call } from './contract/call';

// Resolves true when the view may close.
export type CloseCheck = () => boolean | Promise<boolean>;

export class CloseGuard {
  private readonly checks = new Set<CloseCheck>();
  private listening = false;
  private guardOn = false;
  private asking = false;

  constructor(
    private readonly call: Call,
    private readonly showError: (text: string) => void,
  ) {}

  // Called once the page listens for "close-requested": only then may the
  // program hold the close button back.
  start(): void {
    this.listening = true;
    this.syncGuard();
  }

  add(check: CloseCheck): () => void {
    this.checks.add(check);
    this.syncGuard();
    return () => {
      this.checks.delete(check);
      this.syncGuard();
    };
  }

  // Asks each check in turn; when none declines, closes the window or quits.
  // A request while the checks are being asked is ignored.
  async request(quitting: boolean): Promise<void> {
    if (this.asking) return;
    this.asking = true;
    try {
      for (const check of [...this.checks]) {
        if (!(await check())) return;
      }
      await this.call(quitting ? 'quit_app' : 'close_window_confirmed');
    } catch (error) {
      this.showError(errorText(error));
    } finally {
      this.asking = false;
    }
  }

  private syncGuard(): void {
    if (!this.listening) return;
    const wanted = this.checks.size > 0;
    if (wanted === this.guardOn) return;
    this.guardOn = wanted;
    this.call('set_close_guard', { enabled: wanted }).catch((error) => this.showError(errorText(error)));
  }
}
