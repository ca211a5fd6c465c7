// Zoom: the actions step the stored factor by 0.1; the web view follows it
// through the shell's zoom command, or the page scales itself when that
// command fails.
import { clampZoom } from './prefs';
import { ShellCommand, type Invoke } from './bridge';

const STEP = 0.1;

export type ZoomChange = 'in' | 'out' | 'reset';

export function zoomAfter(current: number, change: ZoomChange): number {
  switch (change) {
    case 'in':
      return clampZoom(current + STEP);
    case 'out':
      return clampZoom(current - STEP);
    case 'reset':
      return 1;
  }
}

export interface ZoomTarget {
  style: { setProperty(name: string, value: string): void; removeProperty(name: string): string };
}

export async function applyZoom(factor: number, invoke: Invoke, page: ZoomTarget): Promise<void> {
  try {
    await invoke(ShellCommand.setZoom, { value: factor });
    page.style.removeProperty('zoom');
  } catch {
    if (factor === 1) page.style.removeProperty('zoom');
    else page.style.setProperty('zoom', String(factor));
  }
}
