import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge';
import { t } from '../../i18n';
import { createMemoryTransport } from '../../bridge/memory';
import { WorkerClient } from '../../worker/client';
import { LineSplitter, installButtonLabel, installEngine, installOutcome, parseProgressLine, runStatusPass, type InstallProgress } from './engineChecks';
import { effectiveConfig, useEngineStore } from './engineStore';

function clientAnswering(respond: (url: string, init: RequestInit) => Response | Promise<Response>) {
  return new WorkerClient({
    invoke: async (cmd) => (cmd === 'get_worker_base_url' ? 'http://w:1' : 'tok'),
    fetch: async (url, init) => respond(url, init),
  });
}

function streamOf(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(chunk);
      controller.close();
    },
  });
}

describe('engine settings', () => {
  it('merges a stored config over the default field by field', () => {
    expect(effectiveConfig({ adspower: { apiKey: 'k' } }, 'adspower')).toEqual({ apiUrl: 'http://local.adspower.net:50325', apiKey: 'k' });
    expect(effectiveConfig({}, 'chrome-cdp').apiUrl).toBe('http://127.0.0.1:9222');
    expect(effectiveConfig({}, 'unknown-engine')).toEqual({ apiUrl: '', apiKey: '' });
  });
});

describe('status pass', () => {
  beforeEach(() => useEngineStore.setState({ configs: {}, hidden: [], statuses: {} }));

  it('tests visible engines in order, marking managers without a key not configured', async () => {
    useEngineStore.setState({ hidden: ['chrome-cdp'], configs: { gologin: { apiKey: 'tok' } } });
    const tested: string[] = [];
    const reached = await runStatusPass(async (request) => {
      tested.push(request.engine_id);
      return { ok: request.engine_id === 'cloak' };
    });
    expect(reached).toBe(true);
    expect(tested).toEqual(['cloak', 'gologin']);
    expect(useEngineStore.getState().statuses).toEqual({ cloak: 'ready', adspower: 'not_configured', gologin: 'offline', multilogin: 'not_configured' });
  });

  it('turns every engine of the pass back to unknown when the worker cannot be reached', async () => {
    const tested: string[] = [];
    const reached = await runStatusPass(async (request) => {
      tested.push(request.engine_id);
      return { ok: false, message: 'Failed to fetch', unreachable: true };
    });
    expect(reached).toBe(false);
    expect(tested).toEqual(['cloak']);
    expect(new Set(Object.values(useEngineStore.getState().statuses))).toEqual(new Set(['unknown']));
  });
});

