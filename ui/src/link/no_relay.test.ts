// @vitest-environment jsdom
// The link's pages in a build made without a relay: they say so as a state
// of the build, and reach neither a relay nor the engine for it.
import { describe, expect, it } from 'vitest';
import { RemoteAgentsPage } from '../settings/remote_agents';
import type { EngineLink } from './engine';
import { LinkManager } from './manager';
import { PairingView } from './pairing_view';
import { TIMINGS } from './settings';
import { LinkStore, MemoryKv } from './store';

function withoutRelay() {
  const reached: string[] = [];
  const engine: EngineLink = {
    request: async (method, path) => {
      reached.push(`engine ${method} ${path}`);
      return { status: 200, body: { projects: [{ id: 'p1', name: 'app' }] } };
    },
    mcp: async () => ({ status: 200, body: '{}' }),
  };
  const manager = new LinkManager({
    settings: { relayOrigin: '', phoneWebUrl: '', timings: TIMINGS },
    engine,
    store: new LinkStore(new MemoryKv()),
    connect: (url) => {
      reached.push(`socket ${url}`);
      throw new Error('no socket in this test');
    },
    fetch: async (url) => {
      reached.push(`fetch ${url}`);
      throw new Error('no network in this test');
    },
    visibility: { visible: () => true, onVisible: () => () => undefined },
    log: () => undefined,
  });
  return { manager, engine, reached };
}

async function remoteAgents(): Promise<{ element: HTMLElement; reached: string[] }> {
  const { manager, engine, reached } = withoutRelay();
  const page = new RemoteAgentsPage({ manager: async () => manager, engine });
  await page.refresh();
  return { element: page.element, reached };
}

async function pairing(): Promise<{ element: HTMLElement; reached: string[] }> {
  const { manager, reached } = withoutRelay();
  const view = new PairingView(manager, '');
  await view.refresh();
  return { element: view.element, reached };
}

describe('a build without a relay', () => {
  it.each([
    ['Remote agents', remoteAgents, 'Remote agents are not set up in this build'],
    ['Pairing', pairing, 'Pairing a phone is not set up in this build'],
  ])('%s says it is not set up, without an error or a control that needs the relay', async (_, open, text) => {
    const { element, reached } = await open();
    expect(element.querySelector('.empty-state')?.textContent).toContain(text);
    expect(element.querySelector('[role=alert]')).toBeNull();
    expect([...element.querySelectorAll('button')].map((button) => button.textContent)).toEqual([]);
    expect(reached).toEqual([]);
  });
});
