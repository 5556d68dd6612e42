// The Flow Store's rules that need no application: records as the store commands return them, card states,
// category chips, search, the maintenance line, description and preview reading, and the update history.
import { matchesSearch } from '../../i18n';

export interface StoreMaintenance {
  last_fixed_at?: string | null;
  fixes_30d?: number | null;
}

export interface StoreFlowSummary {
  slug: string;
  name: string;
  description?: string | null;
  category?: string | null;
  latest_version: string;
  updated_at?: string | null;
  cover_image_url?: string | null;
  maintenance?: StoreMaintenance | null;
}

export interface StoreFlowVersion {
  version: string;
  changelog?: string | null;
  published_at?: string | null;
}

export interface StoreFlowDetail {
  slug: string;
  name?: string | null;
  description?: string | null;
  category?: string | null;
  updated_at?: string | null;
  versions?: StoreFlowVersion[] | null;
  cover_image_url?: string | null;
  preview?: unknown;
  maintenance?: StoreMaintenance | null;
}

export interface FlowWarning {
  code: string;
  message: string;
  hint?: string | null;
  node_id?: string | null;
}

export interface InstalledEntry {
  slug: string;
  flow_id?: string;
  version: string;
  installed_at?: string | number | null;
  locally_modified?: boolean;
  warnings?: FlowWarning[] | null;
}

export interface FlowUpdateInfo {
  slug: string;
  latest_version: string;
  changelog?: string | null;
  published_at?: string | null;
  can_update?: boolean | null;
}

export interface SyncState {
  removed?: string[] | null;
  local?: string[] | null;
}

export interface BackupEntry {
  slug: string;
  version: string;
  backed_up_at: number;
  path: string;
}

export interface EditSummary {
  slug: string;
  edit_hash: string;
  base_version: string;
  captured_at: number;
  is_current: boolean;
}

export interface UpdateRecord {
  slug: string;
  name: string;
  from: string | null;
  to: string;
  at: number;
  auto: boolean;
}

export const HISTORY_LIMIT = 200;
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const CATEGORIES = ['ai-chat', 'social', 'content', 'data', 'media', 'other'] as const;

// The label of a catalog category: the catalogue's text for the known ones, else the category as the catalog
// gives it (a raw catalogue key would mean nothing to the user).
export function categoryLabel(category: string, translate: (key: string) => string): string {
  return (CATEGORIES as readonly string[]).includes(category) ? translate(`store.category.${category}`) : category;
}

// Only warnings about security reach the user or hold back an automatic update.
export function securityWarnings(warnings: readonly FlowWarning[] | null | undefined): FlowWarning[] {
  return (warnings ?? []).filter((warning) => typeof warning?.code === 'string' && warning.code.startsWith('SEC_'));
}

export type CardStatus = 'none' | 'outdated' | 'modified' | 'installed';

export function cardStatus(flow: Pick<StoreFlowSummary, 'slug' | 'latest_version'>, installed: readonly InstalledEntry[]): CardStatus {
  const entry = installed.find((item) => item.slug === flow.slug);
  if (!entry) return 'none';
  if (entry.version !== flow.latest_version) return 'outdated';
  if (entry.locally_modified) return 'modified';
  return 'installed';
}

export interface CategoryChip {
  id: string | null;
  count: number;
}

// "All" first, then each known category that has flows or is the selected one, in the fixed order.
export function categoryChips(flows: readonly StoreFlowSummary[], selected: string | null): CategoryChip[] {
  const chips: CategoryChip[] = [{ id: null, count: flows.length }];
  for (const category of CATEGORIES) {
    const count = flows.filter((flow) => flow.category === category).length;
    if (count > 0 || category === selected) chips.push({ id: category, count });
  }
  return chips;
}

export function shownFlows(flows: readonly StoreFlowSummary[], category: string | null, query: string): StoreFlowSummary[] {
  return flows.filter(
    (flow) => (category === null || flow.category === category) && matchesSearch(query, [[flow.name, flow.slug, flow.description ?? ''].join(' ')]),
  );
}

