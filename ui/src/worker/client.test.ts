import { describe, expect, it } from 'vitest';
import { FALLBACK_BASE_URL, TOKEN_HEADER, WorkerClient, isWorkerHttpError, workerErrorText } from './client';
import { createWorkerRoutes, executionsPath } from './routes';

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
}

// A fetch that answers from a script of replies (a Response, or an Error to throw) and records every request.
function scriptedFetch(replies: (Response | Error)[]) {
  const sent: Sent[] = [];
  const fetchImpl = async (url: string, init: RequestInit) => {
    sent.push({ url, method: init.method ?? 'GET', headers: { ...(init.headers as Record<string, string>) }, body: init.body as string });
    const next = replies.shift();
    if (!next) throw new Error('no reply scripted');
    if (next instanceof Error) throw next;
    return next;
  };
  return { sent, fetchImpl };
}

function commands(answers: Record<string, () => unknown>) {
  const calls: string[] = [];
  const invoke = async (cmd: string) => {
    calls.push(cmd);
    const answer = answers[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return answer();
  };
  return { calls, invoke };
}

const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });

describe('worker error text', () => {
  it.each([
    ['/runner/executions?limit=50', 404, 'no such run', 'Not Found', 'Worker /runner/executions?limit=50 HTTP 404: no such run'],
    ['/x', 500, '', 'Internal Server Error', 'Worker /x HTTP 500: Internal Server Error'],
    ['/x', 502, '   ', 'Bad Gateway', 'Worker /x HTTP 502: Bad Gateway'],
  ])('%s %i', (path, status, text, statusText, expected) => {
    expect(workerErrorText(path, status, text, statusText)).toBe(expected);
    expect(isWorkerHttpError(expected)).toBe(true);
  });

  it.each(['Failed to fetch', 'Worker did not answer within 30 s', 'Worker /x: reply is not JSON', 'Worker  HTTP 1'])(
    '%s is not a worker HTTP error',
    (message) => expect(isWorkerHttpError(message)).toBe(false),
  );
});

