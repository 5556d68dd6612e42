import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryTransport } from '../../bridge/memory';
import { setLocale, t } from '../../i18n';
import { feedbackPrefill, openFeedbackDialog, takeFeedbackPrefill, useFeedbackDialog } from './feedbackStore';
import {
  GUEST_SEEN_KEY,
  loadNotifications,
  markAllRead,
  markRead,
  onWindowFocused,
  parseNoticeLink,
  relativeTime,
  resetNotificationStateForTests,
  resetNotifications,
  setNotificationDeps,
  useNotifications,
  type NotificationItem,
} from './notificationStore';

function mapStorage(): Storage {
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    key: (index: number) => [...map.keys()][index] ?? null,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

const item = (id: string, created_at: string, extra: Partial<NotificationItem> = {}): NotificationItem => ({
  id,
  kind: 'announcement',
  title: `title ${id}`,
  body: `body ${id}`,
  created_at,
  read: false,
  ...extra,
});

// A feed served by the in-memory application, changed by each test between loads.
let feed: { account: boolean; items: NotificationItem[]; unread_count: number };
let transport: MemoryTransport;
let notices: { title: string; body: string }[][];
let background: boolean;
let now: number;

beforeEach(() => {
  setLocale('vi');
  vi.stubGlobal('localStorage', mapStorage());
  resetNotificationStateForTests();
  feed = { account: true, items: [], unread_count: 0 };
  notices = [];
  background = true;
  now = Date.parse('2026-06-10T12:00:00Z');
  transport = createMemoryTransport({
    commands: {
      get_notifications: () => structuredClone(feed),
      mark_notifications_read: () => 7,
    },
  });
  setTransport(transport);
  setNotificationDeps({
    now: () => now,
    inBackground: () => background,
    allowed: (category) => category !== 'flows' || flowsAllowed,
    notifyBatch: async (items, summary) => {
      notices.push(items.length === 1 ? items : [summary(items.length)]);
      return true;
    },
  });
});
afterEach(() => {
  setTransport(null);
  vi.unstubAllGlobals();
});
let flowsAllowed = true;

describe('links of notifications', () => {
  it.each([
    ['https://zolta.app/blog/1', { kind: 'external', url: 'https://zolta.app/blog/1' }],
    ['zolta://store/tim-gia', { kind: 'store', slug: 'tim-gia' }],
    ['zolta://STORE///tim-gia', { kind: 'store', slug: 'tim-gia' }],
    ['zolta://store', { kind: 'store', slug: null }],
    ['zolta://store/%E0%A4%A', { kind: 'store', slug: '%E0%A4%A' }],
    ['zolta://Login', { kind: 'login' }],
    ['http://zolta.app', null],
    ['javascript:alert(1)', null],
    ['zolta://settings', null],
    ['not a link', null],
    [null, null],
  ])('%s', (link, expected) => {
    expect(parseNoticeLink(link)).toEqual(expected);
  });
});

describe('loading the feed', () => {
  it('raises neither pop-ups nor a desktop notice on the first load, then does for new unread items', async () => {
    feed = { account: true, items: [item('a', '2026-06-10T10:00:00Z')], unread_count: 1 };
    await loadNotifications();
    expect(useNotifications.getState()).toMatchObject({ unread: 1, popups: [], primed: true });
    expect(notices).toEqual([]);

    feed.items = [item('b', '2026-06-10T11:00:00Z'), item('c', '2026-06-10T11:30:00Z', { read: true }), ...feed.items];
    feed.unread_count = 2;
    await loadNotifications();
    expect(useNotifications.getState().popups.map((popup) => popup.id)).toEqual(['b']);
    expect(notices).toEqual([[{ title: 'title b', body: 'body b' }]]);
    expect(useNotifications.getState().lastOsNotice).toEqual({ id: 'b', at: now });
  });

  it('keeps at most three pop-ups and summarises several new items in one notice', async () => {
    await loadNotifications();
    feed.items = ['1', '2'].map((id) => item(id, '2026-06-10T11:00:00Z'));
    await loadNotifications();
    feed.items = ['1', '2', '3', '4'].map((id) => item(id, '2026-06-10T11:00:00Z'));
    await loadNotifications();
    expect(useNotifications.getState().popups.map((popup) => popup.id)).toEqual(['3', '4', '1']);
    expect(notices[1]).toEqual([{ title: 'Zolta', body: 'Bạn có 2 thông báo mới' }]);
    expect(useNotifications.getState().lastOsNotice).toEqual({ id: null, at: now });
  });

  it('tells of each new item only in the page whose claim of it comes first', async () => {
    const claimed = new Set<string>(['news:taken-elsewhere']);
    const keys: string[] = [];
    setNotificationDeps({
      claimNotice: async (key) => {
        keys.push(key);
        if (claimed.has(key)) return false;
        claimed.add(key);
        return true;
      },
    });
    await loadNotifications();
    feed.items = [item('taken-elsewhere', '2026-06-10T11:00:00Z'), item('mine', '2026-06-10T11:00:00Z')];
    await loadNotifications();
    expect(keys).toEqual(['news:taken-elsewhere', 'news:mine']);
    expect(notices).toEqual([[{ title: 'title mine', body: 'body mine' }]]);
    // Another page's load of the same feed finds both claimed, and tells of nothing.
    resetNotificationStateForTests();
    await loadNotifications();
    feed.items = [...feed.items, item('mine-too', '2026-06-10T11:10:00Z')];
    claimed.add('news:mine-too');
    await loadNotifications();
    expect(notices).toHaveLength(1);
  });

  it('shows no desktop notice in front or for switched-off categories', async () => {
    await loadNotifications();
    background = false;
    feed.items = [item('x', '2026-06-10T11:00:00Z')];
    await loadNotifications();
    background = true;
    flowsAllowed = false;
    feed.items = [...feed.items, item('y', '2026-06-10T11:00:00Z', { kind: 'new_flow' })];
    await loadNotifications();
    flowsAllowed = true;
    expect(notices).toEqual([]);
    expect(useNotifications.getState().popups.map((popup) => popup.id)).toEqual(['y', 'x']);
  });

  it('starts afresh after signing in or out and when the feed kind changes', async () => {
    await loadNotifications();
    feed.items = [item('n', '2026-06-10T11:00:00Z')];
    resetNotifications();
    await loadNotifications();
    feed.account = false;
    feed.items = [...feed.items, item('m', '2026-06-10T11:00:00Z')];
    await loadNotifications();
    expect(useNotifications.getState().popups).toEqual([]);
    expect(notices).toEqual([]);
  });

  it('keeps the held items when a load fails', async () => {
    feed.items = [item('a', '2026-06-10T10:00:00Z')];
    await loadNotifications();
    transport.setCommand('get_notifications', () => {
      throw 'offline';
    });
    await loadNotifications();
    expect(useNotifications.getState()).toMatchObject({ error: 'offline', items: [expect.objectContaining({ id: 'a' })] });
  });
});

describe('read marks', () => {
  it('remembers the public feed as read across restarts and counts later items as unread', async () => {
    feed = { account: false, items: [item('old', '2026-06-09T10:00:00Z')], unread_count: 0 };
    await loadNotifications();
    expect(useNotifications.getState().unread).toBe(1);
    await markAllRead();
    expect(localStorage.getItem(GUEST_SEEN_KEY)).toBe(String(now));
    resetNotificationStateForTests();
    feed.items = [item('new', '2026-06-10T12:30:00Z'), ...feed.items];
    await loadNotifications();
    expect(useNotifications.getState().items.map((entry) => [entry.id, entry.read])).toEqual([
      ['new', false],
      ['old', true],
    ]);
    expect(useNotifications.getState().unread).toBe(1);
    expect(transport.calls.some((call) => call.cmd === 'mark_notifications_read')).toBe(false);
  });

  it('moves the guest marker to the latest marked item, never back', async () => {
    localStorage.setItem(GUEST_SEEN_KEY, String(Date.parse('2026-06-01T00:00:00Z')));
    feed = { account: false, items: [item('a', '2026-06-05T00:00:00Z'), item('b', '2026-06-07T00:00:00Z')], unread_count: 0 };
    await loadNotifications();
    await markRead(['b', 'unknown']);
    expect(localStorage.getItem(GUEST_SEEN_KEY)).toBe(String(Date.parse('2026-06-07T00:00:00Z')));
    expect(useNotifications.getState().unread).toBe(1);
    await markRead(['a']);
    expect(localStorage.getItem(GUEST_SEEN_KEY)).toBe(String(Date.parse('2026-06-07T00:00:00Z')));
    expect(useNotifications.getState().unread).toBe(0);
  });

  it('marks account items through the application, reloading when that fails', async () => {
    feed = { account: true, items: [item('a', '2026-06-10T10:00:00Z'), item('b', '2026-06-10T10:00:00Z', { read: true })], unread_count: 9 };
    await loadNotifications();
    await markRead(['a', 'b']);
    expect(transport.calls.filter((call) => call.cmd === 'mark_notifications_read').map((call) => call.args)).toEqual([
      { ids: ['a'], all: false },
    ]);
    expect(useNotifications.getState().unread).toBe(7);
    await markRead(['a']);
    expect(transport.calls.filter((call) => call.cmd === 'mark_notifications_read')).toHaveLength(1);

    transport.setCommand('mark_notifications_read', () => {
      throw 'server down';
    });
    const loadsBefore = transport.calls.filter((call) => call.cmd === 'get_notifications').length;
    await markAllRead();
    expect(transport.calls.filter((call) => call.cmd === 'get_notifications').length).toBe(loadsBefore + 1);
  });
});

describe('focus after a desktop notice', () => {
  it.each([
    [120_000, true],
    [120_001, false],
  ])('%d ms later opens the panel: %s', async (later, opens) => {
    await loadNotifications();
    feed.items = [item('z', '2026-06-10T11:00:00Z')];
    await loadNotifications();
    now += later;
    onWindowFocused();
    const state = useNotifications.getState();
    expect(state.lastOsNotice).toBeNull();
    expect(state.panelOpen).toBe(opens);
    expect(state.detailId).toBe(opens ? 'z' : null);
  });
});

describe('relative times', () => {
  const at = new Date(2026, 5, 10, 15, 0, 0).getTime();
  const local = (y: number, m: number, d: number, h: number, min = 0) => new Date(y, m, d, h, min).toISOString();
  it.each([
    [local(2026, 5, 10, 14, 59), '1 phút trước'],
    [new Date(at - 30_000).toISOString(), 'Vừa xong'],
    [local(2026, 5, 10, 12, 0), '3 giờ trước'],
    [local(2026, 5, 9, 23, 0), 'Hôm qua'],
  ])('%s is "%s"', (created, text) => {
    expect(relativeTime(created, at, t, 'vi-VN')).toBe(text);
  });

  it('writes older dates with the year only when it differs', () => {
    expect(relativeTime(local(2026, 0, 3, 9), at, t, 'en-US')).toBe('Jan 3');
    expect(relativeTime(local(2025, 0, 3, 9), at, t, 'en-US')).toBe('Jan 3, 2025');
  });
});

describe('feedback prefill', () => {
  it('names the flow, the run and the error, one per line', () => {
    expect(feedbackPrefill('tim-gia', 'run_1', `${'e'.repeat(700)}`)).toBe(
      ['Flow: tim-gia', 'Lần chạy: run_1', `Lỗi: ${'e'.repeat(600)}`, '', 'Mô tả thêm (bạn đang làm gì, trang hiện gì):'].join('\n'),
    );
    expect(feedbackPrefill('tim-gia', '../x')).toBe(['Flow: tim-gia', '', 'Mô tả thêm (bạn đang làm gì, trang hiện gì):'].join('\n'));
  });

  it.each([['tim gia'], ['-x'], ['a'.repeat(65)], [42], [undefined]])('opens empty for the flow id %s', (flow) => {
    openFeedbackDialog(flow, 'r1', 'boom');
    expect(useFeedbackDialog.getState().open).toBe(true);
    expect(takeFeedbackPrefill()).toBe('');
  });

  it('hands the prefill over once', () => {
    openFeedbackDialog('f1');
    expect(takeFeedbackPrefill()).toContain('Flow: f1');
    expect(takeFeedbackPrefill()).toBe('');
  });
});
