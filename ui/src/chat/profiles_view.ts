// Settings → General: the Claude profiles, each with its Test button.
import { h } from '../dom';
import { button, field, section, statusLine, textArea, textInput, toolbar } from '../kit';
import { Check, Plus, ShieldCheck, Trash2 } from '../kit/icons';
import type { ClaudeProfiles } from './profiles';

// One argument per line; blank lines are dropped.
export function argsFrom(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function claudeProfilesSection(profiles: ClaudeProfiles): HTMLElement {
  const cards = profiles.profiles.map((profile) => {
    const text = (value: string, label: string, change: (value: string) => void, placeholder = '') => textInput(label, { value, placeholder, onChange: change });
    const args = textArea('Arguments', { rows: 2, value: profile.args.join('\n'), onChange: (value) => profiles.update(profile.id, { args: argsFrom(value) }) });
    const test = profiles.tests.get(profile.id);
    const chosen = profiles.selectedId === profile.id;
    return h(
      'li',
      { class: 'card claude-profile' },
      field('Name', text(profile.name, 'Name', (name) => profiles.update(profile.id, { name }))),
      field('Executable', text(profile.executablePath, 'Executable', (executablePath) => profiles.update(profile.id, { executablePath }), 'claude')),
      field('Extra arguments, one per line', args),
      field(
        'Config folder',
        text(profile.configDir ?? '', 'Config folder', (dir) => profiles.update(profile.id, { configDir: dir.trim() === '' ? null : dir }), "Claude Code's default"),
      ),
      toolbar(
        button(test === 'testing' ? 'Testing…' : 'Test', () => void profiles.test(profile.id), { icon: ShieldCheck, busy: test === 'testing' }),
        button(chosen ? 'Used for new chats' : 'Use for new chats', () => profiles.select(profile.id), { icon: chosen ? Check : undefined, disabled: chosen }),
        button('Remove', () => profiles.remove(profile.id), { variant: 'danger', icon: Trash2 }),
      ),
      test !== undefined && test !== 'testing' && statusLine(test.text, { tone: test.ok ? 'success' : 'danger' }),
    );
  });
  return section(
    {
      title: 'Claude profiles',
      description: 'Each profile is one way of running Claude Code: its executable, extra arguments and config folder (and so its signed-in account). Corvandel stores no credentials.',
      actions: [button('Add profile', () => profiles.add(), { icon: Plus })],
    },
    h('ul', { class: 'cards claude-profiles' }, ...cards),
  );
}
