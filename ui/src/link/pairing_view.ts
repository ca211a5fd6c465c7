// The Pairing view: a pairing code for a new phone (a QR code of the phone
// page with the pairing link in its fragment, the pair code and when it
// expires), the paired phones, and revoking one.
import { errorText } from '../bridge';
import { h, present } from '../dom';
import type { Device, LinkManager, Offer } from './manager';
import { qrCode } from './qr';

// The phone page's address with "pair=" and the link in its fragment.
export function phonePageAddress(phoneWebUrl: string, link: string): string | null {
  try {
    const url = new URL(phoneWebUrl);
    url.hash = 'pair=' + encodeURIComponent(link);
    return url.toString();
  } catch {
    return null;
  }
}

function when(iso: string): string {
  return new Date(iso).toLocaleString();
}

export class PairingView {
  readonly element = h('div', { class: 'pairing' });
  private devices: Device[] = [];
  private error: string | null = null;
  private busy = false;

  constructor(
    private readonly manager: LinkManager,
    private readonly phoneWebUrl: string,
  ) {
    manager.onChange(() => void this.refresh());
    void this.refresh();
  }

  async refresh(): Promise<void> {
    try {
      this.devices = await this.manager.devices();
    } catch (error) {
      this.error = errorText(error);
    }
    this.render();
  }

  private async offer(): Promise<void> {
    this.busy = true;
    this.error = null;
    this.render();
    try {
      await this.manager.offer();
    } catch (error) {
      this.error = errorText(error);
    }
    this.busy = false;
    this.render();
  }

  private async revoke(device: Device): Promise<void> {
    try {
      await this.manager.revoke(device.id);
    } catch (error) {
      this.error = errorText(error);
    }
    await this.refresh();
  }

  private render(): void {
    const problem = this.manager.problem;
    const offer = this.manager.currentOffer;
    this.element.replaceChildren(
      ...present(
        h('h1', {}, 'Pair a phone'),
        problem
          ? h('p', { class: 'problem', role: 'alert' }, problem)
          : h(
              'div',
              { class: 'pairing-offer' },
              h('p', { class: 'hint' }, 'Scan the code with your phone, then check that both show the same pair code.'),
              h('button', { type: 'button', class: 'primary', disabled: this.busy, onclick: () => void this.offer() },
                offer ? 'New pairing code' : 'Show a pairing code'),
              offer && this.offerShown(offer),
            ),
        this.error && h('p', { class: 'problem', role: 'alert' }, this.error),
        h('h2', {}, 'Paired phones'),
        this.devices.length === 0
          ? h('p', { class: 'hint' }, 'No phone is paired.')
          : h('table', { class: 'devices' }, h('tbody', {}, ...this.devices.map((device) => this.deviceRow(device)))),
      ),
    );
  }

  private offerShown(offer: Offer): HTMLElement {
    const address = phonePageAddress(this.phoneWebUrl, offer.link);
    return h(
      'div',
      { class: 'pairing-code', 'data-link': offer.link },
      address ? qrCode(address, 'Pairing code for your phone') : h('p', { class: 'hint' }, "This build has no phone page address; open the link below on the phone."),
      h('p', {}, 'Pair code: ', h('strong', { class: 'pair-code' }, offer.code)),
      h('p', { class: 'hint' }, `Expires ${when(offer.expires_at)}.`),
      h('input', { type: 'text', readonly: true, value: address ?? offer.link, 'aria-label': 'Pairing link', class: 'pairing-link' }),
    );
  }

  private deviceRow(device: Device): HTMLElement {
    return h(
      'tr',
      { class: 'device', 'data-device': device.id },
      h('td', {}, device.name),
      h('td', {}, h('code', {}, device.fingerprint)),
      h('td', {}, `Paired ${when(device.paired_at)}`),
      h('td', {}, h('button', { type: 'button', onclick: () => void this.revoke(device) }, 'Revoke')),
    );
  }
}
