// The rules of the runner's side panel, apart from the drawing: how a step's kind, settings and durations
// read, how a flow result is shown, how log lines are marked and which REST calls the API tab offers.
import type { Locale, Translate } from '../../i18n';
import type { FlowInputDef } from '../../shell/types';
import { binarySize, trimMarker } from '../../worker/trimmedValues';
import { inputLabel, readableName } from './inputs';
import { PARAM_LABELS, STEP_TYPE_TEXTS, type StepTypeText } from './stepTables';

// A base64 JPEG or PNG long enough to be a picture rather than a word.
export function isImageValue(value: unknown): value is string {
  return typeof value === 'string' && value.length > 500 && (value.startsWith('/9j/') || value.startsWith('iVBOR'));
}

export function jpegAddress(base64: string): string {
  return `data:image/jpeg;base64,${base64}`;
}

// The node type's name and description in the language, else the Vietnamese ones, else the type made readable.
export function stepTypeText(type: string, locale: Locale): StepTypeText {
  const known = STEP_TYPE_TEXTS[locale]?.[type] ?? STEP_TYPE_TEXTS.vi[type];
  return known ?? { name: readableName(type), description: '' };
}

export function paramLabel(key: string, locale: Locale): string {
  return PARAM_LABELS[locale]?.[key] ?? PARAM_LABELS.vi[key] ?? readableName(key);
}

// Under 1 s: milliseconds; under 60 s: seconds with at most one decimal; else hours, minutes and (only
// without hours) seconds, each left out when zero.
export function formatStepDuration(ms: number, t: Translate): string {
  if (!Number.isFinite(ms) || ms < 0) return '';
  if (ms < 1000) return `${Math.round(ms)} ${t('runner.unit.ms')}`;
  if (ms < 60_000) return `${Math.round(ms / 100) / 10} ${t('runner.unit.sec')}`;
  const total = Math.round(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const parts: string[] = [];
  if (hours) parts.push(`${hours} ${t('runner.unit.hour')}`);
  if (minutes) parts.push(`${minutes} ${t('runner.unit.min')}`);
  if (!hours && seconds) parts.push(`${seconds} ${t('runner.unit.sec')}`);
  return parts.join(' ');
}

const FIRST_KEYS = ['expression', 'if_true', 'if_false'];
const CODE_KEYS = new Set(['code', 'expression', 'until_expression', 'done_expression', 'js', 'script']);
const VARIABLE_KEYS = new Set(['output_var', 'path_output_var', 'target_var', 'images_var', 'item_var']);
const TARGET_KEYS = new Set(['if_true', 'if_false', 'first_body_node']);
const SECOND_TIMEOUT_TYPES = new Set(['download_file', 'human_pause', 'poll_until_change', 'poll_stream_text']);
const MILLISECOND_KEYS = new Set(['ms', 'wait_ms', 'delay']);
const NAME = /^[A-Za-z0-9_]+$/;

// The settings in reading order: the condition and its branches first, then the rest as stored.
export function orderedParamKeys(params: Readonly<Record<string, unknown>>): string[] {
  const keys = Object.keys(params);
  return [...FIRST_KEYS.filter((key) => keys.includes(key)), ...keys.filter((key) => !FIRST_KEYS.includes(key))];
}

export type TextPart =
  | { kind: 'text'; text: string }
  | { kind: 'input'; name: string; label: string; value: string }
  | { kind: 'variable'; name: string; label: string }
  | { kind: 'code'; text: string };

export interface ParamContext {
  nodeType: string;
  inputs: readonly FlowInputDef[];
  values: Readonly<Record<string, unknown>>;
  // The label of a step by id, for branch and loop targets.
  stepLabel: (id: string) => string | null;
}

export type ParamView =
  | { kind: 'empty' }
  | { kind: 'boolean'; value: boolean }
  | { kind: 'duration'; ms: number }
  | { kind: 'number'; value: number }
  | { kind: 'json'; text: string }
  | { kind: 'inline'; parts: TextPart[] }
  | { kind: 'codeLink'; code: string; lines: number }
  | { kind: 'variable'; name: string; label: string }
  | { kind: 'target'; label: string }
  | { kind: 'selector'; text: string };

const shortValue = (value: unknown): string => {
  const text = typeof value === 'string' ? value : value === undefined || value === null ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value);
  return text.length > 60 ? `${text.slice(0, 60)}…` : text;
};

