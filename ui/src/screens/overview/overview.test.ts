import { describe, expect, it } from 'vitest';
import { chartColumns, savedTime, successRate } from './overview';

const units = { seconds: 'giây', minutes: 'phút', hours: 'giờ' };

describe('overview figures', () => {
  it.each([
    [45_000, { value: '45', unit: 'giây' }],
    [5_400_000, { value: '1h 30m', unit: '' }],
    [7_200_000, { value: '2', unit: 'giờ' }],
    [93_600_000, { value: '1d 2h', unit: '' }],
    [600_000, { value: '10', unit: 'phút' }],
    [undefined, { value: '0', unit: 'giây' }],
  ])('saved %j', (ms, expected) => expect(savedTime(ms, units)).toEqual(expected));

  it.each([
    [{ total: 3, completed: 2 }, '67%'],
    [{ total: 0, completed: 0 }, '—'],
    [undefined, '—'],
  ])('success rate %j', (summary, text) => expect(successRate(summary)).toBe(text));

  it('fills thirty days ending today and scales to the tallest day', () => {
    const now = new Date(2026, 0, 5, 15);
    const columns = chartColumns([{ day: '2026-01-05', total: 4, ok: 3, err: 1 }, { day: '2025-11-01', total: 99 }], now);
    expect(columns).toHaveLength(30);
    expect(columns[0].day).toBe('2025-12-07');
    expect(columns.slice(0, 29).every((column) => column.total === 0)).toBe(true);
    expect(columns[29]).toMatchObject({ day: '2026-01-05', okShare: 0.75, errShare: 0.25 });
    expect(columns.filter((column) => column.label !== null).map((column) => column.label)).toEqual(['07', '12', '17', '22', '27', '01']);
  });
});
