// How diagram links look: the base style of each kind of link, and the colouring that shows which links a
// run has taken.
import type { EdgeKind } from './graph';

export type NodeState = 'idle' | 'running' | 'done' | 'error' | string;

export interface EdgeStyle {
  stroke: string;
  width: number;
  dash: string | null;
  opacity: number;
  label: 'YES' | 'NO' | null;
  labelColor: string | null;
  solidLabel: boolean;
  animated: boolean;
}

export const EDGE_COLORS = {
  success: 'var(--ok, #157f3f)',
  failure: 'var(--danger, #c0362c)',
  warning: 'var(--warn, #a9660a)',
  info: 'var(--info, #1f6fb2)',
  muted: 'var(--text-muted, #726b66)',
  faint: 'var(--text-faint, #a29a91)',
} as const;

export function baseEdgeStyle(kind: EdgeKind, onMainPath: boolean): EdgeStyle {
  const plain = { label: null, labelColor: null, solidLabel: true, animated: false, dash: null, opacity: 1 };
  switch (kind) {
    case 'yes':
      return { ...plain, stroke: EDGE_COLORS.success, width: onMainPath ? 2.25 : 1.75, label: 'YES', labelColor: EDGE_COLORS.success };
    case 'no':
      return { ...plain, stroke: EDGE_COLORS.failure, width: onMainPath ? 2.25 : 1.75, label: 'NO', labelColor: EDGE_COLORS.failure };
    case 'error':
      return { ...plain, stroke: EDGE_COLORS.failure, width: 1.25, dash: '5 4', opacity: 0.6 };
    case 'loop':
      return { ...plain, stroke: EDGE_COLORS.warning, width: 1.75, dash: '6 4' };
    case 'body':
      return { ...plain, stroke: EDGE_COLORS.warning, width: 1.75 };
    default:
      return onMainPath ? { ...plain, stroke: EDGE_COLORS.muted, width: 2.25 } : { ...plain, stroke: EDGE_COLORS.faint, width: 1.5 };
  }
}

// The state of a diagram id for edge colouring: its own, or for a group header without one, "done" once any
// member has left "idle".
export function diagramState(id: string, states: Readonly<Record<string, NodeState>>, groupMembers: ReadonlyMap<string, readonly string[]>): NodeState {
  if (Object.hasOwn(states, id)) return states[id];
  const members = groupMembers.get(id);
  if (members) return members.some((member) => (states[member] ?? 'idle') !== 'idle') ? 'done' : 'idle';
  return 'idle';
}

export interface ColouredEdge {
  from: string;
  to: string;
  kind: EdgeKind;
  onMainPath: boolean;
}

export function runEdgeStyle(edge: ColouredEdge, states: Readonly<Record<string, NodeState>>, groupMembers: ReadonlyMap<string, readonly string[]>): EdgeStyle {
  const base = baseEdgeStyle(edge.kind, edge.onMainPath);
  if (!Object.values(states).some((state) => state !== 'idle')) return base;
  const source = diagramState(edge.from, states, groupMembers);
  const target = diagramState(edge.to, states, groupMembers);
  const branch = edge.kind === 'yes' || edge.kind === 'no';
  const taken = (target === 'done' || target === 'running' || target === 'error') && source === (edge.kind === 'error' ? 'error' : 'done');
  if (taken) {
    const stroke = target === 'running' ? EDGE_COLORS.info : target === 'error' ? EDGE_COLORS.failure : EDGE_COLORS.success;
    return { ...base, stroke, width: Math.max(base.width, 2.5), opacity: 1, animated: target === 'running' };
  }
  if (branch && source === 'done') return { ...base, opacity: 0.3, solidLabel: false };
  return { ...base, opacity: Math.min(base.opacity, 0.4), solidLabel: false };
}
