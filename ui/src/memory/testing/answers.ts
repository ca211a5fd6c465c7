// The memory commands' answers as the program writes them, for the page's
// tests.

const MODELS = [
  { id: 'claude-plan', label: 'Claude plan', providerFlag: 'claude', keyEnv: null, detail: 'Uses the Claude subscription already on this machine.', warning: null, sourceUrl: 'https://example.test/install' },
  { id: 'host', label: 'Host', providerFlag: 'host', keyEnv: null, detail: 'Local host observer. No claude-mem account.', warning: null, sourceUrl: 'https://example.test/install' },
  { id: 'gemini', label: 'Gemini', providerFlag: 'gemini', keyEnv: 'GEMINI_API_KEY', detail: 'Notes run on a Gemini key, not on the Claude plan.', warning: "Gemini's free quota can run out.", sourceUrl: 'https://example.test/gemini' },
  { id: 'openrouter', label: 'OpenRouter', providerFlag: 'openrouter', keyEnv: 'OPENROUTER_API_KEY', detail: "Notes run through the user's OpenRouter key.", warning: 'Needs an OpenRouter key.', sourceUrl: 'https://example.test/install' },
];

export const STATUS_ONE = {
  format: 1,
  readOnly: true,
  checked: false,
  candidates: [
    {
      id: 'claude-mem',
      name: 'claude-mem',
      known: true,
      capture: true,
      recall: true,
      badge: 'capture+recall',
      evidence: [
        { cli: 'claude', scope: 'user', path: '~/.claude.json', kind: 'mcp', detail: 'claude-mem' },
        { cli: 'codex', scope: 'user', path: '~/.codex/config.toml', kind: 'mcp', detail: 'claude-mem' },
        { cli: 'machine', scope: 'user', path: '~/.claude-mem', kind: 'state-dir', detail: '~/.claude-mem' },
      ],
      alsoVisibleTo: [],
      tools: [],
      checkNote: null,
    },
  ],
  ruleFiles: [{ path: './AGENTS.md', scope: 'project' }],
  notes: [],
  decision: { kind: 'single', headline: 'One memory tool is installed: claude-mem.', paidTrial: false, models: [] },
  bridge: 'Memory bridge is off.',
};

export const STATUS_NONE = {
  format: 1,
  readOnly: true,
  checked: false,
  candidates: [],
  ruleFiles: [],
  notes: [{ path: '~/.cursor/mcp.json', message: 'Skipped. The file is not valid configuration.' }],
  decision: {
    kind: 'offer-claude-mem',
    headline: 'No memory tool is installed. Corvandel can install claude-mem. Choose the note-taking model. This does not start a paid trial.',
    paidTrial: false,
    models: MODELS,
  },
};

export const RECEIPT = {
  id: '0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b',
  tool: 'claude-mem',
  ok: true,
  error: null,
  backup: '0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b',
  commands: [['npx', '-y', 'claude-mem@12.1.0', 'install']],
  files: ['/h/.codex/config.toml', '/h/.corvandel/config.toml'],
  skipped: [],
  notes: [],
  health: [{ label: 'claude-mem hook launcher', ok: true }],
  uninstall: [['npx', '-y', 'claude-mem@12.1.0', 'uninstall']],
  clients: [{ cli: 'claude', badge: 'capture+recall', mode: 'native' }],
};

export const PREVIEW = {
  bridge: { backend: 'claude-mem', nativeCapture: 'claude', bridgeActive: true, nativeSetup: true },
  clients: [{ cli: 'claude', badge: 'capture+recall', mode: 'native' }],
  notes: [],
  preview: 'run: npx -y claude-mem@12.1.0 install',
  skipped: [{ cli: 'kilo', reason: 'Kilo support comes in a later release.' }],
  tool: 'claude-mem',
};

export const BRIDGE = { backend: 'claude-mem', nativeCapture: 'claude', noteModel: '' };