describe('install stream', () => {
  // The application grants the engine's lock to this page, unless a test says otherwise.
  beforeEach(() =>
    setTransport(
      createMemoryTransport({ commands: { claim_page_lease: () => ({ state: 'granted', round: 1 }), settle_page_lease: () => true } }),
    ),
  );
  afterEach(() => {
    setTransport(null);
    vi.useRealTimers();
  });
  it('keeps an unfinished line for the next chunk, also mid-character', () => {
    const splitter = new LineSplitter();
    expect(splitter.push('{"a":1}\n{"b"')).toEqual(['{"a":1}']);
    expect(splitter.push(':2}\n\n')).toEqual(['{"b":2}', '']);
    expect(splitter.push('{"c":3}')).toEqual([]);
    expect(splitter.finish()).toEqual(['{"c":3}']);
  });

  it.each([
    ['', null],
    ['not json', null],
    ['[1,2]', null],
    ['{"stage":"download","pct":5}', { stage: 'download', pct: 5 }],
  ])('reads line %j', (line, expected) => expect(parseProgressLine(line)).toEqual(expected));

  it.each<[InstallProgress | null, { ok: boolean; message: string }]>([
    [{ stage: 'done', ok: true, message: 'Xong' }, { ok: true, message: 'Xong' }],
    [{ stage: 'done', ok: false, message: 'Hết dung lượng' }, { ok: false, message: 'Hết dung lượng' }],
    [{ stage: 'download', pct: 90 }, { ok: false, message: 'Install failed' }],
    [null, { ok: false, message: 'Install failed' }],
  ])('ends %j as %j', (last, outcome) => expect(installOutcome(last)).toEqual(outcome));

  it('follows the progress of a streamed reply split mid-line and mid-character', async () => {
    const seen: InstallProgress[] = [];
    const body = '{"stage":"download","pct":40,"message":"Đang tải"}\n{"stage":"done","ok":true,"message":"Đã cài"}';
    const bytes = new TextEncoder().encode(body);
    // Cut inside the two-byte "ả" of the first line, before its newline.
    const cut = new TextEncoder().encode(body.slice(0, body.indexOf('ả'))).length + 1;
    const client = clientAnswering(() => new Response(streamOf([bytes.slice(0, cut), bytes.slice(cut)])));
    const outcome = await installEngine('cloak', (progress) => seen.push(progress), client);
    expect(outcome).toEqual({ ok: true, message: 'Đã cài' });
    expect(seen.map((progress) => progress.stage)).toEqual(['download', 'done']);
  });

  it('installs an engine in one page at a time, holding its lock until the install ends', async () => {
    const leases: string[] = [];
    let holder: string | null = null;
    setTransport(
      createMemoryTransport({
        commands: {
          claim_page_lease: (args) => {
            leases.push(`claim ${args.key}`);
            if (holder) return { state: 'held', round: 1 };
            holder = String(args.page);
            return { state: 'granted', round: 1 };
          },
          settle_page_lease: (args) => {
            leases.push(`settle ${args.key} ${args.status}`);
            holder = null;
            return true;
          },
        },
      }),
    );
    try {
      let requests = 0;
      const done = '{"stage":"done","ok":true,"message":"Đã cài"}';
      const client = clientAnswering(() => (++requests, new Response(done)));
      holder = 'another-page';
      const elsewhere = await installEngine('cloak', () => undefined, client);
      expect(elsewhere).toMatchObject({ ok: false, elsewhere: true });
      expect(requests).toBe(0);
      holder = null;
      expect(await installEngine('cloak', () => undefined, client)).toEqual({ ok: true, message: 'Đã cài' });
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(requests).toBe(1);
      expect(leases).toEqual(['claim engine-install:cloak', 'claim engine-install:cloak', 'settle engine-install:cloak installed']);
    } finally {
      setTransport(null);
    }
  });

  it.each<[string, () => unknown, string]>([
    // No such lock at the application: the install is never shown as under way in another page.
    ['the application knows no such lock', () => ({ state: 'unknown', round: 0 }), t('pageLease.unknown')],
    // The claim cannot be made, now or once the page is back: the page says so rather than install beside another.
    ['the claim cannot be made', () => Promise.reject('Failed to fetch'), t('pageLease.unclaimed')],
    ['the application has not the page stream', () => ({ state: 'away', round: 0 }), t('pageLease.unclaimed')],
  ])('starts nothing and fails when %s', async (_, claim, message) => {
    vi.useFakeTimers();
    setTransport(createMemoryTransport({ commands: { claim_page_lease: claim } }));
    let requests = 0;
    const client = clientAnswering(() => (++requests, new Response('{"stage":"done","ok":true}')));
    const outcome = installEngine('cloak', () => undefined, client);
    await vi.advanceTimersByTimeAsync(60_000);
    const result = await outcome;
    expect(result.ok).toBe(false);
    expect(result.elsewhere).toBeUndefined();
    expect(result.message).toBe(message);
    expect(requests).toBe(0);
  });

  it('reports an HTTP error with its status and body', async () => {
    const client = clientAnswering(() => new Response('busy', { status: 503, statusText: 'Service Unavailable' }));
    expect(await installEngine('cloak', () => undefined, client)).toEqual({ ok: false, message: 'HTTP 503: busy' });
    const empty = clientAnswering(() => new Response('', { status: 500, statusText: 'Internal Server Error' }));
    expect(await installEngine('cloak', () => undefined, empty)).toEqual({ ok: false, message: 'HTTP 500: Internal Server Error' });
  });

  it.each<[boolean, InstallProgress | null, Parameters<typeof installButtonLabel>[2], string]>([
    [true, { stage: 'download', pct: 12 }, 'checking', 'Đang tải… 12%'],
    [true, { stage: 'package' }, 'checking', 'Đang cài gói…'],
    [true, null, 'checking', 'Đang cài…'],
    [false, null, 'ready', 'Đã cài ✓'],
    [false, null, 'unknown', 'Đang kiểm tra…'],
    [false, null, 'offline', 'Cài đặt engine'],
  ])('labels the install button (installing %s, %j, %s) as %s', (installing, progress, status, label) =>
    expect(installButtonLabel(installing, progress, status)).toBe(label),
  );
});
