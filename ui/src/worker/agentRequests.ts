// What the shell does with each event of the worker's live stream: outside AI agents ask, through the worker,
// for things that need the user's consent or the interface's help (update or install a store flow, change a
// proxy, note something on a profile, review or approve a flow); the interface carries them out and posts
// the outcome back. Everything the handler touches outside the worker client comes in through its
// dependencies, so the shell wires it to its own stores and tests can watch every step.
//
// Every open page hears every request, as the application relays the worker's stream with the key of the
// request's lease (pageLeases.ts). So that a request is carried out once, however many pages are open or come and
// go, a page claims the lease first and acts only when it is granted; it settles the lease once it posted the
// outcome, and the application's word of that reaches the other pages after the request itself, so that they
// reload what the request changed. When the page that holds a request goes, the application sends the request
// again for another page to take, and the question the first page asked (a confirmation) is shared by the next:
// the answer the person gave in any page counts.
import { errorText } from '../bridge';
import { leaseOf, leaseWord, sharedQuestionKey, type LeaseClaim } from '../shell/pageLeases';
import { segment, type WorkerClient } from './client';
import type { ExecutionEvent } from './stream';

export type Translate = (key: string, params?: Record<string, unknown>) => string;

export interface ConfirmOptions {
  title: string;
  kind: 'info' | 'warning';
  okLabel: string;
  cancelLabel: string;
  // The question's key for the pages that hold the request in turn (sharedQuestionKey).
  shareKey?: string;
}

export interface FlowSummaryLike {
  id: string;
  title?: string | null;
  description?: string | null;
  tags?: string[] | null;
  coverImage?: string | null;
}

export interface AgentRequestDeps {
  client: WorkerClient;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  t: Translate;
  toastOk: (title: string, detail?: string) => void;
  toastInfo: (title: string, detail?: string) => void;
  toastError: (title: string, detail?: string) => void;
  confirm: (message: string, options: ConfirmOptions) => Promise<boolean>;
  // Sends a window event of the interface ("zolta-flows-changed" and the like).
  dispatchWindowEvent: (name: string) => void;
  warn: (message: string, detail?: unknown) => void;
  // The Flow Store's automatic-update switch and its records.
  storeAutoUpdateEnabled: () => boolean;
  recordStoreUpdate: (entry: { slug: string; version: string; automatic: boolean }) => void;
  removeAvailableUpdate: (slug: string) => void;
  refreshStoreCatalog: () => Promise<void>;
  // Flow trust and the flow review.
  reloadTrust: () => Promise<void>;
  // `lease`: the key of the review's one answer, when the application relayed the agent's word (pageLeases.ts).
  openFlowReview: (flowId: string, note: string, lease: string | null) => void;
  closeFlowReviewIf: (flowId: string) => void;
  // Run notices of the desktop notifications, shown for every event that is not an agent request.
  runNotices: (event: ExecutionEvent) => void;
  reloadLibrary: () => Promise<void>;
  flowList: () => FlowSummaryLike[];
  reloadFlowList: () => Promise<void>;
  // Claims the lease of a request at the application; this page carries it out when the claim is granted.
  claimRequest: (lease: string) => Promise<LeaseClaim>;
  // Settles the lease once the outcome is posted, with its status; the application tells the other pages.
  settleRequest: (lease: string, status: string) => void;
}

export type AgentRequestHandler = ((event: ExecutionEvent) => void) & {
  // Takes the application's word about a lease (the event "page-lease").
  leaseWord: (payload: unknown) => void;
};

// The settled words about requests this page has not heard yet that it keeps, in case the request follows.
const EARLY_WORDS_KEPT = 64;

const OUTCOME_DETAIL_LIMIT = 400;
const APPROVAL_DETAIL_LIMIT = 500;

const text = (value: unknown): value is string => typeof value === 'string';
const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';
const cut = (message: string, limit: number) => Array.from(message).slice(0, limit).join('');

