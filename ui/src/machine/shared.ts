// The window's machine client, shared by every view that talks to the
// machine endpoint.
import { channel } from '../bridge';
import { call, type Call } from '../contract/call';
import { MachineClient, type MachineTransport } from './client';

export function desktopTransport(commands: Call = call, open = channel): MachineTransport {
  return {
    subscribe: async (onEvent) => {
      await commands('machine_subscribe', { onEvent: open(onEvent) });
    },
    send: async (request) => {
      await commands('machine_request', { request });
    },
  };
}

let shared: MachineClient | null = null;

export function machineClient(): MachineClient {
  shared ??= new MachineClient(desktopTransport());
  return shared;
}
