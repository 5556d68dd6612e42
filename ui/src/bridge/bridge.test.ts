import { afterEach, describe, expect, it, vi } from 'vitest';
import { Subscriptions, assetUrl, detectTransport, emit, invoke, listen, setTransport } from './core';
import {
  ASSET_KEY_PATH,
  EMIT_PATH,
  EVENTS_PATH,
  EVENT_PAYLOAD_PATH,
  INVOKE_PATH,
  PAGE_HEADER,
  PAGE_LEAVING_PATH,
  TOKEN_HEADER,
  TOKEN_STORAGE_KEY,
  createHttpTransport,
  takeLaunchToken,
  type LaunchWindow,
} from './http';
import { createMemoryTransport } from './memory';
import { PAGE_ID } from './pageId';
import { NATIVE_DELIVER, createNativeTransport } from './native';
import { dialog, updater } from './plugins';
import { RELOAD_EVENT, type EventRecord } from './types';

afterEach(() => setTransport(null));

describe('commands and events over a transport', () => {
  it('resolves a command with its value and rejects an unknown one with the text', async () => {
    setTransport(createMemoryTransport({ commands: { get_platform: () => 'linux' } }));
    await expect(invoke('get_platform')).resolves.toBe('linux');
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('rejects with the command error as text, not as an Error object', async () => {
    setTransport(
      createMemoryTransport({
        commands: {
          failing: () => {
            throw new Error('Failed to lock profiles');
          },
        },
      }),
    );
    await expect(invoke('failing')).rejects.toBe('Failed to lock profiles');
  });

  it('stops delivering after the subscription ends', async () => {
    const transport = createMemoryTransport();
    setTransport(transport);
    const seen: unknown[] = [];
    const end = await listen('queue-state-changed', (record) => seen.push(record.payload));
    transport.deliver('queue-state-changed', { tasks: [] });
    transport.deliver('other-event', 1);
    end();
    end();
    transport.deliver('queue-state-changed', { tasks: [1] });
    expect(seen).toEqual([{ tasks: [] }]);
  });

  it('sends an event from the page to every listener, the page included', async () => {
    const transport = createMemoryTransport();
    setTransport(transport);
    const first = vi.fn();
    const second = vi.fn();
    await listen('zolta-login-complete', first);
    await listen('zolta-login-complete', second);
    await emit('zolta-login-complete');
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(1);
    expect(transport.emitted).toEqual([{ event: 'zolta-login-complete', payload: null }]);
  });
});

describe('Subscriptions', () => {
  it('ends registrations that complete after the component went, and never delivers to it', async () => {
    const transport = createMemoryTransport({ holdRegistrations: true });
    setTransport(transport);
    const handler = vi.fn();
    const subscriptions = new Subscriptions();
    const accepted = [
      subscriptions.listen('runner-event', handler),
      subscriptions.listen('queue-task-detail', handler),
    ];
    subscriptions.dispose();
    await transport.acceptRegistrations();
    await expect(Promise.all(accepted)).resolves.toEqual([false, false]);
    transport.deliver('runner-event', { type: 'log' });
    transport.deliver('queue-task-detail', { id: 'qt-1' });
    expect(handler).not.toHaveBeenCalled();
    expect(transport.listenerCount('runner-event')).toBe(0);
    expect(transport.listenerCount('queue-task-detail')).toBe(0);
  });

  it('keeps accepted registrations until disposed', async () => {
    const transport = createMemoryTransport();
    setTransport(transport);
    const handler = vi.fn();
    const subscriptions = new Subscriptions();
    await expect(subscriptions.listen('flow-covers-updated', handler)).resolves.toBe(true);
    transport.deliver('flow-covers-updated');
    subscriptions.dispose();
    transport.deliver('flow-covers-updated');
    expect(handler).toHaveBeenCalledTimes(1);
    expect(transport.listenerCount('flow-covers-updated')).toBe(0);
  });

  it('reports a failed registration as not accepted without throwing', async () => {
    setTransport({
      kind: 'memory',
      invoke: async () => null,
      listen: () => Promise.reject('refused'),
      emit: async () => {},
    });
    await expect(new Subscriptions().listen('runner-event', () => {})).resolves.toBe(false);
  });
});

describe('native transport', () => {
  function fakeWindow(reply: (message: unknown) => unknown) {
    const posted: unknown[] = [];
    const win: Record<string, unknown> = {
      webkit: {
        messageHandlers: {
          zolta: {
            postMessage: (message: unknown) => {
              posted.push(message);
              return reply(message);
            },
          },
        },
      },
    };
    return { win, posted };
  }

  it.each([
    ['an object reply', { ok: true, value: 'linux' }],
    ['a JSON text reply', JSON.stringify({ ok: true, value: 'linux' })],
  ])('posts {cmd, args} and reads %s', async (_name, reply) => {
    const { win, posted } = fakeWindow(() => Promise.resolve(reply));
    const transport = detectTransport(win);
    expect(transport.kind).toBe('native');
    await expect(transport.invoke('get_platform', {})).resolves.toBe('linux');
    expect(posted).toEqual([{ cmd: 'get_platform', args: {} }]);
  });

  it.each([
    ['an error reply', () => Promise.resolve({ ok: false, error: 'Command x not found' }), 'Command x not found'],
    ['a rejected reply', () => Promise.reject(new Error('handler gone')), 'handler gone'],
    ['a malformed reply', () => Promise.resolve(42), 'Malformed bridge reply'],
  ])('rejects with text on %s', async (_name, reply, text) => {
    const { win } = fakeWindow(reply);
    await expect(detectTransport(win).invoke('x', {})).rejects.toBe(text);
  });

  it('receives events through the global delivery function and sends them as a plug-in command', async () => {
    const { win, posted } = fakeWindow(() => Promise.resolve({ ok: true, value: null }));
    const transport = createNativeTransport(win, (win.webkit as any).messageHandlers.zolta);
    const seen: EventRecord[] = [];
    await transport.listen('zolta-open-store', (record) => seen.push(record));
    (win[NATIVE_DELIVER] as (event: string, payload: unknown, id?: number) => void)('zolta-open-store', 'slug', 7);
    expect(seen).toEqual([{ event: 'zolta-open-store', id: 7, payload: 'slug' }]);
    await transport.emit('zolta-logout-complete', null);
    expect(posted).toEqual([{ cmd: 'plugin:event|emit', args: { event: 'zolta-logout-complete', payload: null } }]);
  });

  it('is not chosen without the message handler', () => {
    expect(detectTransport({}).kind).toBe('http');
    expect(detectTransport({ webkit: { messageHandlers: {} } }).kind).toBe('http');
  });
});

describe('the launch secret', () => {
  function fakeWindow(address: { pathname?: string; search?: string; hash?: string }, stored: Record<string, string> = {}) {
    const storage = new Map(Object.entries(stored));
    const replaced: string[] = [];
    const win: LaunchWindow = {
      location: { pathname: '/', search: '', hash: '', ...address },
      history: { state: { kept: true }, replaceState: (_state, _unused, url) => void replaced.push(url) },
      sessionStorage: { getItem: (key) => storage.get(key) ?? null, setItem: (key, value) => void storage.set(key, value) },
    };
    return { win, storage, replaced };
  }

  it.each([
    ['the fragment, kept for the tab', { hash: '#token=abc' }, {}, 'abc', ['/'], 'abc'],
    ['the fragment, the path and query left as they were', { pathname: '/', search: '?runnerdemo', hash: '#token=abc' }, {}, 'abc', ['/?runnerdemo'], 'abc'],
    ['the fragment, other fragment members kept', { hash: '#token=abc&view=x' }, {}, 'abc', ['/#view=x'], 'abc'],
    ['the fragment over a secret kept from an earlier launch', { hash: '#token=new' }, { [TOKEN_STORAGE_KEY]: 'old' }, 'new', ['/'], 'new'],
    ['the kept secret after a reload', {}, { [TOKEN_STORAGE_KEY]: 'abc' }, 'abc', [], 'abc'],
    ['nothing without either', { hash: '#view=x' }, {}, null, [], undefined],
  ])('comes from %s', (_name, address, stored, token, replaced, kept) => {
    const fake = fakeWindow(address, stored);
    expect(takeLaunchToken(fake.win)).toBe(token);
    expect(fake.replaced).toEqual(replaced);
    expect(fake.storage.get(TOKEN_STORAGE_KEY)).toBe(kept);
  });

  it('still serves the page when its storage refuses access', () => {
    const { win, replaced } = fakeWindow({ hash: '#token=abc' });
    win.sessionStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(takeLaunchToken(win)).toBe('abc');
    expect(replaced).toEqual(['/']);
  });
});

describe('HTTP transport', () => {
  // An event stream body fed by the test.
  function streamBody() {
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
    const encoder = new TextEncoder();
    return {
      body,
      send: (record: unknown) => controller.enqueue(encoder.encode(`id: 1\ndata: ${JSON.stringify(record)}\n\n`)),
      end: () => controller.close(),
    };
  }

  type Answer = () => Promise<Response>;
  const json = (status: number, body: string): Answer => () =>
    Promise.resolve(new Response(body, { status, statusText: status === 403 ? 'Forbidden' : '' }));

  // A fetch that answers each path with the next of its answers (the last one repeats) and records every call.
  function fakeFetch(answers: Record<string, Answer[]>) {
    const calls: { path: string; init: RequestInit }[] = [];
    const fetch = (path: string, init: RequestInit) => {
      calls.push({ path, init });
      const list = answers[path] ?? [json(404, '')];
      const answer = list.length > 1 ? list.shift()! : list[0];
      return answer();
    };
    return { fetch, calls, headersOf: (path: string) => calls.filter((call) => call.path === path).map((call) => call.init.headers) };
  }
  const ASSET_KEY = { [ASSET_KEY_PATH]: [json(200, '{"ok":true,"value":"asset-key"}')] };

  it('sends the secret as a header on every call, never as a credential the browser adds by itself', async () => {
    const stream = streamBody();
    const fake = fakeFetch({
      ...ASSET_KEY,
      [INVOKE_PATH]: [json(200, '{"ok":true,"value":"linux"}')],
      [EMIT_PATH]: [json(200, '{"ok":true,"value":null}')],
      [EVENTS_PATH]: [() => Promise.resolve(new Response(stream.body))],
    });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 'secret' });
    await expect(transport.invoke('get_platform', {})).resolves.toBe('linux');
    await transport.listen('runner-event', () => {});
    await transport.emit('zolta-logout-complete', null);
    expect(fake.calls.map((call) => call.path).sort()).toEqual([ASSET_KEY_PATH, EMIT_PATH, EVENTS_PATH, INVOKE_PATH]);
    for (const call of fake.calls) {
      expect(call.init.headers).toMatchObject({ [TOKEN_HEADER]: 'secret' });
      expect(call.init.credentials).toBeUndefined();
    }
    const invoked = fake.calls.find((call) => call.path === INVOKE_PATH)!;
    expect(invoked.init.method).toBe('POST');
    expect(JSON.parse(String(invoked.init.body))).toEqual({ cmd: 'get_platform', args: {} });
  });

  it('sends no secret header when the page has none, and shows the refusal', async () => {
    const fake = fakeFetch({ [INVOKE_PATH]: [json(401, 'Unauthorized: open the address that Zolta printed at start')] });
    const transport = createHttpTransport({ fetch: fake.fetch, token: null });
    await expect(transport.invoke('get_platform', {})).rejects.toBe('Unauthorized: open the address that Zolta printed at start');
    expect(fake.headersOf(INVOKE_PATH)[0]).not.toHaveProperty(TOKEN_HEADER);
  });

  it.each([
    ['a command error', 200, '{"ok":false,"error":"Command x not found"}', 'Command x not found'],
    ['a refused request with a JSON error', 403, '{"ok":false,"error":"Forbidden origin"}', 'Forbidden origin'],
    ['a refused request with a text body', 401, 'Missing bridge token', 'Missing bridge token'],
    ['a refused request without a body', 403, '', '403 Forbidden'],
  ])('rejects with text on %s', async (_name, status, body, text) => {
    const transport = createHttpTransport({ fetch: fakeFetch({ ...ASSET_KEY, [INVOKE_PATH]: [json(status, body)] }).fetch, token: 't' });
    await expect(transport.invoke('x', {})).rejects.toBe(text);
  });

  it('puts the asset key in local-file addresses once the first call is answered, asking again after a failure', async () => {
    const fake = fakeFetch({
      [ASSET_KEY_PATH]: [json(503, 'busy'), json(200, '{"ok":true,"value":"k/1"}')],
      [INVOKE_PATH]: [json(200, '{"ok":true,"value":null}')],
    });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't' });
    setTransport(transport);
    expect(assetUrl('/home/u/a.png')).toBe('/__bridge/asset?path=%2Fhome%2Fu%2Fa.png');
    await invoke('first');
    expect(assetUrl('/home/u/a.png')).toBe('/__bridge/asset?path=%2Fhome%2Fu%2Fa.png');
    await invoke('second');
    expect(assetUrl('/home/u/a.png')).toBe('/__bridge/asset?path=%2Fhome%2Fu%2Fa.png&key=k%2F1');
    await invoke('third');
    expect(fake.calls.filter((call) => call.path === ASSET_KEY_PATH)).toHaveLength(2);
  });

  it('accepts registrations once the event stream is open and dispatches its messages', async () => {
    const stream = streamBody();
    let respond!: (response: Response) => void;
    const fake = fakeFetch({ ...ASSET_KEY, [EVENTS_PATH]: [() => new Promise<Response>((resolve) => (respond = resolve))] });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't' });
    const seen: EventRecord[] = [];
    const received = new Promise<void>((resolve) => {
      transport.listen('queue-state-changed', () => resolve());
    });
    let accepted = false;
    const registration = transport.listen('runner-event', (record) => seen.push(record)).then((end) => {
      accepted = true;
      return end;
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(accepted).toBe(false);
    respond(new Response(stream.body));
    const end = await registration;
    stream.send({ event: 'runner-event', id: 3, payload: { type: 'log' } });
    stream.send({ event: 'other', id: 4, payload: null });
    stream.send({ event: 'queue-state-changed', id: 5, payload: null });
    await received;
    end();
    stream.send({ event: 'runner-event', id: 6, payload: { type: 'log' } });
    stream.send({ event: 'queue-state-changed', id: 7, payload: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toEqual([{ event: 'runner-event', id: 3, payload: { type: 'log' } }]);
    // The stream names the page, which the application takes for as long as the page lives.
    expect(fake.headersOf(EVENTS_PATH)).toEqual([{ [TOKEN_HEADER]: 't', [PAGE_HEADER]: PAGE_ID }]);
  });

  it('fails pending registrations when the stream is refused, and tries again on the next', async () => {
    const stream = streamBody();
    const fake = fakeFetch({ ...ASSET_KEY, [EVENTS_PATH]: [json(401, 'Unauthorized'), () => Promise.resolve(new Response(stream.body))] });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't' });
    await expect(transport.listen('runner-event', () => {})).rejects.toBe('The application event stream is not available');
    await expect(transport.listen('runner-event', () => {})).resolves.toBeTypeOf('function');
    expect(fake.headersOf(EVENTS_PATH)).toHaveLength(2);
  });

  it('connects a dropped or unreachable stream again, with the header, and keeps its registrations', async () => {
    const first = streamBody();
    const second = streamBody();
    const fake = fakeFetch({
      ...ASSET_KEY,
      [EVENTS_PATH]: [
        () => Promise.reject(new TypeError('Failed to fetch')),
        () => Promise.resolve(new Response(first.body)),
        () => Promise.resolve(new Response(second.body)),
      ],
    });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't', retryMs: 1 });
    const seen: unknown[] = [];
    let delivered!: () => void;
    const arrived = new Promise<void>((resolve) => (delivered = resolve));
    await transport.listen('runner-event', (record) => {
      seen.push(record.payload);
      delivered();
    });
    first.end();
    await vi.waitFor(() => expect(fake.headersOf(EVENTS_PATH)).toHaveLength(3));
    second.send({ event: 'runner-event', id: 9, payload: 'after the drop' });
    await arrived;
    expect(seen).toEqual(['after the drop']);
    expect(fake.headersOf(EVENTS_PATH).every((headers) => (headers as Record<string, string>)[TOKEN_HEADER] === 't')).toBe(true);
  });

  it('resumes a dropped stream from the last event it handed on, a held payload fetched in its place and order', async () => {
    const first = streamBody();
    const second = streamBody();
    let answerPayload!: () => void;
    const payloadAsked = new Promise<void>((resolve) => (answerPayload = resolve));
    const fake = fakeFetch({
      ...ASSET_KEY,
      [EVENTS_PATH]: [() => Promise.resolve(new Response(first.body)), () => Promise.resolve(new Response(second.body))],
      [`${EVENT_PAYLOAD_PATH}?id=4`]: [
        () => payloadAsked.then(() => new Response('{"ok":true,"value":{"type":"flow_output","output":"large"}}')),
      ],
    });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't', retryMs: 1 });
    const seen: EventRecord[] = [];
    await transport.listen('runner-event', (record) => seen.push(record));
    first.send({ event: 'runner-event', id: 3, payload: { type: 'node_done' } });
    first.send({ event: 'runner-event', id: 4, held: 4_000_000 });
    first.send({ event: 'runner-event', id: 5, payload: { type: 'flow_done', success: true } });
    first.end();
    await vi.waitFor(() => expect(fake.calls.some((call) => call.path.startsWith(EVENT_PAYLOAD_PATH))).toBe(true));
    // The events after the held one wait for its payload, and so does the next connection.
    expect(seen.map((record) => record.id)).toEqual([3]);
    expect(fake.headersOf(EVENTS_PATH)).toHaveLength(1);
    answerPayload();
    await vi.waitFor(() => expect(fake.headersOf(EVENTS_PATH)).toHaveLength(2));
    expect(seen).toEqual([
      { event: 'runner-event', id: 3, payload: { type: 'node_done' } },
      { event: 'runner-event', id: 4, payload: { type: 'flow_output', output: 'large' } },
      { event: 'runner-event', id: 5, payload: { type: 'flow_done', success: true } },
    ]);
    // The page names itself on the fetch: the payload is its own until it has it, whoever else fetches it.
    expect(fake.headersOf(`${EVENT_PAYLOAD_PATH}?id=4`)).toEqual([{ [TOKEN_HEADER]: 't', [PAGE_HEADER]: PAGE_ID }]);
    // A page that starts afresh asks for nothing missed; one that connects again asks for what followed its last.
    expect(fake.headersOf(EVENTS_PATH)).toEqual([
      { [TOKEN_HEADER]: 't', [PAGE_HEADER]: PAGE_ID },
      { [TOKEN_HEADER]: 't', [PAGE_HEADER]: PAGE_ID, 'Last-Event-ID': '5' },
    ]);
  });

  it('says that the page goes, naming it, once it had its event stream', async () => {
    const stream = streamBody();
    const fake = fakeFetch({
      ...ASSET_KEY,
      [EVENTS_PATH]: [() => Promise.resolve(new Response(stream.body))],
      [PAGE_LEAVING_PATH]: [json(200, '{"ok":true,"value":null}')],
    });
    const page = new EventTarget();
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't', pageEvents: page });
    // A page that never had a stream holds nothing to give back.
    page.dispatchEvent(new Event('pagehide'));
    expect(fake.headersOf(PAGE_LEAVING_PATH)).toEqual([]);
    await transport.listen('runner-event', () => undefined);
    page.dispatchEvent(new Event('pagehide'));
    expect(fake.headersOf(PAGE_LEAVING_PATH)).toEqual([{ [TOKEN_HEADER]: 't', [PAGE_HEADER]: PAGE_ID }]);
    expect(fake.calls.find((call) => call.path === PAGE_LEAVING_PATH)?.init).toMatchObject({ method: 'POST', keepalive: true });
  });

  it('hands an event whose held payload is gone on as the reload event', async () => {
    const stream = streamBody();
    const fake = fakeFetch({
      ...ASSET_KEY,
      [EVENTS_PATH]: [() => Promise.resolve(new Response(stream.body))],
      [`${EVENT_PAYLOAD_PATH}?id=7`]: [json(200, '{"ok":false,"error":"The payload of event 7 is no longer kept"}')],
    });
    const transport = createHttpTransport({ fetch: fake.fetch, token: 't' });
    const runs: EventRecord[] = [];
    const reloads: EventRecord[] = [];
    await transport.listen('runner-event', (record) => runs.push(record));
    await transport.listen(RELOAD_EVENT, (record) => reloads.push(record));
    stream.send({ event: 'runner-event', id: 7, held: 4_000_000 });
    stream.send({ event: RELOAD_EVENT, id: 20, payload: null });
    await vi.waitFor(() => expect(reloads).toHaveLength(2));
    expect(reloads).toEqual([
      { event: RELOAD_EVENT, id: 7, payload: null },
      { event: RELOAD_EVENT, id: 20, payload: null },
    ]);
    expect(runs).toEqual([]);
  });
});

