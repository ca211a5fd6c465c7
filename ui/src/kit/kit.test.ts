// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { button, field, iconButton, segmented, select, setLabel, textInput, toggle } from './controls';
import { confirmDialog } from './dialog';
import { Plus } from './icons';
import { emptyState, inlineError, listRow, section, settingRow } from './layout';

describe('the controls', () => {
  it('makes buttons whose text is their label, with their variant, icon and busy state', () => {
    let clicks = 0;
    const save = button('Save', () => clicks++, { variant: 'primary', icon: Plus });
    save.click();
    expect([save.textContent, save.className, save.querySelectorAll('svg[aria-hidden=true]').length, clicks]).toEqual(['Save', 'btn btn-primary', 1, 1]);
    setLabel(save, 'Saving…');
    expect([save.textContent, save.querySelectorAll('svg').length]).toEqual(['Saving…', 1]);

    const busy = button('Checking…', () => clicks++, { busy: true });
    busy.click();
    expect([busy.disabled, busy.getAttribute('aria-busy'), busy.querySelector('.spinner') !== null, clicks]).toEqual([true, 'true', true, 1]);

    const add = iconButton(Plus, 'New chat', null);
    expect([add.textContent, add.getAttribute('aria-label'), add.title]).toEqual(['', 'New chat', 'New chat']);
  });

  it('links a field’s label and help text to its control', () => {
    const input = textInput('Name', { value: 'docs' });
    const wrapper = field('Name', input, { help: 'What the agents call it.' });
    document.body.replaceChildren(wrapper);
    const label = wrapper.querySelector('label')!;
    expect(label.control).toBe(input);
    expect(document.getElementById(input.getAttribute('aria-describedby')!)?.textContent).toBe('What the agents call it.');
    expect(input.value).toBe('docs');
  });

  it('reports the chosen value of toggles, selects and segmented choices', () => {
    const seen: unknown[] = [];
    const on = toggle('Advanced mode', false, (checked) => seen.push(checked));
    document.body.replaceChildren(on);
    on.click();
    const tier = select('Tier', [['cheap', 'Cheap'], ['strong', 'Strong']], 'strong', (value) => seen.push(value));
    expect(tier.value).toBe('strong');
    tier.value = 'cheap';
    tier.dispatchEvent(new Event('change'));
    const theme = segmented('Theme', [['dark', 'Dark'], ['light', 'Light']], 'dark', (value) => seen.push(value));
    (theme.querySelectorAll('button')[1] as HTMLButtonElement).click();
    expect(seen).toEqual([true, 'cheap', 'light']);
    expect([on.getAttribute('role'), theme.querySelector('[aria-pressed=true]')?.textContent]).toEqual(['switch', 'Dark']);
  });
});

describe('the layout parts', () => {
  it('places a settings row, a section with actions and a list row with its actions', () => {
    const row = settingRow('Theme', 'How the window looks.', toggle('Theme', true, () => undefined));
    expect([row.querySelector('.setting-label')?.textContent, row.querySelector('.hint')?.textContent]).toEqual(['Theme', 'How the window looks.']);
    const part = section({ title: 'Servers', actions: [button('Refresh', null)] }, null, false, 'text');
    expect([part.querySelector('h3')?.textContent, part.querySelector('.toolbar button')?.textContent, part.lastChild?.textContent]).toEqual(['Servers', 'Refresh', 'text']);
    const item = listRow({ title: 'docs', meta: ['stdio', null], actions: [button('Edit', null)] });
    expect([item.querySelector('.list-row-title')?.textContent, item.querySelectorAll('.list-row-meta').length, item.querySelector('.list-row-actions')?.textContent]).toEqual(['docs', 1, 'Edit']);
  });

  it('shows an empty state with its one action, and an inline error only when there is one', () => {
    const empty = emptyState({ icon: Plus, text: 'No automations yet.', action: button('Create automation', null) });
    expect([empty.textContent, empty.querySelectorAll('button').length]).toEqual(['No automations yet.Create automation', 1]);
    expect(inlineError(null)).toBeNull();
    const error = inlineError('The secret store is not available')!;
    expect([error.getAttribute('role'), error.textContent]).toEqual(['alert', 'The secret store is not available']);
  });
});

describe('the confirmation dialog', () => {
  function opener(): HTMLButtonElement {
    const element = button('Delete', null);
    document.body.replaceChildren(element);
    element.focus();
    return element;
  }

  it('answers yes on its confirm button and gives the focus back', async () => {
    const from = opener();
    const answer = confirmDialog({ title: 'Delete chat?', message: 'It cannot be undone.', confirm: 'Delete', danger: true, confirmAttrs: { 'data-x': 'confirm' } });
    const dialog = document.querySelector('[role=alertdialog]')!;
    expect(document.activeElement?.textContent).toBe('Cancel');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    (document.querySelector('[data-x=confirm]') as HTMLButtonElement).click();
    expect(await answer).toBe(true);
    expect(document.querySelector('[role=alertdialog]')).toBeNull();
    expect(document.activeElement).toBe(from);
  });

  it('keeps Tab inside and answers no on Escape', async () => {
    opener();
    const answer = confirmDialog({ title: 'Remove?', message: 'Sure?', confirm: 'Remove' });
    const dialog = document.querySelector('[role=alertdialog]')!;
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    expect(document.activeElement?.textContent).toBe('Remove');
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    expect(document.activeElement?.textContent).toBe('Cancel');
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(await answer).toBe(false);
  });
});
