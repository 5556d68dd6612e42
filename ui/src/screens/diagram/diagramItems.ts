// The items a flow diagram hands to the graph view: group boxes, group headers and step nodes placed by the
// grid layout, and the routed links with their styles. Pure functions of their inputs, so the screens can
// memoise them and the rules can be tested without a browser.
import type { Edge, Node } from '@xyflow/react';
import type { FlowGroupJson, FlowJson, FlowNodeJson } from './graph';
import { buildGridLayout, type GridLayout } from './layout';
import { runEdgeStyle, type EdgeStyle, type NodeState } from './edgeStyle';
import { nodeIcon } from './nodeLook';
import { groupBoxes, routeEdges, type GroupBox, type Point, type RoutedEdge, type SourceHandle, type TargetHandle } from './routing';

export const BOX_PREFIX = 'box_';
const Z_BOX = 0;
const Z_EDGE = 1;
const Z_NODE = 2;
const Z_HEADER = 3;

export interface DiagramLayout {
  layout: GridLayout;
  edges: RoutedEdge[];
  boxes: GroupBox[];
}

// A flow as the diagram reads it. Older flow files keep their nodes in an object keyed by id; those are read
// as a list in the object's order, each node taking its key as id when it has none.
export function asFlowJson(flowJson: unknown): FlowJson | null {
  if (!flowJson || typeof flowJson !== 'object' || Array.isArray(flowJson)) return null;
  const raw = flowJson as { nodes?: unknown; groups?: unknown };
  let nodes: FlowNodeJson[] = [];
  if (Array.isArray(raw.nodes)) nodes = raw.nodes.filter((node): node is FlowNodeJson => !!node && typeof node === 'object' && typeof (node as FlowNodeJson).id === 'string');
  else if (raw.nodes && typeof raw.nodes === 'object')
    nodes = Object.entries(raw.nodes as Record<string, unknown>)
      .filter(([, node]) => !!node && typeof node === 'object' && !Array.isArray(node))
      .map(([id, node]) => ({ id, ...(node as object) }) as FlowNodeJson)
      .filter((node) => typeof node.id === 'string');
  const groups = Array.isArray(raw.groups) ? raw.groups.filter((group): group is FlowGroupJson => !!group && typeof group === 'object' && typeof (group as FlowGroupJson).id === 'string') : [];
  return { nodes, groups };
}

export function buildDiagramLayout(
  flowJson: unknown,
  collapsedGroups: ReadonlySet<string>,
  showThumbnails: boolean,
  screenshotIds: ReadonlySet<string>,
): DiagramLayout {
  const layout = buildGridLayout(asFlowJson(flowJson), collapsedGroups, showThumbnails, screenshotIds);
  const edges = routeEdges(layout);
  return { layout, edges, boxes: groupBoxes(layout, edges) };
}

// The diagram's entries in their visible order, group headers included: the step list of run-to-here.
export function diagramEntries(diagram: DiagramLayout): string[] {
  return diagram.layout.graph.visible.filter((id) => diagram.layout.cells.has(id));
}

export interface WorkflowNodeData extends Record<string, unknown> {
  nodeId: string;
  type: string;
  label: string;
  iter: number | null;
  icon: string;
  grouped: boolean;
  groupId: string;
  params: Record<string, unknown>;
  note: string;
  state: NodeState;
  runTarget: boolean;
  onRunTo: (() => void) | null;
  runToText: string;
}

export interface WorkflowGroupData extends Record<string, unknown> {
  groupId: string;
  label: string;
  subtitle: string;
  memberCount: number;
  collapsed: boolean;
  memberIds: string[];
  icon: string;
  state: NodeState;
  onToggle: () => void;
}

export interface GroupBoxData extends Record<string, unknown> {
  groupId: string;
  state: NodeState;
}

export interface RoutedEdgeData extends Record<string, unknown> {
  points: Point[];
  stroke: string;
  width: number;
  dash: string | null;
  opacity: number;
  label: string | null;
  solidLabel: boolean;
  labelColor: string | null;
  handles: { source: SourceHandle; target: TargetHandle };
}

export type WorkflowNodeItem = Node<WorkflowNodeData, 'workflowNode'>;
export type WorkflowGroupItem = Node<WorkflowGroupData, 'workflowGroup'>;
export type GroupBoxItem = Node<GroupBoxData, 'groupBox'>;
export type DiagramItem = WorkflowNodeItem | WorkflowGroupItem | GroupBoxItem;
export type RoutedEdgeItem = Edge<RoutedEdgeData, 'routed'>;

