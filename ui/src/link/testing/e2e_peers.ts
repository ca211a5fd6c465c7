/// <reference types="node" />
// The fake relay and a fake phone for the real-window tests, as one process
// that speaks JSON lines: it prints {"listening":port} once the relay is up,
// then answers each line it reads with one line:
//   {"pair":link,"name":…}  pairs a phone: {"paired":{device,fp,status}}
//   {"request":{method,path,body}}  the last phone's request: {"answer":{status,body}}
//   {"event":{kind,data}}  the first event sent to the last phone of that
//     kind whose data holds those fields: {"event":event}
//   {"woken":true}  once the relay was asked to wake the last phone: {"woken":room}
// A failure answers {"error":…}. It ends with its input.
import { createInterface } from 'node:readline';
import { FakePhone, parseLink } from './fake_phone';
import { FakeRelay } from './fake_relay';

type Line = {
  pair?: string;
  name?: string;
  request?: { method: string; path: string; body?: unknown };
  event?: { kind: string; data?: Record<string, unknown> };
  woken?: boolean;
};

const say = (value: unknown) => process.stdout.write(JSON.stringify(value) + '\n');

async function pair(link: string, name: string, phones: FakePhone[]): Promise<void> {
  const phone = new FakePhone(parseLink(link));
  phones.push(phone);
  await phone.join();
  const welcome = await phone.pair({ name });
  const answer = await phone.request('GET', '/v0/workspace');
  say({ paired: { device: welcome.device, fp: welcome.fp, status: answer.status } });
}

// Whether every field of `wanted` is in `data` with the same JSON.
function holds(data: unknown, wanted: Record<string, unknown> = {}): boolean {
  if (typeof data !== 'object' || data === null) return Object.keys(wanted).length === 0;
  const fields = data as Record<string, unknown>;
  return Object.entries(wanted).every(([key, value]) => JSON.stringify(fields[key]) === JSON.stringify(value));
}

async function event(phone: FakePhone, wanted: { kind: string; data?: Record<string, unknown> }): Promise<void> {
  const matches = (message: Record<string, unknown>) => {
    const sent = message.event as Record<string, unknown> | undefined;
    return message.k === 'evt' && sent?.kind === wanted.kind && holds(sent.data, wanted.data);
  };
  const message = phone.received.find(matches) ?? (await phone.nextMessage(matches));
  say({ event: message.event });
}

async function serve(line: Line, relay: FakeRelay, phones: FakePhone[]): Promise<void> {
  if (line.pair) return pair(line.pair, line.name ?? 'Phone', phones);
  const phone = phones[phones.length - 1];
  if (!phone) throw new Error('no phone is paired');
  if (line.request) {
    const { method, path, body } = line.request;
    const answer = await phone.request(method, path, body);
    say({ answer: { status: answer.status, body: answer.body } });
  } else if (line.event) {
    await event(phone, line.event);
  } else if (line.woken) {
    const record = await relay.waitFor((seen) => seen.t === 'http-notify' && seen.room === phone.link.room);
    say({ woken: record.room });
  } else {
    throw new Error(`unknown line ${JSON.stringify(line)}`);
  }
}

async function main(): Promise<void> {
  const relay = await FakeRelay.start(Number(process.env.RELAY_PORT ?? 0));
  const phones: FakePhone[] = [];
  say({ listening: relay.port });
  const lines = createInterface({ input: process.stdin });
  for await (const text of lines) {
    if (text.trim() === '') continue;
    await serve(JSON.parse(text) as Line, relay, phones).catch((error) => say({ error: String(error) }));
  }
  for (const phone of phones) phone.close();
  await relay.stop();
}

void main().catch((error) => {
  say({ error: String(error) });
  process.exit(1);
});
