// The window's controls: buttons, text fields, selects, toggles and
// segmented choices, each a plain element styled by the design tokens.
// Every control has an accessible name; a field's visible label is linked
// to its control and its help text described by it.
import { h } from '../dom';
import { icon, type IconNode } from './icons';

export type Attrs = Record<string, string | number | boolean | undefined>;

export type ButtonVariant = 'primary' | 'secondary' | 'danger' | 'ghost';

export interface ButtonOptions {
  variant?: ButtonVariant;
  icon?: IconNode;
  type?: 'button' | 'submit';
  disabled?: boolean;
  // Work the button started is still going: a spinner, and no second click.
  busy?: boolean;
  title?: string;
  class?: string;
  attrs?: Attrs;
}

let ids = 0;

// An id for a control that has none, so a label or help text can name it.
export function idFor(element: HTMLElement): string {
  if (element.id === '') element.id = `kit-${++ids}`;
  return element.id;
}

export function classes(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(' ');
}

export function spinner(): HTMLElement {
  return h('span', { class: 'spinner', 'aria-hidden': 'true' });
}

export function button(label: string, run: (() => void) | null, options: ButtonOptions = {}): HTMLButtonElement {
  const element = h(
    'button',
    {
      type: options.type ?? 'button',
      class: classes('btn', `btn-${options.variant ?? 'secondary'}`, options.class),
      title: options.title,
      disabled: options.disabled === true || options.busy === true,
      'aria-busy': options.busy ? 'true' : undefined,
      ...options.attrs,
    },
    options.busy ? spinner() : options.icon && icon(options.icon),
    h('span', { class: 'btn-label' }, label),
  );
  if (run) element.addEventListener('click', run);
  return element;
}

// A button's label changes without losing its icon.
export function setLabel(element: HTMLButtonElement, label: string): void {
  const span = element.querySelector('.btn-label');
  if (span) span.textContent = label;
  else element.textContent = label;
}

// A button that shows only its icon; the label is its name and tooltip.
export function iconButton(node: IconNode, label: string, run: (() => void) | null, options: Omit<ButtonOptions, 'icon'> = {}): HTMLButtonElement {
  const element = h(
    'button',
    {
      type: options.type ?? 'button',
      class: classes('btn', `btn-${options.variant ?? 'ghost'}`, 'btn-icon', options.class),
      title: options.title ?? label,
      'aria-label': label,
      disabled: options.disabled === true || options.busy === true,
      ...options.attrs,
    },
    options.busy ? spinner() : icon(node),
  );
  if (run) element.addEventListener('click', run);
  return element;
}

export interface InputOptions {
  value?: string;
  placeholder?: string;
  type?: 'text' | 'password' | 'number' | 'datetime-local' | 'url';
  disabled?: boolean;
  readOnly?: boolean;
  // Called on every keystroke; `onChange` once the value is committed.
  onInput?: (value: string) => void;
  onChange?: (value: string) => void;
  class?: string;
  attrs?: Attrs;
}

function listen(control: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, options: Pick<InputOptions, 'onInput' | 'onChange'>): void {
  if (options.onInput) control.addEventListener('input', () => options.onInput?.(control.value));
  if (options.onChange) control.addEventListener('change', () => options.onChange?.(control.value));
}

// A one-line text field. `label` names it for assistive technology; wrap it
// in `field` to show the label too.
export function textInput(label: string, options: InputOptions = {}): HTMLInputElement {
  const control = h('input', {
    type: options.type ?? 'text',
    class: classes('input', options.class),
    'aria-label': label,
    placeholder: options.placeholder,
    disabled: options.disabled,
    readonly: options.readOnly,
    autocomplete: options.type === 'password' ? 'off' : undefined,
    ...options.attrs,
  });
  control.value = options.value ?? '';
  listen(control, options);
  return control;
}

export function textArea(label: string, options: Omit<InputOptions, 'type'> & { rows?: number } = {}): HTMLTextAreaElement {
  const control = h('textarea', {
    class: classes('input', 'textarea', options.class),
    rows: options.rows ?? 3,
    'aria-label': label,
    placeholder: options.placeholder,
    disabled: options.disabled,
    readonly: options.readOnly,
    ...options.attrs,
  });
  control.value = options.value ?? '';
  listen(control, options);
  return control;
}

export type Choice<T extends string = string> = readonly [value: T, label: string];

export function select<T extends string>(
  label: string,
  choices: ReadonlyArray<Choice<T>>,
  current: T,
  pick: ((value: T) => void) | null,
  options: Pick<InputOptions, 'disabled' | 'class' | 'attrs'> = {},
): HTMLSelectElement {
  const control = h(
    'select',
    { class: classes('input', 'select', options.class), 'aria-label': label, disabled: options.disabled, ...options.attrs },
    ...choices.map(([value, text]) => h('option', { value }, text)),
  );
  control.value = current;
  if (pick) control.addEventListener('change', () => pick(control.value as T));
  return control;
}

export interface FieldOptions {
  help?: string | null;
  error?: string | null;
  class?: string;
}

// A control with its visible label above and its help text below.
export function field(label: string, control: HTMLElement, options: FieldOptions = {}): HTMLElement {
  const id = idFor(control);
  const labelable = control instanceof HTMLInputElement || control instanceof HTMLSelectElement || control instanceof HTMLTextAreaElement;
  const help = options.help ? h('p', { class: 'hint field-help', id: `${id}-help` }, options.help) : null;
  if (help) control.setAttribute('aria-describedby', help.id);
  if (options.error) control.setAttribute('aria-invalid', 'true');
  return h(
    'div',
    { class: classes('field', options.class) },
    labelable ? h('label', { class: 'field-label', for: id }, label) : h('span', { class: 'field-label', id: `${id}-label` }, label),
    control,
    help,
    options.error ? h('p', { class: 'field-error', role: 'alert' }, options.error) : null,
  );
}

export interface ToggleOptions {
  disabled?: boolean;
  attrs?: Attrs;
}

// An on/off switch; `label` names it (a settings row shows the label beside).
export function toggle(label: string, checked: boolean, change: (checked: boolean) => void, options: ToggleOptions = {}): HTMLInputElement {
  const control = h('input', {
    type: 'checkbox',
    role: 'switch',
    class: 'toggle',
    'aria-label': label,
    disabled: options.disabled,
    ...options.attrs,
  });
  control.checked = checked;
  control.addEventListener('change', () => change(control.checked));
  return control;
}

// A check box with its label beside it, for choosing several of a list.
export function checkbox(label: string, checked: boolean, change: (checked: boolean) => void, options: ToggleOptions = {}): HTMLElement {
  const control = h('input', { type: 'checkbox', class: 'check-input', disabled: options.disabled, ...options.attrs });
  control.checked = checked;
  control.addEventListener('change', () => change(control.checked));
  return h('label', { class: 'check' }, control, h('span', {}, label));
}

// One of a few choices, as a row of pressed and unpressed buttons.
export function segmented<T extends string>(label: string, choices: ReadonlyArray<Choice<T>>, current: T, pick: (value: T) => void): HTMLElement {
  return h(
    'div',
    { class: 'segmented', role: 'group', 'aria-label': label },
    ...choices.map(([value, text]) =>
      h('button', { type: 'button', class: 'segment', 'aria-pressed': String(value === current), onclick: () => pick(value) }, text),
    ),
  );
}
