// Shared formatting of relative times, durations and dates, and accent-insensitive search.
import { formattingTag, getLocale, t, type Translate } from './locale';
import type { Locale } from './translate';

const MINUTE = 60;
const HOUR = 3_600;
const DAY = 86_400;
const WEEK = 7 * DAY;

export interface RelativeTimeOptions {
  // Run rows show the local date from seven days on instead of a day count.
  dateAfterWeek?: boolean;
  nowMs?: number;
  translate?: Translate;
}

// A moment given in Unix seconds, relative to now.
export function formatRelativeTime(unixSeconds: number, options: RelativeTimeOptions = {}): string {
  const translate = options.translate ?? t;
  const now = (options.nowMs ?? Date.now()) / 1000;
  const seconds = now - unixSeconds;
  if (seconds < MINUTE) return translate('time.justNow');
  if (seconds < HOUR) return translate('time.minutesAgo', { n: Math.floor(seconds / MINUTE) });
  if (seconds < DAY) return translate('time.hoursAgo', { n: Math.floor(seconds / HOUR) });
  if (options.dateAfterWeek && seconds >= WEEK) return new Date(unixSeconds * 1000).toLocaleDateString();
  return translate('time.daysAgo', { n: Math.floor(seconds / DAY) });
}

// A run's duration in milliseconds (Overview): 850ms, 42s, 2m 5s; none gives "—".
export function formatDurationMs(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '—';
  if (ms < 1000) return `${Math.round(ms)}ms`;
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

// A run's duration in seconds (run rows): <1s, 42s, 2m 5s, 1h 20m.
export function formatDurationSeconds(seconds: number): string {
  if (!(seconds >= 1)) return '<1s';
  if (seconds < MINUTE) return `${Math.floor(seconds)}s`;
  if (seconds < HOUR) return `${Math.floor(seconds / MINUTE)}m ${Math.floor(seconds % MINUTE)}s`;
  return `${Math.floor(seconds / HOUR)}h ${Math.floor((seconds % HOUR) / MINUTE)}m`;
}

export interface ValueWithUnit {
  value: string;
  unit: string;
}

// Time saved, in milliseconds, as a value and a unit (the unit is empty when the value carries its own).
export function formatSavedTime(ms: number, translate: Translate = t): ValueWithUnit {
  const safe = Number.isFinite(ms) && ms > 0 ? ms : 0;
  const seconds = safe / 1000;
  if (seconds < MINUTE) return { value: String(Math.round(seconds)), unit: translate('unit.seconds') };
  if (seconds < HOUR) return { value: String(Math.floor(seconds / MINUTE)), unit: translate('unit.minutes') };
  if (seconds < DAY) {
    const hours = Math.floor(seconds / HOUR);
    const minutes = Math.floor((seconds % HOUR) / MINUTE);
    return minutes === 0
      ? { value: String(hours), unit: translate('unit.hours') }
      : { value: `${hours}h ${minutes}m`, unit: '' };
  }
  return { value: `${Math.floor(seconds / DAY)}d ${Math.floor((seconds % DAY) / HOUR)}h`, unit: '' };
}

// A moment given in Unix seconds as a local date and time in the interface's language (20:50:11 17/12/2026 in
// Vietnamese), whatever language the browser itself is set to.
export function formatDateTime(unixSeconds: number, tag: string = formattingTag()): string {
  return new Date(unixSeconds * 1000).toLocaleString(tag);
}

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

// A short local date (account and settings dates): 05/03/2026 in Vietnamese, Mar 5, 2026 in English.
export function formatShortDate(date: Date | number | string, locale: Locale = getLocale()): string {
  const value = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(value.getTime())) return '';
  if (locale === 'vi')
    return `${twoDigits(value.getDate())}/${twoDigits(value.getMonth() + 1)}/${value.getFullYear()}`;
  return value.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

export const STORE_TIME_ZONE = 'Asia/Ho_Chi_Minh';

// A Flow Store date, shown in Vietnam's time zone whatever the system's zone.
export function formatStoreDate(date: Date | number | string, tag: string = formattingTag()): string {
  const value = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(value.getTime())) return '';
  try {
    if (tag.toLowerCase().startsWith('vi')) {
      const parts = new Intl.DateTimeFormat(tag, {
        timeZone: STORE_TIME_ZONE,
        day: '2-digit',
        month: '2-digit',
        year: 'numeric',
      }).formatToParts(value);
      const part = (type: string) => parts.find((entry) => entry.type === type)?.value ?? '';
      return `${part('day')}/${part('month')}/${part('year')}`;
    }
    return value.toLocaleDateString(tag, { timeZone: STORE_TIME_ZONE, month: 'short', day: 'numeric', year: 'numeric' });
  } catch {
    return '';
  }
}

// Text folded for accent-insensitive search: no accents, đ as d, lower case, "-" and "_" as spaces, single
// spaces, trimmed.
export function normalizeSearchText(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[đĐ]/g, 'd')
    .toLowerCase()
    .replace(/[-_]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

// Whether every word of the query occurs in the record's searchable fields; an empty query matches all.
export function matchesSearch(query: string, fields: readonly (string | null | undefined)[]): boolean {
  const words = normalizeSearchText(query).split(' ').filter(Boolean);
  if (words.length === 0) return true;
  const haystack = normalizeSearchText(fields.filter((field): field is string => typeof field === 'string').join(' '));
  return words.every((word) => haystack.includes(word));
}
