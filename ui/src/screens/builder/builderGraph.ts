// The step editor's rules that need no drawing: the step types it keeps, new steps, the graph made from a
// step list and the step list made back from the graph, the target encodings of click and type steps, and the
// one-line preview of a node. Texts are the page's fixed English texts.
import type { WorkflowStep } from '../../shell/types';

export const BUILDER_STEP_TYPES = [
  'open_browser',
  'goto',
  'wait',
  'scroll',
  'click',
  'type',
  'press_key',
  'evaluate_js',
  'extract_text',
  'capture_screenshot',
  'close_browser',
] as const;

export type BuilderStepType = (typeof BUILDER_STEP_TYPES)[number];

export const DEFAULT_STEP_LABELS: Readonly<Record<string, string>> = {
  open_browser: 'Open browser',
  goto: 'Go to URL',
  wait: 'Wait',
  scroll: 'Scroll',
  click: 'Click element',
  type: 'Type text',
  press_key: 'Press key',
  capture_screenshot: 'Capture screenshot',
  evaluate_js: 'Run JavaScript',
  extract_text: 'Extract text',
  close_browser: 'Close browser',
  set_engine: 'Select engine',
  prompt_prefix: 'Add prompt prefix',
  prompt_suffix: 'Add prompt suffix',
  set_style_hint: 'Set style hint',
  set_timeout_sec: 'Set timeout',
  replace_prompt: 'Replace prompt',
};

export const DEFAULT_PROVIDER = 'Browser Automation';
export const BUILDER_ENGINE = 'browser_automation';
export const NODE_TYPE = 'workflowStep';

export function isBuilderStepType(type: string): type is BuilderStepType {
  return (BUILDER_STEP_TYPES as readonly string[]).includes(type);
}

export function defaultLabel(type: string): string {
  return DEFAULT_STEP_LABELS[type] ?? type;
}

// The value a step of the type starts with: waits and scrolls count 2, everything else is empty.
export function defaultValue(type: string): string {
  return type === 'wait' || type === 'scroll' ? '2' : '';
}

export interface BuilderStep {
  id: string;
  stepType: string;
  label: string;
  enabled: boolean;
  value: string;
  outputVar: string;
}

export interface BuilderNode {
  id: string;
  type: typeof NODE_TYPE;
  position: { x: number; y: number };
  data: { step: BuilderStep };
  selected?: boolean;
}

export interface BuilderEdge {
  id: string;
  source: string;
  target: string;
  type?: string;
}

function randomHex(digits: number, random: () => number): string {
  let text = '';
  for (let index = 0; index < digits; index += 1) text += Math.floor(random() * 16).toString(16);
  return text;
}

export function newStepId(now: number = Date.now(), random: () => number = Math.random): string {
  return `step-${now}-${randomHex(6, random)}`;
}

export function newStep(type: string, id: string = newStepId()): BuilderStep {
  return { id, stepType: type, label: defaultLabel(type), enabled: true, value: defaultValue(type), outputVar: '' };
}

// Steps are laid out in rows of four.
export function stepPosition(index: number): { x: number; y: number } {
  return { x: 80 + (index % 4) * 260, y: 80 + Math.floor(index / 4) * 180 };
}

export function stepNode(step: BuilderStep, position: { x: number; y: number }): BuilderNode {
  return { id: step.id, type: NODE_TYPE, position, data: { step } };
}

export function chainEdgeId(source: string, target: string): string {
  return `edge-${source}-${target}`;
}

export function connectionEdgeId(source: string, target: string, now: number = Date.now()): string {
  return `edge-${source}-${target}-${now}`;
}

