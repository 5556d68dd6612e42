import { describe, expect, it } from 'vitest';
import { createAgentRequestHandler, type AgentRequestDeps } from './agentRequests';
import { WorkerClient } from './client';
import type { ExecutionEvent } from './stream';
import type { LeaseClaim } from '../shell/pageLeases';

const settle = async () => {
  for (let round = 0; round < 10; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};

// A handler wired to recorded fakes: commands answered from a table, posted outcomes collected by path.
function fixture(commands: Record<string, (args: Record<string, unknown>) => unknown> = {}, overrides: Partial<AgentRequestDeps> = {}) {
  const posted: { path: string; body: Record<string, unknown> }[] = [];
  const invoked: { cmd: string; args: Record<string, unknown> }[] = [];
  const log: string[] = [];
  const told: { lease: string; status: string }[] = [];
  const client = new WorkerClient({
    invoke: async (cmd) => (cmd === 'get_worker_base_url' ? 'http://w:1' : 'tok'),
    fetch: async (url, init) => {
      const path = url.slice('http://w:1'.length);
      posted.push({ path, body: JSON.parse(String(init.body)) });
      return new Response('{}');
    },
  });
  const deps: AgentRequestDeps = {
    client,
    invoke: async (cmd, args = {}) => {
      invoked.push({ cmd, args });
      const command = commands[cmd];
      if (!command) throw `Command ${cmd} not found`;
      return command(args);
    },
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    toastOk: (title) => log.push(`ok:${title}`),
    toastInfo: (title) => log.push(`info:${title}`),
    toastError: (title) => log.push(`error:${title}`),
    confirm: async () => true,
    dispatchWindowEvent: (name) => log.push(`window:${name}`),
    warn: (message) => log.push(`warn:${message}`),
    storeAutoUpdateEnabled: () => true,
    recordStoreUpdate: (entry) => log.push(`history:${entry.slug}:${entry.automatic}`),
    removeAvailableUpdate: (slug) => log.push(`unavailable:${slug}`),
    refreshStoreCatalog: async () => void log.push('catalog'),
    reloadTrust: async () => void log.push('trust'),
    openFlowReview: (flowId, note, lease) => log.push(`review:${flowId}:${note}${lease ? `:${lease}` : ''}`),
    closeFlowReviewIf: (flowId) => log.push(`closeReview:${flowId}`),
    runNotices: (event) => log.push(`notice:${event.type}`),
    reloadLibrary: async () => void log.push('library'),
    flowList: () => [],
    reloadFlowList: async () => void log.push('flows'),
    claimRequest: async () => ({ state: 'granted', round: 1 }),
    settleRequest: (lease, status) => told.push({ lease, status }),
    ...overrides,
  };
  const handle = createAgentRequestHandler(deps);
  return { handle, posted, invoked, log, told };
}

const updateRequest: ExecutionEvent = { type: 'store_update_request', request_id: 'r1', slug: 'chat-ask', version: '1.2.0' };

describe('store update requests', () => {
  it.each([
    ['not installed', [], [], { status: 'failed', detail: 'Flow này không đến từ Kho.' }],
    ['locally modified', [{ slug: 'chat-ask', locally_modified: true }], [], { status: 'needs_user', detail: 'Flow đã được sửa trên máy; cập nhật sẽ ghi đè thay đổi của người dùng.' }],
    ['safety warning', [{ slug: 'chat-ask', locally_modified: false }], [{ code: 'SEC_EVAL' }], { status: 'needs_user', detail: 'Bản mới có cảnh báo an toàn; người dùng cần xem ở tab Kho flow trước khi cài.' }],
    ['plain warning installs', [{ slug: 'chat-ask', locally_modified: false }], [{ code: 'LINT_X' }], { status: 'updated', version: '1.2.0' }],
  ])('%s', async (_name, installed, warnings, outcome) => {
    const { handle, posted } = fixture({
      store_installed: () => installed,
      store_preview_update: () => warnings,
      store_install_flow: (args) => ({ slug: args.slug, version: args.version }),
    });
    handle(updateRequest);
    await settle();
    expect(posted).toEqual([{ path: '/runner/flows/chat-ask/store-update-result', body: { request_id: 'r1', ...outcome } }]);
  });

  it('is answered once per request id, and says needs_user while automatic updates are off', async () => {
    const { handle, posted, log } = fixture(
      { store_installed: () => [{ slug: 'chat-ask' }], store_preview_update: () => [], store_install_flow: () => ({ version: '1.2.0' }) },
    );
    handle(updateRequest);
    handle(updateRequest);
    await settle();
    expect(posted).toHaveLength(1);
    expect(log).toEqual(expect.arrayContaining(['history:chat-ask:true', 'unavailable:chat-ask', 'window:zolta-flows-changed']));
    const off = fixture({}, { storeAutoUpdateEnabled: () => false });
    off.handle(updateRequest);
    await settle();
    expect(off.posted[0].body.status).toBe('needs_user');
    expect(off.invoked).toEqual([]);
  });

  it('reports a running flow as busy', async () => {
    const { handle, posted } = fixture({
      store_installed: () => [{ slug: 'chat-ask' }],
      store_preview_update: () => [],
      store_install_flow: () => {
        throw 'Flow đang chạy, thử lại sau';
      },
    });
    handle(updateRequest);
    await settle();
    expect(posted[0].body).toEqual({ request_id: 'r1', status: 'busy', detail: 'Flow đang chạy, thử lại sau' });
  });
});

describe('store install requests', () => {
  const request: ExecutionEvent = { type: 'store_install_request', request_id: 'i1', slug: 'a/b' };
  it.each([
    ['missing from the catalog', [], () => [], { status: 'failed', detail: 'Kho không có flow này.' }],
    ['not signed in', [{ slug: 'a/b', latest_version: '2' }], () => { throw 'Chưa đăng nhập'; }, { status: 'needs_login', detail: 'Người dùng chưa đăng nhập Zolta; cài flow từ Kho cần tài khoản.' }],
    ['preview fails', [{ slug: 'a/b', latest_version: '2' }], () => { throw 'mạng lỗi'; }, { status: 'needs_user', detail: 'Chưa kiểm tra được cảnh báo an toàn của flow: mạng lỗi' }],
    ['safety warning', [{ slug: 'a/b', latest_version: '2' }], () => [{ code: 'SEC_X' }], { status: 'needs_user', detail: 'Flow có cảnh báo an toàn; người dùng cần xem ở tab Kho flow trước khi cài.' }],
    ['installs', [{ slug: 'a/b', latest_version: '2' }], () => [], { status: 'installed', version: '2' }],
  ])('%s', async (_name, flows, preview, outcome) => {
    const { handle, posted, invoked } = fixture({
      store_list_flows: () => flows,
      store_preview_update: preview,
      store_install_flow: (args) => ({ version: args.version }),
    });
    handle(request);
    await settle();
    expect(posted).toEqual([{ path: '/runner/flows/a%2Fb/store-install-result', body: { request_id: 'i1', ...outcome } }]);
    const install = invoked.find((call) => call.cmd === 'store_install_flow');
    if (install) expect(install.args).toEqual({ slug: 'a/b', version: '2', overwrite: false });
  });
});

describe('proxy change requests', () => {
  const proxies = [{ id: 'px1', name: 'Main', server: 'h:1', protocol: 'http', username: 'u', password: 'p', notes: 'n' }];
  const profiles = [{ id: 'p1', name: 'Work', proxyId: 'px1' }, { id: 'p2', name: 'Home', proxyId: null }];

  it.each([
    ['name only: no question', { name: 'Renamed', server: ' h:1 ' }, 0],
    ['server change: asks', { server: 'h:2' }, 1],
    ['password change: asks', { password: 'q' }, 1],
  ])('%s', async (_name, fields, questions) => {
    const asked: string[] = [];
    const { handle, posted, invoked } = fixture(
      { list_proxies: () => proxies, list_profiles: () => profiles, update_proxy: (args) => ({ ...args }) },
      { confirm: async (message) => (asked.push(message), true) },
    );
    handle({ type: 'proxy_change_request', request_id: 'x', action: 'update', proxy_id: 'px1', fields });
    await settle();
    expect(asked).toHaveLength(questions);
    if (questions) expect(asked[0]).toContain('"profiles":"Work"');
    expect(posted[0].body).toEqual({ request_id: 'x', status: 'updated', proxy_id: 'px1' });
    // Members the agent left out keep their stored values.
    expect(invoked.find((call) => call.cmd === 'update_proxy')?.args).toMatchObject({ id: 'px1', notes: 'n', username: 'u' });
  });

  it('posts declined when the user says no, and creates with http by default', async () => {
    const declined = fixture({ list_proxies: () => proxies, list_profiles: () => profiles }, { confirm: async () => false });
    declined.handle({ type: 'proxy_change_request', request_id: 'x', action: 'update', proxy_id: 'px1', fields: { server: 'evil:1' } });
    await settle();
    expect(declined.posted[0].body).toEqual({ request_id: 'x', status: 'declined', proxy_id: 'px1' });
    expect(declined.invoked.some((call) => call.cmd === 'update_proxy')).toBe(false);
    expect(declined.log).not.toContain('window:zolta-proxies-changed');

    const created = fixture({ create_proxy: (args) => ({ id: 'proxy9', name: args.name }) });
    created.handle({ type: 'proxy_change_request', request_id: 'c', action: 'create', fields: { name: 'N', server: 's:1', notes: 5 } });
    await settle();
    expect(created.invoked[0].args).toEqual({ name: 'N', server: 's:1', username: null, password: null, protocol: 'http', notes: null });
    expect(created.posted[0].body).toEqual({ request_id: 'c', status: 'created', proxy_id: 'proxy9' });
    expect(created.log).toContain('window:zolta-proxies-changed');
  });

  it('refuses an unknown action and cuts long failures to 400 characters', async () => {
    const bad = fixture();
    bad.handle({ type: 'proxy_change_request', request_id: 'b', action: 'delete' });
    await settle();
    expect(bad.posted[0].body).toEqual({ request_id: 'b', status: 'failed', detail: 'Yêu cầu proxy không hợp lệ.' });
    const failing = fixture({ create_proxy: () => { throw 'ố'.repeat(600); } });
    failing.handle({ type: 'proxy_change_request', request_id: 'f', action: 'create' });
    await settle();
    expect(failing.posted[0].body.detail).toBe('ố'.repeat(400));
  });
});

describe('other stream events', () => {
  it('asks before saving usage notes and answers once per id', async () => {
    const { handle, posted, invoked, log } = fixture({ update_profile: () => ({}) });
    const request = { type: 'profile_notes_request', request_id: 'n1', profile_id: 'p1', after: 'dùng cho X' };
    handle(request);
    handle(request);
    await settle();
    expect(invoked).toEqual([{ cmd: 'update_profile', args: { id: 'p1', usageNotes: 'dùng cho X' } }]);
    expect(posted).toEqual([{ path: '/runner/profiles/notes-result', body: { request_id: 'n1', status: 'updated', profile_id: 'p1' } }]);
    expect(log).toContain('window:zolta-profiles-changed');
  });

  it('carries out a repeated approval once and reports a wrong code as invalid', async () => {
    let calls = 0;
    const { handle, posted, log } = fixture({
      approve_flow_with_code: (args) => {
        if (++calls > 1 || args.code !== '123') throw 'Mã sai';
      },
    });
    const request = { type: 'flow_approve_request', request_id: 'a1', flow_id: 'f1', code: '123' };
    handle(request);
    await settle();
    handle(request);
    handle({ ...request, request_id: 'a2', code: '999' });
    await settle();
    expect(posted.map((entry) => entry.body)).toEqual([
      { request_id: 'a1', status: 'approved', detail: '' },
      { request_id: 'a2', status: 'invalid', detail: 'Mã sai' },
    ]);
    expect(log).toContain('closeReview:f1');
  });

  it('falls through when an agent request lacks a member, and hands it to the run notices', async () => {
    const { handle, posted, log } = fixture();
    handle({ type: 'store_update_request', slug: 's', version: '1' });
    await settle();
    expect(posted).toEqual([]);
    expect(log).toEqual(['notice:store_update_request']);
  });

  it('gives a finished run its cover once, only when the flow has none', async () => {
    const flows = [{ id: 'f1', title: 'T', coverImage: null }, { id: 'f2', coverImage: '/x.png' }];
    const { handle, posted, invoked, log } = fixture(
      { load_flow_file: () => ({ title: 'T', tags: ['a'] }), save_flow_meta: () => null, list_library_items: () => [] },
      { flowList: () => flows },
    );
    handle({ type: 'run_finished', status: 'done', flow_id: 'f1', run_id: 'r 1' });
    handle({ type: 'run_finished', status: 'done', flow_id: 'f1', run_id: 'r2' });
    handle({ type: 'run_finished', status: 'done', flow_id: 'f2', run_id: 'r3' });
    handle({ type: 'run_finished', status: 'error', flow_id: 'f1', run_id: 'r4' });
    await settle();
    expect(posted.map((entry) => entry.path)).toEqual(['/runner/executions/r%201/promote-cover']);
    expect(invoked.find((call) => call.cmd === 'save_flow_meta')?.args).toEqual({
      flowId: 'f1',
      title: 'T',
      description: null,
      tags: ['a'],
      coverImage: 'zolta:cover',
    });
    expect(log.filter((entry) => entry === 'library')).toHaveLength(4);
  });

  it('records flows saved by agents with overwrite defaulting to true, then reloads trust', async () => {
    const { handle, invoked, log } = fixture({ note_flow_saved_by_agent: () => null });
    handle({ type: 'flow_saved_by_agent', flow_id: 'f1' });
    handle({ type: 'flow_review_request', flow_id: 'f2' });
    handle({ type: 'flow_review_request', flow_id: 'f3', note: 'xem giúp', lease: 'question:flow-review:7' });
    await settle();
    expect(invoked[0]).toEqual({ cmd: 'note_flow_saved_by_agent', args: { flowId: 'f1', overwrite: true } });
    expect(log).toEqual(expect.arrayContaining(['trust', 'review:f2:', 'info:flowTrust.agentRequested {"name":"f2"}', 'review:f3:xem giúp:question:flow-review:7']));
  });
});

describe('requests heard by several pages', () => {
  // Pages of one application: they claim leases at one table, as the application keeps it, and its word that a
  // lease was settled reaches every page. A page that goes gives its leases back.
  function pages(
    count: number,
    commands: Record<string, (args: Record<string, unknown>) => unknown>,
    overridesFor: (index: number) => Partial<AgentRequestDeps> = () => ({}),
  ) {
    const holders = new Map<string, number>();
    const settled = new Set<string>();
    const claims: string[] = [];
    const settlements: string[] = [];
    const all: ReturnType<typeof fixture>[] = [];
    for (let index = 0; index < count; index++) {
      all.push(
        fixture(commands, {
          claimRequest: async (lease) => {
            claims.push(`${index}:${lease}`);
            if (settled.has(lease)) return { state: 'settled', round: 1 };
            if (holders.has(lease) && holders.get(lease) !== index) return { state: 'held', round: 1 };
            holders.set(lease, index);
            return { state: 'granted', round: 1 };
          },
          settleRequest: (lease, status) => {
            settlements.push(`${index}:${lease}:${status}`);
            settled.add(lease);
            all.forEach((page) => page.handle.leaseWord({ key: lease, state: 'settled', status }));
          },
          ...overridesFor(index),
        }),
      );
    }
    const goes = (index: number) => {
      for (const [lease, holder] of holders) if (holder === index) holders.delete(lease);
    };
    return { all, claims, settlements, goes };
  }
  const proxyCreate: ExecutionEvent = {
    type: 'proxy_change_request',
    request_id: 'p1',
    action: 'create',
    fields: { name: 'Văn phòng', server: '10.0.0.5:3128' },
    lease: 'agent:proxy:p1',
  };

  it.each([
    ['a proxy to create', proxyCreate, 'create_proxy', 'window:zolta-proxies-changed'],
    ['a flow to approve', { type: 'flow_approve_request', request_id: 'a1', flow_id: 'f1', code: '123', lease: 'agent:approve:a1' }, 'approve_flow_with_code', 'closeReview:f1'],
    ['notes for a profile', { type: 'profile_notes_request', request_id: 'n1', profile_id: 'pr1', after: 'Dùng cho shop', lease: 'agent:notes:n1' }, 'update_profile', 'window:zolta-profiles-changed'],
    ['a store flow to install', { type: 'store_install_request', request_id: 'i1', slug: 'dang-bai', lease: 'agent:store:i1' }, 'store_install_flow', 'window:zolta-flows-changed'],
  ])('%s is carried out by one page of three, and the others show it done', async (_name, request, command, shown) => {
    const three = pages(3, {
      create_proxy: (args) => ({ id: 'px1', name: args.name }),
      approve_flow_with_code: () => null,
      update_profile: () => null,
      store_list_flows: () => [{ slug: 'dang-bai', latest_version: '1.0.0' }],
      store_preview_update: () => [],
      store_install_flow: (args) => ({ version: args.version }),
    });
    for (const page of three.all) page.handle(request);
    await settle();
    const carriedOut = three.all.flatMap((page) => page.invoked.filter((call) => call.cmd === command));
    expect(carriedOut).toHaveLength(1);
    expect(three.all.flatMap((page) => page.posted)).toHaveLength(1);
    for (const page of three.all.slice(1)) expect(page.log).toContain(shown);
  });

  it('hands a request over when its page goes with the question open, and the next page asks the same question', async () => {
    const asked: { page: number; shareKey?: string }[] = [];
    let answer!: (accepted: boolean) => void;
    const personAnswers = new Promise<boolean>((resolve) => (answer = resolve));
    const two = pages(
      2,
      { list_proxies: () => [{ id: 'px1', name: 'Main', server: 'h:1', protocol: 'http' }], list_profiles: () => [], update_proxy: (args) => args },
      (index) => ({
        confirm: (_message, options) => {
          asked.push({ page: index, shareKey: options.shareKey });
          // The first page is closed before the person answers: its question never comes back to it.
          return index === 0 ? new Promise<boolean>(() => undefined) : personAnswers;
        },
      }),
    );
    const update: ExecutionEvent = { type: 'proxy_change_request', request_id: 'u1', action: 'update', proxy_id: 'px1', fields: { server: 'h:2' }, lease: 'agent:proxy:u1' };
    for (const page of two.all) page.handle(update);
    await settle();
    expect(asked).toEqual([{ page: 0, shareKey: 'agent:proxy:u1#1' }]);

    // The application gives the lease back and sends the request again.
    two.goes(0);
    two.all[1].handle(update);
    await settle();
    expect(asked).toEqual([
      { page: 0, shareKey: 'agent:proxy:u1#1' },
      { page: 1, shareKey: 'agent:proxy:u1#1' },
    ]);
    answer(true);
    await settle();
    expect(two.all.flatMap((page) => page.posted.map((entry) => entry.body))).toEqual([{ request_id: 'u1', status: 'updated', proxy_id: 'px1' }]);
    expect(two.settlements).toEqual(['1:agent:proxy:u1:updated']);
  });

  it('passes over a copy of a request while it works on it', async () => {
    const two = pages(1, { create_proxy: (args) => ({ id: 'px1', name: args.name }) });
    two.all[0].handle(proxyCreate);
    two.all[0].handle(proxyCreate);
    await settle();
    expect(two.claims).toEqual(['0:agent:proxy:p1']);
    expect(two.all[0].posted).toHaveLength(1);
  });

  it('shows a request done when the word that it is comes before the claim is answered, or before the request', async () => {
    let answerClaim: (claim: { state: 'held'; round: number }) => void = () => undefined;
    const page = fixture({}, { claimRequest: () => new Promise((resolve) => (answerClaim = resolve)) });
    page.handle(proxyCreate);
    page.handle.leaseWord({ key: 'agent:proxy:p1', state: 'settled', status: 'created' });
    answerClaim({ state: 'held', round: 1 });
    await settle();
    expect(page.invoked).toEqual([]);
    expect(page.log.filter((entry) => entry === 'window:zolta-proxies-changed')).toHaveLength(1);
    // A word that is no settlement, or has no key, changes nothing.
    page.handle.leaseWord({ key: 'agent:proxy:p1', state: 'released' });
    page.handle.leaseWord({ state: 'settled', status: 'created' });
    expect(page.log.filter((entry) => entry === 'window:zolta-proxies-changed')).toHaveLength(1);

    const late = fixture({}, { claimRequest: async () => Promise.reject('must not be asked') });
    late.handle.leaseWord({ key: 'agent:proxy:p1', state: 'settled', status: 'created' });
    late.handle(proxyCreate);
    await settle();
    expect(late.invoked).toEqual([]);
    expect(late.log).toEqual(['window:zolta-proxies-changed']);
  });

  it.each<[string, () => Promise<LeaseClaim>]>([
    ['the claim could not be made', async () => ({ state: 'unclaimed', round: 0 })],
    ['the claim failed', async () => Promise.reject('bridge gone')],
  ])('does nothing with a request when %s, and takes it when it comes again', async (_, failing) => {
    let claim = failing;
    const page = fixture({ create_proxy: () => ({ id: 'px1' }) }, { claimRequest: () => claim() });
    page.handle(proxyCreate);
    await settle();
    // Another page may have it: carrying it out here could do it twice.
    expect(page.invoked).toEqual([]);
    expect(page.posted).toEqual([]);
    expect(page.log).toContain('warn:agent request not claimed');
    claim = async () => ({ state: 'granted', round: 1 });
    page.handle(proxyCreate);
    await settle();
    expect(page.posted.map((entry) => entry.body.status)).toEqual(['created']);
    expect(page.told).toEqual([{ lease: 'agent:proxy:p1', status: 'created' }]);
  });
});
