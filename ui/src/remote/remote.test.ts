// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { UNREADABLE_ANSWER } from '../contract/call';
import { bridge, type Answers } from '../testing/fake_call';
import { PORT_RANGE, RemotePairing, portArg } from './remote';
import { directPairLink } from './records';
import { remotePage } from './view';

const LINK = 'corvandel://pair?v=2&transport=direct&host=10.1.2.3&port=4180&token=tok&label=Corvandel+on+Linux';
const PAIR = { host: '10.1.2.3', port: 4180, token: 'tok', expires_at: 1797357744, link: LINK };
const FIRST = { id: '0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b', name: 'First phone', scopes: ['phone:read'], created_at: 100 };
const SECOND = { id: '1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d', name: 'Second phone', scopes: ['phone:read', 'phone:write'], created_at: 200 };

async function loaded(answers: Answers = {}) {
  let devices: unknown[] = [FIRST, SECOND];
  const { call, calls } = bridge({
    remote_devices_list: () => devices,
    remote_pair_start: () => PAIR,
    remote_pair_cancel: () => null,
    remote_device_revoke: ({ device }) => {
      const found = devices.find((entry) => (entry as { id: string }).id === device);
      if (!found) throw 'unknown device id';
      devices = devices.filter((entry) => entry !== found);
      return found;
    },
    ...answers,
  });
  const model = new RemotePairing(call);
  await model.refresh();
  calls.length = 0;
  return { model, calls };
}

const text = (model: RemotePairing) => remotePage(model).map((node) => node.textContent ?? '').join('\n');

describe('the port field', () => {
  it.each([
    ['', null],
    ['  ', null],
    [' 4180 ', 4180],
    ['0', 0],
    ['65535', 65535],
    ['65536', undefined],
    ['41.5', undefined],
    ['-1', undefined],
    ['port', undefined],
  ])('reads %j as %j', (typed, port) => {
    expect(portArg(typed)).toBe(port);
  });
});

describe('the remote page', () => {
  it('starts pairing with the typed address and port and shows the link with its expiry', async () => {
    const { model, calls } = await loaded();
    model.setHost(' 10.1.2.3 ');
    model.setPort('4180');
    await model.start();
    expect(calls).toEqual([['remote_pair_start', { host: ' 10.1.2.3 ', port: 4180 }]]);
    expect(model.pairing).toEqual({ host: '10.1.2.3', port: 4180, token: 'tok', expiresAt: 1797357744, link: LINK });
    expect(text(model)).toContain(LINK);
    expect(text(model)).toContain(new Date(1797357744 * 1000).toLocaleString());

    const copied: string[] = [];
    await model.copyLink(async (link) => void copied.push(link));
    expect(copied).toEqual([LINK]);
    expect(model.copied).toBe(true);
  });

  it('leaves a blank address and port to the program and refuses a port it cannot send', async () => {
    const { model, calls } = await loaded();
    await model.start();
    expect(calls).toEqual([['remote_pair_start', { host: null, port: null }]]);
    model.setPort('99999');
    await model.start();
    expect(calls.length).toBe(1);
    expect(model.error).toBe(PORT_RANGE);
  });

  it("shows the program's refusal and keeps no link", async () => {
    const refusal = 'Choose a port between 1 and 65535.';
    const { model } = await loaded({
      remote_pair_start: () => {
        throw refusal;
      },
    });
    await model.start();
    expect(model.pairing).toBeNull();
    expect(model.error).toBe(refusal);
    expect(model.busy).toBe(false);
    expect(text(model)).toContain(refusal);
  });

  it('cancels the pairing, drops the link and reloads the devices', async () => {
    const { model, calls } = await loaded();
    await model.start();
    await model.cancel();
    expect(calls.map(([name]) => name)).toEqual(['remote_pair_start', 'remote_pair_cancel', 'remote_devices_list']);
    expect(model.pairing).toBeNull();
    expect(text(model)).not.toContain(LINK);
  });

  it('lists the paired devices and revokes one by its id', async () => {
    const { model, calls } = await loaded();
    expect(model.devices?.map((device) => device.name)).toEqual(['First phone', 'Second phone']);
    await model.revoke(FIRST.id);
    expect(calls[0]).toEqual(['remote_device_revoke', { device: FIRST.id }]);
    expect(model.devices?.map((device) => device.id)).toEqual([SECOND.id]);

    await model.revoke(FIRST.id);
    expect(model.error).toBe('unknown device id');
    expect(model.devices?.map((device) => device.id)).toEqual([SECOND.id]);
  });

  it('shows an answer it cannot read as such', async () => {
    const { model } = await loaded({ remote_pair_start: () => ({ ...PAIR, port: '4180' }) });
    await model.start();
    expect(model.error).toBe(UNREADABLE_ANSWER);
    const broken = await loaded({ remote_devices_list: () => [{ ...FIRST, created_at: null }] });
    expect(broken.model.devicesError).toBe(UNREADABLE_ANSWER);
    expect(text(broken.model)).toContain(UNREADABLE_ANSWER);
  });
});

describe('the direct pairing link', () => {
  const base = 'corvandel://pair?v=2&transport=direct&host=10.1.2.3&port=4180&token=tok';
  it.each([
    ['the link the program makes', LINK, true],
    ['the smallest port', base.replace('port=4180', 'port=1'), true],
    ['version 1', base.replace('v=2', 'v=1'), false],
    ['a relay key', `${base}&key=k`, false],
    ['port 0', base.replace('port=4180', 'port=0'), false],
    ['port 65536', base.replace('port=4180', 'port=65536'), false],
    ['a port that is no whole number', base.replace('port=4180', 'port=41.5'), false],
    ['an empty host', base.replace('host=10.1.2.3', 'host='), false],
    ['no token', base.replace('&token=tok', ''), false],
    ['the relay transport', base.replace('transport=direct', 'transport=relay'), false],
    ['another host of the scheme', base.replace('//pair?', '//other?'), false],
    ['another scheme', base.replace('corvandel:', 'https:'), false],
  ])('takes %s: %s', (_, link, accepted) => {
    expect(directPairLink(link)).toBe(accepted);
  });

  it('is never shown when the program makes a link a phone cannot use', async () => {
    const { model } = await loaded({ remote_pair_start: () => ({ ...PAIR, link: `${LINK}&key=k` }) });
    await model.start();
    expect(model.pairing).toBeNull();
    expect(model.error).toBe(UNREADABLE_ANSWER);
    expect(text(model)).not.toContain('key=k');
  });
});