// The graph of a step list: only the kept types, one "open browser" step when none is left, consecutive steps
// joined in order.
export function graphOfSteps(steps: readonly WorkflowStep[], makeId: () => string = newStepId): { nodes: BuilderNode[]; edges: BuilderEdge[] } {
  // Node ids must be unique: a step without an id, or with one taken already, gets a fresh one.
  const seen = new Set<string>();
  const uniqueId = (id: string) => {
    const chosen = id && !seen.has(id) ? id : makeId();
    seen.add(chosen);
    return chosen;
  };
  const kept: BuilderStep[] = steps
    .filter((step) => isBuilderStepType(step.stepType))
    .map((step) => ({
      id: uniqueId(step.id),
      stepType: step.stepType,
      label: step.label ?? '',
      enabled: step.enabled !== false,
      value: step.value ?? '',
      outputVar: step.outputVar ?? '',
    }));
  if (kept.length === 0) kept.push(newStep('open_browser', makeId()));
  const nodes = kept.map((step, index) => stepNode(step, stepPosition(index)));
  const edges = kept.slice(1).map((step, index) => ({ id: chainEdgeId(kept[index].id, step.id), source: kept[index].id, target: step.id }));
  return { nodes, edges };
}

// Where a node added from the palette goes: to the right of the selected node, else along a diagonal.
export function positionForNewNode(nodes: readonly BuilderNode[], selectedId: string | null): { x: number; y: number } {
  const selected = selectedId ? nodes.find((node) => node.id === selectedId) : undefined;
  if (selected) return { x: selected.position.x + 260, y: selected.position.y };
  const count = nodes.length;
  return { x: 120 + 36 * count, y: 120 + 20 * count };
}

// Whether a new edge may join the two nodes: never a node to itself, never twice the same way.
export function canConnect(edges: readonly BuilderEdge[], source: string | null | undefined, target: string | null | undefined): boolean {
  if (!source || !target || source === target) return false;
  return !edges.some((edge) => edge.source === source && edge.target === target);
}

// The keyboard's way to wire the graph (the canvas joins nodes by dragging between their handles): a node's next
// step replaces every link that leaves it, by one to `target`, or by none. Joining two nodes, unjoining them and
// moving a step elsewhere in the order are all done by choosing next steps.
export function withNextStep(edges: readonly BuilderEdge[], source: string, target: string | null, now: number = Date.now()): BuilderEdge[] {
  const kept = edges.filter((edge) => edge.source !== source);
  if (!target || target === source) return kept;
  return [...kept, { id: connectionEdgeId(source, target, now), source, target }];
}

// The step a node leads to, as its "next step" choice shows it: none, one, or several (joined on the canvas).
export type NextStep = { kind: 'none' } | { kind: 'one'; target: string } | { kind: 'several' };
export function nextStepOf(edges: readonly BuilderEdge[], nodes: readonly BuilderNode[], source: string): NextStep {
  const known = new Set(nodes.map((node) => node.id));
  const targets = [...new Set(edges.filter((edge) => edge.source === source && known.has(edge.target) && edge.target !== source).map((edge) => edge.target))];
  if (targets.length === 0) return { kind: 'none' };
  return targets.length === 1 ? { kind: 'one', target: targets[0] } : { kind: 'several' };
}

// The name each node goes by where it is chosen or listed by its name (the "next step" choice, the links): its
// label (its type's default when empty), with a number after it when several nodes share it.
export function stepNames(nodes: readonly BuilderNode[]): Map<string, string> {
  const labelOf = (node: BuilderNode) => node.data.step.label.trim() || defaultLabel(node.data.step.stepType);
  const counts = new Map<string, number>();
  for (const node of nodes) counts.set(labelOf(node), (counts.get(labelOf(node)) ?? 0) + 1);
  const seen = new Map<string, number>();
  const names = new Map<string, string>();
  for (const node of nodes) {
    const label = labelOf(node);
    const index = (seen.get(label) ?? 0) + 1;
    seen.set(label, index);
    names.set(node.id, (counts.get(label) ?? 0) > 1 ? `${label} (${index})` : label);
  }
  return names;
}

export class GraphError extends Error {}

export const EMPTY_GRAPH_MESSAGE = 'Workflow graph must contain at least one node.';
export const CYCLE_MESSAGE = 'Workflow graph contains a cycle. Remove loop edges before saving.';

export interface SavedStep {
  id: string;
  stepType: string;
  label: string;
  enabled: boolean;
  value: string | null;
  outputVar: string | null;
}

const trimmedOrNull = (value: string | null | undefined): string | null => (value ?? '').trim() || null;

