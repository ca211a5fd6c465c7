// The page of the "remote" settings category: the phone service's address
// and port, Start (the pair link with a copy button and its expiry),
// Cancel, and the paired devices with Revoke.
import { h } from '../dom';
import { present } from '../views/parts';
import { button as kitButton, codeBlock, emptyState, field, inlineError, list, listRow, section, textInput, toolbar, type ButtonOptions } from '../kit';
import { Copy, Play, Smartphone, Unlink } from '../kit/icons';
import { timeText } from '../views/observable';
import type { RemotePairing } from './remote';
import type { Device, PairStart } from './records';

function button(label: string, run: () => void, options: ButtonOptions = {}): HTMLElement {
  return kitButton(label, run, options);
}

function input(label: string, value: string, placeholder: string, change: (value: string) => void): HTMLElement {
  return field(label, textInput(label, { value, placeholder, onInput: change }));
}

function clipboardWrite(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}

function linkPart(model: RemotePairing, pairing: PairStart): HTMLElement {
  return h(
    'div',
    { class: 'card review', 'data-pair-link': '' },
    h('p', {}, `The phone service listens on ${pairing.host}:${pairing.port}. Open this link on the phone:`),
    codeBlock(pairing.link, { class: 'pair-link' }),
    h('p', { class: 'hint' }, `The link expires at ${timeText(pairing.expiresAt)}.`),
    toolbar(button(model.copied ? 'Copied' : 'Copy link', () => void model.copyLink(clipboardWrite), { icon: Copy })),
  );
}

function pairPart(model: RemotePairing): HTMLElement {
  return section(
    { title: 'Pair a phone', description: 'The phone connects directly to this computer over Wi-Fi or a VPN.' },
    h('div', { class: 'fields-row' }, input('Address', model.host, "this computer's LAN address", (value) => model.setHost(value)), input('Port', model.port, '4173', (value) => model.setPort(value))),
    toolbar(
      button(model.busy ? 'Starting…' : 'Start', () => void model.start(), { variant: 'primary', icon: Play, disabled: model.busy }),
      button('Cancel', () => void model.cancel(), { variant: 'ghost', disabled: model.busy }),
    ),
    model.pairing && linkPart(model, model.pairing),
    inlineError(model.error),
  );
}

function deviceRow(model: RemotePairing, device: Device): HTMLElement {
  return listRow({
    class: 'remote-device',
    title: device.name,
    meta: [`${device.scopes.join(', ')} · paired ${timeText(device.createdAt)}`],
    actions: [button('Revoke', () => void model.revoke(device.id), { variant: 'danger', icon: Unlink, disabled: model.busy, attrs: { 'aria-label': `Revoke ${device.name}` } })],
  });
}

function devicesPart(model: RemotePairing): HTMLElement {
  const devices = model.devices;
  return section(
    'Paired devices',
    inlineError(model.devicesError),
    devices !== null && devices.length === 0 && emptyState({ icon: Smartphone, text: 'No phone is paired.' }),
    devices !== null && devices.length > 0 && list(devices.map((device) => deviceRow(model, device))),
  );
}

export function remotePage(model: RemotePairing): HTMLElement[] {
  return present(pairPart(model), devicesPart(model));
}
