// Theme: "dark" and "light" apply as chosen; "system" follows the system's
// appearance and changes with it.
import type { Theme } from './prefs';

export type Appearance = 'dark' | 'light';

export function appearanceOf(theme: Theme, systemIsDark: boolean): Appearance {
  if (theme === 'system') return systemIsDark ? 'dark' : 'light';
  return theme;
}

export class ThemeController {
  private readonly query = window.matchMedia('(prefers-color-scheme: dark)');
  private theme: Theme = 'dark';

  constructor(private readonly root: HTMLElement) {
    this.query.addEventListener('change', () => this.paint());
  }

  apply(theme: Theme): void {
    this.theme = theme;
    this.paint();
  }

  private paint(): void {
    const appearance = appearanceOf(this.theme, this.query.matches);
    this.root.dataset.theme = appearance;
    this.root.style.colorScheme = appearance;
  }
}