// A text with its {{…}} references turned into chips: "vars.NAME" is the declared input NAME (with its current
// value, else its default) or a variable the flow computes; any other reference stays as code.
export function resolveReferences(text: string, context: Pick<ParamContext, 'inputs' | 'values'>): TextPart[] {
  const parts: TextPart[] = [];
  const pattern = /\{\{([\s\S]*?)\}\}/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    const index = match.index ?? 0;
    if (index > last) parts.push({ kind: 'text', text: text.slice(last, index) });
    last = index + match[0].length;
    const inner = match[1].trim();
    const name = inner.startsWith('vars.') ? inner.slice(5) : null;
    if (name !== null && NAME.test(name)) {
      const input = context.inputs.find((candidate) => candidate.name === name);
      if (input) {
        const current = context.values[name];
        const value = current !== undefined && current !== null && current !== '' ? current : input.default;
        parts.push({ kind: 'input', name, label: inputLabel(input), value: shortValue(value) });
      } else parts.push({ kind: 'variable', name, label: readableName(name) });
    } else parts.push({ kind: 'code', text: match[0] });
  }
  if (last < text.length) parts.push({ kind: 'text', text: text.slice(last) });
  return parts;
}

const lineCount = (text: string) => text.split('\n').length;

export function paramView(key: string, value: unknown, context: ParamContext): ParamView {
  if (value === undefined || value === null || (typeof value === 'string' && value.trim() === '')) return { kind: 'empty' };
  if (typeof value === 'boolean') return { kind: 'boolean', value };
  if (typeof value === 'number') {
    if (key === 'timeout') return { kind: 'duration', ms: SECOND_TIMEOUT_TYPES.has(context.nodeType) ? value * 1000 : value };
    if (key === 'stale_timeout') return { kind: 'duration', ms: value * 1000 };
    if (MILLISECOND_KEYS.has(key)) return { kind: 'duration', ms: value };
    return { kind: 'number', value };
  }
  if (typeof value !== 'string') return { kind: 'json', text: JSON.stringify(value) };
  if (CODE_KEYS.has(key)) {
    if (!value.includes('\n') && value.length <= 80) return { kind: 'inline', parts: resolveReferences(value, context) };
    return { kind: 'codeLink', code: value, lines: lineCount(formatCode(value)) };
  }
  if (VARIABLE_KEYS.has(key) && NAME.test(value)) return { kind: 'variable', name: value, label: readableName(value) };
  if (TARGET_KEYS.has(key)) return { kind: 'target', label: context.stepLabel(value) ?? value };
  if (key.endsWith('selector') && !value.includes('{{')) return { kind: 'selector', text: value };
  if (value.length > 160 && /[{};]|=>/.test(value) && !value.includes('{{vars.')) return { kind: 'codeLink', code: value, lines: lineCount(formatCode(value)) };
  return { kind: 'inline', parts: resolveReferences(value, context) };
}

// Code for the viewer: a one-line script is broken after each ";" and "{" and around each "}", indented by
// two spaces per level; line ends are trimmed and runs of blank lines merged.
export function formatCode(code: string): string {
  let text = code;
  if (!code.includes('\n')) {
    const lines: string[] = [];
    let depth = 0;
    let line = '';
    const flush = () => {
      lines.push('  '.repeat(depth) + line.trim());
      line = '';
    };
    for (const char of code) {
      if (char === '}') {
        if (line.trim()) flush();
        depth = Math.max(0, depth - 1);
        line = '}';
        flush();
      } else {
        line += char;
        if (char === ';') flush();
        else if (char === '{') {
          flush();
          depth += 1;
        }
      }
    }
    if (line.trim()) flush();
    text = lines.join('\n');
  }
  return text
    .split('\n')
    .map((line) => line.replace(/\s+$/, ''))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n');
}

