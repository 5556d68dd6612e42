// The graph behind a flow diagram: the flow's nodes and groups as the diagram sees them (visible ids, display
// ids of collapsed groups), the links between them in a fixed order, and the flow's main path.

export interface FlowNodeJson {
  id: string;
  type?: string;
  label?: string;
  icon?: string;
  params?: Record<string, unknown> | null;
  next?: string | null;
  on_error?: string | null;
  group?: string | null;
  note?: string;
}

export interface FlowGroupJson {
  id: string;
  label?: string;
  icon?: string;
  subtitle?: string;
}

export interface FlowJson {
  nodes?: FlowNodeJson[] | null;
  groups?: FlowGroupJson[] | null;
}

export const EDGE_KINDS = ['next', 'yes', 'no', 'body', 'loop', 'error'] as const;
export type EdgeKind = (typeof EDGE_KINDS)[number];

export interface GraphEdge {
  from: string;
  to: string;
  kind: EdgeKind;
}

export interface GraphGroup {
  id: string;
  meta: FlowGroupJson | null;
  members: FlowNodeJson[];
  collapsed: boolean;
}

export interface FlowGraph {
  nodes: Map<string, FlowNodeJson>;
  groups: Map<string, GraphGroup>;
  visible: string[];
  // The group of each visible id: a member's group, a group id's own id, "" for ungrouped nodes.
  groupOf: Map<string, string>;
  edges: GraphEdge[];
}

const priority = (kind: EdgeKind) => EDGE_KINDS.indexOf(kind);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function isErrorReturn(node: FlowNodeJson | undefined): boolean {
  if (!node || node.type !== 'return') return false;
  const params = node.params ?? {};
  return Boolean(params.error) || Boolean(params.error_code) || Boolean(params.save_error) || params.ok === false;
}

export function buildGraph(flow: FlowJson | null | undefined, collapsedGroups: ReadonlySet<string>): FlowGraph {
  const nodes = new Map<string, FlowNodeJson>();
  for (const node of flow?.nodes ?? []) {
    if (node && typeof node.id === 'string' && !nodes.has(node.id)) nodes.set(node.id, node);
  }
  const metas = new Map<string, FlowGroupJson>();
  for (const group of flow?.groups ?? []) if (group && typeof group.id === 'string' && !metas.has(group.id)) metas.set(group.id, group);

  const groups = new Map<string, GraphGroup>();
  const visible: string[] = [];
  const groupOf = new Map<string, string>();
  for (const node of nodes.values()) {
    const groupId = text(node.group);
    if (groupId) {
      let group = groups.get(groupId);
      if (!group) {
        group = { id: groupId, meta: metas.get(groupId) ?? null, members: [], collapsed: collapsedGroups.has(groupId) };
        groups.set(groupId, group);
        visible.push(groupId);
        groupOf.set(groupId, groupId);
      }
      group.members.push(node);
      if (group.collapsed) continue;
    }
    visible.push(node.id);
    groupOf.set(node.id, groupId);
  }

  const displayId = (id: string) => {
    const groupId = text(nodes.get(id)?.group);
    return groupId && groups.get(groupId)?.collapsed ? groupId : id;
  };
  const exists = (id: unknown): id is string => typeof id === 'string' && id !== '' && nodes.has(id);

  const raw: GraphEdge[] = [];
  for (const node of nodes.values()) {
    if (node.type === 'return') continue;
    const params = node.params ?? {};
    if (node.type === 'condition') {
      if (exists(params.if_true)) raw.push({ from: node.id, to: params.if_true, kind: 'yes' });
      if (exists(params.if_false)) raw.push({ from: node.id, to: params.if_false, kind: 'no' });
    } else if (exists(node.next)) raw.push({ from: node.id, to: node.next, kind: 'next' });
    if (node.type === 'loop' && exists(params.first_body_node)) raw.push({ from: node.id, to: params.first_body_node, kind: 'body' });
    if (node.on_error !== node.next && exists(node.on_error)) raw.push({ from: node.id, to: node.on_error, kind: 'error' });
  }
  // The last nodes of a loop's body lead back to the loop.
  const loopBacks: GraphEdge[] = [];
  for (const loop of nodes.values()) {
    if (loop.type !== 'loop') continue;
    const first = loop.params?.first_body_node;
    if (!exists(first)) continue;
    const seen = new Set<string>([first]);
    const stack = [first];
    while (stack.length > 0) {
      const id = stack.pop() as string;
      for (const link of raw) {
        if (link.from === id && link.to !== loop.id && !seen.has(link.to)) {
          seen.add(link.to);
          stack.push(link.to);
        }
      }
    }
    for (const id of seen) {
      const node = nodes.get(id);
      if (node && node.type !== 'return' && node.type !== 'condition' && !node.next) loopBacks.push({ from: id, to: loop.id, kind: 'loop' });
    }
  }

  const edges: GraphEdge[] = [];
  const taken = new Set<string>();
  const keep = (edge: GraphEdge) => {
    const key = `${edge.from}\u0000${edge.to}`;
    if (edge.from === edge.to || taken.has(key)) return;
    taken.add(key);
    edges.push(edge);
  };
  for (const group of groups.values()) if (!group.collapsed && group.members.length > 0) keep({ from: group.id, to: group.members[0].id, kind: 'next' });
  const ordered = [...raw, ...loopBacks].map((edge, index) => ({ edge, index })).sort((a, b) => priority(a.edge.kind) - priority(b.edge.kind) || a.index - b.index);
  for (const { edge } of ordered) {
    let to = displayId(edge.to);
    const targetGroup = text(nodes.get(edge.to)?.group);
    const group = targetGroup ? groups.get(targetGroup) : undefined;
    if (group && !group.collapsed && group.members[0]?.id === edge.to && text(nodes.get(edge.from)?.group) !== targetGroup) to = group.id;
    keep({ from: displayId(edge.from), to, kind: edge.kind });
  }
  const position = new Map(visible.map((id, index) => [id, index]));
  const at = (id: string) => position.get(id) ?? Number.MAX_SAFE_INTEGER;
  const sorted = edges.map((edge, index) => ({ edge, index })).sort((a, b) => at(a.edge.from) - at(b.edge.from) || priority(a.edge.kind) - priority(b.edge.kind) || a.index - b.index);
  return { nodes, groups, visible, groupOf, edges: sorted.map(({ edge }) => edge) };
}