// Counts the catalog flows that are installed (installed entries of flows no longer listed do not count).
export function installedCount(flows: readonly StoreFlowSummary[], installed: readonly InstalledEntry[]): number {
  const slugs = new Set(installed.map((entry) => entry.slug));
  return flows.filter((flow) => slugs.has(flow.slug)).length;
}

// Whole days since the last patch, never below 0; null when the date does not parse.
export function daysSinceFix(maintenance: StoreMaintenance | null | undefined, now: number): number | null {
  const text = maintenance?.last_fixed_at;
  if (typeof text !== 'string' || !text) return null;
  const at = Date.parse(text);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.floor((now - at) / 86_400_000));
}

// The description's first sentence (up to the first ".", "!", "?" or "。" followed by white space or the end)
// and the rest.
export function splitDescription(text: string | null | undefined): { lead: string; rest: string } {
  const value = (text ?? '').trim();
  const match = /[.!?。](?=\s|$)/.exec(value);
  if (!match) return { lead: value, rest: '' };
  const cut = match.index + 1;
  return { lead: value.slice(0, cut), rest: value.slice(cut).trim() };
}

export interface PreviewStep {
  label: string;
  kind: string;
  count: number | null;
}

export interface PreviewInput {
  name: string;
  label: string | null;
  type: string;
  required: boolean;
}

