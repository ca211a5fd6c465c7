// The catalogue commands' answers as the program writes them, for the
// page's tests.
const DESCRIPTION = 'Provider instructions; activation and file scope follow the source configuration.';

export const ITEM_RULE = {
  id: '/work/project/AGENTS.md',
  kind: 'rule',
  name: 'AGENTS.md',
  description: DESCRIPTION,
  path: '/work/project/AGENTS.md',
  scope: 'project',
  origin: 'AGENTS.md',
  providers: ['codex', 'opencode', 'pi', 'copilot'],
  compatibility: '',
  diagnostic: null,
  readOnly: null,
  duplicate: true,
};

export const ITEM_SKILL = {
  id: '/work/project/.claude/skills/review/SKILL.md',
  kind: 'skill',
  name: 'review',
  description: 'Reviews a change',
  path: '/work/project/.claude/skills/review/SKILL.md',
  scope: 'project',
  origin: '.claude/skills',
  providers: ['claude', 'opencode', 'copilot', 'goose'],
  compatibility: '',
  diagnostic: null,
  readOnly: null,
  duplicate: false,
};

export const ITEM_BROKEN = {
  ...ITEM_SKILL,
  id: '/home/u/.claude/skills/lint/SKILL.md',
  path: '/home/u/.claude/skills/lint/SKILL.md',
  name: 'lint',
  description: '',
  scope: 'user',
  providers: ['claude', 'opencode', 'goose'],
  diagnostic: 'Missing YAML frontmatter with name and description',
};

export const ITEM_INHERITED = {
  ...ITEM_RULE,
  id: '/work/AGENTS.md',
  path: '/work/AGENTS.md',
  scope: 'inherited',
  readOnly: 'Open the parent project to edit inherited instructions',
};

export const INVENTORY = {
  items: [ITEM_RULE, ITEM_INHERITED, ITEM_BROKEN, ITEM_SKILL],
  warnings: ['Some instruction paths are unavailable or contain a link cycle'],
};

export const SKILL_TEXT = '---\nname: review\ndescription: Reviews a change\n---\nRead the diff.\n';

export const DOCUMENT = { item: ITEM_SKILL, content: SKILL_TEXT, resources: ['scripts/run.sh', 'data (link)'], resourcesTruncated: false };

export const REVIEW = { name: 'review', files: ['SKILL.md', 'scripts/run.sh'], bytes: 2048, fingerprint: 'b'.repeat(64) };

export const STALE = 'file changed on disk; your edits are still open. Reload the disk version or save your edits as a new file';
