import { describe, expect, it, vi } from 'vitest';
import {
  asFlowJson,
  buildDiagramItems,
  buildDiagramLayout,
  diagramEntries,
  groupState,
  itemsBounds,
  minimapColour,
  newlyRunning,
  previewDraggable,
  previewViewport,
  withGroupMoves,
  type DiagramItem,
  type WorkflowGroupData,
  type WorkflowNodeData,
} from './diagramItems';
import { arrowhead, labelPoint, roundedPath, shortenEnd, snapToHandles } from './edgePath';
import type { FlowNodeJson } from './graph';

const node = (id: string, type: string, extra: Partial<FlowNodeJson> = {}): FlowNodeJson => ({ id, type, ...extra });

// A flow with an ungrouped start, a group of two and a condition whose failing return sits beside it.
const FLOW = {
  nodes: [
    node('open', 'goto', { next: 'g1' }),
    node('g1', 'click', { group: 'login', next: 'g2' }),
    node('g2', 'type', { group: 'login', next: 'check' }),
    node('check', 'condition', { params: { if_true: 'done', if_false: 'fail' } }),
    node('done', 'return'),
    node('fail', 'return', { params: { ok: false } }),
  ],
  groups: [{ id: 'login', label: 'Đăng nhập', subtitle: 'Hai bước' }],
};

const build = (states: Record<string, string> = {}, collapsed: string[] = [], runTo: ((id: string) => void) | null = null) => {
  const diagram = buildDiagramLayout(FLOW, new Set(collapsed), false, new Set());
  return {
    diagram,
    ...buildDiagramItems({
      diagram,
      runTo,
      runToText: (id) => `run to ${id}`,
      runTargetId: 'g2',
      runTargetIter: null,
      states,
      onToggleGroup: vi.fn(),
    }),
  };
};
const byId = (items: DiagramItem[]) => new Map(items.map((item) => [item.id, item]));

describe('diagram items', () => {
  it('hands the view boxes, headers and nodes at their layout places, and routed links with their ids', () => {
    const { items, edges, diagram } = build();
    expect(items.map((item) => `${item.type}:${item.id}:${item.zIndex}`)).toEqual([
      'groupBox:box_login:0',
      'workflowNode:open:2',
      'workflowGroup:login:3',
      'workflowNode:g1:2',
      'workflowNode:g2:2',
      'workflowNode:check:2',
      'workflowNode:done:2',
      'workflowNode:fail:2',
    ]);
    const items_ = byId(items);
    const rect = diagram.layout.rects.get('g1')!;
    expect(items_.get('g1')).toMatchObject({ position: { x: rect.x, y: rect.y }, width: 214, height: 66 });
    expect(items_.get('g1')?.data).toMatchObject({ grouped: true, groupId: 'login', icon: 'mouse', label: 'g1', runTarget: false, onRunTo: null });
    expect(items_.get('g2')?.data).toMatchObject({ runTarget: true, runToText: 'run to g2' });
    expect(items_.get('login')?.data).toMatchObject({ label: 'Đăng nhập', subtitle: 'Hai bước', memberCount: 2, memberIds: ['g1', 'g2'], icon: 'folder', collapsed: false });
    expect(edges.map((edge) => edge.id)).toEqual(['e_0_open_login', 'e_1_login_g1', 'e_2_g1_g2', 'e_3_g2_check', 'e_4_check_done', 'e_5_check_fail']);
    const no = edges[5];
    expect(no).toMatchObject({ type: 'routed', sourceHandle: 'r', targetHandle: 'l', data: { label: 'NO', solidLabel: true, handles: { source: 'r', target: 'l' } } });
    expect(diagramEntries(diagram)).toEqual(['open', 'login', 'g1', 'g2', 'check', 'done', 'fail']);
  });

  it('calls the run-to callback with the entry id and reads node states by plain id', () => {
    const runTo = vi.fn();
    const { items, edges } = build({ open: 'done', g1: 'running', g1_2: 'error' }, [], runTo);
    const items_ = byId(items);
    (items_.get('check')?.data as WorkflowNodeData).onRunTo?.();
    expect(runTo).toHaveBeenCalledWith('check');
    expect((items_.get('g1')?.data as WorkflowNodeData).state).toBe('running');
    expect((items_.get('g2')?.data as WorkflowNodeData).state).toBe('idle');
    expect((items_.get('login')?.data as WorkflowGroupData).state).toBe('running');
    // The link into the group's header counts as taken once a member ran.
    expect(edges[0].data).toMatchObject({ stroke: 'var(--ok, #157f3f)', opacity: 1 });
    expect(edges[2].animated).toBe(false);
  });

  it('folds a collapsed group into its header, which the links then join', () => {
    const { items, edges } = build({}, ['login']);
    expect(items.map((item) => item.id)).toEqual(['open', 'login', 'check', 'done', 'fail']);
    expect((byId(items).get('login')?.data as WorkflowGroupData).collapsed).toBe(true);
    expect(edges.slice(0, 2).map((edge) => `${edge.source}->${edge.target}`)).toEqual(['open->login', 'login->check']);
  });

  it.each([
    [['error', 'running', 'done'], 'error'],
    [['running', 'done'], 'running'],
    [['done', 'done'], 'done'],
    [['done', 'idle'], 'idle'],
    [[], 'idle'],
  ])('a group whose members are %j is %s', (memberStates, expected) => {
    const states = Object.fromEntries(memberStates.map((state, index) => [`m${index}`, state]));
    expect(groupState(memberStates.map((_, index) => `m${index}`), states)).toBe(expected);
  });

  it('reads older flows whose nodes are an object keyed by id, and nothing from non-flows', () => {
    expect(asFlowJson({ nodes: { a: { type: 'goto', next: 'b' }, b: { type: 'return' }, bad: 3 } })?.nodes?.map((entry) => entry.id)).toEqual(['a', 'b']);
    expect(asFlowJson([1])).toBeNull();
    expect(asFlowJson({ nodes: [null, { id: 7 }, { id: 'x' }], groups: [{ id: 'g' }, 'no'] })).toEqual({ nodes: [{ id: 'x' }], groups: [{ id: 'g' }] });
    expect(build().items.length).toBeGreaterThan(0);
    expect(buildDiagramItems({ diagram: buildDiagramLayout(null, new Set(), false, new Set()), runTo: null, runToText: () => '', runTargetId: null, runTargetIter: null, states: {}, onToggleGroup: () => undefined })).toEqual({ items: [], edges: [] });
  });
});

