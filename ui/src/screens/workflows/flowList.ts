// The flow list's rules: which flows are internal, search, sort, family groups, tag chips, the recent strip
// and cover addresses. Kept apart from the screen so each rule can be checked on its own.
import { assetUrl } from '../../bridge';
import { matchesSearch } from '../../i18n';
import type { FlowFileSummary, ProfileEntry } from '../../shell/types';
import type { FlowActivity } from '../../worker/routes';

export const SORT_KEYS = ['recent', 'runs', 'name', 'nameDesc', 'newest', 'oldest'] as const;
export type SortKey = (typeof SORT_KEYS)[number];
export const SORT_STORAGE_KEY = 'zolta.flowPicker.sort';
export const RECENT_EXPANDED_STORAGE_KEY = 'zolta.flowPicker.recentExpanded';
export const RECENT_LIMIT = 20;
export const COLLAPSED_TAG_LIMIT = 8;

export function isSortKey(value: unknown): value is SortKey {
  return typeof value === 'string' && (SORT_KEYS as readonly string[]).includes(value);
}

// A stored value that is not one of the keys reads as `newest`.
export function readSortKey(stored: string | null): SortKey {
  return isSortKey(stored) ? stored : 'newest';
}

export function displayTitle(flow: Pick<FlowFileSummary, 'id' | 'title'>): string {
  return flow.title ? flow.title : flow.id;
}

// Diagnostic flows the application uses to inspect pages: diag-x, _diag_x, DIAG-x (but not diagram).
export function isInternalFlow(id: string): boolean {
  return /^_?diag[-_]/i.test(id);
}

export function flowMatches(flow: FlowFileSummary, query: string): boolean {
  return matchesSearch(query, [flow.id, displayTitle(flow), flow.description ?? '', ...(flow.tags ?? [])]);
}

export type ActivityMap = ReadonlyMap<string, FlowActivity>;

const lastRunAt = (activity: ActivityMap, id: string) => activity.get(id)?.last_run_at ?? 0;
const runCount = (activity: ActivityMap, id: string) => activity.get(id)?.runs ?? 0;
const modified = (flow: FlowFileSummary) => flow.modifiedAt ?? 0;

export function sortFlows(flows: readonly FlowFileSummary[], sort: SortKey, activity: ActivityMap, locale?: string): FlowFileSummary[] {
  const byName = (a: FlowFileSummary, b: FlowFileSummary) => displayTitle(a).localeCompare(displayTitle(b), locale);
  const compare: Record<SortKey, (a: FlowFileSummary, b: FlowFileSummary) => number> = {
    recent: (a, b) => lastRunAt(activity, b.id) - lastRunAt(activity, a.id) || modified(b) - modified(a),
    runs: (a, b) =>
      runCount(activity, b.id) - runCount(activity, a.id) ||
      lastRunAt(activity, b.id) - lastRunAt(activity, a.id) ||
      modified(b) - modified(a),
    name: byName,
    nameDesc: (a, b) => byName(b, a),
    oldest: (a, b) => modified(a) - modified(b),
    newest: (a, b) => modified(b) - modified(a),
  };
  return [...flows].sort(compare[sort] ?? compare.newest);
}

// The leading run of ASCII letters and digits after any leading underscores, lower-cased; the whole id when
// there is none.
export function familyKey(id: string): string {
  const match = /^_*([A-Za-z0-9]+)/.exec(id);
  return (match ? match[1] : id).toLowerCase();
}

export interface FlowGroup {
  // null for the single unheaded group; OTHER_GROUP for the flows of one-member families.
  key: string | null;
  flows: FlowFileSummary[];
}

export const OTHER_GROUP = '__other__';

// Groups only when nothing filters the list and the sort is by name or change time.
export function groupFlows(
  sorted: readonly FlowFileSummary[],
  options: { query: string; tag: string | null; sort: SortKey },
  locale?: string,
): FlowGroup[] {
  if (options.query.trim() || options.tag !== null || options.sort === 'recent' || options.sort === 'runs')
    return [{ key: null, flows: [...sorted] }];
  const families = new Map<string, FlowFileSummary[]>();
  for (const flow of sorted) {
    const key = familyKey(flow.id);
    const members = families.get(key) ?? [];
    members.push(flow);
    families.set(key, members);
  }
  const groups = [...families.entries()]
    .filter(([, members]) => members.length >= 2)
    .sort(([keyA, a], [keyB, b]) => b.length - a.length || keyA.localeCompare(keyB, locale))
    .map(([key, flows]) => ({ key, flows }));
  const others = sorted.filter((flow) => (families.get(familyKey(flow.id)) ?? []).length < 2);
  if (others.length) groups.push({ key: OTHER_GROUP, flows: others });
  return groups;
}

export interface TagChip {
  tag: string;
  count: number;
}

export function tagChips(flows: readonly FlowFileSummary[]): TagChip[] {
  const counts = new Map<string, number>();
  for (const flow of flows) for (const tag of new Set(flow.tags ?? [])) counts.set(tag, (counts.get(tag) ?? 0) + 1);
  return [...counts.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([tag, count]) => ({ tag, count }));
}

// The chips shown: all when expanded or few; else the first eight, plus the selected tag when it lies beyond.
export function visibleChips(chips: readonly TagChip[], expanded: boolean, selected: string | null): { shown: TagChip[]; hidden: number } {
  if (expanded || chips.length <= COLLAPSED_TAG_LIMIT) return { shown: [...chips], hidden: 0 };
  const shown = chips.slice(0, COLLAPSED_TAG_LIMIT);
  const selectedChip = chips.find((chip) => chip.tag === selected);
  if (selectedChip && !shown.includes(selectedChip)) shown.push(selectedChip);
  // The plus chip counts the tags left out, so a selected tag shown beyond the first eight is not among them.
  return { shown, hidden: chips.length - shown.length };
}