describe('plug-in wrappers', () => {
  it.each([
    ['the default confirm label', {}, 'Ok', true],
    ['the default cancel label', {}, 'Cancel', false],
    ['a custom confirm label', { okLabel: 'Xóa' }, 'Xóa', true],
    ['the default label when a custom one is set', { okLabel: 'Xóa' }, 'Ok', false],
  ])('counts a confirmation by %s', async (_name, options, pressed, accepted) => {
    const transport = createMemoryTransport({ commands: { 'plugin:dialog|message': () => pressed } });
    setTransport(transport);
    await expect(dialog.confirm('Xóa flow?', { kind: 'warning', ...options })).resolves.toBe(accepted);
    expect(transport.calls[0].args).toMatchObject({ message: 'Xóa flow?', kind: 'warning' });
  });

  it('forwards updater progress from its own channel and stops listening afterwards', async () => {
    const transport = createMemoryTransport();
    transport.setCommand('plugin:updater|download_and_install', (args) => {
      const channel = String(args.progressEvent);
      transport.deliver(channel, { event: 'Started', data: { contentLength: 10 } });
      transport.deliver(channel, { event: 'Progress', data: { chunkLength: 10 } });
      transport.deliver(channel, { event: 'Finished' });
      return null;
    });
    setTransport(transport);
    const events: unknown[] = [];
    await updater.downloadAndInstall((event) => events.push(event.event));
    expect(events).toEqual(['Started', 'Progress', 'Finished']);
    const channel = String(transport.calls[0].args.progressEvent);
    expect(transport.listenerCount(channel)).toBe(0);
  });
});
