import { describe, expect, it, vi } from 'vitest';
import { CATALOGUES } from './catalog';
import { VIETNAM_TIME_ZONES, detectLanguage } from './detect';
import {
  formatDurationMs,
  formatDurationSeconds,
  formatRelativeTime,
  formatSavedTime,
  formatShortDate,
  formatStoreDate,
  matchesSearch,
  normalizeSearchText,
} from './format';
import { getLocale, setLocale, t } from './locale';
import { translateIn, type Catalogues } from './translate';

const FIXTURE: Catalogues = {
  vi: {
    'x.only.vi': 'chỉ tiếng Việt',
    'x.update': 'Cập nhật {count} flow',
    'x.greet': 'Chào {name}, còn {left}',
  },
  en: {
    'x.update': 'Update {count} flows',
    'x.update_one': 'Update 1 flow',
    'x.greet': 'Hello {name}, {left} left',
  },
};

describe('lookup', () => {
  it.each([
    ['a key only in Vietnamese shows Vietnamese in English', 'en', 'x.only.vi', undefined, 'chỉ tiếng Việt'],
    ['a missing key is its own text', 'en', 'x.nowhere', undefined, 'x.nowhere'],
    ['count 1 chooses the singular', 'en', 'x.update', { count: 1 }, 'Update 1 flow'],
    ['count "1" as text chooses the singular', 'en', 'x.update', { count: '1' }, 'Update 1 flow'],
    ['count 0 keeps the base text', 'en', 'x.update', { count: 0 }, 'Update 0 flows'],
    ['count 2 keeps the base text', 'en', 'x.update', { count: 2 }, 'Update 2 flows'],
    ['Vietnamese has no plural variant', 'vi', 'x.update', { count: 1 }, 'Cập nhật 1 flow'],
    ['only count drives the plural choice', 'en', 'x.update', { n: 1 }, 'Update {count} flows'],
    ['an unknown locale reads Vietnamese', 'fr', 'x.update', { count: 3 }, 'Cập nhật 3 flow'],
    ['a missing placeholder stays as written', 'en', 'x.greet', { name: 'An' }, 'Hello An, {left} left'],
    ['without params the text is unchanged', 'en', 'x.greet', undefined, 'Hello {name}, {left} left'],
  ])('%s', (_name, locale, key, params, expected) => {
    expect(translateIn(FIXTURE, locale, key, params)).toBe(expected);
  });

  it('every English key exists in Vietnamese, apart from the plural variants', () => {
    const missing = Object.keys(CATALOGUES.en).filter((key) => !key.endsWith('_one') && !(key in CATALOGUES.vi));
    expect(missing).toEqual([]);
    const untranslated = Object.keys(CATALOGUES.vi).filter((key) => !(key in CATALOGUES.en));
    expect(untranslated).toEqual([]);
  });

  it('the catalogues carry the shared texts', () => {
    expect(translateIn(CATALOGUES, 'vi', 'common.cancel')).toBe('Huỷ');
    expect(translateIn(CATALOGUES, 'en', 'status.error')).toBe('Failed');
    expect(translateIn(CATALOGUES, 'en', 'time.minutesAgo', { n: 5 })).toBe('5 min ago');
  });
});

