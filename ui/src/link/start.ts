// The link manager of this window, put together from the web view's own
// socket, fetch and database. Loaded as its own chunk.
import { engineLink } from './engine_client';
import { documentVisibility } from './events';
import { LinkManager } from './manager';
import { builtSettings } from './settings';
import type { WebSocketLike } from './socket';
import { IndexedDbKv, LinkStore } from './store';

export function startLink(): LinkManager {
  const manager = new LinkManager({
    settings: builtSettings(),
    engine: engineLink(),
    store: new LinkStore(new IndexedDbKv()),
    connect: (url) => new WebSocket(url) as unknown as WebSocketLike,
    fetch: (url, init) => fetch(url, init),
    visibility: documentVisibility,
  });
  void manager.start().catch((error) => console.warn('The phone link could not start', error));
  window.addEventListener('pagehide', () => manager.stop());
  return manager;
}

export { LinkManager };