interface Warning {
  code?: string | null;
}

const isSafetyWarning = (warning: Warning) => typeof warning?.code === 'string' && warning.code.startsWith('SEC_');

interface InstalledLike {
  slug: string;
  locally_modified?: boolean;
  version?: string;
}

interface CatalogFlowLike {
  slug: string;
  latest_version?: string;
  title?: string | null;
  name?: string | null;
}

interface ProxyLike {
  id: string;
  name?: string | null;
  server?: string | null;
  protocol?: string | null;
  username?: string | null;
  password?: string | null;
}

interface ProfileLike {
  id: string;
  name?: string | null;
  proxyId?: string | null;
}

// Builds the handler of the shell's stream subscription. Request ids are remembered for the life of the page.
export function createAgentRequestHandler(deps: AgentRequestDeps): AgentRequestHandler {
  const storeRequests = new Set<string>();
  const proxyRequests = new Set<string>();
  const notesRequests = new Set<string>();
  const approvalRequests = new Set<string>();
  const coveredFlows = new Set<string>();
  // By lease: the requests this page claims or carries out; those another page carries out, until it is done;
  // and the word that a request was done that came before this page knew it was not its own.
  const working = new Set<string>();
  const claiming = new Set<string>();
  const carriedElsewhere = new Map<string, ExecutionEvent>();
  const settledEarly = new Map<string, string>();
  const { client, invoke, t } = deps;

  // Posts an outcome; a failed post is only a console warning, or nothing when `warning` is null. Answers the
  // outcome's status.
  const post = async (path: string, outcome: Record<string, unknown>, warning: string | null): Promise<string> => {
    try {
      await client.postOutcome(path, outcome);
    } catch (error) {
      if (warning) deps.warn(warning, error);
    }
    return String(outcome.status);
  };

  const storeUpdate = async (event: ExecutionEvent): Promise<string> => {
    const slug = event.slug as string;
    const version = event.version as string;
    const request_id = event.request_id as string;
    const path = `/runner/flows/${segment(slug)}/store-update-result`;
    const warning = 'store update result not delivered';
    if (!deps.storeAutoUpdateEnabled()) {
      return post(path, {
        request_id,
        status: 'needs_user',
        detail: 'Người dùng đã tắt tự cập nhật workflow từ Kho; hãy hỏi họ trước khi cập nhật.',
      }, null);
    }
    let outcome: Record<string, unknown>;
    try {
      const installed = ((await invoke('store_installed')) as InstalledLike[] | null) ?? [];
      const entry = installed.find((item) => item.slug === slug);
      let warnings: Warning[] = [];
      if (entry && !entry.locally_modified) warnings = ((await invoke('store_preview_update', { slug, version })) as Warning[] | null) ?? [];
      if (!entry) outcome = { status: 'failed', detail: 'Flow này không đến từ Kho.' };
      else if (entry.locally_modified)
        outcome = { status: 'needs_user', detail: 'Flow đã được sửa trên máy; cập nhật sẽ ghi đè thay đổi của người dùng.' };
      else if (warnings.some(isSafetyWarning))
        outcome = { status: 'needs_user', detail: 'Bản mới có cảnh báo an toàn; người dùng cần xem ở tab Kho flow trước khi cài.' };
      else {
        const result = (await invoke('store_install_flow', { slug, version, overwrite: true })) as InstalledLike | null;
        const installedVersion = result?.version ?? version;
        deps.recordStoreUpdate({ slug, version: installedVersion, automatic: true });
        deps.removeAvailableUpdate(slug);
        await deps.refreshStoreCatalog().catch(() => undefined);
        deps.dispatchWindowEvent('zolta-flows-changed');
        deps.toastOk(t('store.autoUpdated.title', { count: 1 }), t('store.autoUpdated.detail', { names: `${slug} ${version}` }));
        outcome = { status: 'updated', version: installedVersion };
      }
    } catch (error) {
      const message = errorText(error);
      outcome = { status: message.includes('đang chạy') ? 'busy' : 'failed', detail: message };
    }
    return post(path, { request_id, ...outcome }, warning);
  };

  const classifyInstallFailure = (message: string, previewStep: boolean) => {
    if (message.includes('Chưa đăng nhập'))
      return { status: 'needs_login', detail: 'Người dùng chưa đăng nhập Zolta; cài flow từ Kho cần tài khoản.' };
    if (message.includes('đang chạy')) return { status: 'busy', detail: message };
    if (previewStep) return { status: 'needs_user', detail: `Chưa kiểm tra được cảnh báo an toàn của flow: ${message}` };
    if (message.includes('không đến từ Kho')) return { status: 'needs_user', detail: message };
    return { status: 'failed', detail: message };
  };

  const storeInstall = async (event: ExecutionEvent): Promise<string> => {
    const slug = event.slug as string;
    const request_id = event.request_id as string;
    const path = `/runner/flows/${segment(slug)}/store-install-result`;
    let outcome: Record<string, unknown>;
    try {
      const flows = ((await invoke('store_list_flows')) as CatalogFlowLike[] | null) ?? [];
      const flow = flows.find((item) => item.slug === slug);
      if (!flow) {
        outcome = { status: 'failed', detail: 'Kho không có flow này.' };
      } else {
        const version = flow.latest_version ?? '';
        let warnings: Warning[] | null = null;
        try {
          warnings = ((await invoke('store_preview_update', { slug, version })) as Warning[] | null) ?? [];
        } catch (error) {
          outcome = classifyInstallFailure(errorText(error), true);
        }
        if (warnings && warnings.some(isSafetyWarning)) {
          outcome = { status: 'needs_user', detail: 'Flow có cảnh báo an toàn; người dùng cần xem ở tab Kho flow trước khi cài.' };
        } else if (warnings) {
          const result = (await invoke('store_install_flow', { slug, version, overwrite: false })) as InstalledLike | null;
          const installedVersion = result?.version ?? version;
          deps.recordStoreUpdate({ slug, version: installedVersion, automatic: false });
          await deps.refreshStoreCatalog().catch(() => undefined);
          deps.dispatchWindowEvent('zolta-flows-changed');
          deps.toastOk(t('store.agentInstalled.title'), t('store.agentInstalled.detail', { name: flow.title || flow.name || slug }));
          outcome = { status: 'installed', version: installedVersion };
        }
      }
    } catch (error) {
      outcome = classifyInstallFailure(errorText(error), false);
    }
    return post(path, { request_id, ...outcome! }, 'store install result not delivered');
  };

  const proxyChange = async (event: ExecutionEvent, shareKey?: string): Promise<string> => {
    const request_id = event.request_id as string;
    const path = '/runner/proxies/change-result';
    const fields = (event.fields && typeof event.fields === 'object' ? event.fields : {}) as Record<string, unknown>;
    const field = (name: string) => (text(fields[name]) ? (fields[name] as string) : null);
    let outcome: Record<string, unknown>;
    try {
      if (event.action === 'create') {
        const created = (await invoke('create_proxy', {
          name: field('name'),
          server: field('server'),
          username: field('username'),
          password: field('password'),
          protocol: field('protocol') ?? 'http',
          notes: field('notes'),
        })) as ProxyLike;
        deps.toastOk(t('proxy.agent.created.title'), t('proxy.agent.created.detail', { name: created?.name ?? field('name') ?? '' }));
        outcome = { status: 'created', proxy_id: created?.id };
      } else if (event.action === 'update' && nonEmpty(event.proxy_id)) {
        const proxyId = event.proxy_id;
        const proxies = ((await invoke('list_proxies')) as ProxyLike[] | null) ?? [];
        const current = proxies.find((proxy) => proxy.id === proxyId);
        const changes = (name: keyof ProxyLike) =>
          text(fields[name]) && (fields[name] as string).trim() !== String(current?.[name] ?? '').trim();
        if (current && (changes('server') || changes('protocol') || changes('username') || changes('password'))) {
          const profiles = ((await invoke('list_profiles')) as ProfileLike[] | null) ?? [];
          const users = profiles.filter((profile) => profile.proxyId === proxyId).map((profile) => profile.name || profile.id);
          const accepted = await deps.confirm(
            t('proxy.agent.confirmChange', {
              name: current.name ?? '',
              from: `${current.protocol ?? ''}://${current.server ?? ''}`,
              to: `${field('protocol') ?? current.protocol ?? ''}://${field('server') ?? current.server ?? ''}`,
              profiles: users.length ? users.join(', ') : t('proxy.usedBy.none'),
            }),
            {
              title: t('proxy.agent.confirmTitle'),
              kind: 'warning',
              okLabel: t('proxy.confirmOk'),
              cancelLabel: t('common.cancel'),
              ...(shareKey ? { shareKey } : {}),
            },
          );
          if (!accepted) return post(path, { request_id, status: 'declined', proxy_id: proxyId }, null);
        }
        const updated = (await invoke('update_proxy', {
          id: proxyId,
          name: field('name') ?? current?.name ?? null,
          server: field('server') ?? current?.server ?? null,
          username: field('username') ?? current?.username ?? null,
          password: field('password') ?? current?.password ?? null,
          protocol: field('protocol') ?? current?.protocol ?? null,
          notes: field('notes') ?? (current as { notes?: string | null } | undefined)?.notes ?? null,
        })) as ProxyLike | null;
        deps.toastOk(t('proxy.agent.updated.title'), t('proxy.agent.updated.detail', { name: updated?.name ?? current?.name ?? proxyId }));
        outcome = { status: 'updated', proxy_id: proxyId };
      } else {
        outcome = { status: 'failed', detail: 'Yêu cầu proxy không hợp lệ.' };
      }
      deps.dispatchWindowEvent('zolta-proxies-changed');
    } catch (error) {
      outcome = { status: 'failed', detail: cut(errorText(error), OUTCOME_DETAIL_LIMIT) };
    }
    return post(path, { request_id, ...outcome }, 'proxy change result not delivered');
  };

  const profileNotes = async (event: ExecutionEvent, shareKey?: string): Promise<string> => {
    const request_id = event.request_id as string;
    const profileId = event.profile_id as string;
    const path = '/runner/profiles/notes-result';
    const name = text(event.profile_name) && event.profile_name ? event.profile_name : profileId;
    const before = text(event.before) ? event.before : '';
    const after = text(event.after) ? event.after : '';
    let outcome: Record<string, unknown>;
    try {
      const accepted = await deps.confirm(
        t('prof.notes.agent.confirm', {
          name,
          before: before || t('prof.notes.agent.empty'),
          after: after || t('prof.notes.agent.empty'),
        }),
        {
          title: t('prof.notes.agent.title'),
          kind: 'info',
          okLabel: t('prof.notes.agent.ok'),
          cancelLabel: t('common.cancel'),
          ...(shareKey ? { shareKey } : {}),
        },
      );
      if (!accepted) return post(path, { request_id, status: 'declined', profile_id: profileId }, null);
      await invoke('update_profile', { id: profileId, usageNotes: after });
      deps.toastOk(t('prof.notes.agent.saved.title'), t('prof.notes.agent.saved.detail', { name }));
      deps.dispatchWindowEvent('zolta-profiles-changed');
      outcome = { status: 'updated', profile_id: profileId };
    } catch (error) {
      outcome = { status: 'failed', detail: cut(errorText(error), OUTCOME_DETAIL_LIMIT) };
    }
    return post(path, { request_id, ...outcome }, 'profile notes result not delivered');
  };

  const flowApprove = async (event: ExecutionEvent): Promise<string> => {
    const flowId = event.flow_id as string;
    const path = `/runner/flows/${segment(flowId)}/approve-result`;
    let outcome: Record<string, unknown>;
    try {
      await invoke('approve_flow_with_code', { flowId, code: event.code });
      await deps.reloadTrust().catch(() => undefined);
      deps.toastOk(t('flowTrust.agentApproved', { name: flowId }));
      deps.closeFlowReviewIf(flowId);
      outcome = { status: 'approved', detail: '' };
    } catch (error) {
      outcome = { status: 'invalid', detail: cut(errorText(error), APPROVAL_DETAIL_LIMIT) };
    }
    return post(path, { request_id: event.request_id, ...outcome }, 'flow approve result not delivered');
  };

  // After a successful run, a flow without a cover gets the run's last image, once per flow and page.
  const automaticCover = async (flowId: string, runId: string) => {
    if (coveredFlows.has(flowId)) return;
    const flow = deps.flowList().find((item) => item.id === flowId);
    if (!flow || flow.coverImage) return;
    coveredFlows.add(flowId);
    try {
      await client.post(`/runner/executions/${segment(runId)}/promote-cover`, { flow_id: flowId, which: 'last' });
      const document = ((await invoke('load_flow_file', { flowId })) ?? {}) as Record<string, unknown>;
      await invoke('save_flow_meta', {
        flowId,
        title: text(document.title) ? document.title : null,
        description: text(document.description) ? document.description : null,
        tags: Array.isArray(document.tags) ? document.tags : [],
        coverImage: 'zolta:cover',
      });
      await deps.reloadFlowList();
    } catch {
      // Covers are a nicety; a failure leaves the flow as it was.
    }
  };

  // What a page shows of a request another page carried out: it reloads what the request changed.
  const showSettled = (event: ExecutionEvent, status: string) => {
    switch (event.type) {
      case 'store_update_request':
      case 'store_install_request':
        if (status !== 'updated' && status !== 'installed') return;
        if (event.type === 'store_update_request') deps.removeAvailableUpdate(event.slug as string);
        void deps.refreshStoreCatalog().catch(() => undefined);
        deps.dispatchWindowEvent('zolta-flows-changed');
        return;
      case 'proxy_change_request':
        deps.dispatchWindowEvent('zolta-proxies-changed');
        return;
      case 'profile_notes_request':
        if (status === 'updated') deps.dispatchWindowEvent('zolta-profiles-changed');
        return;
      case 'flow_approve_request':
        void deps.reloadTrust().catch(() => undefined);
        if (status === 'approved') deps.closeFlowReviewIf(event.flow_id as string);
        return;
      default:
        return;
    }
  };

  // Carries out a request once. With a lease, of all the open pages only the one whose claim is granted acts,
  // and a copy that reaches this page while it works on it is passed over. A claim the page could not make is no
  // answer: the page does nothing, the request stays with the application, and the agent's next copy (or the
  // list a page reads after it lost events) offers it again. A request without a lease (no application relayed
  // it) is carried out once per page: the id set is updated before the first pause.
  const once = (ids: Set<string>, event: ExecutionEvent, work: (shareKey?: string) => Promise<string>) => {
    const lease = leaseOf(event);
    if (!lease) {
      const id = event.request_id as string;
      if (ids.has(id)) return;
      ids.add(id);
      void work();
      return;
    }
    if (working.has(lease)) return;
    const early = settledEarly.get(lease);
    if (early !== undefined) {
      settledEarly.delete(lease);
      showSettled(event, early);
      return;
    }
    working.add(lease);
    claiming.add(lease);
    // Sent again because the page that held it went: this page may take it now.
    carriedElsewhere.delete(lease);
    void deps
      .claimRequest(lease)
      .catch((error): LeaseClaim => {
        deps.warn('agent request not claimed', error);
        return { state: 'unclaimed', round: 0 };
      })
      .then(async (claim) => {
        claiming.delete(lease);
        if (claim.state === 'unclaimed') {
          working.delete(lease);
          deps.warn('agent request not claimed', lease);
          return;
        }
        if (claim.state === 'granted') {
          try {
            deps.settleRequest(lease, await work(claim.round ? sharedQuestionKey(lease, claim.round) : undefined));
          } finally {
            working.delete(lease);
          }
          return;
        }
        working.delete(lease);
        const status = settledEarly.get(lease);
        settledEarly.delete(lease);
        if (status === undefined) carriedElsewhere.set(lease, event);
        else showSettled(event, status);
      });
  };

  const takeLeaseWord = (payload: unknown) => {
    const word = leaseWord(payload);
    if (!word || word.state !== 'settled') return;
    const event = carriedElsewhere.get(word.key);
    if (event) {
      carriedElsewhere.delete(word.key);
      showSettled(event, word.status);
      return;
    }
    // A word about a request this page is still claiming, or has not heard at all: kept for when it does.
    if (working.has(word.key)) {
      if (claiming.has(word.key)) settledEarly.set(word.key, word.status);
      return;
    }
    settledEarly.set(word.key, word.status);
    if (settledEarly.size > EARLY_WORDS_KEPT) settledEarly.delete(settledEarly.keys().next().value as string);
  };

  const handle = (event: ExecutionEvent) => {
    const type = event.type;
    if (type === 'store_update_request' && nonEmpty(event.slug) && nonEmpty(event.version) && nonEmpty(event.request_id))
      return once(storeRequests, event, () => storeUpdate(event));
    if (type === 'store_install_request' && nonEmpty(event.slug) && nonEmpty(event.request_id))
      return once(storeRequests, event, () => storeInstall(event));
    if (type === 'proxy_change_request' && nonEmpty(event.request_id) && nonEmpty(event.action))
      return once(proxyRequests, event, (shareKey) => proxyChange(event, shareKey));
    if (type === 'profile_notes_request' && nonEmpty(event.request_id) && nonEmpty(event.profile_id))
      return once(notesRequests, event, (shareKey) => profileNotes(event, shareKey));

    deps.runNotices(event);

    if (type === 'flow_saved_by_agent' && nonEmpty(event.flow_id)) {
      const overwrite = typeof event.overwrite === 'boolean' ? event.overwrite : true;
      void invoke('note_flow_saved_by_agent', { flowId: event.flow_id, overwrite })
        .catch((error) => deps.warn('flow_saved_by_agent not recorded', error))
        .then(() => deps.reloadTrust())
        .catch(() => undefined);
      return;
    }
    if (type === 'flow_review_request' && nonEmpty(event.flow_id)) {
      deps.toastInfo(t('flowTrust.agentRequested', { name: event.flow_id }));
      deps.openFlowReview(event.flow_id, text(event.note) ? event.note : '', leaseOf(event));
      return;
    }
    if (type === 'flow_approve_request' && nonEmpty(event.request_id) && nonEmpty(event.flow_id) && nonEmpty(event.code))
      return once(approvalRequests, event, () => flowApprove(event));
    if (type === 'flow_first_run_done' && nonEmpty(event.flow_id)) {
      void invoke('mark_flow_first_run_done', { flowId: event.flow_id })
        .catch((error) => deps.warn('first run not recorded', error))
        .then(() => deps.reloadTrust())
        .catch(() => undefined);
      return;
    }
    if (type === 'run_finished') {
      deps.reloadLibrary().catch((error) => deps.toastError(errorText(error)));
      if (event.status === 'done' && nonEmpty(event.flow_id) && nonEmpty(event.run_id)) void automaticCover(event.flow_id, event.run_id);
    }
  };
  return Object.assign(handle, { leaseWord: takeLeaseWord });
}
