// The connection commands' answers as the program writes them, for the
// view's tests.

export const STATE = {
  registry: {
    version: 1,
    servers: [{ name: 'docs', transport: 'stdio', command: 'node', args: ['docs.js'], env: {}, targets: ['claude'] }],
  },
  presets: [
    {
      id: 'firecrawl',
      label: 'Firecrawl',
      description: 'Search, scrape and crawl the web.',
      transport: { transport: 'stdio', command: 'npx', args: ['-y', 'firecrawl-mcp@3.26.0'], env: {} },
      secrets: [{ key: 'FIRECRAWL_API_KEY', label: 'Firecrawl API key', place: 'env', prefix: '' }],
    },
    {
      id: 'linear',
      label: 'Linear',
      description: 'Issues and projects (signs in with OAuth in each agent).',
      transport: { transport: 'http', url: 'https://mcp.linear.app/mcp', headers: {} },
      secrets: [],
    },
  ],
  candidates: [{ sourceId: 'claude:/h/.claude.json:["mcpServers"]', provider: 'claude', name: 'old', importable: true }],
};

export const entry = (overrides: Record<string, unknown> = {}) => ({
  sourceId: 'claude:/h/.claude.json:["mcpServers"]',
  name: 'docs',
  transport: 'stdio',
  enabled: null,
  toggleKey: null,
  environmentKeys: ['API_TOKEN'],
  headerKeys: [],
  fields: ['args', 'command', 'env', 'type'],
  argumentCount: 1,
  endpointOrigin: null,
  editable: true,
  diagnostic: null,
  ...overrides,
});

export const PLAN = {
  steps: [
    {
      target: 'claude',
      change: { sourceId: 'claude:/h/.claude.json:["mcpServers"]', revision: '0123456789abcdef', name: 'docs', action: 'add', patch: { command: 'node', type: 'stdio' } },
      review: {
        token: 'fedcba9876543210',
        path: '/h/.claude.json',
        provider: 'claude',
        scope: 'user',
        name: 'docs',
        action: 'add',
        changedFields: ['args', 'command', 'env', 'type'],
        before: null,
        after: entry(),
        guidance: 'Restart Claude Code to load the change.',
      },
    },
  ],
  blocked: [{ target: 'codex', ok: false, error: 'No editable config file: repair it in the provider, then try again' }],
};