// Result view ------------------------------------------------------------------------------------------------

// How many characters of one text the panel draws. A run's result may be as large as a line the application
// reads from the worker (tens of megabytes): the panel draws the start of it, says how much is left out, and
// copies the whole. The colouring of JSON and code runs over the drawn part alone, as its patterns use stack in
// proportion to what they match.
export const PREVIEW_CHARS = 100_000;

export interface TextPreview {
  shown: string;
  total: number;
  cut: boolean;
}

// The part of `text` that is drawn: the whole when it fits, else its first `limit` characters, one less when
// the cut would fall inside a character written as two code units.
export function textPreview(text: string, limit: number = PREVIEW_CHARS): TextPreview {
  if (text.length <= limit) return { shown: text, total: text.length, cut: false };
  const last = text.charCodeAt(limit - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit;
  return { shown: text.slice(0, end), total: text.length, cut: true };
}

const BLOCK_TAGS = 'p|div|br|li|tr|h[1-6]|ul|ol|table|section|article|blockquote|pre';
const ENTITIES: Readonly<Record<string, string>> = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: ' ' };

export function hasHtmlTag(text: string): boolean {
  return /<\/?[a-zA-Z][\w-]*(\s[^<>]*)?\/?>/.test(text);
}

export function isHtmlDocument(text: string): boolean {
  const start = text.trimStart().toLowerCase();
  return start.startsWith('<!doctype html') || start.startsWith('<html');
}

const stripTags = (html: string) => html.replace(/<[^>]*>/g, '');
const decodeEntities = (text: string) => text.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_whole, name: string) => ENTITIES[name]);

// A fragment of a web page as plain text: the first pre or code element when there is one, else the text
// without controls and page chrome, with block tags as line breaks.
export function htmlToText(html: string): string {
  const pre = /<(pre|code)\b[^>]*>([\s\S]*?)<\/\1>/i.exec(html);
  if (pre) return decodeEntities(stripTags(pre[2]));
  let text = html;
  for (const tag of ['button', 'label', 'select', 'option', 'nav', 'header', 'footer']) text = text.replace(new RegExp(`<${tag}\\b[^>]*>[\\s\\S]*?</${tag}>`, 'gi'), '');
  text = text.replace(new RegExp(`<\\/?(?:${BLOCK_TAGS})\\b[^>]*>`, 'gi'), '\n');
  text = decodeEntities(stripTags(text));
  return text.replace(/\n{3,}/g, '\n\n').trim();
}

const CODE_STARTS = ['import ', 'from ', 'def ', 'class ', 'const ', 'let ', 'var ', 'function ', 'async ', '#include', 'package ', 'public class'];

export function looksLikeCode(text: string): boolean {
  const lines = text.split('\n');
  return lines.length > 1 && lines.some((line) => CODE_STARTS.some((start) => line.startsWith(start)));
}

// A result read back from the worker's history may hold the history's markers where it was trimmed: such a field
// says what was cut, and offers to copy only what was kept (`copy`), as it is, never the marker.
export type ResultFieldView =
  | { kind: 'image'; src: string }
  | { kind: 'json'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'text'; text: string }
  | { kind: 'cutText'; text: string; total: number }
  | { kind: 'cutList'; text: string; shown: number; total: number }
  | { kind: 'binary'; size: string };

