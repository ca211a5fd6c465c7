// The window's one link manager, loaded on first use (at start-up, after
// the page is up) in a chunk of its own.
import type { LinkManager } from './manager';

let manager: Promise<LinkManager> | null = null;

export function linkManager(): Promise<LinkManager> {
  manager ??= import('./start').then((module) => module.startLink());
  return manager;
}