describe('preview dragging', () => {
  it('lets the user drag ungrouped nodes, boxes and headers by their grip only', () => {
    const items = byId(previewDraggable(build().items));
    expect(items.get('open')?.draggable).toBe(true);
    expect(items.get('g1')?.draggable).toBe(false);
    expect(items.get('box_login')?.draggable).toBe(true);
    expect(items.get('login')).toMatchObject({ draggable: true, dragHandle: '.wf-group-grip' });
  });

  it('moves a group header, its box and its members by the same offset', () => {
    const { items } = build();
    const at = byId(items);
    const header = at.get('login')!.position;
    const moves = withGroupMoves(items, [{ id: 'login', position: { x: header.x + 40, y: header.y } }]);
    const moved = Object.fromEntries(moves.map((move) => [move.id, move.position]));
    expect(Object.keys(moved).sort()).toEqual(['box_login', 'g1', 'g2', 'login']);
    for (const id of ['box_login', 'g1', 'g2']) expect(moved[id]).toEqual({ x: at.get(id)!.position.x + 40, y: at.get(id)!.position.y });
  });

  it('moves the same group when its box is dragged, and leaves a single node alone', () => {
    const { items } = build();
    const at = byId(items);
    const box = at.get('box_login')!.position;
    const moved = withGroupMoves(items, [{ id: 'box_login', position: { x: box.x, y: box.y - 10 } }]);
    expect(moved.find((move) => move.id === 'g2')?.position).toEqual({ x: at.get('g2')!.position.x, y: at.get('g2')!.position.y - 10 });
    const single = withGroupMoves(items, [{ id: 'open', position: { x: 5, y: 5 } }]);
    expect(single).toEqual([{ id: 'open', position: { x: 5, y: 5 } }]);
  });
});

