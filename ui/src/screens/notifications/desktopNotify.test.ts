import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport } from '../../bridge/memory';
import { setLocale } from '../../i18n';
import {
  RunNotices,
  allowed,
  cutText,
  notify,
  notifyAfterAsking,
  notifyBatch,
  notifyOnce,
  runDurationText,
  setUserAgentSource,
  useDesktopNotify,
  type Consent,
} from './desktopNotify';
import { DesktopNotifyTab } from './DesktopNotifyTab';

// The tab is drawn in Vietnamese, the reference catalogue (a store read while rendering on the server gives its
// initial language, not the one set).
vi.mock('../../i18n', async (original) => {
  const actual = await original<typeof import('../../i18n')>();
  return { ...actual, useT: () => (key: string, params?: Record<string, unknown>) => actual.translateIn(actual.CATALOGUES, 'vi', key, params) };
});

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64)';
const DAY = 86_400_000;

function resetStore(consent: Consent = 'unset') {
  useDesktopNotify.setState({ consent, categories: { runs: true, flows: true, news: true }, asks: { count: 0, lastAt: null }, softAsk: null });
}

beforeEach(() => {
  resetStore();
  setLocale('vi');
});
afterEach(() => {
  setUserAgentSource(() => '');
  setTransport(null);
});

describe('whether a notice may be shown', () => {
  it.each([
    [MAC, 'unset', false],
    [MAC, 'on', true],
    [MAC, 'off', false],
    [LINUX, 'unset', true],
    [LINUX, 'on', true],
    [LINUX, 'off', false],
    ['Mozilla/5.0 (Windows NT 10.0) like Mac', 'unset', true],
  ] as const)('%s with consent %s: %s', (agent, consent, expected) => {
    setUserAgentSource(() => agent);
    resetStore(consent);
    expect(allowed('runs')).toBe(expected);
  });

  it('respects a category switched off, whatever the consent', () => {
    setUserAgentSource(() => LINUX);
    useDesktopNotify.getState().setCategory('news', false);
    expect(allowed('news')).toBe(false);
    expect(allowed('flows')).toBe(true);
  });
});

describe('soft ask', () => {
  beforeEach(() => setUserAgentSource(() => MAC));

  it('is shown at most three times, each at least seven days after the last', () => {
    const store = useDesktopNotify.getState();
    expect(store.requestSoftAsk('run', 1_000)).toBe(true);
    expect(useDesktopNotify.getState().requestSoftAsk('run', 2_000)).toBe(false); // one is showing
    useDesktopNotify.getState().dismissSoftAsk();
    expect(useDesktopNotify.getState().requestSoftAsk('run', 1_000 + 7 * DAY - 1)).toBe(false);
    expect(useDesktopNotify.getState().requestSoftAsk('run', 1_000 + 7 * DAY)).toBe(true);
    useDesktopNotify.getState().dismissSoftAsk();
    expect(useDesktopNotify.getState().requestSoftAsk('run', 1_000 + 14 * DAY)).toBe(true);
    useDesktopNotify.getState().dismissSoftAsk();
    expect(useDesktopNotify.getState().requestSoftAsk('run', 1_000 + 60 * DAY)).toBe(false);
    expect(useDesktopNotify.getState().asks).toEqual({ count: 3, lastAt: 1_000 + 14 * DAY });
    expect(useDesktopNotify.getState().consent).toBe('unset');
  });

  it('is never shown outside macOS or once the user decided', () => {
    setUserAgentSource(() => LINUX);
    expect(useDesktopNotify.getState().requestSoftAsk('run', 1)).toBe(false);
    setUserAgentSource(() => MAC);
    resetStore('off');
    expect(useDesktopNotify.getState().requestSoftAsk('run', 1)).toBe(false);
    expect(useDesktopNotify.getState().asks.count).toBe(0);
  });

  it('closes on enable and on the master switch, recording the choice', () => {
    useDesktopNotify.getState().requestSoftAsk('run', 1);
    useDesktopNotify.getState().enable();
    expect(useDesktopNotify.getState()).toMatchObject({ consent: 'on', softAsk: null });
    resetStore();
    useDesktopNotify.getState().requestSoftAsk('run', 1);
    useDesktopNotify.getState().setMaster(false);
    expect(useDesktopNotify.getState()).toMatchObject({ consent: 'off', softAsk: null });
  });
});

