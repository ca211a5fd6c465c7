/// <reference types="node" />
// The fake relay and a fake phone for the real-window test, as one process
// that speaks JSON lines: it prints {"listening":port} once the relay is up,
// then pairs a phone for each {"pair":link,"name":…} line it reads and
// prints {"paired":{…}} or {"error":…}. It ends with its input.
import { createInterface } from 'node:readline';
import { FakePhone, parseLink } from './fake_phone';
import { FakeRelay } from './fake_relay';

const say = (value: unknown) => process.stdout.write(JSON.stringify(value) + '\n');

async function pair(link: string, name: string, phones: FakePhone[]): Promise<void> {
  const phone = new FakePhone(parseLink(link));
  phones.push(phone);
  await phone.join();
  const welcome = await phone.pair({ name });
  const answer = await phone.request('GET', '/v0/workspace');
  say({ paired: { device: welcome.device, fp: welcome.fp, status: answer.status } });
}

async function main(): Promise<void> {
  const relay = await FakeRelay.start(Number(process.env.RELAY_PORT ?? 0));
  const phones: FakePhone[] = [];
  say({ listening: relay.port });
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    const request = JSON.parse(line) as { pair?: string; name?: string };
    if (request.pair) await pair(request.pair, request.name ?? 'Phone', phones).catch((error) => say({ error: String(error) }));
  }
  for (const phone of phones) phone.close();
  await relay.stop();
}

void main().catch((error) => {
  say({ error: String(error) });
  process.exit(1);
});