export interface FlowPreview {
  steps: PreviewStep[];
  inputs: PreviewInput[];
  outputs: string[];
  site: string | null;
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

// Reads a detail's preview leniently: whatever is not an object gives no preview, and malformed items drop out.
export function readPreview(value: unknown): FlowPreview | null {
  if (!isRecord(value)) return null;
  const steps = list(value.steps)
    .filter((item): item is Record<string, unknown> => isRecord(item) && typeof item.label === 'string')
    .map((item) => ({
      label: item.label as string,
      kind: typeof item.kind === 'string' ? item.kind : '',
      count: typeof item.count === 'number' && Number.isFinite(item.count) ? item.count : null,
    }));
  const inputs = list(value.inputs)
    .filter((item): item is Record<string, unknown> => isRecord(item) && typeof item.name === 'string')
    .map((item) => ({
      name: item.name as string,
      label: typeof item.label === 'string' && item.label ? item.label : null,
      type: typeof item.type === 'string' ? item.type : '',
      required: item.required === true,
    }));
  const outputs = list(value.outputs).filter((item): item is string => typeof item === 'string');
  const site = typeof value.site === 'string' && value.site ? value.site : null;
  return { steps, inputs, outputs, site };
}

const STEP_ICONS: Readonly<Record<string, string>> = {
  open: 'language',
  type: 'keyboard',
  click: 'touch_app',
  ai: 'smart_toy',
  upload: 'attach_file',
  download: 'download',
  save: 'save',
  human: 'person',
  loop: 'repeat',
  condition: 'call_split',
  script: 'code',
  cookie: 'cookie',
  return: 'task_alt',
};

export function stepIcon(kind: string): string {
  return Object.hasOwn(STEP_ICONS, kind) ? STEP_ICONS[kind] : 'more_horiz';
}

const LABELLED_INPUT_TYPES = ['string', 'text', 'number', 'boolean', 'select', 'file', 'image', 'array'];

// The catalogue key of an input type with a label of its own, else null (the type is shown as it is).
export function inputTypeKey(type: string): string | null {
  return LABELLED_INPUT_TYPES.includes(type) ? `store.inputType.${type}` : null;
}

export function newestVersion(detail: Pick<StoreFlowDetail, 'versions'> | null | undefined): string | null {
  return detail?.versions?.[0]?.version ?? null;
}

// Whether an install from a flow's detail leaves nothing to update: the version now installed is the one the
// pending update offers or a later one (a detail fetched after the check may know a later one). Versions are
// compared part by part, numbers as numbers ("1.10.0" after "1.9.0").
export function installSettlesUpdate(update: Pick<FlowUpdateInfo, 'latest_version'>, installedVersion: string | null): boolean {
  if (!installedVersion) return false;
  return installedVersion.localeCompare(update.latest_version, 'en', { numeric: true }) >= 0;
}

// A cached detail needs no fetch when it matches the catalog entry's date and latest version.
export function cachedDetailIsFresh(detail: StoreFlowDetail, entry: StoreFlowSummary | undefined): boolean {
  if (!entry) return false;
  return (detail.updated_at ?? null) === (entry.updated_at ?? null) && newestVersion(detail) === entry.latest_version;
}

export type DetailAction = 'done' | 'install' | 'update';

// What the detail's action area offers: an installed flow with no newer version (or a detail without
// versions) is done; else install when not installed, update when a newer version exists.
export function detailAction(detail: Pick<StoreFlowDetail, 'versions'> | null, installed: InstalledEntry | undefined): DetailAction {
  if (!installed) return 'install';
  const newest = newestVersion(detail);
  return newest === null || newest === installed.version ? 'done' : 'update';
}

export function addHistoryRecord(records: readonly UpdateRecord[], record: UpdateRecord): UpdateRecord[] {
  return [record, ...records].slice(0, HISTORY_LIMIT);
}

export function versionStep(record: Pick<UpdateRecord, 'from' | 'to'>): string {
  return record.from === null ? record.to : `${record.from} → ${record.to}`;
}

// How an install failure is handled, by its message.
export type InstallFailure = 'adopt' | 'signIn' | 'error';

export function classifyInstallFailure(message: string, overwrite: boolean): InstallFailure {
  if (!overwrite && message.includes('không đến từ Kho')) return 'adopt';
  if (message.includes('Chưa đăng nhập')) return 'signIn';
  return 'error';
}

export interface VersionRow {
  slug: string;
  name: string;
  version: string;
  published_at: string;
  changelog: string;
}

// Every version of the installed flows, newest first by the publication text.
export function versionHistoryRows(details: readonly StoreFlowDetail[], catalog: readonly StoreFlowSummary[]): VersionRow[] {
  const rows: VersionRow[] = [];
  for (const detail of details) {
    const name = catalog.find((flow) => flow.slug === detail.slug)?.name || detail.name || detail.slug;
    for (const version of detail.versions ?? [])
      rows.push({ slug: detail.slug, name, version: version.version, published_at: version.published_at ?? '', changelog: version.changelog ?? '' });
  }
  return rows.sort((a, b) => (a.published_at < b.published_at ? 1 : a.published_at > b.published_at ? -1 : 0));
}

// The flows the catalog sync may add: not installed, not deleted by the user, not shadowed by a local flow,
// and not skipped for security warnings at their latest version.
export function syncCandidates(
  flows: readonly StoreFlowSummary[],
  installed: readonly InstalledEntry[],
  sync: SyncState,
  skipped: ReadonlySet<string>,
): StoreFlowSummary[] {
  const taken = new Set([...installed.map((entry) => entry.slug), ...(sync.removed ?? []), ...(sync.local ?? [])]);
  return flows.filter((flow) => !taken.has(flow.slug) && !skipped.has(`${flow.slug}@${flow.latest_version}`));
}

export type StripKind = { kind: 'none' } | { kind: 'unlinked' } | { kind: 'outdated'; version: string } | { kind: 'upToDate'; version: string };

// What the store strip of a Workflows card shows for a flow id: nothing when it is not a catalog slug.
export function stripKind(flowId: string, catalog: readonly StoreFlowSummary[], installed: readonly InstalledEntry[]): StripKind {
  const flow = catalog.find((item) => item.slug === flowId);
  if (!flow) return { kind: 'none' };
  const entry = installed.find((item) => item.slug === flowId);
  if (!entry) return { kind: 'unlinked' };
  if (entry.version !== flow.latest_version) return { kind: 'outdated', version: flow.latest_version };
  return { kind: 'upToDate', version: entry.version };
}