describe('texts of notices', () => {
  it.each([
    [3_725_000, 'vi', '1 giờ 2 phút 5 giây'],
    [3_725_000, 'en', '1 h 2 min 5 s'],
    [0, 'vi', '0 giây'],
    [-5_000, 'en', '0 s'],
    [60_000, 'vi', '1 phút'],
    [3_600_400, 'en', '1 h'],
    [20_499, 'en', '20 s'],
    [20_500, 'en', '21 s'],
  ] as const)('%d ms in %s is "%s"', (ms, language, text) => {
    expect(runDurationText(ms, language)).toBe(text);
  });

  it('cuts long texts with an ellipsis and no trailing blank', () => {
    expect(cutText('a'.repeat(180), 180)).toBe('a'.repeat(180));
    expect(cutText(`${'a'.repeat(178)} bcd`, 180)).toBe(`${'a'.repeat(178)}…`);
    expect(Array.from(cutText('é'.repeat(300), 180))).toHaveLength(180);
  });
});

describe('showing notices', () => {
  it('cuts the body, reports a refusal as false and still tries after a failed permission request', async () => {
    const shown: unknown[] = [];
    let refuse = false;
    setTransport(
      createMemoryTransport({
        commands: {
          'plugin:notification|notify': (args) => {
            if (refuse) throw 'denied';
            shown.push(args);
          },
          'plugin:notification|request_permission': () => {
            throw 'no permission service';
          },
        },
      }),
    );
    expect(await notify('T', 'x'.repeat(200))).toBe(true);
    expect(shown[0]).toEqual({ title: 'T', body: `${'x'.repeat(179)}…` });
    expect(await notifyAfterAsking('A', 'B')).toBe(true);
    expect(shown[1]).toEqual({ title: 'A', body: 'B' });
    refuse = true;
    expect(await notify('T', 'b')).toBe(false);
  });

  it('shows a notice about an event only in the page whose claim of it comes first', async () => {
    const shown: unknown[] = [];
    const claimed = new Set<string>();
    let reachable = true;
    setTransport(
      createMemoryTransport({
        commands: {
          'plugin:notification|notify': (args) => void shown.push(args),
          claim_notice: (args) => {
            if (!reachable) throw 'the application is not there';
            const key = String(args.key);
            if (claimed.has(key)) return false;
            claimed.add(key);
            return true;
          },
        },
      }),
    );
    expect(await notifyOnce('run:r1:done', 'Xong', 'r1')).toBe(true);
    expect(await notifyOnce('run:r1:done', 'Xong', 'r1')).toBe(false);
    // A claim that cannot be asked shows the notice all the same.
    reachable = false;
    expect(await notifyOnce('run:r2:done', 'Xong', 'r2')).toBe(true);
    expect(shown).toEqual([
      { title: 'Xong', body: 'r1' },
      { title: 'Xong', body: 'r2' },
    ]);
  });

  it('batches several items into one summary notice and shows nothing for none', async () => {
    const shown: unknown[] = [];
    setTransport(createMemoryTransport({ commands: { 'plugin:notification|notify': (args) => void shown.push(args) } }));
    const summary = (count: number) => ({ title: 'Zolta', body: `${count} new` });
    expect(await notifyBatch([], summary)).toBe(false);
    await notifyBatch([{ title: 'one', body: 'b1' }], summary);
    await notifyBatch([{ title: 'one', body: 'b1' }, { title: 'two', body: 'b2' }], summary);
    expect(shown).toEqual([
      { title: 'one', body: 'b1' },
      { title: 'Zolta', body: '2 new' },
    ]);
  });
});

