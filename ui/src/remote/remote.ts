// The Remote settings category's state: pairing a phone (an address and
// port for the phone service, the link with its expiry, cancel) and the
// paired devices with revoke.
import { errorText } from '../bridge';
import type { Call } from '../contract/call';
import { Observable } from '../views/observable';
import { readDevice, readDevices, readPairStart, type Device, type PairStart } from './records';

// The program's own sentence for a port it refuses.
export const PORT_RANGE = 'Choose a port between 1 and 65535.';

// The port as the start command takes it: blank leaves the program's
// default, a whole number goes as it is (the program refuses 0), anything
// else is refused here.
export function portArg(text: string): number | null | undefined {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  if (!/^\d{1,5}$/.test(trimmed)) return undefined;
  const port = Number(trimmed);
  return port <= 65535 ? port : undefined;
}

export class RemotePairing extends Observable {
  host = '';
  port = '';
  pairing: PairStart | null = null;
  busy = false;
  error: string | null = null;
  copied = false;
  devices: Device[] | null = null;
  devicesError: string | null = null;

  constructor(private readonly call: Call) {
    super();
  }

  async refresh(): Promise<void> {
    try {
      this.devices = readDevices(await this.call('remote_devices_list'));
      this.devicesError = null;
    } catch (error) {
      this.devicesError = errorText(error);
    }
    this.changed();
  }

  setHost(host: string): void {
    this.host = host;
  }

  setPort(port: string): void {
    this.port = port;
  }

  async start(): Promise<void> {
    const port = portArg(this.port);
    if (port === undefined) {
      this.error = PORT_RANGE;
      this.changed();
      return;
    }
    const host = this.host.trim() === '' ? null : this.host;
    await this.run(async () => {
      this.pairing = readPairStart(await this.call('remote_pair_start', { host, port }));
      this.copied = false;
    });
  }

  async cancel(): Promise<void> {
    await this.run(async () => {
      await this.call('remote_pair_cancel');
      this.pairing = null;
    });
    await this.refresh();
  }

  async revoke(id: string): Promise<void> {
    await this.run(async () => {
      const revoked = readDevice(await this.call('remote_device_revoke', { device: id }));
      this.devices = (this.devices ?? []).filter((device) => device.id !== revoked.id);
    });
    await this.refresh();
  }

  async copyLink(write: (text: string) => Promise<void>): Promise<void> {
    if (!this.pairing) return;
    try {
      await write(this.pairing.link);
      this.copied = true;
    } catch (error) {
      this.error = errorText(error);
    }
    this.changed();
  }

  private async run(work: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      await work();
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.busy = false;
      this.changed();
    }
  }
}
