// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { EngineReply } from '../engine/client';
import { settled } from '../tasks/testing';
import { DotAgents } from './model';
import { AgentsView } from './view';

const rows = (root: HTMLElement) => [...root.querySelectorAll('tbody tr')].map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent));

describe('agents view', () => {
  it('shows each agent state and the command that signs in to one', async () => {
    const requests: string[] = [];
    const engineRequest = async (method: string, path: string): Promise<EngineReply> => {
      requests.push(`${method} ${path}`);
      if (path === '/v0/dots') {
        return {
          status: 200,
          body: {
            dots: [
              { id: 'claude', installed: true, version: '2.1.0', signed_in: true, sign_in_detail: 'logged in', install: 'npm install -g @anthropic-ai/claude-code' },
              { id: 'codex', installed: true, version: '0.5.0', signed_in: false, sign_in_detail: 'not logged in', install: 'npm install -g @openai/codex' },
              { id: 'goose', installed: true, version: '1.0.0', signed_in: null, sign_in_detail: null, install: 'goose' },
              { id: 'opencode', installed: false, version: null, signed_in: null, sign_in_detail: null, install: 'npm install -g opencode-ai' },
            ],
          },
        };
      }
      return { status: 200, body: { agent: 'codex', command: 'codex login', message: 'Run codex login in a terminal to sign in to codex.' } };
    };
    const view = new AgentsView(new DotAgents({ engineRequest }));
    document.body.append(view.element);
    view.open();
    await settled();
    expect(rows(view.element)).toEqual([
      ['claude', '2.1.0', 'Signed in', 'Sign in'],
      ['codex', '0.5.0', 'Not signed in', 'Sign in'],
      ['goose', '1.0.0', 'Sign-in unknown', 'Sign in'],
      ['opencode', '—', 'Not installed', 'npm install -g opencode-ai'],
    ]);

    (view.element.querySelector('[data-agent=codex] button') as HTMLButtonElement).click();
    await settled();
    expect(requests.at(-1)).toBe('POST /v0/dots/codex/sign-in');
    expect(view.element.querySelector('[data-sign-in=codex] pre')?.textContent).toBe('codex login');
  });
});
