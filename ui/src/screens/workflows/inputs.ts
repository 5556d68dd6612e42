// The rules of the flow detail form's input fields: labels, option lists and file lists.
import type { FlowInputDef } from '../../shell/types';

// The inputs a flow document declares, read the way the flow list reads them: `type` is the older name of
// `typeName`; an entry without a name is left out. A flow handed over without its list summary (a run to run
// again, a flow opened from elsewhere) gets its inputs panel and API examples from here.
export function declaredInputs(flowJson: unknown): FlowInputDef[] {
  const declared = flowJson && typeof flowJson === 'object' ? (flowJson as { inputs?: unknown }).inputs : null;
  if (!Array.isArray(declared)) return [];
  const inputs: FlowInputDef[] = [];
  for (const entry of declared) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue;
    const record = entry as Record<string, unknown>;
    if (typeof record.name !== 'string' || record.name === '') continue;
    const typeName = typeof record.typeName === 'string' ? record.typeName : typeof record.type === 'string' ? record.type : undefined;
    const input: FlowInputDef = { name: record.name };
    if (typeName !== undefined) input.typeName = typeName;
    if (typeof record.required === 'boolean') input.required = record.required;
    if ('default' in record) input.default = record.default;
    if (typeof record.description === 'string') input.description = record.description;
    if (typeof record.label === 'string') input.label = record.label;
    if (Array.isArray(record.options)) input.options = record.options;
    inputs.push(input);
  }
  return inputs;
}

// outputDir reads "Output dir", user_name_2 reads "User name 2".
export function readableName(name: string): string {
  const spaced = name
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/[_\-.]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
  return spaced ? spaced[0].toUpperCase() + spaced.slice(1) : spaced;
}

export function inputLabel(input: Pick<FlowInputDef, 'name' | 'label'>): string {
  const label = (input.label ?? '').trim();
  return label || readableName(input.name);
}

export interface ChoiceOption {
  value: string;
  label: string;
}

// Texts, numbers and booleans are their own value and label; objects give their `value` (when it is a plain
// value) and their trimmed `label`; a repeated value keeps its first option.
export function normalizeOptions(options: readonly unknown[] | null | undefined): ChoiceOption[] {
  const seen = new Set<string>();
  const result: ChoiceOption[] = [];
  for (const option of options ?? []) {
    let choice: ChoiceOption | null = null;
    if (typeof option === 'string' || typeof option === 'number' || typeof option === 'boolean') {
      choice = { value: String(option), label: String(option) };
    } else if (option && typeof option === 'object' && !Array.isArray(option)) {
      const value = (option as { value?: unknown }).value;
      if (value !== null && value !== undefined && typeof value !== 'object') {
        const label = typeof (option as { label?: unknown }).label === 'string' ? ((option as { label: string }).label).trim() : '';
        choice = { value: String(value), label: label || String(value) };
      }
    }
    if (choice && !seen.has(choice.value)) {
      seen.add(choice.value);
      result.push(choice);
    }
  }
  return result;
}

export type FieldKind = 'boolean' | 'number' | 'files' | 'select' | 'text';

export function fieldKind(input: Pick<FlowInputDef, 'typeName' | 'options'>): FieldKind {
  if (input.typeName === 'boolean') return 'boolean';
  if (input.typeName === 'number') return 'number';
  if (input.typeName === 'image' || input.typeName === 'file') return 'files';
  if (input.typeName === 'select' || (Array.isArray(input.options) && input.options.length > 0)) return 'select';
  return 'text';
}

export const SEARCHABLE_OPTION_COUNT = 8;

// A file list is stored as one text: a JSON array of texts, or the empty text for an empty list. Older
// values hold one entry per line.
export function readFileList(value: unknown): string[] {
  if (typeof value !== 'string') return [];
  const trimmed = value.trim();
  if (trimmed.startsWith('[')) {
    try {
      const parsed: unknown = JSON.parse(trimmed);
      if (Array.isArray(parsed)) return parsed.map((entry) => String(entry ?? '').trim()).filter(Boolean);
    } catch {
      // Not a JSON list: read it line by line.
    }
  }
  return trimmed
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);
}

export function writeFileList(entries: readonly string[]): string {
  return entries.length ? JSON.stringify(entries) : '';
}

export function appendFiles(current: readonly string[], picked: readonly string[]): string[] {
  const next = [...current];
  for (const entry of picked) if (entry && !next.includes(entry)) next.push(entry);
  return next;
}

export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg'];

export function looksLikeImage(entry: string): boolean {
  const match = /\.([A-Za-z0-9]+)$/.exec(entry.split('?')[0]);
  return !!match && IMAGE_EXTENSIONS.includes(match[1].toLowerCase());
}

// Long entries show their last 38 characters after an ellipsis.
export function shortEntry(entry: string): string {
  return entry.length > 40 ? `…${entry.slice(-38)}` : entry;
}

// The number typed, 0 when it is not a number.
export function numberValue(text: string): number {
  const value = Number(text);
  return text.trim() !== '' && Number.isFinite(value) ? value : 0;
}

export const ENGINE_LABELS: Readonly<Record<string, string>> = {
  'camoufox-local': 'Camoufox',
  'camoufox-remote': 'Camoufox Remote',
  'chrome-cdp': 'Chrome',
  adspower: 'AdsPower',
  gologin: 'GoLogin',
  multilogin: 'Multilogin',
  powerads: 'PowerAds',
};

export function engineLabel(browserType: string | null | undefined): string {
  if (!browserType) return '';
  return ENGINE_LABELS[browserType] ?? browserType;
}

export const LAST_PROFILE_STORAGE_KEY = 'quorvex_last_profile_id';