const parsedJson = (text: string): object | null => {
  const trimmed = text.trim();
  if (!(trimmed.startsWith('{') || trimmed.startsWith('['))) return null;
  try {
    const value: unknown = JSON.parse(trimmed);
    return value && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
};

export function resultFieldView(value: unknown): ResultFieldView {
  if (isImageValue(value)) return { kind: 'image', src: jpegAddress(value) };
  const marker = trimMarker(value);
  if (marker?.kind === 'text') return { kind: 'cutText', text: marker.kept, total: marker.total };
  if (marker?.kind === 'list') return { kind: 'cutList', text: JSON.stringify(marker.kept, null, 2), shown: marker.kept.length, total: marker.total };
  if (marker?.kind === 'binary') return { kind: 'binary', size: binarySize(marker.bytes) };
  if (value !== null && typeof value === 'object') return { kind: 'json', text: JSON.stringify(value, null, 2) };
  if (typeof value !== 'string') return { kind: 'text', text: value === null || value === undefined ? '' : String(value) };
  const json = parsedJson(value);
  if (json) return { kind: 'json', text: JSON.stringify(json, null, 2) };
  // A text too long to be drawn whole keeps its own characters, so that a copy gives it back as it came; whether
  // it reads as code is judged by the part that is drawn. No pattern runs over the whole of it: some of these
  // take time that grows faster than the text.
  if (value.length > PREVIEW_CHARS) {
    const head = value.slice(0, PREVIEW_CHARS);
    return { kind: isHtmlDocument(head) || looksLikeCode(head) ? 'code' : 'text', text: value };
  }
  const whole = isHtmlDocument(value);
  const text = hasHtmlTag(value) && !whole ? htmlToText(value) : value;
  if (whole || looksLikeCode(text)) return { kind: 'code', text };
  return { kind: 'text', text };
}

// What the Result tab is brought forward by: a run's end when the run has a result by then (each end counts,
// also one that arrives in the same render as the start of its run, when the status never seems to change), and
// a result that arrives once the run has ended, as one read back from the run's history after the page lost the
// run's events does.
export interface ResultMoment {
  ends: number;
  hasOutput: boolean;
  running: boolean;
}

export function bringsResultForward(before: ResultMoment, after: ResultMoment): boolean {
  if (!after.hasOutput) return false;
  return after.ends !== before.ends || (!before.hasOutput && !after.running);
}

// One field per entry of the flow's result; a result that is not an object is one field of its own, and so is a
// result the history trimmed as a whole (its marker's keys are no fields of the flow's).
export function resultEntries(output: unknown): [string, unknown][] {
  if (output !== null && typeof output === 'object' && !Array.isArray(output) && trimMarker(output) === null) return Object.entries(output);
  return [['output', output]];
}

// The text a step's output shows: images by themselves, the rest as one pretty JSON object whose texts that
// hold a JSON object or list are read first.
export function stepOutputView(output: unknown): { images: [string, string][]; json: string | null } {
  if (output === null || typeof output !== 'object' || Array.isArray(output)) {
    if (isImageValue(output)) return { images: [['output', jpegAddress(output)]], json: null };
    const parsed = typeof output === 'string' ? parsedJson(output) : null;
    return { images: [], json: JSON.stringify(parsed ?? output, null, 2) ?? null };
  }
  const images: [string, string][] = [];
  const rest: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(output)) {
    if (isImageValue(value)) images.push([key, jpegAddress(value)]);
    else rest[key] = typeof value === 'string' ? (parsedJson(value) ?? value) : value;
  }
  return { images, json: Object.keys(rest).length > 0 ? JSON.stringify(rest, null, 2) : null };
}

// Log view ---------------------------------------------------------------------------------------------------

export function logMark(type: string): 'error' | 'done' | 'pause' | null {
  if (type.includes('error')) return 'error';
  if (type === 'node_done' || type === 'flow_done') return 'done';
  if (type === 'human_pause' || type === 'login_required') return 'pause';
  return null;
}

