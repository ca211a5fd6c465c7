// The page of the "remote" settings category: the phone service's address
// and port, Start (the pair link with a copy button and its expiry),
// Cancel, and the paired devices with Revoke.
import { h } from '../dom';
import { present } from '../views/parts';
import { inlineError, section } from '../kit';
import { timeText } from '../views/observable';
import type { RemotePairing } from './remote';
import type { Device, PairStart } from './records';

function button(label: string, run: () => void, attrs: Record<string, string | boolean> = {}): HTMLElement {
  return h('button', { type: 'button', ...attrs, onclick: run }, label);
}

function input(label: string, value: string, placeholder: string, change: (value: string) => void): HTMLElement {
  const control = h('input', { type: 'text', 'aria-label': label, placeholder, oninput: (event: Event) => change((event.target as HTMLInputElement).value) });
  control.value = value;
  return h('label', { class: 'field' }, h('span', {}, label), control);
}

function clipboardWrite(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}

function linkPart(model: RemotePairing, pairing: PairStart): HTMLElement {
  return h(
    'div',
    { class: 'review', 'data-pair-link': '' },
    h('p', {}, `The phone service listens on ${pairing.host}:${pairing.port}. Open this link on the phone:`),
    h('pre', { class: 'pair-link' }, pairing.link),
    h('p', { class: 'hint' }, `The link expires at ${timeText(pairing.expiresAt)}.`),
    h('div', { class: 'view-bar' }, button(model.copied ? 'Copied' : 'Copy link', () => void model.copyLink(clipboardWrite))),
  );
}

function pairPart(model: RemotePairing): HTMLElement {
  return section(
    'Pair a phone',
    h('p', { class: 'hint' }, 'The phone connects directly to this computer over Wi-Fi or a VPN.'),
    input('Address', model.host, "this computer's LAN address", (value) => model.setHost(value)),
    input('Port', model.port, '4173', (value) => model.setPort(value)),
    h(
      'div',
      { class: 'view-bar' },
      button(model.busy ? 'Starting…' : 'Start', () => void model.start(), { disabled: model.busy }),
      button('Cancel', () => void model.cancel(), { class: 'quiet', disabled: model.busy }),
    ),
    model.pairing && linkPart(model, model.pairing),
    inlineError(model.error),
  );
}

function deviceRow(model: RemotePairing, device: Device): HTMLElement {
  return h(
    'li',
    { class: 'connection-server' },
    h('div', { class: 'setting-label' }, device.name),
    h('div', { class: 'hint' }, `${device.scopes.join(', ')} · paired ${timeText(device.createdAt)}`),
    button('Revoke', () => void model.revoke(device.id), { class: 'quiet', disabled: model.busy, 'aria-label': `Revoke ${device.name}` }),
  );
}

function devicesPart(model: RemotePairing): HTMLElement {
  const devices = model.devices;
  return section(
    'Paired devices',
    inlineError(model.devicesError),
    devices !== null && devices.length === 0 && h('p', { class: 'hint' }, 'No phone is paired.'),
    devices !== null && devices.length > 0 && h('ul', { class: 'workflows-list' }, ...devices.map((device) => deviceRow(model, device))),
  );
}

export function remotePage(model: RemotePairing): HTMLElement[] {
  return present(pairPart(model), devicesPart(model));
}