// A visible node of type return; a group id is never one.
export function isPlainReturn(graph: FlowGraph, id: string): boolean {
  return !graph.groups.has(id) && graph.visible.includes(id) && graph.nodes.get(id)?.type === 'return';
}

function isGoodEnd(graph: FlowGraph, id: string): boolean {
  const group = graph.groups.get(id);
  if (group) return group.collapsed && group.members.some((member) => member.type === 'return' && !isErrorReturn(member));
  return isPlainReturn(graph, id) && !isErrorReturn(graph.nodes.get(id));
}

// The longest path from the first visible id, preferring one that ends at a successful return.
export function mainPath(graph: FlowGraph): string[] {
  const start = graph.visible[0];
  if (start === undefined) return [];
  const forward = graph.edges.filter((edge) => edge.kind !== 'error' && edge.kind !== 'body' && edge.kind !== 'loop');
  const backEdges = new Set<GraphEdge>();
  const reached = new Set<string>();
  const onStack = new Set<string>();
  const walk = (id: string) => {
    reached.add(id);
    onStack.add(id);
    for (const edge of forward) {
      if (edge.from !== id) continue;
      if (onStack.has(edge.to)) backEdges.add(edge);
      else if (!reached.has(edge.to)) walk(edge.to);
    }
    onStack.delete(id);
  };
  walk(start);
  const usable = forward.filter((edge) => !backEdges.has(edge));
  const needsGoodEnd = [...reached].some((id) => isGoodEnd(graph, id));
  const allowedEnd = (id: string) => (needsGoodEnd ? isGoodEnd(graph, id) : !usable.some((edge) => edge.from === id));

  const length = new Map<string, number>();
  const chosen = new Map<string, string>();
  const measure = (id: string): number => {
    const known = length.get(id);
    if (known !== undefined) return known;
    length.set(id, 0);
    let best = 0;
    let bestId: string | null = null;
    for (const edge of usable) {
      if (edge.from !== id) continue;
      const next = measure(edge.to);
      if (next > 0 && next > best) {
        best = next;
        bestId = edge.to;
      }
    }
    const result = bestId !== null ? best + 1 : allowedEnd(id) ? 1 : 0;
    if (bestId !== null) chosen.set(id, bestId);
    length.set(id, result);
    return result;
  };
  measure(start);
  const path = [start];
  const seen = new Set(path);
  let current = chosen.get(start);
  while (current !== undefined && !seen.has(current)) {
    path.push(current);
    seen.add(current);
    current = chosen.get(current);
  }
  return path;
}