describe('fitting and following', () => {
  it('measures the items, counting unmeasured boxes as 340 by 64', () => {
    expect(itemsBounds([])).toBeNull();
    expect(itemsBounds([{ position: { x: 10, y: 20 } }, { position: { x: -5, y: 100 }, measured: { width: 100, height: 50 } }])).toEqual({ x: -5, y: 20, width: 355, height: 130 });
  });

  it.each([
    ['a small flow at full size, centred both ways', 800, 600, { x: 0, y: 0, width: 340, height: 200 }, { zoom: 1, x: 230, y: 200 }],
    ['a wide flow scaled to fit', 548, 600, { x: 0, y: 0, width: 1000, height: 100 }, { zoom: 0.5, x: 24, y: 275 }],
    ['a tall flow never below 0.42, top-aligned', 800, 400, { x: 0, y: 100, width: 340, height: 5000 }, { zoom: 0.42, x: 328.6, y: 24 - 42 }],
  ])('fits %s', (_name, width, height, bounds, expected) => {
    const viewport = previewViewport(width, height, bounds);
    expect(viewport.zoom).toBeCloseTo(expected.zoom);
    expect(viewport.x).toBeCloseTo(expected.x);
    expect(viewport.y).toBeCloseTo(expected.y);
  });

  it('follows only the first step that has just started running', () => {
    const { items } = build({ open: 'done', g1: 'running', g2: 'running' });
    expect(newlyRunning(items, { open: 'running' }, { open: 'done', g1: 'running', g2: 'running' })?.id).toBe('g1');
    expect(newlyRunning(items, { g1: 'running', g2: 'running' }, { g1: 'running', g2: 'running' })).toBeNull();
  });

  it('colours the mini-map by state and hides headers and boxes', () => {
    const { items } = build({ open: 'done', check: 'error' });
    const at = byId(items);
    expect(['open', 'check', 'done', 'login', 'box_login'].map((id) => minimapColour(at.get(id)!))).toEqual(['#3B6D11', '#A32D2D', '#9ca3a0', 'transparent', 'transparent']);
  });
});

describe('link drawing', () => {
  it('snaps the ends onto moved handles and keeps the segments straight', () => {
    const points = [
      { x: 100, y: 24 },
      { x: 200, y: 24 },
      { x: 200, y: 300 },
    ];
    expect(snapToHandles(points, { x: 104, y: 30 }, { x: 195, y: 303 })).toEqual([
      { x: 104, y: 30 },
      { x: 195, y: 30 },
      { x: 195, y: 303 },
    ]);
    expect(snapToHandles(points, { x: 100, y: 60 }, { x: 200, y: 300 })).toBeNull();
  });

  it('straightens a two-point link that is nearly vertical', () => {
    expect(snapToHandles([{ x: 0, y: 0 }, { x: 0, y: 100 }], { x: 1, y: 0 }, { x: 3, y: 100 })).toEqual([
      { x: 1, y: 0 },
      { x: 1, y: 100 },
    ]);
  });

  it('rounds corners by at most 8 and at most half of each segment', () => {
    expect(roundedPath([{ x: 0, y: 0 }, { x: 0, y: 100 }, { x: 6, y: 100 }])).toBe('M 0 0 L 0 97 Q 0 100 3 100 L 6 100');
    expect(roundedPath([{ x: 0, y: 0 }, { x: 0, y: 100 }, { x: 50, y: 100 }])).toBe('M 0 0 L 0 92 Q 0 100 8 100 L 50 100');
  });

  it('ends in an arrowhead sized by the stroke, with the line stopping at its base', () => {
    const head = arrowhead({ x: 0, y: 100 }, { x: 0, y: 1 }, 2.5);
    expect(head.length).toBe(8);
    expect(head.path).toBe('M 0 100 L -4.4 92 L 4.4 92 Z');
    expect(shortenEnd([{ x: 0, y: 0 }, { x: 0, y: 100 }], 8)).toEqual([{ x: 0, y: 0 }, { x: 0, y: 92 }]);
  });

  it('places a label 30 along the path, or halfway along a short one', () => {
    expect(labelPoint([{ x: 0, y: 0 }, { x: 20, y: 0 }, { x: 20, y: 100 }])).toEqual({ x: 20, y: 10 });
    expect(labelPoint([{ x: 0, y: 0 }, { x: 40, y: 0 }])).toEqual({ x: 20, y: 0 });
  });
});
