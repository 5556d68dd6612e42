import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryCommand, type MemoryTransport } from '../../bridge/memory';
import { setLocale, t } from '../../i18n';
import { resetShellStore, useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import { closeSignIn, finishSignIn, useSignInDialog } from '../account/signIn';
import { autoInstallIfDue, closeDetail, install, openDetail, saveCopyThenOverwrite, startInstall, useStoreDetail } from './detailState';
import { applyReview, openReview, useReview } from './reviewState';
import { maintenanceLine } from './StoreScreen';
import {
  addHistoryRecord,
  cardStatus,
  categoryChips,
  categoryLabel,
  classifyInstallFailure,
  detailAction,
  HISTORY_LIMIT,
  installedCount,
  readPreview,
  shownFlows,
  splitDescription,
  stepIcon,
  stripKind,
  syncCandidates,
  versionHistoryRows,
  type InstalledEntry,
  type StoreFlowSummary,
  type UpdateRecord,
} from './storeRules';
import {
  checkForUpdates,
  installAndRecord,
  refreshStore,
  resetFlowStoreState,
  syncCatalog,
  useAutoUpdate,
  useFlowStore,
  useUpdateHistory,
  useUpdateStore,
} from './storeState';

const flow = (slug: string, extra: Partial<StoreFlowSummary> = {}): StoreFlowSummary => ({
  slug,
  name: `Flow ${slug}`,
  description: '',
  category: 'other',
  latest_version: '2.0.0',
  updated_at: '2026-01-01',
  ...extra,
});
const entry = (slug: string, version = '2.0.0', extra: Partial<InstalledEntry> = {}): InstalledEntry => ({ slug, flow_id: slug, version, ...extra });
const secWarning = { code: 'SEC_COOKIES', message: 'Đọc cookie', hint: 'Xem kỹ', node_id: 'n1' };

describe('catalog rules', () => {
  it.each([
    ['not installed', [], 'none'],
    ['another version installed', [entry('a', '1.0.0', { locally_modified: true })], 'outdated'],
    ['latest but edited', [entry('a', '2.0.0', { locally_modified: true })], 'modified'],
    ['latest', [entry('a')], 'installed'],
  ] as const)('card status when %s', (_name, installed, status) => expect(cardStatus(flow('a'), [...installed])).toBe(status));

  it('shows a category chip only with flows or when selected, in the fixed order', () => {
    const flows = [flow('a', { category: 'media' }), flow('b', { category: 'ai-chat' }), flow('c', { category: 'media' })];
    expect(categoryChips(flows, null)).toEqual([
      { id: null, count: 3 },
      { id: 'ai-chat', count: 1 },
      { id: 'media', count: 2 },
    ]);
    expect(categoryChips(flows, 'data').map((chip) => chip.id)).toEqual([null, 'ai-chat', 'data', 'media']);
  });

  it.each([
    ['ai-chat', 'Chat AI'],
    ['media', 'Ảnh & video'],
    ['chat', 'chat'],
    ['Tiện ích', 'Tiện ích'],
  ])('labels the category %s as %s', (category, label) => {
    setLocale('vi');
    expect(categoryLabel(category, t)).toBe(label);
  });

  it.each([
    ['dang bai', ['post']],
    ['ĐĂNG', ['post']],
    ['facebook   post', ['post']],
    ['chat-gpt', ['chat']],
    ['tra loi nhanh', ['chat']],
    ['bài xyz', []],
    ['  ', ['chat', 'post']],
  ])('search %j finds %j', (query, slugs) => {
    const flows = [
      flow('chat', { name: 'Hỏi ChatGPT', description: 'Trả lời nhanh', slug: 'chat', category: 'ai-chat' }),
      flow('post', { name: 'Đăng bài Facebook', slug: 'post', description: null }),
    ];
    flows[0].slug = 'chat_gpt';
    const found = shownFlows(flows, null, query).map((item) => (item.slug === 'chat_gpt' ? 'chat' : item.slug));
    expect(found).toEqual(slugs);
  });

  it('filters by category and counts only catalog flows as installed', () => {
    const flows = [flow('a', { category: 'data' }), flow('b')];
    expect(shownFlows(flows, 'data', '').map((item) => item.slug)).toEqual(['a']);
    expect(installedCount(flows, [entry('a'), entry('gone')])).toBe(1);
  });

  it.each([
    [{ last_fixed_at: '2026-03-10T08:00:00Z', fixes_30d: 3 }, 'Vá giao diện gần nhất hôm nay · 3 bản vá trong 30 ngày'],
    [{ last_fixed_at: '2026-03-07T09:00:00Z', fixes_30d: 1 }, 'Vá giao diện gần nhất 3 ngày trước · 1 bản vá trong 30 ngày'],
    [{ last_fixed_at: '2026-03-12T00:00:00Z', fixes_30d: 0 }, 'Vá giao diện gần nhất hôm nay · 0 bản vá trong 30 ngày'],
    [{ last_fixed_at: 'soon', fixes_30d: 2 }, null],
    [null, null],
  ])('maintenance %j reads %j', (maintenance, text) => {
    setLocale('vi');
    expect(maintenanceLine(maintenance, t, Date.parse('2026-03-10T12:00:00Z'))).toBe(text);
  });

  it('uses the English plural forms', () => {
    setLocale('en');
    const now = Date.parse('2026-03-10T12:00:00Z');
    expect(maintenanceLine({ last_fixed_at: '2026-03-09T11:00:00Z', fixes_30d: 1 }, t, now)).toBe('Interface last patched 1 day ago · 1 patch in 30 days');
    expect(t('store.updateAllButton', { count: 2 })).toBe('Update 2 flows');
    setLocale('vi');
  });
});

describe('detail rules', () => {
  it.each([
    ['Một câu. Phần sau nữa.', 'Một câu.', 'Phần sau nữa.'],
    ['Phiên bản 1.2 ổn! Thêm', 'Phiên bản 1.2 ổn!', 'Thêm'],
    ['Xong。 後', 'Xong。', '後'],
    ['Không dấu chấm', 'Không dấu chấm', ''],
    ['Hết câu.', 'Hết câu.', ''],
    [null, '', ''],
  ])('splits %j', (text, lead, rest) => expect(splitDescription(text)).toEqual({ lead, rest }));

  it('reads the preview leniently', () => {
    expect(readPreview('steps')).toBeNull();
    expect(readPreview([1])).toBeNull();
    expect(
      readPreview({
        steps: [{ label: 'Mở trang', kind: 'open' }, { kind: 'click' }, 'x', { label: 'Bấm', kind: 'click', count: 3 }],
        inputs: [{ name: 'q', label: 'Câu hỏi', type: 'text', required: true }, { label: 'no name' }, { name: 'n', type: 'number' }],
        outputs: ['answer', 4],
        site: 7,
      }),
    ).toEqual({
      steps: [
        { label: 'Mở trang', kind: 'open', count: null },
        { label: 'Bấm', kind: 'click', count: 3 },
      ],
      inputs: [
        { name: 'q', label: 'Câu hỏi', type: 'text', required: true },
        { name: 'n', label: null, type: 'number', required: false },
      ],
      outputs: ['answer'],
      site: null,
    });
    expect(stepIcon('cookie')).toBe('cookie');
    expect(stepIcon('toString')).toBe('more_horiz');
  });

  it.each([
    ['not installed', { versions: [{ version: '2' }] }, undefined, 'install'],
    ['installed at the newest', { versions: [{ version: '2' }, { version: '1' }] }, entry('a', '2'), 'done'],
    ['installed older', { versions: [{ version: '2' }] }, entry('a', '1'), 'update'],
    ['installed, no versions', { versions: [] }, entry('a', '1'), 'done'],
  ] as const)('action when %s', (_name, detail, installed, action) => expect(detailAction({ versions: [...detail.versions] }, installed)).toBe(action));

  it.each([
    ['Flow a không đến từ Kho', false, 'adopt'],
    ['Flow a không đến từ Kho', true, 'error'],
    ['Chưa đăng nhập', false, 'signIn'],
    ['disk full', false, 'error'],
  ] as const)('install failure %j (overwrite %s) is %s', (message, overwrite, kind) => expect(classifyInstallFailure(message, overwrite)).toBe(kind));

  it('keeps the newest history records up to the limit', () => {
    let records: UpdateRecord[] = [];
    for (let index = 0; index <= HISTORY_LIMIT; index += 1) records = addHistoryRecord(records, { slug: 's', name: 's', from: null, to: String(index), at: index, auto: false });
    expect(records).toHaveLength(HISTORY_LIMIT);
    expect(records[0].to).toBe(String(HISTORY_LIMIT));
    expect(records.at(-1)?.to).toBe('1');
  });

  it('sorts every installed version newest first and names flows from the catalog', () => {
    const rows = versionHistoryRows(
      [
        { slug: 'a', name: 'Detail A', versions: [{ version: '2', published_at: '2026-02-01' }, { version: '1', published_at: '2026-01-01' }] },
        { slug: 'b', name: 'Detail B', versions: [{ version: '5', published_at: '2026-01-15', changelog: 'x' }] },
      ],
      [flow('a', { name: 'Catalog A' })],
    );
    expect(rows.map((row) => `${row.name}@${row.version}`)).toEqual(['Catalog A@2', 'Detail B@5', 'Catalog A@1']);
  });

  it('offers the sync only flows that are new, not deleted, not local and not skipped', () => {
    const flows = [flow('a'), flow('b'), flow('c'), flow('d'), flow('e')];
    const found = syncCandidates(flows, [entry('a')], { removed: ['b'], local: ['c'] }, new Set(['d@2.0.0', 'e@1.0.0']));
    expect(found.map((item) => item.slug)).toEqual(['e']);
  });
});

describe('store state and installs', () => {
  let transport: MemoryTransport;
  let installed: InstalledEntry[];

  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const use = (commands: Record<string, MemoryCommand>) => {
    transport = createMemoryTransport({
      commands: {
        store_installed: () => installed,
        store_list_catalog: () => ({ flows: [flow('a'), flow('b', { name: 'Bee' })] }),
        store_preview_update: () => [],
        store_install_flow: (args) => {
          const result = entry(String(args.slug), String(args.version ?? '2.0.0'));
          installed = [...installed.filter((item) => item.slug !== args.slug), result];
          return result;
        },
        ...commands,
      },
    });
    setTransport(transport);
  };
  const calls = (cmd: string) => transport.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const toasts = () => useToastStore.getState().toasts.map((item) => [item.kind, item.title]);

  beforeEach(() => {
    setLocale('vi');
    installed = [];
    resetFlowStoreState();
    resetShellStore();
    closeDetail();
    closeSignIn();
    useToastStore.setState({ toasts: [] });
    useUpdateHistory.setState({ records: [] });
    useAutoUpdate.setState({ enabled: true });
    use({});
  });
  afterEach(() => useToastStore.getState().toasts.forEach((item) => useToastStore.getState().dismiss(item.id)));

  it('refreshes from the cache first and keeps a failure as the error', async () => {
    use({ store_cached_catalog: () => ({ flows: [flow('cached')] }), store_list_catalog: () => Promise.reject('offline') });
    await expect(refreshStore()).rejects.toBe('offline');
    expect(useFlowStore.getState()).toMatchObject({ loading: false, error: 'offline', fetchedAt: null });
    expect(useFlowStore.getState().catalog.map((item) => item.slug)).toEqual(['cached']);
    use({});
    await refreshStore();
    expect(useFlowStore.getState()).toMatchObject({ error: '', loading: false });
    expect(useFlowStore.getState().catalog.map((item) => item.slug)).toEqual(['a', 'b']);
    expect(calls('store_cached_catalog')).toHaveLength(0);
  });

  it('records every install with the version before it', async () => {
    installed = [entry('b', '1.0.0')];
    await refreshStore();
    await installAndRecord('b', '2.0.0', true, false);
    await installAndRecord('new', null, false, true);
    expect(useUpdateHistory.getState().records).toEqual([
      expect.objectContaining({ slug: 'new', name: 'new', from: null, to: '2.0.0', auto: true }),
      expect.objectContaining({ slug: 'b', name: 'Bee', from: '1.0.0', to: '2.0.0', auto: false }),
    ]);
  });

  it('updates automatically only unedited flows without security warnings', async () => {
    installed = [entry('a', '1.0.0'), entry('b', '1.0.0', { locally_modified: true }), entry('c', '1.0.0')];
    use({
      store_check_updates: () => [
        { slug: 'a', latest_version: '2.0.0' },
        { slug: 'b', latest_version: '2.0.0' },
        { slug: 'c', latest_version: '2.0.0' },
        { slug: 'd', latest_version: '2.0.0', can_update: false },
      ],
      store_preview_update: (args) => (args.slug === 'c' ? [secWarning] : [{ code: 'LINT', message: 'style' }]),
      get_account_profile: () => null,
    });
    await refreshStore();
    await checkForUpdates();
    expect(calls('store_install_flow')).toEqual([{ slug: 'a', version: '2.0.0', overwrite: true }]);
    expect(useUpdateStore.getState().updates.map((update) => update.slug)).toEqual(['b', 'c']);
    expect(useShellStore.getState().storeUpdateCount).toBe(2);
    expect(toasts()).toEqual([
      ['ok', 'Đã tự cập nhật 1 workflow'],
      ['info', '2 workflow có bản mới cần bạn xem'],
    ]);
    expect(useUpdateHistory.getState().records[0]).toMatchObject({ slug: 'a', auto: true });
  });

  it('leaves everything pending with auto-update off and only logs a failed check', async () => {
    installed = [entry('a', '1.0.0')];
    useAutoUpdate.setState({ enabled: false });
    use({ store_check_updates: () => [{ slug: 'a', latest_version: '2.0.0' }] });
    await checkForUpdates();
    expect(calls('store_install_flow')).toHaveLength(0);
    expect(useUpdateStore.getState().updates).toHaveLength(1);
    use({ store_check_updates: () => Promise.reject('down') });
    useToastStore.setState({ toasts: [] });
    await checkForUpdates();
    expect(useUpdateStore.getState()).toMatchObject({ checking: false, error: 'down' });
    expect(toasts()).toEqual([]);
  });

  it('adds new catalog flows while signed in and does not retry one skipped for security', async () => {
    const flows = [flow('new1', { name: 'Một' }), flow('risky'), flow('gone'), flow('mine')];
    let signedIn = false;
    use({
      get_account_profile: () => (signedIn ? { email: 'a@b.c' } : Promise.reject('Chưa đăng nhập')),
      store_list_flows: () => flows,
      store_sync_state: () => ({ removed: ['gone'], local: ['mine'] }),
      store_preview_update: (args) => (args.slug === 'risky' ? [secWarning] : []),
    });
    await syncCatalog();
    expect(calls('store_list_flows')).toHaveLength(0);
    signedIn = true;
    await syncCatalog();
    expect(calls('store_install_flow')).toEqual([{ slug: 'new1', version: '2.0.0', overwrite: false }]);
    expect(toasts()).toContainEqual(['ok', 'Đã thêm 1 workflow từ Kho']);
    await syncCatalog();
    expect(calls('store_preview_update').filter((args) => args.slug === 'risky')).toHaveLength(1);
  });

  it('shows a fresh cached detail without fetching and replaces a stale one', async () => {
    const cached = { slug: 'a', name: 'A', updated_at: '2026-01-01', versions: [{ version: '2.0.0' }] };
    use({ store_cached_flow: () => cached, store_get_flow: () => ({ ...cached, name: 'A live', versions: [{ version: '3.0.0' }] }) });
    await refreshStore();
    await openDetail('a');
    expect(calls('store_get_flow')).toHaveLength(0);
    expect(useStoreDetail.getState().detail?.name).toBe('A');
    useFlowStore.setState({ catalog: [flow('a', { latest_version: '3.0.0' })] });
    await openDetail('a');
    expect(calls('store_get_flow')).toHaveLength(1);
    expect(useStoreDetail.getState()).toMatchObject({ loading: false, error: '', detail: { name: 'A live' } });
  });

  it('shows a fetch failure only when nothing was cached', async () => {
    use({ store_cached_flow: () => Promise.reject('no cache'), store_get_flow: () => Promise.reject('offline') });
    await openDetail('x');
    expect(useStoreDetail.getState()).toMatchObject({ detail: null, loading: false, error: 'offline' });
    use({ store_cached_flow: () => ({ slug: 'x', versions: [] }), store_get_flow: () => Promise.reject('offline') });
    await openDetail('x');
    expect(useStoreDetail.getState()).toMatchObject({ detail: { slug: 'x' }, error: '' });
  });

  it('asks before overwriting an edited flow, with the new version warnings', async () => {
    installed = [entry('a', '1.0.0', { locally_modified: true })];
    use({ store_cached_flow: () => null, store_get_flow: () => ({ slug: 'a', versions: [{ version: '2.0.0' }] }), store_preview_update: () => [secWarning] });
    await refreshStore();
    await openDetail('a');
    await startInstall();
    expect(calls('store_install_flow')).toHaveLength(0);
    expect(useStoreDetail.getState()).toMatchObject({ overwriteOpen: true, overwriteWarnings: [secWarning] });
    use({ store_cached_flow: () => null, store_get_flow: () => ({ slug: 'a', versions: [{ version: '2.0.0' }] }), duplicate_flow_file: () => 'a-copy' });
    await saveCopyThenOverwrite();
    expect(calls('duplicate_flow_file')).toEqual([{ flowId: 'a' }]);
    expect(calls('store_install_flow')).toEqual([{ slug: 'a', version: '2.0.0', overwrite: true }]);
    expect(useStoreDetail.getState().overwriteOpen).toBe(false);
    expect(toasts()).toContainEqual(['ok', 'Đã lưu bản sửa của bạn thành "a-copy".']);
  });

  it('confirms an update that brings security warnings and installs it once confirmed', async () => {
    installed = [entry('a', '1.0.0')];
    use({ store_cached_flow: () => null, store_get_flow: () => ({ slug: 'a', versions: [{ version: '2.0.0' }] }), store_preview_update: () => [secWarning] });
    await refreshStore();
    await openDetail('a');
    await startInstall();
    expect(useStoreDetail.getState()).toMatchObject({ securityConfirm: [secWarning], previewing: false });
    expect(calls('store_install_flow')).toHaveLength(0);
    await install(true);
    expect(calls('store_install_flow')).toEqual([{ slug: 'a', version: '2.0.0', overwrite: true }]);
    expect(useStoreDetail.getState().securityConfirm).toBeNull();
  });

  it('opens the adopt dialog for a clashing local flow and keeps the install warnings', async () => {
    use({
      store_cached_flow: () => null,
      store_get_flow: () => ({ slug: 'a', versions: [{ version: '2.0.0' }] }),
      store_install_flow: (args) => (args.overwrite ? { ...entry('a'), warnings: [secWarning, { code: 'LINT', message: 'x' }] } : Promise.reject('Flow a không đến từ Kho')),
    });
    await openDetail('a');
    await startInstall();
    expect(useStoreDetail.getState()).toMatchObject({ adoptOpen: true, installError: '', installing: false });
    await install(true);
    expect(useStoreDetail.getState()).toMatchObject({ adoptOpen: false, installWarnings: [secWarning] });
    expect(toasts()).toContainEqual(['info', 'Đã cài, nhưng flow này có cảnh báo an toàn.']);
  });

  it('repeats an install interrupted by an expired session after signing in', async () => {
    let signedIn = false;
    use({
      store_cached_flow: () => null,
      store_get_flow: () => ({ slug: 'a', versions: [{ version: '2.0.0' }] }),
      store_install_flow: () => (signedIn ? entry('a') : Promise.reject('Chưa đăng nhập')),
    });
    await openDetail('a');
    await startInstall();
    expect(useSignInDialog.getState().open).toBe(true);
    expect(toasts()).toContainEqual(['info', 'Phiên đăng nhập đã hết hạn — đăng nhập lại để cài tiếp.']);
    signedIn = true;
    finishSignIn();
    await settle();
    await settle();
    expect(calls('store_install_flow')).toHaveLength(2);
    expect(toasts()).toContainEqual(['ok', 'Đã cài flow thành công.']);
  });

  it('shows other install failures in the detail and as an error toast', async () => {
    use({ store_cached_flow: () => null, store_get_flow: () => ({ slug: 'a', versions: [] }), store_install_flow: () => Promise.reject('disk full') });
    await openDetail('a');
    await startInstall();
    expect(useStoreDetail.getState()).toMatchObject({ installError: 'disk full', installing: false });
    expect(toasts()).toContainEqual(['error', 'Cài flow thất bại.']);
  });

  it('starts the automatic install of a card button once', async () => {
    use({ store_cached_flow: () => null, store_get_flow: () => ({ slug: 'a', versions: [{ version: '2.0.0' }] }) });
    await openDetail('a', { autoInstall: true });
    autoInstallIfDue();
    autoInstallIfDue();
    await settle();
    expect(calls('store_install_flow')).toHaveLength(1);
  });

  it.each([
    ['the pending version', '2.0.0', '2.0.0', []],
    ['a later version the detail knows', '2.10.0', '2.10.0', []],
    ['a version older than the pending one', '1.5.0', '1.5.0', ['a']],
  ])('an update installed from its detail leaves the banner and the badge when it installs %s', async (_name, newest, answered, left) => {
    installed = [entry('a', '1.0.0'), entry('b', '1.0.0')];
    use({ store_cached_flow: () => null, store_get_flow: () => ({ slug: 'a', versions: [{ version: newest }] }), store_install_flow: () => entry('a', answered) });
    useUpdateStore.setState({ updates: [{ slug: 'a', latest_version: '2.0.0' }, { slug: 'b', latest_version: '2.0.0' }] });
    useShellStore.getState().setStoreUpdateCount(2);
    await refreshStore();
    await openDetail('a');
    await startInstall();
    expect(calls('store_install_flow')).toHaveLength(1);
    expect(useUpdateStore.getState().updates.map((update) => update.slug)).toEqual([...left, 'b']);
    expect(useShellStore.getState().storeUpdateCount).toBe(left.length + 1);
  });

  it('applies reviewed updates in order, leaving a running flow pending', async () => {
    installed = [entry('a', '1.0.0'), entry('b', '1.0.0'), entry('c', '1.0.0')];
    const updates = ['a', 'b', 'c'].map((slug) => ({ slug, latest_version: '2.0.0' }));
    use({
      store_preview_update: (args) => (args.slug === 'c' ? [secWarning, { code: 'LINT', message: 'x' }] : []),
      store_install_flow: (args) =>
        args.slug === 'b' ? Promise.reject('Flow b đang chạy') : args.slug === 'c' ? Promise.reject('broken') : entry(String(args.slug)),
      store_check_updates: () => Promise.reject('later'),
    });
    useAutoUpdate.setState({ enabled: false });
    useUpdateStore.setState({ updates });
    await openReview(updates);
    expect(useReview.getState().warnings).toEqual({ a: [], b: [], c: [secWarning] });
    await applyReview();
    expect(useReview.getState().results).toEqual({ a: { kind: 'done' }, b: { kind: 'deferred' }, c: { kind: 'failed', error: 'broken' } });
    expect(useUpdateStore.getState().updates.map((update) => update.slug)).toEqual(['b', 'c']);
    await applyReview();
    expect(calls('store_install_flow').filter((args) => args.slug === 'a')).toHaveLength(1);
    expect(calls('store_check_updates')).toHaveLength(2);
  });
});

describe('store strip of a Workflows card', () => {
  it.each([
    ['a local flow', 'mine', [], { kind: 'none' }],
    ['a catalog flow not installed', 'a', [], { kind: 'unlinked' }],
    ['an outdated install', 'a', [{ slug: 'a', version: '1.0.0' }], { kind: 'outdated', version: '2.0.0' }],
    ['a current install', 'a', [{ slug: 'a', version: '2.0.0', locally_modified: true }], { kind: 'upToDate', version: '2.0.0' }],
  ])('for %s', (_name, flowId, installed, strip) => {
    const catalog = [{ slug: 'a', name: 'A', latest_version: '2.0.0' }];
    expect(stripKind(flowId, catalog, installed)).toEqual(strip);
  });
});
