// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { EngineLink } from '../link/engine';
import { LinkManager } from '../link/manager';
import { TIMINGS } from '../link/settings';
import { LinkStore, MemoryKv } from '../link/store';
import { RemoteAgentsPage } from './remote_agents';

// The page over a link whose relay, on this computer, answers as `claim` says.
function remoteAgents(claim: () => Promise<Response>) {
  const engine: EngineLink = {
    request: async () => ({ status: 200, body: { projects: [{ id: 'p1', name: 'app' }] } }),
    mcp: async () => ({ status: 200, body: '{}' }),
  };
  const manager = new LinkManager({
    settings: { relayOrigin: 'ws://127.0.0.1:47815', phoneWebUrl: '', timings: TIMINGS },
    engine,
    store: new LinkStore(new MemoryKv()),
    connect: () => {
      throw new Error('no socket in this test');
    },
    fetch: claim,
    visibility: { visible: () => true, onVisible: () => () => undefined },
    log: () => undefined,
  });
  const page = new RemoteAgentsPage({ manager: async () => manager, engine });
  document.body.replaceChildren(page.element);
  return page;
}

const refused = (): Promise<Response> => Promise.reject(new TypeError('Load failed'));
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const SILENT = 'The relay at 127.0.0.1:47815, on this computer, does not answer.';

describe('the Remote agents page', () => {
  it('opens on a silent relay with the cause and a way to try again, not a failure', async () => {
    const page = remoteAgents(refused);
    await page.refresh();
    expect(page.element.querySelector('[role=alert]')).toBeNull();
    expect(page.element.querySelector('.empty-state')?.textContent).toBe(`No address yet. ${SILENT}Try again`);

    [...page.element.querySelectorAll('button')].find((button) => button.textContent === 'Try again')!.click();
    await settle();
    expect(page.element.querySelector('[role=alert]')?.textContent).toBe(SILENT);
  });

  it('shows the address once the relay takes the room', async () => {
    let answer = refused;
    const page = remoteAgents(() => answer());
    await page.refresh();
    answer = async () => new Response(null, { status: 204 });
    [...page.element.querySelectorAll('button')].find((button) => button.textContent === 'Try again')!.click();
    await settle();
    await settle();
    expect(page.element.querySelector<HTMLInputElement>('.mcp-address')?.value).toMatch(/^http:\/\/127\.0\.0\.1:47815\/mcp\/./);
    expect(page.element.querySelector('[role=alert], .empty-state')).toBeNull();
  });
});