// The ordered step list of a graph. Nodes are taken in position order (left to right, then top to bottom),
// each as soon as every node leading into it is placed; a graph where some node can never be placed has a
// cycle. Edges with a missing or unknown end, or one node at both ends, are ignored; repeated edges count once.
export function stepsOfGraph(nodes: readonly BuilderNode[], edges: readonly BuilderEdge[], makeId: () => string = newStepId): SavedStep[] {
  if (nodes.length === 0) throw new GraphError(EMPTY_GRAPH_MESSAGE);
  const known = new Set(nodes.map((node) => node.id));
  const predecessors = new Map<string, Set<string>>(nodes.map((node) => [node.id, new Set<string>()]));
  for (const edge of edges) {
    if (!edge.source || !edge.target || edge.source === edge.target) continue;
    if (!known.has(edge.source) || !known.has(edge.target)) continue;
    predecessors.get(edge.target)!.add(edge.source);
  }
  const ordered = [...nodes].sort((a, b) => a.position.x - b.position.x || a.position.y - b.position.y);
  const placed = new Set<string>();
  const result: BuilderNode[] = [];
  while (result.length < ordered.length) {
    const ready = ordered.find((node) => !placed.has(node.id) && [...predecessors.get(node.id)!].every((id) => placed.has(id)));
    if (!ready) throw new GraphError(CYCLE_MESSAGE);
    placed.add(ready.id);
    result.push(ready);
  }
  const steps = result.map<SavedStep>((node, index) => {
    const step = node.data.step;
    return {
      id: step.id.trim() || `step-${index + 1}`,
      stepType: step.stepType,
      label: step.label.trim() || defaultLabel(step.stepType),
      enabled: step.enabled,
      value: trimmedOrNull(step.value),
      outputVar: trimmedOrNull(step.outputVar),
    };
  });
  const kept = steps.filter((step) => isBuilderStepType(step.stepType));
  if (kept.length > 0) return kept;
  const fallback = newStep('open_browser', makeId());
  return [{ ...fallback, value: null, outputVar: null }];
}

// Target encodings of click and type steps.
export type TargetMode = 'random' | 'text' | 'label' | 'placeholder' | 'roleButton' | 'roleLink' | 'xpath' | 'css';

const TARGET_PREFIXES: readonly [TargetMode, string][] = [
  ['text', 'text='],
  ['label', 'label='],
  ['placeholder', 'placeholder='],
  ['roleButton', 'role=button:'],
  ['roleLink', 'role=link:'],
  ['xpath', 'xpath='],
];

export const TARGET_MODE_LABELS: Readonly<Record<TargetMode, string>> = {
  text: 'Visible text',
  css: 'CSS selector',
  xpath: 'XPath',
  random: 'Random clickable',
  label: 'Label text',
  placeholder: 'Placeholder text',
  roleButton: 'Button role',
  roleLink: 'Link role',
};

export const CLICK_MODES: readonly TargetMode[] = ['text', 'css', 'xpath', 'random'];
export const TYPE_MODES: readonly TargetMode[] = ['label', 'placeholder', 'css', 'xpath', 'text'];

export interface Target {
  mode: TargetMode;
  target: string;
}

export function parseTarget(value: string): Target {
  const text = value.trim();
  if (text === 'random') return { mode: 'random', target: '' };
  if (text.startsWith('random=')) return { mode: 'random', target: text.slice('random='.length).trim() };
  for (const [mode, prefix] of TARGET_PREFIXES) if (text.startsWith(prefix)) return { mode, target: text.slice(prefix.length).trim() };
  return { mode: 'css', target: text };
}

export function formatTarget({ mode, target }: Target): string {
  const text = target.trim();
  if (mode === 'random') return text ? `random=${text}` : 'random';
  if (mode === 'css') return text;
  const prefix = TARGET_PREFIXES.find(([prefixMode]) => prefixMode === mode)![1];
  return `${prefix}${text}`;
}

