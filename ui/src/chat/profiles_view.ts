// Settings → General: the Claude profiles, each with its Test button.
import { h } from '../dom';
import { present } from '../views/parts';
import type { ClaudeProfiles } from './profiles';

function field(label: string, control: HTMLElement): HTMLElement {
  return h('label', { class: 'field' }, h('span', {}, label), control);
}

// One argument per line; blank lines are dropped.
export function argsFrom(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function claudeProfilesSection(profiles: ClaudeProfiles): HTMLElement {
  const cards = profiles.profiles.map((profile) => {
    const text = (value: string, label: string, change: (value: string) => void, placeholder = '') =>
      h('input', {
        type: 'text',
        value,
        placeholder,
        'aria-label': label,
        onchange: (event: Event) => change((event.target as HTMLInputElement).value),
      });
    const args = h('textarea', {
      rows: 2,
      'aria-label': 'Arguments',
      onchange: (event: Event) => profiles.update(profile.id, { args: argsFrom((event.target as HTMLTextAreaElement).value) }),
    });
    args.value = profile.args.join('\n');
    const test = profiles.tests.get(profile.id);
    const chosen = profiles.selectedId === profile.id;
    return h(
      'li',
      { class: 'claude-profile' },
      field('Name', text(profile.name, 'Name', (name) => profiles.update(profile.id, { name }))),
      field('Executable', text(profile.executablePath, 'Executable', (executablePath) => profiles.update(profile.id, { executablePath }), 'claude')),
      field('Extra arguments, one per line', args),
      field(
        'Config folder',
        text(profile.configDir ?? '', 'Config folder', (dir) => profiles.update(profile.id, { configDir: dir.trim() === '' ? null : dir }), "Claude Code's default"),
      ),
      h(
        'div',
        { class: 'view-bar' },
        h('button', { type: 'button', disabled: test === 'testing', onclick: () => void profiles.test(profile.id) }, test === 'testing' ? 'Testing…' : 'Test'),
        h('button', { type: 'button', disabled: chosen, onclick: () => profiles.select(profile.id) }, chosen ? 'Used for new chats' : 'Use for new chats'),
        h('button', { type: 'button', class: 'danger', onclick: () => profiles.remove(profile.id) }, 'Remove'),
      ),
      ...present(test !== undefined && test !== 'testing' && h('p', { class: test.ok ? 'hint' : 'error', role: 'status' }, test.text)),
    );
  });
  return h(
    'section',
    { class: 'view-section' },
    h('h3', {}, 'Claude profiles'),
    h('p', { class: 'hint' }, 'Each profile is one way of running Claude Code: its executable, extra arguments and config folder (and so its signed-in account). Corvandel stores no credentials.'),
    h('ul', { class: 'claude-profiles' }, ...cards),
    h('div', { class: 'view-bar' }, h('button', { type: 'button', onclick: () => profiles.add() }, 'Add profile')),
  );
}
