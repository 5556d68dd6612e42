// The worker routes the interface calls directly, with what it sends and the reply members it reads.
import { errorText } from '../bridge';
import { isWorkerHttpError, segment, workerClient, type WorkerClient } from './client';

export type ExecutionStatus = 'queued' | 'running' | 'done' | 'error' | 'cancelled' | 'interrupted' | string;

// One row of the worker's run history.
export interface ExecutionRow {
  run_id: string;
  flow_id: string;
  flow_name?: string | null;
  source?: string | null;
  status: ExecutionStatus;
  created_at?: number | null;
  started_at?: number | null;
  finished_at?: number | null;
  duration_ms?: number | null;
  error?: string | null;
  profile_id?: string | null;
}

export interface ExecutionPage {
  executions: ExecutionRow[];
  next_before: number | string | null;
}

export interface ExecutionQuery {
  flow_id?: string | null;
  status?: string | null;
  source?: string | null;
  limit?: number;
  before?: number | string | null;
}

export interface FlowActivity {
  flow_id: string;
  last_run_at?: number | null;
  runs?: number | null;
  last_status?: string | null;
}

export const DEFAULT_EXECUTION_LIMIT = 50;

// The query of the run list: each filter only when set, the limit always.
export function executionsPath(query: ExecutionQuery = {}): string {
  const params = new URLSearchParams();
  if (query.flow_id) params.set('flow_id', query.flow_id);
  if (query.status) params.set('status', query.status);
  if (query.source) params.set('source', query.source);
  params.set('limit', String(query.limit ?? DEFAULT_EXECUTION_LIMIT));
  if (query.before !== undefined && query.before !== null && query.before !== '') params.set('before', String(query.before));
  return `/runner/executions?${params.toString()}`;
}

export interface ProxyTestResult {
  ok: boolean;
  ip?: string | null;
  latency_ms?: number | null;
  error_code?: string | null;
  message?: string | null;
}

export type ProxyTestTarget =
  | { proxy_id: string }
  | { protocol: string; server: string; username: string | null; password: string | null };

export interface EngineRequest {
  engine_id: string;
  api_url: string;
  api_key: string;
}

export interface EngineProfile {
  id: string;
  name?: string | null;
  [key: string]: unknown;
}

export function createWorkerRoutes(client: WorkerClient = workerClient) {
  return {
    listExecutions: async (query: ExecutionQuery = {}): Promise<ExecutionPage> => {
      const reply = await client.get<Partial<ExecutionPage> | null>(executionsPath(query));
      return { executions: reply?.executions ?? [], next_before: reply?.next_before ?? null };
    },
    executionsOverview: <T = Record<string, unknown>>(days = 30) =>
      client.get<T>(`/runner/executions/overview?days=${days}`),
    flowActivity: async (): Promise<FlowActivity[]> => {
      const reply = await client.get<{ flows?: FlowActivity[] | Record<string, FlowActivity> } | null>(
        '/runner/executions/flow-activity',
      );
      const flows = reply?.flows ?? [];
      return Array.isArray(flows) ? flows : Object.entries(flows).map(([flow_id, entry]) => ({ ...entry, flow_id }));
    },
    getExecution: <T = Record<string, unknown>>(runId: string) => client.get<T>(`/runner/executions/${segment(runId)}`),
    deleteExecution: (runId: string) => client.delete(`/runner/executions/${segment(runId)}`),
    promoteCover: (runId: string, flowId: string) =>
      client.post<{ path: string }>(`/runner/executions/${segment(runId)}/promote-cover`, {
        flow_id: flowId,
        which: 'last',
      }),
    captureFlowCover: (flowId: string, options: { profileId: string | null; url?: string | null; headless?: boolean }) => {
      const body: Record<string, unknown> = { profile_id: options.profileId, headless: options.headless ?? true };
      if (options.url) body.url = options.url;
      return client.post<{ path: string }>(`/runner/flows/${segment(flowId)}/cover`, body);
    },
    flowReview: <T = Record<string, unknown>>(flowId: string) =>
      client.get<T>(`/runner/flows/${segment(flowId)}/review`),
    allowedFolders: <T = Record<string, unknown>>() => client.get<T>('/system/allowed-folders'),
    // Any failure of the call becomes a failed test result the screen can show.
    testProxy: async (target: ProxyTestTarget): Promise<ProxyTestResult> => {
      try {
        return await client.post<ProxyTestResult>('/runner/proxies/test', target);
      } catch {
        return { ok: false, error_code: 'connect_failed', message: 'Không gọi được worker để kiểm tra proxy.' };
      }
    },
    engineTestConnection: async (request: EngineRequest) => {
      try {
        return await client.post<{ ok: boolean; message?: string; unreachable?: boolean }>(
          '/engine/test-connection',
          request,
        );
      } catch (error) {
        const message = errorText(error);
        return { ok: false, message, unreachable: !isWorkerHttpError(message) };
      }
    },
    engineListProfiles: async (request: EngineRequest): Promise<EngineProfile[]> => {
      const reply = await client.post<{ ok?: boolean; profiles?: EngineProfile[]; error?: string } | null>(
        '/engine/list-profiles',
        request,
      );
      if (!reply || reply.ok === false) throw reply?.error || 'Failed to fetch profiles';
      return reply.profiles ?? [];
    },
    engineAutoLaunch: async (request: EngineRequest) => {
      try {
        return await client.post<{ ok: boolean; message?: string }>('/engine/auto-launch', request);
      } catch (error) {
        return { ok: false, message: errorText(error) };
      }
    },
    models: <T = unknown>() => client.get<{ data: T[] }>('/v1/models'),
  };
}

export const workerRoutes = createWorkerRoutes();