export function recentFlows(flows: readonly FlowFileSummary[], activity: ActivityMap): FlowFileSummary[] {
  return flows
    .filter((flow) => activity.has(flow.id))
    .sort((a, b) => lastRunAt(activity, b.id) - lastRunAt(activity, a.id))
    .slice(0, RECENT_LIMIT);
}

// Cards are 220 pixels wide with gaps of 10.
export function recentColumns(width: number): number {
  return Math.max(1, Math.floor((width + 10) / 230));
}

export type RecentStatus = 'failed' | 'running' | null;

export function recentStatus(lastStatus: string | null | undefined): RecentStatus {
  if (lastStatus === 'error' || lastStatus === 'interrupted') return 'failed';
  if (lastStatus === 'running' || lastStatus === 'queued') return 'running';
  return null;
}

// The letter shown in place of a cover: the first of the display title, leading underscores skipped.
export function coverLetter(flow: Pick<FlowFileSummary, 'id' | 'title'>): string {
  const name = displayTitle(flow).replace(/^_+/, '');
  return (Array.from(name)[0] ?? '?').toUpperCase();
}

// A file path goes through the shell's local-file address (with the version, so a new capture is not
// served from the cache); anything else is used as it is.
export function coverAddress(coverImage: string | null | undefined, coverVersion: number | null | undefined): string | null {
  if (!coverImage) return null;
  if (coverImage.startsWith('/') || /^[A-Za-z]:\\/.test(coverImage)) {
    const address = assetUrl(coverImage);
    if (!coverVersion) return address;
    return `${address}${address.includes('?') ? '&' : '?'}v=${coverVersion}`;
  }
  return coverImage;
}

// The hue of a tag's chip, from a 32-bit string hash of its UTF-16 code units.
export function tagHue(tag: string): number {
  let hash = 0;
  for (let index = 0; index < tag.length; index++) hash = (Math.imul(hash, 31) + tag.charCodeAt(index)) | 0;
  return Math.abs(hash) % 360;
}

export function tagStyle(tag: string): { background: string; color: string; borderColor: string } {
  const hue = tagHue(tag);
  return {
    background: `hsla(${hue}, 65%, 50%, 0.16)`,
    color: `hsl(${hue}, 70%, 38%)`,
    borderColor: `hsla(${hue}, 65%, 50%, 0.4)`,
  };
}

// The tags typed into the edit dialog: comma-separated, trimmed, empty ones dropped.
export function parseTags(text: string): string[] {
  return text
    .split(',')
    .map((tag) => tag.trim())
    .filter(Boolean);
}

// The form's values once the flow's own file has arrived: what the user changed while it loaded (a value that is
// no longer the one the form opened with) stays; every other field takes the loaded flow's starting value.
export function valuesAfterLoad(
  opened: Record<string, unknown>,
  current: Record<string, unknown>,
  loaded: Record<string, unknown>,
): Record<string, unknown> {
  const values: Record<string, unknown> = { ...loaded };
  for (const [name, value] of Object.entries(current)) {
    if (value !== opened[name]) values[name] = value;
  }
  return values;
}

// The initial value of each declared input: the flow's `vars` entry, else the input's default, else empty.
export function initialInputValues(
  inputs: readonly { name: string; default?: unknown }[],
  flowJson: unknown,
): Record<string, unknown> {
  const vars =
    flowJson && typeof flowJson === 'object' && (flowJson as { vars?: unknown }).vars && typeof (flowJson as { vars?: unknown }).vars === 'object'
      ? ((flowJson as { vars: Record<string, unknown> }).vars)
      : {};
  const values: Record<string, unknown> = {};
  for (const input of inputs) {
    if (Object.prototype.hasOwnProperty.call(vars, input.name) && vars[input.name] !== undefined) values[input.name] = vars[input.name];
    else if (input.default !== undefined && input.default !== null) values[input.name] = input.default;
    else values[input.name] = '';
  }
  return values;
}

// The notice after an import: the import line, then the lint warning count in parentheses when there are any.
export function importNotice(
  result: { flowId: string; renamed: boolean; warnings: number },
  translate: (key: string, params?: Record<string, unknown>) => string,
): string {
  const head = translate(result.renamed ? 'wf.import.renamed' : 'wf.import.success', { flowId: result.flowId });
  return result.warnings > 0 ? `${head} (${translate('wf.import.warnings', { count: result.warnings })})` : head;
}

// The form's starting profile: the stored last profile, else the first profile, else none.
export function startingProfile(profiles: readonly ProfileEntry[], lastStored: string | null): ProfileEntry | null {
  return profiles.find((profile) => profile.id === lastStored) ?? profiles[0] ?? null;
}

// The form's profile once the profile list changed elsewhere (created, renamed or deleted by the onboarding
// wizard, an agent or another screen). A profile that is still there stays chosen, so a rename keeps the
// choice; a choice of none made while profiles existed stays none. Only when the chosen profile is gone, or
// nothing could be chosen before, is the starting profile taken.
export function followedProfile(
  profiles: readonly ProfileEntry[],
  currentId: string | null,
  previousCount: number,
  lastStored: string | null,
): ProfileEntry | null {
  if (currentId !== null) {
    const kept = profiles.find((profile) => profile.id === currentId);
    if (kept) return kept;
  } else if (previousCount > 0) {
    return null;
  }
  return startingProfile(profiles, lastStored);
}