export interface DiagramItemsInput {
  diagram: DiagramLayout;
  // Run to the entry with this id; none in the preview and the replay.
  runTo: ((entryId: string) => void) | null;
  runToText: (entryId: string) => string;
  runTargetId: string | null;
  runTargetIter: number | null;
  states: Readonly<Record<string, NodeState>>;
  onToggleGroup: (groupId: string) => void;
}

// The state of a group header and its box: error before running before all done.
export function groupState(memberIds: readonly string[], states: Readonly<Record<string, NodeState>>): NodeState {
  const of = (id: string) => states[id] ?? 'idle';
  if (memberIds.some((id) => of(id) === 'error')) return 'error';
  if (memberIds.some((id) => of(id) === 'running')) return 'running';
  if (memberIds.length > 0 && memberIds.every((id) => of(id) === 'done')) return 'done';
  return 'idle';
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function buildDiagramItems(input: DiagramItemsInput): { items: DiagramItem[]; edges: RoutedEdgeItem[] } {
  const { diagram, states } = input;
  const { graph, rects } = diagram.layout;
  const items: DiagramItem[] = [];
  const groupMembers = new Map<string, string[]>();
  for (const group of graph.groups.values()) groupMembers.set(group.id, group.members.map((member) => member.id));

  for (const box of diagram.boxes) {
    items.push({
      id: BOX_PREFIX + box.id,
      type: 'groupBox',
      position: { x: box.x, y: box.y },
      width: box.width,
      height: box.height,
      zIndex: Z_BOX,
      selectable: false,
      draggable: false,
      data: { groupId: box.id, state: groupState(groupMembers.get(box.id) ?? [], states) },
    });
  }
  for (const id of diagramEntries(diagram)) {
    const rect = rects.get(id);
    if (!rect) continue;
    const group = graph.groups.get(id);
    if (group) {
      const memberIds = group.members.map((member) => member.id);
      items.push({
        id,
        type: 'workflowGroup',
        position: { x: rect.x, y: rect.y },
        width: rect.width,
        height: rect.height,
        zIndex: Z_HEADER,
        selectable: false,
        draggable: false,
        data: {
          groupId: id,
          label: text(group.meta?.label) || id,
          subtitle: text(group.meta?.subtitle),
          memberCount: memberIds.length,
          collapsed: group.collapsed,
          memberIds,
          icon: text(group.meta?.icon) || 'folder',
          state: groupState(memberIds, states),
          onToggle: () => input.onToggleGroup(id),
        },
      });
      continue;
    }
    const node = graph.nodes.get(id) as FlowNodeJson;
    const groupId = graph.groupOf.get(id) ?? '';
    const params = node.params && typeof node.params === 'object' && !Array.isArray(node.params) ? node.params : {};
    items.push({
      id,
      type: 'workflowNode',
      position: { x: rect.x, y: rect.y },
      width: rect.width,
      height: rect.height,
      zIndex: Z_NODE,
      selectable: false,
      draggable: false,
      data: {
        nodeId: id,
        type: text(node.type),
        label: text(node.label) || id,
        iter: null,
        icon: nodeIcon(node),
        grouped: groupId !== '',
        groupId,
        params,
        note: text(node.note),
        state: states[id] ?? 'idle',
        runTarget: input.runTargetId === id && input.runTargetIter === null,
        onRunTo: input.runTo ? () => input.runTo?.(id) : null,
        runToText: input.runToText(id),
      },
    });
  }

  const edges = diagram.edges.map((edge, index): RoutedEdgeItem => {
    const style: EdgeStyle = runEdgeStyle(edge, states, groupMembers);
    return {
      id: `e_${index}_${edge.from}_${edge.to}`,
      type: 'routed',
      source: edge.from,
      target: edge.to,
      sourceHandle: edge.sourceHandle,
      targetHandle: edge.targetHandle,
      zIndex: Z_EDGE,
      selectable: false,
      animated: style.animated,
      data: {
        points: edge.points,
        stroke: style.stroke,
        width: style.width,
        dash: style.dash,
        opacity: style.opacity,
        label: style.label,
        solidLabel: style.solidLabel,
        labelColor: style.labelColor,
        handles: { source: edge.sourceHandle, target: edge.targetHandle },
      },
    };
  });
  return { items, edges };
}

// The group an item moves with: a header's own id, a box's group, or none for a step node.
export function itemGroup(item: Pick<DiagramItem, 'id' | 'type'>): string | null {
  if (item.type === 'workflowGroup') return item.id;
  if (item.type === 'groupBox') return item.id.slice(BOX_PREFIX.length);
  return null;
}

export interface PositionMove {
  id: string;
  position: { x: number; y: number };
}

// A moved group header or box takes its box, its header and its members along by the same offset. Moves of
// items that are not headers or boxes pass unchanged; an item that moves by itself keeps its own move.
export function withGroupMoves(items: readonly DiagramItem[], moves: readonly PositionMove[]): PositionMove[] {
  const byId = new Map(items.map((item) => [item.id, item]));
  const result = new Map(moves.map((move) => [move.id, move]));
  for (const move of moves) {
    const item = byId.get(move.id);
    const group = item ? itemGroup(item) : null;
    if (!item || group === null) continue;
    const dx = move.position.x - item.position.x;
    const dy = move.position.y - item.position.y;
    if (dx === 0 && dy === 0) continue;
    for (const other of items) {
      if (result.has(other.id)) continue;
      const belongs =
        other.id === group ||
        other.id === BOX_PREFIX + group ||
        (other.type === 'workflowNode' && (other.data as WorkflowNodeData).groupId === group);
      if (belongs) result.set(other.id, { id: other.id, position: { x: other.position.x + dx, y: other.position.y + dy } });
    }
  }
  return [...result.values()];
}

// What the preview lets the user drag: ungrouped step nodes, group boxes and group headers (by their grip).
export function previewDraggable(items: readonly DiagramItem[]): DiagramItem[] {
  return items.map((item) => {
    if (item.type === 'workflowGroup') return { ...item, draggable: true, dragHandle: '.wf-group-grip' };
    if (item.type === 'groupBox') return { ...item, draggable: true };
    return { ...item, draggable: !(item.data as WorkflowNodeData).grouped };
  });
}

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The bounding box of the items; a box without a known size counts as 340 wide and 64 high.
export function itemsBounds(items: readonly { position: { x: number; y: number }; width?: number; height?: number; measured?: { width?: number; height?: number } }[]): Bounds | null {
  if (items.length === 0) return null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const item of items) {
    const width = item.measured?.width ?? item.width ?? 340;
    const height = item.measured?.height ?? item.height ?? 64;
    left = Math.min(left, item.position.x);
    top = Math.min(top, item.position.y);
    right = Math.max(right, item.position.x + width);
    bottom = Math.max(bottom, item.position.y + height);
  }
  return { x: left, y: top, width: right - left, height: bottom - top };
}

