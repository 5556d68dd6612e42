import { afterEach, describe, expect, it, vi } from 'vitest';
import { Subscriptions, detectTransport, emit, invoke, listen, setTransport } from './core';
import { createHttpTransport, type EventSourceLike } from './http';
import { createMemoryTransport } from './memory';
import { NATIVE_DELIVER, createNativeTransport } from './native';
import { dialog, updater } from './plugins';
import type { EventRecord } from './types';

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

describe('HTTP transport', () => {
  class FakeEventSource implements EventSourceLike {
    readyState = 0;
    onopen: ((event: Event) => void) | null = null;
    onmessage: ((event: MessageEvent) => void) | null = null;
    onerror: ((event: Event) => void) | null = null;
    constructor(readonly url: string) {}
    close() {
      this.readyState = 2;
    }
    open() {
      this.readyState = 1;
      this.onopen?.({} as Event);
    }
    message(data: unknown) {
      this.onmessage?.({ data: JSON.stringify(data) } as MessageEvent);
    }
    fail() {
      this.readyState = 2;
      this.onerror?.({} as Event);
    }
  }

  function reply(status: number, body: string) {
    return Promise.resolve(new Response(body, { status, statusText: status === 403 ? 'Forbidden' : '' }));
  }

  it('posts commands to the invoke endpoint with the page cookie', async () => {
    const fetch = vi.fn((_input: string, _init: RequestInit) => reply(200, '{"ok":true,"value":"linux"}'));
    const transport = createHttpTransport({ fetch });
    await expect(transport.invoke('get_platform', {})).resolves.toBe('linux');
    const [path, init] = fetch.mock.calls[0];
    expect(path).toBe('/__bridge/invoke');
    expect(init.method).toBe('POST');
    expect(init.credentials).toBe('same-origin');
    expect(JSON.parse(String(init.body))).toEqual({ cmd: 'get_platform', args: {} });
  });

  it.each([
    ['a command error', 200, '{"ok":false,"error":"Command x not found"}', 'Command x not found'],
    ['a refused request with a JSON error', 403, '{"ok":false,"error":"Forbidden origin"}', 'Forbidden origin'],
    ['a refused request with a text body', 401, 'Missing bridge token', 'Missing bridge token'],
    ['a refused request without a body', 403, '', '403 Forbidden'],
  ])('rejects with text on %s', async (_name, status, body, text) => {
    const transport = createHttpTransport({ fetch: () => reply(status, body) });
    await expect(transport.invoke('x', {})).rejects.toBe(text);
  });

  it('accepts registrations once the event stream is open and dispatches its messages', async () => {
    const sources: FakeEventSource[] = [];
    const transport = createHttpTransport({
      fetch: () => reply(200, '{"ok":true}'),
      openEventSource: (url) => {
        const source = new FakeEventSource(url);
        sources.push(source);
        return source;
      },
    });
    const seen: EventRecord[] = [];
    let accepted = false;
    const registration = transport.listen('runner-event', (record) => seen.push(record)).then((end) => {
      accepted = true;
      return end;
    });
    await Promise.resolve();
    expect(accepted).toBe(false);
    sources[0].open();
    const end = await registration;
    sources[0].message({ event: 'runner-event', id: 3, payload: { type: 'log' } });
    sources[0].message({ event: 'other', id: 4, payload: null });
    end();
    sources[0].message({ event: 'runner-event', id: 5, payload: { type: 'log' } });
    expect(seen).toEqual([{ event: 'runner-event', id: 3, payload: { type: 'log' } }]);
    await transport.listen('queue-state-changed', () => {});
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe('/__bridge/events');
  });

  it('fails pending registrations when the stream is refused, and retries on the next', async () => {
    const sources: FakeEventSource[] = [];
    const transport = createHttpTransport({
      openEventSource: (url) => {
        const source = new FakeEventSource(url);
        sources.push(source);
        return source;
      },
    });
    const registration = transport.listen('runner-event', () => {});
    sources[0].fail();
    await expect(registration).rejects.toBe('The application event stream is not available');
    const retry = transport.listen('runner-event', () => {});
    expect(sources).toHaveLength(2);
    sources[1].open();
    await expect(retry).resolves.toBeTypeOf('function');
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