export function logTime(ms: number): string {
  const date = new Date(ms);
  const two = (value: number) => String(value).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// API tab ----------------------------------------------------------------------------------------------------

export const DEFAULT_API_BASE = 'http://127.0.0.1:3890';
export const PLACEHOLDER_IMAGE = 'https://example.com/image.png';
const SECOND_PLACEHOLDER_IMAGE = 'https://example.com/image-2.png';

const isFileInput = (input: FlowInputDef) => input.typeName === 'image' || input.typeName === 'file';
const filled = (value: unknown) => value !== undefined && value !== null && value !== '';

export function exampleValue(input: FlowInputDef, values: Readonly<Record<string, unknown>>): unknown {
  if (filled(values[input.name])) return values[input.name];
  if (filled(input.default)) return input.default;
  if (isFileInput(input)) return PLACEHOLDER_IMAGE;
  if (input.typeName === 'boolean') return false;
  if (input.typeName === 'number') return 0;
  return `<${input.name}>`;
}

// A text inside single quotes for a POSIX shell: a quote in it ends the quoting, adds an escaped quote and
// opens it again, so the JSON body cannot break out of its argument.
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

export interface ApiSnippet {
  method: 'POST' | 'GET';
  path: string;
  // What names the sample for a screen reader: its method and path, and what sets it apart from another sample
  // of the same route.
  name: string;
  command: string;
  note: string;
}

export interface ApiExamples {
  flowId: string;
  browserWarning: boolean;
  snippets: ApiSnippet[];
  inputs: { name: string; type: string; required: boolean; description: string }[];
}

export function apiExamples(args: {
  base: string;
  flowId: string;
  inputs: readonly FlowInputDef[];
  values: Readonly<Record<string, unknown>>;
  profileId: string | null;
  needsBrowser: boolean;
}): ApiExamples {
  const { base, flowId, inputs, values, profileId } = args;
  const encodedId = encodeURIComponent(flowId);
  const examples: Record<string, unknown> = {};
  for (const input of inputs) examples[input.name] = exampleValue(input, values);
  const body = (vars: Record<string, unknown>) => {
    const payload: Record<string, unknown> = {};
    if (profileId) payload.profile_id = profileId;
    if (inputs.length > 0) payload.vars = vars;
    return JSON.stringify(payload, null, 2);
  };
  const post = (vars: Record<string, unknown>) =>
    `curl -X POST "${base}/run/${encodedId}" \\\n  -H "Content-Type: application/json" \\\n  -d ${shellQuote(body(vars))}`;
  const fileInputs = inputs.filter(isFileInput);
  const snippets: ApiSnippet[] = [];
  const imageNote = ' Image inputs accept a public/remote image URL. Pass an array for multiple images, or upload a local file first (below).';
  snippets.push({ method: 'POST', path: `/run/${flowId}`, name: `POST /run/${flowId}`, command: post(examples), note: `Wait for completion, returns single JSON response.${fileInputs.length ? imageNote : ''}` });
  if (fileInputs.length > 0) {
    const multiple = { ...examples };
    for (const input of fileInputs) multiple[input.name] = [PLACEHOLDER_IMAGE, SECOND_PLACEHOLDER_IMAGE];
    const first = fileInputs[0]?.name ?? 'input_images';
    snippets.push({ method: 'POST', path: `/run/${flowId}`, name: `POST /run/${flowId} (multiple images)`, command: post(multiple), note: `Multiple images — pass ${first} as a JSON array of URLs.` });
    snippets.push({
      method: 'POST',
      path: '/upload',
      name: 'POST /upload',
      command: `curl -X POST "${base}/upload" \\\n  -F "file=@/path/to/image.png"`,
      note: `Returns a JSON object {"url": "${base}/media/…"}. Put that url into vars.${first} (or a JSON array for several). The URL respects the Public URL setting, so it works remotely too.`,
    });
  }
  const query: string[] = [];
  if (profileId) query.push(`profile_id=${encodeURIComponent(profileId)}`);
  for (const input of inputs) {
    const value = examples[input.name];
    query.push(`${encodeURIComponent(input.name)}=${encodeURIComponent(typeof value === 'string' ? value : JSON.stringify(value))}`);
  }
  snippets.push({
    method: 'GET',
    path: `/run/${flowId}`,
    name: `GET /run/${flowId}`,
    command: `curl "${base}/run/${encodedId}${query.length ? `?${query.join('&')}` : ''}"`,
    note: 'Simple GET with query params.',
  });
  return {
    flowId,
    browserWarning: args.needsBrowser,
    snippets,
    inputs: inputs.map((input) => {
      const description = (input.description ?? '').trim() || '—';
      return {
        name: input.name,
        type: input.typeName ?? 'string',
        required: input.required === true,
        description: isFileInput(input) ? `${description} — accepts an image URL, a JSON array of URLs, or upload via POST /upload` : description,
      };
    }),
  };
}
