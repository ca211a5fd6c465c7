// The Pairing view: a pairing code for a new phone (a QR code of the phone
// page with the pairing link in its fragment, the pair code and when it
// expires), the paired phones, and revoking one.
import { errorText } from '../bridge';
import { h } from '../dom';
import { button, card, dataTable, emptyState, field, inlineError, page, pageHeader, section, textInput, toolbar } from '../kit';
import { Smartphone, Unlink } from '../kit/icons';
import type { Device, LinkManager, Offer } from './manager';
import { qrCode } from './qr';

const NOT_SET_UP =
  'Pairing a phone is not set up in this build: it was made without a relay, the service through which a phone reaches this computer.';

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
    this.element.replaceChildren(
      page(
        pageHeader({ title: 'Pair a phone', description: 'A paired phone follows your chats and approvals through the relay.' }),
        this.newPhone(),
        inlineError(this.error, { class: 'problem' }),
        section(
          'Paired phones',
          this.devices.length === 0
            ? emptyState({ icon: Smartphone, text: 'No phone is paired.' })
            : dataTable(['Phone', 'Fingerprint', 'Paired', ''], this.devices.map((device) => this.deviceRow(device)), { class: 'devices' }),
        ),
      ),
    );
  }

  // A pairing code for a new phone, or why the build offers none.
  private newPhone(): HTMLElement | null {
    if (!this.manager.hasRelay) return emptyState({ icon: Smartphone, text: NOT_SET_UP, class: 'no-relay' });
    const problem = this.manager.problem;
    if (problem) return inlineError(problem, { class: 'problem' });
    const offer = this.manager.currentOffer;
    return section(
      { title: 'New phone', description: 'Scan the code with your phone, then check that both show the same pair code.', class: 'pairing-offer' },
      toolbar(button(offer ? 'New pairing code' : 'Show a pairing code', () => void this.offer(), { variant: 'primary', icon: Smartphone, busy: this.busy })),
      offer && this.offerShown(offer),
    );
  }

  private offerShown(offer: Offer): HTMLElement {
    const address = phonePageAddress(this.phoneWebUrl, offer.link);
    return card(
      { class: 'pairing-code', attrs: { 'data-link': offer.link } },
      address ? qrCode(address, 'Pairing code for your phone') : h('p', { class: 'hint' }, 'This build has no phone page address; open the link below on the phone.'),
      h('p', {}, 'Pair code: ', h('strong', { class: 'pair-code' }, offer.code)),
      h('p', { class: 'hint' }, `Expires ${when(offer.expires_at)}.`),
      field('Pairing link', textInput('Pairing link', { value: address ?? offer.link, readOnly: true, class: 'pairing-link' })),
    );
  }

  private deviceRow(device: Device): HTMLElement {
    return h(
      'tr',
      { class: 'device', 'data-device': device.id },
      h('td', {}, device.name),
      h('td', {}, h('code', {}, device.fingerprint)),
      h('td', {}, `Paired ${when(device.paired_at)}`),
      h('td', {}, button('Revoke', () => void this.revoke(device), { variant: 'danger', icon: Unlink, attrs: { 'aria-label': `Revoke ${device.name}` } })),
    );
  }
}