describe('language choice', () => {
  it.each([
    ['no navigator', undefined, 'UTC', 'en'],
    ['en-US and fr-VN', { language: 'en-US', languages: ['en-US', 'fr-VN'] }, 'UTC', 'vi'],
    ['vi first', { language: 'vi', languages: [] }, 'UTC', 'vi'],
    ['upper-case VI', { language: 'VI-vn', languages: null }, 'UTC', 'vi'],
    ['en-US in Vietnam', { language: 'en-US', languages: ['en-US'] }, 'Asia/Ho_Chi_Minh', 'vi'],
    ['en-US in Vietnam as Chromium names it', { language: 'en-US', languages: ['en-US'] }, 'Asia/Saigon', 'vi'],
    ['en-US next door', { language: 'en-US', languages: ['en-US'] }, 'Asia/Bangkok', 'en'],
    ['en-US elsewhere', { language: 'en-US', languages: ['en-US', ''] }, 'Europe/Paris', 'en'],
  ])('%s', (_name, nav, zone, expected) => {
    expect(detectLanguage(nav, () => zone)).toBe(expected);
  });

  it("recognises Vietnam's zone under the name this engine reports for it", () => {
    const reported = new Intl.DateTimeFormat('en-US', { timeZone: 'Asia/Ho_Chi_Minh' }).resolvedOptions().timeZone;
    expect(VIETNAM_TIME_ZONES).toContain(reported);
  });

  it('a failing time-zone test counts as no', () => {
    expect(
      detectLanguage({ language: 'en-US' }, () => {
        throw new Error('no Intl');
      }),
    ).toBe('en');
  });

  it('setLocale marks the document with the language', () => {
    const attributes = new Map<string, string>();
    vi.stubGlobal('document', { documentElement: { setAttribute: (name: string, value: string) => attributes.set(name, value) } });
    try {
      setLocale('en');
      expect(attributes.get('lang')).toBe('en');
      setLocale('vi');
      expect(attributes.get('lang')).toBe('vi');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('setLocale switches the text of later calls and ignores unknown languages', () => {
    setLocale('en');
    expect(t('common.save')).toBe('Save');
    setLocale('vi');
    expect(t('common.save')).toBe('Lưu');
    setLocale('de' as never);
    expect(getLocale()).toBe('vi');
  });
});

describe('formatting', () => {
  const now = 1_700_000_000_000;
  const en = (key: string, params?: Record<string, unknown>) => translateIn(CATALOGUES, 'en', key, params);
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [60, '1 min ago'],
    [3_599, '59 min ago'],
    [3_600, '1 h ago'],
    [86_399, '23 h ago'],
    [86_400, '1 d ago'],
    [10 * 86_400, '10 d ago'],
    [-30, 'just now'],
  ])('%i seconds ago reads "%s"', (ago, expected) => {
    expect(formatRelativeTime(now / 1000 - ago, { nowMs: now, translate: en })).toBe(expected);
  });

  it('run rows show the date from seven days on', () => {
    const moment = now / 1000 - 7 * 86_400;
    expect(formatRelativeTime(moment, { nowMs: now, translate: en, dateAfterWeek: true })).toBe(
      new Date(moment * 1000).toLocaleDateString(),
    );
    expect(formatRelativeTime(moment + 1, { nowMs: now, translate: en, dateAfterWeek: true })).toBe('6 d ago');
  });

  it.each([
    [null, '—'],
    [850, '850ms'],
    [42_000, '42s'],
    [59_400, '59s'],
    [59_600, '1m 0s'],
    [125_000, '2m 5s'],
  ])('run duration of %s ms is %s', (ms, expected) => {
    expect(formatDurationMs(ms)).toBe(expected);
  });

  it.each([
    [0.4, '<1s'],
    [42.9, '42s'],
    [125, '2m 5s'],
    [4_800, '1h 20m'],
  ])('run duration of %s s is %s', (seconds, expected) => {
    expect(formatDurationSeconds(seconds)).toBe(expected);
  });

  it.each([
    [42_000, '42', 'sec'],
    [5 * 60_000, '5', 'min'],
    [3 * 3_600_000, '3', 'h'],
    [3 * 3_600_000 + 20 * 60_000, '3h 20m', ''],
    [52 * 3_600_000, '2d 4h', ''],
  ])('saved time of %i ms is %s %s', (ms, value, unit) => {
    expect(formatSavedTime(ms, en)).toEqual({ value, unit });
  });

  it('short dates follow the language', () => {
    const date = new Date(2026, 2, 5, 12);
    expect(formatShortDate(date, 'vi')).toBe('05/03/2026');
    expect(formatShortDate(date, 'en')).toBe('Mar 5, 2026');
    expect(formatShortDate('not a date', 'vi')).toBe('');
  });

  it('store dates are read in Vietnam whatever the system zone', () => {
    // 20:00 UTC on 31 December is already 1 January in Vietnam.
    const moment = Date.UTC(2025, 11, 31, 20);
    expect(formatStoreDate(moment, 'vi-VN')).toBe('01/01/2026');
    expect(formatStoreDate(moment, 'en-US')).toBe('Jan 1, 2026');
    expect(formatStoreDate('garbage', 'vi-VN')).toBe('');
  });
});

describe('accent-insensitive search', () => {
  it('folds accents, đ, case, hyphens and underscores', () => {
    expect(normalizeSearchText('  Đường-dẫn__mới  TỐT ')).toBe('duong dan moi tot');
  });

  it.each([
    ['duong dan', ['Đường-dẫn_mới'], true],
    ['moi duong', ['Đường-dẫn_mới'], true],
    ['', ['anything'], true],
    ['anh', ['Tạo ảnh', null], true],
    ['video', ['Tạo ảnh', 'mô tả'], false],
    ['tao mo', ['Tạo ảnh', 'mô tả'], true],
  ])('%j in %j: %s', (query, fields, expected) => {
    expect(matchesSearch(query, fields)).toBe(expected);
  });
});