describe('worker client', () => {
  it('asks for the address and token once and sends the token header', async () => {
    const { calls, invoke } = commands({ get_worker_base_url: () => 'http://127.0.0.1:4000', get_worker_token: () => 'tok' });
    const { sent, fetchImpl } = scriptedFetch([json({ a: 1 }), json({ b: 2 })]);
    const client = new WorkerClient({ invoke, fetch: fetchImpl });
    expect(await client.get('/one')).toEqual({ a: 1 });
    expect(await client.post('/two', { x: 1 })).toEqual({ b: 2 });
    expect(calls).toEqual(['get_worker_base_url', 'get_worker_token']);
    expect(sent[0]).toMatchObject({ url: 'http://127.0.0.1:4000/one', method: 'GET', headers: { [TOKEN_HEADER]: 'tok' } });
    expect(sent[1]).toMatchObject({ method: 'POST', body: '{"x":1}', headers: { 'Content-Type': 'application/json' } });
  });

  it('falls back to the default address without caching it, and sends no header for an empty token', async () => {
    const { calls, invoke } = commands({ get_worker_token: () => { throw 'no token'; } });
    const { sent, fetchImpl } = scriptedFetch([json(1), json(2)]);
    const client = new WorkerClient({ invoke, fetch: fetchImpl });
    await client.get('/a');
    await client.get('/b');
    expect(sent.map((request) => request.url)).toEqual([`${FALLBACK_BASE_URL}/a`, `${FALLBACK_BASE_URL}/b`]);
    expect(sent.every((request) => !(TOKEN_HEADER in request.headers))).toBe(true);
    expect(calls.filter((cmd) => cmd === 'get_worker_base_url')).toHaveLength(2);
    expect(calls.filter((cmd) => cmd === 'get_worker_token')).toHaveLength(1);
  });

  it('does not retry an error status of the same path', async () => {
    const { invoke } = commands({ get_worker_base_url: () => 'http://h:1', get_worker_token: () => 't' });
    const { sent, fetchImpl } = scriptedFetch([new Response('gone', { status: 404, statusText: 'Not Found' })]);
    const routes = createWorkerRoutes(new WorkerClient({ invoke, fetch: fetchImpl }));
    await expect(routes.listExecutions()).rejects.toBe('Worker /runner/executions?limit=50 HTTP 404: gone');
    expect(sent).toHaveLength(1);
  });

  it('retries a refused connection once with a fresh address', async () => {
    let port = 1;
    const { calls, invoke } = commands({ get_worker_base_url: () => `http://h:${port++}`, get_worker_token: () => 't' });
    const { sent, fetchImpl } = scriptedFetch([new TypeError('Failed to fetch'), json({ ok: true })]);
    const client = new WorkerClient({ invoke, fetch: fetchImpl });
    expect(await client.get('/x')).toEqual({ ok: true });
    expect(sent.map((request) => request.url)).toEqual(['http://h:1/x', 'http://h:2/x']);
    expect(calls.filter((cmd) => cmd === 'get_worker_base_url')).toHaveLength(2);
  });

  it('gives the second failure after one retry, and retries a reply that is not JSON', async () => {
    const { invoke } = commands({ get_worker_base_url: () => 'http://h:1', get_worker_token: () => '' });
    const twice = scriptedFetch([new TypeError('refused'), new TypeError('still refused')]);
    await expect(new WorkerClient({ invoke, fetch: twice.fetchImpl }).get('/x')).rejects.toBe('still refused');
    expect(twice.sent).toHaveLength(2);
    const notJson = scriptedFetch([new Response('<html>'), json([1])]);
    expect(await new WorkerClient({ invoke, fetch: notJson.fetchImpl }).get('/x')).toEqual([1]);
  });

  it('encodes ids as one path segment', async () => {
    const { invoke } = commands({ get_worker_base_url: () => 'http://h:1', get_worker_token: () => 't' });
    const { sent, fetchImpl } = scriptedFetch([json({}), json({ path: '/p' }), json({})]);
    const routes = createWorkerRoutes(new WorkerClient({ invoke, fetch: fetchImpl }));
    await routes.getExecution('../a b?c');
    await routes.promoteCover('r/1', 'flow');
    await routes.deleteExecution('x#y');
    expect(sent.map((request) => request.url)).toEqual([
      'http://h:1/runner/executions/..%2Fa%20b%3Fc',
      'http://h:1/runner/executions/r%2F1/promote-cover',
      'http://h:1/runner/executions/x%23y',
    ]);
    expect(JSON.parse(sent[1].body!)).toEqual({ flow_id: 'flow', which: 'last' });
    expect(sent[2].method).toBe('DELETE');
  });
});

describe('routes', () => {
  it.each([
    [{}, '/runner/executions?limit=50'],
    [{ flow_id: 'a', status: 'done', limit: 1 }, '/runner/executions?flow_id=a&status=done&limit=1'],
    [{ source: 'agent', before: 17 }, '/runner/executions?source=agent&limit=50&before=17'],
    [{ flow_id: '', status: null, before: '' }, '/runner/executions?limit=50'],
  ])('run list query %j', (query, path) => expect(executionsPath(query)).toBe(path));

  const failing = () => {
    const { invoke } = commands({ get_worker_base_url: () => 'http://h:1', get_worker_token: () => 't' });
    return (replies: (Response | Error)[]) => createWorkerRoutes(new WorkerClient({ invoke, fetch: scriptedFetch(replies).fetchImpl }));
  };

  it('maps failures of the calls that report their own outcome', async () => {
    const routes = failing();
    expect(await routes([new TypeError('x'), new TypeError('y')]).testProxy({ proxy_id: 'p' })).toEqual({
      ok: false,
      error_code: 'connect_failed',
      message: 'Không gọi được worker để kiểm tra proxy.',
    });
    const request = { engine_id: 'e', api_url: 'u', api_key: 'k' };
    expect(await routes([new Response('bad key', { status: 401 })]).engineTestConnection(request)).toEqual({
      ok: false,
      message: 'Worker /engine/test-connection HTTP 401: bad key',
      unreachable: false,
    });
    expect(await routes([new TypeError('x'), new TypeError('down')]).engineTestConnection(request)).toMatchObject({ unreachable: true });
    expect(await routes([new TypeError('x'), new TypeError('down')]).engineAutoLaunch(request)).toEqual({ ok: false, message: 'down' });
    await expect(routes([json({ ok: false, error: 'no api' })]).engineListProfiles(request)).rejects.toBe('no api');
    await expect(routes([json({ ok: false })]).engineListProfiles(request)).rejects.toBe('Failed to fetch profiles');
  });
});
