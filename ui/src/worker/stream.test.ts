import { describe, expect, it } from 'vitest';
import { WorkerClient } from './client';
import { subscribeExecutions, takeFrames, type ExecutionEvent, type StreamTimers } from './stream';

describe('stream frames', () => {
  it.each([
    ['one frame, two data lines', 'data: {"type":"a"}\ndata: {"type":"b"}\n\n', ['a', 'b'], ''],
    ['incomplete frame stays', 'data: {"type":"a"}\n\ndata: {"ty', ['a'], 'data: {"ty'],
    ['bad line skipped', 'data: nope\ndata:{"type":"c"}\n\n', ['c'], ''],
    ['comments and other fields ignored', ': ping\nevent: x\ndata: {"type":"d"}\n\n', ['d'], ''],
    ['carriage returns', 'data: {"type":"e"}\r\n\r\n', ['e'], ''],
  ])('%s', (_name, buffer, types, rest) => {
    const taken = takeFrames(buffer);
    expect(taken.events.map((event) => event.type)).toEqual(types);
    expect(taken.rest).toBe(rest);
  });
});

// A stream body fed by the test, chunk by chunk.
function feedableBody() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  const encoder = new TextEncoder();
  return {
    body,
    push: (bytes: Uint8Array | string) => controller.enqueue(typeof bytes === 'string' ? encoder.encode(bytes) : bytes),
    end: () => controller.close(),
  };
}

// Timers run only when the test says so.
function manualTimers() {
  const scheduled: { run: () => void; ms: number; cleared: boolean }[] = [];
  const timers: StreamTimers = {
    set: (run, ms) => {
      const entry = { run, ms, cleared: false };
      scheduled.push(entry);
      return entry;
    },
    clear: (handle) => void ((handle as { cleared: boolean }).cleared = true),
  };
  return { scheduled, timers };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function clientWith(responses: (() => Response | Error)[]) {
  const bases: string[] = [];
  let asked = 0;
  const client = new WorkerClient({
    invoke: async (cmd) => (cmd === 'get_worker_base_url' ? `http://h:${++asked}` : 'tok'),
    fetch: async (url) => {
      bases.push(url);
      const next = responses.shift();
      const reply = next ? next() : new Error('refused');
      if (reply instanceof Error) throw reply;
      return reply;
    },
  });
  return { client, bases };
}

describe('stream subscription', () => {
  it('delivers events split across reads once their frame is complete', async () => {
    const feed = feedableBody();
    const { client } = clientWith([() => new Response(feed.body)]);
    const events: ExecutionEvent[] = [];
    const states: string[] = [];
    const subscription = subscribeExecutions((event) => events.push(event), { client, timers: manualTimers().timers, onState: (s) => states.push(s) });
    await settle();
    expect(states).toEqual(['connecting', 'open']);
    const bytes = new TextEncoder().encode('data: {"type":"run_created","flow_name":"Tạo ảnh"}\n\n');
    // Cut inside the two-byte letter so the decoder has to carry it over.
    const cut = bytes.indexOf(0xba);
    feed.push(bytes.slice(0, cut));
    await settle();
    expect(events).toEqual([]);
    feed.push(bytes.slice(cut));
    await settle();
    expect(events).toEqual([{ type: 'run_created', flow_name: 'Tạo ảnh' }]);
    subscription.close();
  });

  // Every place the end of a frame can be cut, with either line end: a frame must still end where its blank line
  // arrives in two pieces.
  it.each(['\n\n', '\r\n\r\n', '\n\r\n'])('delivers a frame whose end %j arrives in pieces', async (end) => {
    const text = `data: {"type":"a"}${end}data: {"type":"b"}${end}`;
    for (let cut = 1; cut < text.length; cut++) {
      const feed = feedableBody();
      const { client } = clientWith([() => new Response(feed.body)]);
      const events: ExecutionEvent[] = [];
      const subscription = subscribeExecutions((event) => events.push(event), { client, timers: manualTimers().timers });
      await settle();
      feed.push(text.slice(0, cut));
      await settle();
      for (let at = cut; at < text.length; at++) feed.push(text.slice(at, at + 1));
      await settle();
      expect([cut, events.map((event) => event.type)]).toEqual([cut, ['a', 'b']]);
      subscription.close();
    }
  });

  it('reconnects after 1, 2 and 4 seconds and resets after a connection', async () => {
    const { scheduled, timers } = manualTimers();
    const feed = feedableBody();
    const replies: (() => Response | Error)[] = [
      () => new Error('refused'),
      () => new Response('no', { status: 503 }),
      () => new Error('refused'),
      () => new Response(feed.body),
    ];
    const { client, bases } = clientWith(replies);
    const subscription = subscribeExecutions(() => {}, { client, timers });
    for (let attempt = 0; attempt < 3; attempt++) {
      await settle();
      scheduled[scheduled.length - 1].run();
    }
    await settle();
    expect(scheduled.map((entry) => entry.ms)).toEqual([1000, 2000, 4000]);
    // Each failed connection dropped the cached address, so every attempt asked for it again.
    expect(new Set(bases).size).toBe(4);
    feed.end();
    await settle();
    await settle();
    expect(scheduled.map((entry) => entry.ms)).toEqual([1000, 2000, 4000, 1000]);
    // The normal end did not drop the address.
    scheduled[3].run();
    await settle();
    expect(bases[4]).toBe(bases[3]);
    subscription.close();
  });

  it('caps the delay at 30 seconds', async () => {
    const { scheduled, timers } = manualTimers();
    const { client } = clientWith([]);
    const subscription = subscribeExecutions(() => {}, { client, timers });
    for (let attempt = 0; attempt < 8; attempt++) {
      await settle();
      scheduled[scheduled.length - 1].run();
    }
    await settle();
    expect(scheduled.map((entry) => entry.ms)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000]);
    subscription.close();
    expect(scheduled[scheduled.length - 1].cleared).toBe(true);
  });

  it('delivers nothing after close', async () => {
    const feed = feedableBody();
    const { client } = clientWith([() => new Response(feed.body)]);
    const events: ExecutionEvent[] = [];
    const { scheduled, timers } = manualTimers();
    const subscription = subscribeExecutions((event) => events.push(event), { client, timers });
    await settle();
    subscription.close();
    feed.push('data: {"type":"late"}\n\n');
    await settle();
    expect(events).toEqual([]);
    expect(scheduled).toEqual([]);
  });
});
