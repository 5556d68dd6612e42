import { describe, expect, it } from 'vitest';
import { CATALOGUES, translateIn } from '../../i18n';
import {
  SAMPLE_FLOWS,
  emphasisRuns,
  installBarPercent,
  installButtonText,
  installMessageText,
  installSizeLines,
  installTimeText,
  lastSeenAt,
  readSampleReply,
  sampleFlow,
  sampleOutcome,
  sampleRunBody,
  type InstallRecord,
} from './onboardingRules';

const t = (key: string, params?: Record<string, unknown>) => translateIn(CATALOGUES, 'vi', key, params as never);
const demo = sampleFlow('demo-tim-google');
const chatgpt = sampleFlow('chatgpt-ask');

describe('sample runs', () => {
  it('sends the input under the name the sample declares, trimmed, in a visible browser', () => {
    expect(sampleRunBody(demo, 'p1', '  mèo  ')).toEqual({ profile_id: 'p1', vars: { query: 'mèo' }, headless: false });
    expect(sampleRunBody(sampleFlow('dola-ask'), 'p2', ' hi ')).toEqual({ profile_id: 'p2', vars: { prompt: 'hi' }, headless: false });
    expect(sampleFlow(null)).toBe(SAMPLE_FLOWS[0]);
  });

  it.each([
    [200, '{"ok":true,"output":{"title":"x"}}', { ok: true, output: { title: 'x' } }],
    [200, '{"ok":true}', { ok: true, output: {} }],
    [200, '{"ok":false,"error":"Không mở được trình duyệt"}', { ok: false, message: 'Không mở được trình duyệt' }],
    [200, '{"ok":false}', { ok: false, message: 'HTTP 200' }],
    [500, 'Internal Server Error', { ok: false, message: 'HTTP 500' }],
    [404, '{"ok":true,"error":"flow not found"}', { ok: false, message: 'flow not found' }],
    [200, 'not json', { ok: false, message: 'Worker reply is not JSON' }],
  ])('reads a %i reply %s', (status, body, expected) => {
    expect(readSampleReply(status, body)).toEqual(expected);
  });

  it.each([
    ['a demo with a screenshot', demo, { screenshot_path: '/out/a.png', title: 'Kết quả' }, { success: true, error: null, verification: null, notAuthenticated: false }],
    ['an ai answer', chatgpt, { response: 'Xin chào' }, { success: true, error: null, verification: null, notAuthenticated: false }],
    ['a demo that only answered in words', demo, { response: 'Xin chào' }, { success: false, error: null, verification: null, notAuthenticated: false }],
    ["Google's verification on the demo", demo, { error_code: 'google_verification', error: 'Google yêu cầu xác minh' }, { success: false, error: null, verification: 'Google yêu cầu xác minh', notAuthenticated: false }],
    ['a sign-in wall on an ai sample', chatgpt, { error_code: 'not_authenticated', error: 'login required' }, { success: false, error: null, verification: null, notAuthenticated: true }],
    ['any other failure', chatgpt, { error_code: 'timeout', error: 'Hết giờ', response: 'x' }, { success: false, error: 'Hết giờ', verification: null, notAuthenticated: false }],
    ['an empty output', demo, {}, { success: false, error: null, verification: null, notAuthenticated: false }],
  ])('judges %s', (_name, sample, output, expected) => {
    expect(sampleOutcome(sample, output)).toEqual(expected);
  });

  it('reads the last agent call, 0 when unknown', () => {
    expect(lastSeenAt({ at: 1712.5, path: '/x' })).toBe(1712.5);
    expect(lastSeenAt({ at: null })).toBe(0);
    expect(lastSeenAt('x')).toBe(0);
  });
});

describe('install progress', () => {
  const record = (fields: InstallRecord) => fields;

  it('labels the button with the download percentage only while downloading', () => {
    expect(installButtonText(t, record({ stage: 'download', pct: 42.4 }))).toBe('Đang tải 42%');
    expect(installButtonText(t, record({ stage: 'package', pct: 90 }))).toBe('Đang cài…');
    expect(installButtonText(t, null)).toBe('Đang cài…');
  });

  it('names the stage by its message key', () => {
    expect(installMessageText(t, record({ message_key: 'engine.install.downloading' }))).toBe('Đang tải trình duyệt…');
    expect(installMessageText(t, record({ message: 'engine.install.unpacking' }))).toBe('Đang giải nén…');
    expect(installMessageText(t, record({ message: 'something else' }))).toBe('Đang chuẩn bị…');
    expect(installMessageText(t, null)).toBe('Đang chuẩn bị…');
  });

  it.each([
    ['halfway after 30 s', { pct: 50 }, 30_000, 'Còn chưa tới 1 phút'],
    ['a tenth after a minute', { pct: 10 }, 60_000, 'Còn khoảng 9 phút'],
    ['rounding up a part minute', { pct: 40 }, 50_000, 'Còn khoảng 2 phút'],
    ['too early to tell', { pct: 4 }, 10_000, ''],
    ['an unknown size', { indeterminate: true, pct: 50, elapsed_sec: 12.4 }, 99_000, 'đã 12 giây'],
  ])('estimates the time left: %s', (_name, fields, elapsed, expected) => {
    expect(installTimeText(t, fields as InstallRecord, elapsed)).toBe(expected);
  });

  it('shows the sizes it knows and the matching note', () => {
    expect(installSizeLines(t, record({ downloaded_mb: 120.4, total_mb: 350 }))).toEqual(['120/350 MB', 'Giữ Zolta mở trong lúc tải.']);
    expect(installSizeLines(t, record({ downloaded_mb: 12, indeterminate: true }))).toEqual([
      'Đã tải 12 MB',
      'Máy chủ chưa báo tổng dung lượng, thanh tiến độ sẽ chạy tới khi tải xong.',
    ]);
    expect(installBarPercent(record({ pct: 150 }))).toBe(100);
    expect(installBarPercent(record({ pct: 30, indeterminate: true }))).toBeNull();
    expect(installBarPercent(null)).toBeNull();
  });
});

describe('policy emphasis', () => {
  it.each([
    ['a **bold** and *italic* run', [
      { text: 'a ', style: 'plain' },
      { text: 'bold', style: 'bold' },
      { text: ' and ', style: 'plain' },
      { text: 'italic', style: 'italic' },
      { text: ' run', style: 'plain' },
    ]],
    ['5 * 3 stays', [{ text: '5 * 3 stays', style: 'plain' }]],
    ['*x*', [{ text: 'x', style: 'italic' }]],
    ['', []],
  ])('cuts %j into runs', (text, runs) => {
    expect(emphasisRuns(text)).toEqual(runs);
  });

  it('leaves no mark in any catalogue text of the consent box', () => {
    for (const locale of ['vi', 'en'] as const)
      for (const key of Object.keys(CATALOGUES[locale]).filter((name) => name.startsWith('ob.policy.')))
        expect(emphasisRuns(CATALOGUES[locale][key]).some((run) => run.style === 'plain' && run.text.includes('*'))).toBe(false);
  });
});
