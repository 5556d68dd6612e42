// The interface's own HTTP client of the worker. The application tells it where the worker listens and which
// token it expects; both answers are cached for the life of the page. Every call is retried once with a fresh
// address unless the worker itself answered with an error status, because a worker that was respawned on
// another port would otherwise stay unreachable until the page is reloaded.
import { errorText, invoke } from '../bridge';

export const TOKEN_HEADER = 'x-quorvex-worker-token';
export const FALLBACK_BASE_URL = 'http://127.0.0.1:3838';

export const GET_TIMEOUT_MS = 30_000;
export const POST_TIMEOUT_MS = 15_000;
export const DELETE_TIMEOUT_MS = 15_000;

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;
export type InvokeLike = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface WorkerClientOptions {
  invoke?: InvokeLike;
  fetch?: FetchLike;
}

// "Worker {path} HTTP {status}: {text}", with the reply's status text when the reply has no readable text.
export function workerErrorText(path: string, status: number, text: string, statusText: string): string {
  const detail = text.trim() ? text : statusText;
  return `Worker ${path} HTTP ${status}: ${detail}`;
}

const WORKER_HTTP_ERROR = /^Worker \S+ HTTP \d+/;

// Whether a failure is the worker's own error reply rather than a failure to reach or understand it.
export function isWorkerHttpError(message: string): boolean {
  return WORKER_HTTP_ERROR.test(message);
}

function errorPath(message: string): string | null {
  const match = /^Worker (\S+) HTTP \d+/.exec(message);
  return match ? match[1] : null;
}

// One URL path segment; ids reach the worker as a single segment whatever characters they hold.
export function segment(value: string): string {
  return encodeURIComponent(value);
}

// Runs fetch with a time limit; the abort reason becomes a readable failure.
async function fetchWithTimeout(fetchImpl: FetchLike, url: string, init: RequestInit, timeoutMs: number | null) {
  if (timeoutMs === null) return fetchImpl(url, init);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    return await fetchImpl(url, { ...init, signal: controller.signal });
  } catch (error) {
    if (controller.signal.aborted) throw `Worker did not answer within ${timeoutMs / 1000} s`;
    throw errorText(error);
  } finally {
    clearTimeout(timer);
  }
}

export class WorkerClient {
  private readonly invokeImpl: InvokeLike;
  private readonly fetchImpl: FetchLike;
  private cachedBase = '';
  private tokenRequest: Promise<string> | null = null;

  constructor(options: WorkerClientOptions = {}) {
    this.invokeImpl = options.invoke ?? ((cmd, args) => invoke(cmd, args ?? {}));
    this.fetchImpl = options.fetch ?? ((input, init) => fetch(input, init));
  }

  // The cached address, else the application's answer (cached), else the default address (not cached).
  async baseUrl(): Promise<string> {
    if (this.cachedBase) return this.cachedBase;
    try {
      const answer = await this.invokeImpl('get_worker_base_url', {});
      if (typeof answer === 'string' && answer) {
        this.cachedBase = answer;
        return answer;
      }
    } catch {
      // Fall through to the default address; the command is asked again on the next call.
    }
    return FALLBACK_BASE_URL;
  }

  // Forgets the address, so the next call asks the application again.
  dropBaseUrl(): void {
    this.cachedBase = '';
  }

  // The token is asked for once; a failed request leaves it empty for good, and an empty token sends no header.
  async tokenHeaders(): Promise<Record<string, string>> {
    this.tokenRequest ??= this.invokeImpl('get_worker_token', {}).then(
      (answer) => (typeof answer === 'string' ? answer : ''),
      () => '',
    );
    const token = await this.tokenRequest;
    return token ? { [TOKEN_HEADER]: token } : {};
  }

  private async attempt(method: string, path: string, body: unknown, timeoutMs: number): Promise<unknown> {
    const base = await this.baseUrl();
    const headers: Record<string, string> = await this.tokenHeaders();
    const init: RequestInit = { method, headers };
    if (method === 'POST') {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body ?? null);
    }
    const response = await fetchWithTimeout(this.fetchImpl, base + path, init, timeoutMs);
    if (!response.ok) {
      const text = await response.text().catch(() => '');
      throw workerErrorText(path, response.status, text, response.statusText);
    }
    const text = await response.text();
    try {
      return text.trim() ? JSON.parse(text) : null;
    } catch {
      throw `Worker ${path}: reply is not JSON`;
    }
  }

  private async call(method: string, path: string, body: unknown, timeoutMs: number): Promise<unknown> {
    try {
      return await this.attempt(method, path, body, timeoutMs);
    } catch (error) {
      const message = errorText(error);
      if (isWorkerHttpError(message) && errorPath(message) === path) throw message;
      this.dropBaseUrl();
    }
    try {
      return await this.attempt(method, path, body, timeoutMs);
    } catch (error) {
      throw errorText(error);
    }
  }

  get<T = unknown>(path: string): Promise<T> {
    return this.call('GET', path, undefined, GET_TIMEOUT_MS) as Promise<T>;
  }

  post<T = unknown>(path: string, body: unknown): Promise<T> {
    return this.call('POST', path, body, POST_TIMEOUT_MS) as Promise<T>;
  }

  delete<T = unknown>(path: string): Promise<T> {
    return this.call('DELETE', path, undefined, DELETE_TIMEOUT_MS) as Promise<T>;
  }

  // A request outside the JSON functions: the resolved address and token, the caller's own time limit (null
  // for none) and no retry. The caller reads the reply.
  async raw(path: string, init: RequestInit = {}, timeoutMs: number | null = null): Promise<Response> {
    const base = await this.baseUrl();
    const headers = { ...(await this.tokenHeaders()), ...((init.headers as Record<string, string>) ?? {}) };
    return fetchWithTimeout(this.fetchImpl, base + path, { ...init, headers }, timeoutMs);
  }

  // Posts an agent request's outcome: no time limit and no retry.
  async postOutcome(path: string, outcome: unknown): Promise<void> {
    const response = await this.raw(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(outcome),
    });
    if (!response.ok) throw workerErrorText(path, response.status, await response.text().catch(() => ''), response.statusText);
  }

  fetchImplementation(): FetchLike {
    return this.fetchImpl;
  }
}

// The page's one client.
export const workerClient = new WorkerClient();
