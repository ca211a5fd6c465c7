// The confirmation dialog for what cannot be undone: modal, the focus on
// its safe choice, Tab kept inside it, Escape or the backdrop cancels, and
// the focus back where it was once it closes.
import { h } from '../dom';
import { button, type Attrs } from './controls';

export interface ConfirmOptions {
  title: string;
  message: string;
  confirm: string;
  cancel?: string;
  danger?: boolean;
  // Attributes for the confirm button, such as a test hook.
  confirmAttrs?: Attrs;
  host?: HTMLElement;
}

let shown = 0;

export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const id = `dialog-${++shown}`;
  return new Promise((resolve) => {
    let settled = false;
    const close = (answer: boolean) => {
      if (settled) return;
      settled = true;
      backdrop.remove();
      if (opener?.isConnected) opener.focus();
      resolve(answer);
    };
    const cancel = button(options.cancel ?? 'Cancel', () => close(false), { variant: 'secondary' });
    const confirm = button(options.confirm, () => close(true), { variant: options.danger ? 'danger' : 'primary', attrs: options.confirmAttrs });
    const dialog = h(
      'div',
      { class: 'dialog', role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-title`, 'aria-describedby': `${id}-text` },
      h('h2', { class: 'dialog-title', id: `${id}-title` }, options.title),
      h('p', { class: 'dialog-text', id: `${id}-text` }, options.message),
      h('div', { class: 'dialog-actions' }, cancel, confirm),
    );
    const backdrop = h('div', { class: 'dialog-backdrop' }, dialog);
    backdrop.addEventListener('mousedown', (event) => {
      if (event.target === backdrop) close(false);
    });
    dialog.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close(false);
      } else if (event.key === 'Tab') {
        event.preventDefault();
        (document.activeElement === cancel ? confirm : cancel).focus();
      }
    });
    (options.host ?? document.body).append(backdrop);
    cancel.focus();
  });
}