// A type step's value: the target, "::" and the text. Without "::" the whole value is the target; the first
// "::" separates, so the typed text may itself hold "::".
export function parseTypeValue(value: string): Target & { text: string } {
  const split = value.indexOf('::');
  if (split < 0) return { ...parseTarget(value), text: '' };
  return { ...parseTarget(value.slice(0, split)), text: value.slice(split + 2) };
}

export function formatTypeValue(target: Target, text: string): string {
  const encoded = formatTarget(target);
  return text === '' ? encoded : `${encoded}::${text}`;
}

const PREVIEW_CODE_LIMIT = 40;

function withOutputVar(text: string, outputVar: string): string {
  const variable = outputVar.trim();
  return variable ? `${text} → ${variable}` : text;
}

function cutCode(code: string): string {
  const collapsed = code.replace(/\s+/g, ' ').trim();
  const characters = Array.from(collapsed);
  return characters.length > PREVIEW_CODE_LIMIT ? `${characters.slice(0, PREVIEW_CODE_LIMIT).join('')}…` : collapsed;
}

// The one-line summary a node card shows of its step's value.
export function stepPreview(step: Pick<BuilderStep, 'stepType' | 'value' | 'outputVar'>): string {
  const value = (step.value ?? '').trim();
  if (!value) return 'No parameter';
  switch (step.stepType) {
    case 'goto':
      return value.replace(/^https?:\/\//, '');
    case 'wait':
      return `${value}s delay`;
    case 'scroll':
      return `${value} viewport steps`;
    case 'click': {
      const target = parseTarget(value);
      if (target.mode === 'random') return target.target ? `Random in ${target.target}` : 'Random clickable';
      return target.target || 'Configured target';
    }
    case 'type': {
      const parsed = parseTypeValue(value);
      return parsed.text ? `${parsed.target || 'field'} -> ${parsed.text}` : parsed.target || 'field';
    }
    case 'press_key':
      return `Key: ${value}`;
    case 'evaluate_js':
      return withOutputVar(cutCode(value), step.outputVar ?? '');
    case 'extract_text':
      return withOutputVar(value, step.outputVar ?? '');
    default:
      return value;
  }
}

export function typeText(type: string): string {
  return type.replace(/_/g, ' ');
}

export interface PaletteItem {
  type: BuilderStepType;
  label: string;
}

export const PALETTE: readonly { title: string; items: readonly PaletteItem[] }[] = [
  {
    title: 'Browser Automation',
    items: [
      { type: 'open_browser', label: 'Open browser' },
      { type: 'goto', label: 'Go to URL' },
      { type: 'wait', label: 'Wait' },
      { type: 'scroll', label: 'Scroll' },
      { type: 'click', label: 'Click' },
      { type: 'type', label: 'Type text' },
      { type: 'press_key', label: 'Press key' },
      { type: 'capture_screenshot', label: 'Screenshot' },
      { type: 'close_browser', label: 'Close browser' },
    ],
  },
  {
    title: 'JavaScript & Data',
    items: [
      { type: 'evaluate_js', label: 'Run JavaScript' },
      { type: 'extract_text', label: 'Extract text' },
    ],
  },
];

// Icon (symbol-font name) and colour of each kept type.
export const STEP_LOOKS: Readonly<Record<BuilderStepType, { icon: string; color: string }>> = {
  open_browser: { icon: 'open_in_browser', color: '#2f6fed' },
  goto: { icon: 'link', color: '#1f8a70' },
  wait: { icon: 'hourglass_empty', color: '#8a6d00' },
  scroll: { icon: 'swap_vert', color: '#6b5bd2' },
  click: { icon: 'ads_click', color: '#d9480f' },
  type: { icon: 'keyboard', color: '#0b7285' },
  press_key: { icon: 'keyboard_return', color: '#5c7cfa' },
  evaluate_js: { icon: 'code', color: '#c2255c' },
  extract_text: { icon: 'text_snippet', color: '#2b8a3e' },
  capture_screenshot: { icon: 'screenshot_monitor', color: '#495057' },
  close_browser: { icon: 'close', color: '#868e96' },
};

export function stepLook(type: string): { icon: string; color: string } {
  return isBuilderStepType(type) ? STEP_LOOKS[type] : { icon: 'help', color: '#868e96' };
}