describe('run notices', () => {
  function tracker(background = true) {
    const notices: [string, string][] = [];
    const keys: string[] = [];
    const timers: { run: () => void; ms: number; cleared: boolean }[] = [];
    let now = 10_000;
    const runs = new RunNotices({
      now: () => now,
      setTimer: (run, ms) => {
        const timer = { run, ms, cleared: false };
        timers.push(timer);
        return timer;
      },
      clearTimer: (timer) => {
        (timer as { cleared: boolean }).cleared = true;
      },
      inBackground: () => background,
      notify: (title, body, key) => {
        notices.push([title, body]);
        keys.push(key);
      },
    });
    const fire = () => timers.filter((timer) => !timer.cleared).forEach((timer) => timer.run());
    return { runs, notices, keys, timers, fire, advance: (ms: number) => (now += ms) };
  }

  beforeEach(() => setUserAgentSource(() => LINUX));

  it('tells about done and failed runs of 20 seconds or more, and only those', () => {
    const { runs, notices, keys } = tracker();
    const finish = (status: string, duration_ms: number | undefined, extra: object = {}) =>
      runs.handle({ type: 'run_finished', run_id: 'r', flow_id: 'demo', status, duration_ms, ...extra });
    finish('done', 19_999);
    finish('done', undefined);
    finish('cancelled', 60_000);
    expect(notices).toEqual([]);
    finish('done', 20_000);
    finish('error', 30_000, { error: '\n   \n  Timeout waiting for selector  \nstack' });
    finish('error', 30_000, { error: '  ' });
    expect(notices).toEqual([
      ['✓ demo đã chạy xong', 'Hoàn tất sau 20 giây'],
      ['✗ demo bị lỗi', 'Timeout waiting for selector'],
      ['✗ demo bị lỗi', 'Mở Zolta để xem chi tiết lần chạy.'],
    ]);
    // Each notice names the event it is about, which the pages claim so that one of them shows it.
    expect(keys).toEqual(['run:r:done', 'run:r:error', 'run:r:error']);
  });

  it('stays silent while the window is in front or runs are switched off', () => {
    const front = tracker(false);
    front.runs.handle({ type: 'run_finished', run_id: 'r', status: 'done', duration_ms: 25_000 });
    expect(front.notices).toEqual([]);
    const off = tracker(true);
    useDesktopNotify.getState().setCategory('runs', false);
    off.runs.handle({ type: 'run_finished', run_id: 'r', status: 'done', duration_ms: 25_000 });
    expect(off.notices).toEqual([]);
  });

  it('names the run by its tracked name, and cuts long error lines', () => {
    const { runs, notices } = tracker();
    runs.handle({ type: 'run_created', run_id: 'r1', flow_id: 'id', flow_name: 'Tìm giá' });
    runs.handle({ type: 'run_finished', run_id: 'r1', flow_id: 'id', status: 'error', duration_ms: 21_000, error: 'x'.repeat(200) });
    runs.handle({ type: 'run_finished', run_id: 'r2', status: 'done', duration_ms: 21_000 });
    runs.handle({ type: 'run_finished', status: 'done', duration_ms: 21_000 });
    expect(notices).toEqual([
      ['✗ Tìm giá bị lỗi', `${'x'.repeat(119)}…`],
      ['✓ Flow đã chạy xong', 'Hoàn tất sau 21 giây'],
    ]);
  });

  it('offers the soft ask only for runs still going after 30 seconds', () => {
    setUserAgentSource(() => MAC);
    const { runs, timers, fire } = tracker();
    runs.handle({ type: 'run_created', run_id: 'quick' });
    expect(timers[0].ms).toBe(30_000);
    runs.handle({ type: 'run_finished', run_id: 'quick', status: 'done', duration_ms: 5_000 });
    fire();
    expect(useDesktopNotify.getState().softAsk).toBeNull();
    runs.handle({ type: 'run_created', run_id: 'slow' });
    runs.handle({ type: 'run_created', run_id: 'slow' }); // the earlier timer is replaced, not doubled
    expect(timers.filter((timer) => !timer.cleared)).toHaveLength(1);
    fire();
    expect(useDesktopNotify.getState().softAsk).toBe('run');
    expect(useDesktopNotify.getState().asks.count).toBe(1);
  });
});

describe('desktop notices tab', () => {
  it('ends with the hint for notices that do not show, before the way to the system settings', () => {
    setUserAgentSource(() => LINUX);
    const text = renderToStaticMarkup(createElement(DesktopNotifyTab)).replace(/<[^>]+>/g, '|');
    expect(text).toContain('|Bật rồi mà không thấy? Kiểm tra Zolta có được phép trong cài đặt hệ thống.||Mở cài đặt hệ thống|');
  });
});
