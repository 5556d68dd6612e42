// The Overview screen's figures: saved time, success rate and the 30-day chart.
export interface RangeSummary {
  saved_ms?: number;
  total?: number;
  completed?: number;
  errors?: number;
  running?: number;
  flows_used?: number;
  images?: number;
  videos?: number;
  files?: number;
}

export interface DailyEntry {
  day: string;
  total?: number;
  ok?: number;
  err?: number;
}

export interface OverviewReply {
  week?: RangeSummary;
  month?: RangeSummary;
  all?: RangeSummary;
  daily?: DailyEntry[];
  top_flows?: { flow_id: string; flow_name?: string | null; runs?: number; saved_ms?: number }[];
}

export const RANGES = ['week', 'month', 'all'] as const;
export type Range = (typeof RANGES)[number];
export const CHART_DAYS = 30;

// Saved time as a value and a unit (the unit is empty when the value carries its own letters).
export function savedTime(ms: number | undefined, units: { seconds: string; minutes: string; hours: string }): { value: string; unit: string } {
  const safe = typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? ms : 0;
  const minutes = Math.floor(safe / 60_000);
  if (minutes < 1) return { value: String(Math.round(safe / 1000)), unit: units.seconds };
  if (minutes < 60) return { value: String(minutes), unit: units.minutes };
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours < 24) return rest > 0 ? { value: `${hours}h ${rest}m`, unit: '' } : { value: String(hours), unit: units.hours };
  return { value: `${Math.floor(hours / 24)}d ${hours % 24}h`, unit: '' };
}

export function successRate(summary: RangeSummary | undefined): string {
  if (!summary || !summary.total) return '—';
  return `${Math.round((100 * (summary.completed ?? 0)) / summary.total)}%`;
}

function dayKey(date: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export interface ChartColumn {
  day: string;
  total: number;
  ok: number;
  err: number;
  okShare: number;
  errShare: number;
  label: string | null;
}

// Thirty local calendar days ending today, each from the reply's entry of that date or zero.
export function chartColumns(daily: readonly DailyEntry[] | undefined, now: Date = new Date()): ChartColumn[] {
  const byDay = new Map((daily ?? []).map((entry) => [entry.day, entry]));
  const days: DailyEntry[] = [];
  for (let back = CHART_DAYS - 1; back >= 0; back--) {
    const date = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
    const key = dayKey(date);
    days.push(byDay.get(key) ?? { day: key });
  }
  const highest = Math.max(1, ...days.map((entry) => entry.total ?? 0));
  return days.map((entry, index) => ({
    day: entry.day,
    total: entry.total ?? 0,
    ok: entry.ok ?? 0,
    err: entry.err ?? 0,
    okShare: (entry.ok ?? 0) / highest,
    errShare: (entry.err ?? 0) / highest,
    label: index % 5 === 0 ? entry.day.slice(-2) : null,
  }));
}