const PREVIEW_MARGIN = 24;

// The preview's viewport for a canvas of W × H: zoom between 0.42 and 1 to fit with a margin of 24, centred
// horizontally, centred vertically when it fits and otherwise aligned to the top.
export function previewViewport(canvasWidth: number, canvasHeight: number, bounds: Bounds): { x: number; y: number; zoom: number } {
  const fit = Math.min((canvasWidth - 2 * PREVIEW_MARGIN) / Math.max(bounds.width, 1), (canvasHeight - 2 * PREVIEW_MARGIN) / Math.max(bounds.height, 1));
  const zoom = Math.min(1, Math.max(0.42, fit));
  const x = (canvasWidth - bounds.width * zoom) / 2 - bounds.x * zoom;
  const scaledHeight = bounds.height * zoom;
  const y = scaledHeight + 2 * PREVIEW_MARGIN <= canvasHeight ? (canvasHeight - scaledHeight) / 2 - bounds.y * zoom : PREVIEW_MARGIN - bounds.y * zoom;
  return { x, y, zoom };
}

// The first step node, in item order, that is running now and was not before; the live view follows it.
export function newlyRunning(items: readonly DiagramItem[], before: Readonly<Record<string, NodeState>>, now: Readonly<Record<string, NodeState>>): DiagramItem | null {
  for (const item of items) {
    if (item.type !== 'workflowNode') continue;
    if (now[item.id] === 'running' && before[item.id] !== 'running') return item;
  }
  return null;
}

// The mini-map colours step nodes by state; headers and boxes stay transparent.
export const MINIMAP_COLOURS: Readonly<Record<string, string>> = { done: '#3B6D11', running: '#185FA5', error: '#A32D2D' };

export function minimapColour(item: { type?: string; data?: Record<string, unknown> }): string {
  if (item.type !== 'workflowNode') return 'transparent';
  return MINIMAP_COLOURS[String(item.data?.state ?? 'idle')] ?? '#9ca3a0';
}

