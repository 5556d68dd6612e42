import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { baseEdgeStyle, runEdgeStyle } from './edgeStyle';
import { buildGridLayout } from './layout';
import { LaneTable, groupBoxes, routeEdges, simplifyPoints } from './routing';
import { buildGraph, isErrorReturn, mainPath, type FlowJson, type FlowNodeJson } from './graph';
import { nodeCategory, nodeIcon } from './nodeLook';
import { SAVED_LAYOUT_PREFIX, applySavedPositions, forgetSavedPositions, readSavedPositions, saveSavedPositions } from './savedPositions';

const node = (id: string, type: string, extra: Partial<FlowNodeJson> = {}): FlowNodeJson => ({ id, type, ...extra });
const edgesOf = (flow: FlowJson, collapsed: string[] = []) => buildGraph(flow, new Set(collapsed)).edges.map((edge) => `${edge.from}-${edge.kind}->${edge.to}`);
const pathOf = (flow: FlowJson, collapsed: string[] = []) => mainPath(buildGraph(flow, new Set(collapsed)));

describe('flow graph', () => {
  it('links a linear flow and keeps the first of repeated ids', () => {
    const flow = { nodes: [node('a', 'goto', { next: 'b' }), node('b', 'click', { next: 'c' }), node('c', 'return'), node('a', 'wait', { next: 'c' })] };
    const graph = buildGraph(flow, new Set());
    expect(graph.visible).toEqual(['a', 'b', 'c']);
    expect(graph.nodes.get('a')?.type).toBe('goto');
    expect(edgesOf(flow)).toEqual(['a-next->b', 'b-next->c']);
    expect(pathOf(flow)).toEqual(['a', 'b', 'c']);
  });

  it('links conditions, errors and missing targets as written', () => {
    const flow = {
      nodes: [
        node('c', 'condition', { params: { if_true: 'y', if_false: 'n' }, next: 'ignored', on_error: 'e' }),
        node('y', 'click', { next: 'gone', on_error: 'gone' }),
        node('n', 'return', { next: 'y' }),
        node('e', 'return', { params: { ok: false } }),
      ],
    };
    expect(edgesOf(flow)).toEqual(['c-yes->y', 'c-no->n', 'c-error->e']);
  });

  it('leads the last body nodes of a loop back to it, and draws nothing for a missing body', () => {
    const flow = {
      nodes: [
        node('l', 'loop', { params: { first_body_node: 'b' }, next: 'end' }),
        node('b', 'click', { next: 'c' }),
        node('c', 'extract'),
        node('end', 'return'),
      ],
    };
    expect(edgesOf(flow)).toEqual(['l-next->end', 'l-body->b', 'b-next->c', 'c-loop->l']);
    const broken = { nodes: [node('l', 'loop', { params: { first_body_node: 'none' }, next: 'end' }), node('b', 'click'), node('end', 'return')] };
    expect(edgesOf(broken)).toEqual(['l-next->end']);
  });

  it('attaches links to a collapsed group header, and into an open group at its header', () => {
    const flow = {
      nodes: [
        node('a', 'goto', { next: 'g1' }),
        node('g1', 'click', { group: 'login', next: 'g2' }),
        node('g2', 'type', { group: 'login', next: 'z' }),
        node('z', 'return'),
      ],
      groups: [{ id: 'login', label: 'Đăng nhập' }],
    };
    const open = buildGraph(flow, new Set());
    expect(open.visible).toEqual(['a', 'login', 'g1', 'g2', 'z']);
    expect(open.groupOf.get('g2')).toBe('login');
    expect(open.groupOf.get('a')).toBe('');
    expect(edgesOf(flow)).toEqual(['a-next->login', 'login-next->g1', 'g1-next->g2', 'g2-next->z']);
    expect(pathOf(flow)).toEqual(['a', 'login', 'g1', 'g2', 'z']);
    const closed = buildGraph(flow, new Set(['login']));
    expect(closed.visible).toEqual(['a', 'login', 'z']);
    expect(edgesOf(flow, ['login'])).toEqual(['a-next->login', 'login-next->z']);
  });

  it.each([
    [{ error: 'x' }, true],
    [{ error_code: 'E1' }, true],
    [{ save_error: true }, true],
    [{ ok: false }, true],
    [{ ok: 0 }, false],
    [{ error: '' }, false],
  ])('a return with params %j is an error return: %s', (params, expected) => expect(isErrorReturn(node('r', 'return', { params }))).toBe(expected));

  it('follows the branch to the successful return even when the failing one is longer', () => {
    const flow = {
      nodes: [
        node('c', 'condition', { params: { if_true: 'ok', if_false: 'n1' } }),
        node('n1', 'click', { next: 'n2' }),
        node('n2', 'click', { next: 'bad' }),
        node('bad', 'return', { params: { ok: false } }),
        node('ok', 'return'),
      ],
    };
    expect(pathOf(flow)).toEqual(['c', 'ok']);
  });

  it('takes the longest path without a successful return, and survives cycles', () => {
    const flow = {
      nodes: [
        node('c', 'condition', { params: { if_true: 'a', if_false: 'b1' } }),
        node('a', 'click'),
        node('b1', 'click', { next: 'b2' }),
        node('b2', 'click', { next: 'c' }),
      ],
    };
    expect(pathOf(flow)).toEqual(['c', 'b1', 'b2']);
    expect(pathOf({ nodes: [] })).toEqual([]);
    expect(pathOf(null as unknown as FlowJson)).toEqual([]);
  });
});

describe('node look', () => {
  it.each([
    [{ type: 'goto' }, 'open_in_new', 'nav'],
    [{ type: 'wait' }, 'hourglass_empty', 'action'],
    [{ type: 'screenshot' }, 'screenshot_monitor', 'media'],
    [{ type: 'set_var' }, 'edit_note', 'control'],
    [{ type: 'human_pause' }, 'pause_circle', 'io'],
    [{ type: 'mystery', icon: 'star' }, 'star', 'io'],
    [{ type: 'constructor' }, 'play_circle', 'io'],
  ])('%j has icon %s and category %s', (given, icon, category) => {
    expect(nodeIcon(given)).toBe(icon);
    expect(nodeCategory(given.type)).toBe(category);
  });
});

describe('saved positions', () => {
  let entries: Map<string, string>;
  beforeEach(() => {
    entries = new Map();
    vi.stubGlobal('localStorage', {
      getItem: (key: string) => entries.get(key) ?? null,
      setItem: (key: string, value: string) => void entries.set(key, value),
      removeItem: (key: string) => void entries.delete(key),
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it('moves only the items that have a saved position, and forgets them on request', () => {
    const items = [
      { id: 'a', position: { x: 0, y: 0 } },
      { id: 'b', position: { x: 5, y: 5 } },
    ];
    saveSavedPositions('f1', { a: { x: 40, y: 10 } });
    expect(entries.has(`${SAVED_LAYOUT_PREFIX}f1`)).toBe(true);
    expect(applySavedPositions(items, 'f1')).toEqual([
      { id: 'a', position: { x: 40, y: 10 } },
      { id: 'b', position: { x: 5, y: 5 } },
    ]);
    expect(applySavedPositions(items, 'other')).toEqual(items);
    forgetSavedPositions('f1');
    expect(readSavedPositions('f1')).toBeNull();
  });

  it.each([['not json'], ['[1,2]'], ['"text"']])('reads %s as nothing saved', (stored) => {
    entries.set(`${SAVED_LAYOUT_PREFIX}f`, stored);
    expect(readSavedPositions('f')).toBeNull();
  });

  it('drops malformed points and ignores a storage that throws', () => {
    entries.set(`${SAVED_LAYOUT_PREFIX}f`, '{"a":{"x":1,"y":2},"b":{"x":"1"},"c":null}');
    expect(readSavedPositions('f')).toEqual({ a: { x: 1, y: 2 } });
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    });
    expect(readSavedPositions('f')).toBeNull();
    expect(() => saveSavedPositions('f', {})).not.toThrow();
  });
});

describe('grid layout', () => {
  const cellsOf = (flow: FlowJson, collapsed: string[] = []) =>
    Object.fromEntries([...buildGridLayout(flow, new Set(collapsed), false, new Set()).cells].map(([id, cell]) => [id, `${cell.row}:${cell.col}`]));

  it('puts a linear flow down the first column', () => {
    const flow = { nodes: [node('a', 'goto', { next: 'b' }), node('b', 'click', { next: 'c' }), node('c', 'return')] };
    const layout = buildGridLayout(flow, new Set(), false, new Set());
    expect(cellsOf(flow)).toEqual({ a: '0:0', b: '1:0', c: '2:0' });
    expect(layout.rects.get('b')).toEqual({ x: 0, y: 66 + 40, width: 340, height: 66 });
    expect(layout.height).toBe(300);
  });

  it('puts a return reached only from a condition beside it', () => {
    const flow = {
      nodes: [
        node('c', 'condition', { params: { if_true: 'next', if_false: 'stop' } }),
        node('next', 'click', { next: 'done' }),
        node('done', 'return'),
        node('stop', 'return', { params: { ok: false } }),
      ],
    };
    expect(cellsOf(flow)).toEqual({ c: '0:0', next: '1:0', done: '2:0', stop: '0:1' });
  });

  it('sends a side branch down a free column as one chain', () => {
    const flow = {
      nodes: [
        node('c', 'condition', { params: { if_true: 'ok', if_false: 'r1' } }),
        node('ok', 'return'),
        node('r1', 'click', { next: 'r2' }),
        node('r2', 'click', { next: 'bad' }),
        node('bad', 'return', { params: { error: 'x' } }),
      ],
    };
    expect(cellsOf(flow)).toEqual({ c: '0:0', ok: '1:0', r1: '0:1', r2: '1:1', bad: '2:1' });
  });

  it('places ids off every path after the rest, and boxes grouped nodes narrower', () => {
    const flow = {
      nodes: [node('a', 'goto', { next: 'g1' }), node('g1', 'click', { group: 'G', next: 'z' }), node('z', 'return'), node('lost', 'wait')],
    };
    const layout = buildGridLayout(flow, new Set(), true, new Set(['a']));
    expect(Object.fromEntries([...layout.cells].map(([id, cell]) => [id, `${cell.row}:${cell.col}`]))).toEqual({
      a: '0:0',
      G: '1:0',
      g1: '2:0',
      z: '3:0',
      lost: '4:1',
    });
    expect(layout.rects.get('g1')?.width).toBe(214);
    expect(layout.rects.get('a')?.height).toBe(146);
    // The group's first row and the row after its last are pushed down by the group gap.
    expect(layout.rects.get('G')?.y).toBe(146 + 40 + 58);
    expect(buildGridLayout({ nodes: [] }, new Set(), false, new Set())).toMatchObject({ width: 0, height: 0 });
  });
});

describe('edge colouring', () => {
  const members = new Map([['G', ['g1', 'g2']]]);
  const edge = (from: string, to: string, kind: 'next' | 'yes' | 'no' | 'error' | 'loop' = 'next', onMainPath = true) => ({ from, to, kind, onMainPath });

  it.each([
    ['next', true, 'var(--text-muted, #726b66)', 2.25, null, 1],
    ['next', false, 'var(--text-faint, #a29a91)', 1.5, null, 1],
    ['yes', false, 'var(--ok, #157f3f)', 1.75, null, 1],
    ['error', true, 'var(--danger, #c0362c)', 1.25, '5 4', 0.6],
    ['loop', true, 'var(--warn, #a9660a)', 1.75, '6 4', 1],
  ] as const)('%s (main path %s) looks as its kind says', (kind, main, stroke, width, dash, opacity) =>
    expect(baseEdgeStyle(kind, main)).toMatchObject({ stroke, width, dash, opacity }),
  );

  it('keeps the base style before a run', () => {
    expect(runEdgeStyle(edge('a', 'b', 'yes'), { a: 'idle' }, members)).toEqual(baseEdgeStyle('yes', true));
  });

  it.each([
    ['a taken link into a running node', edge('a', 'b'), { a: 'done', b: 'running' }, { stroke: 'var(--info, #1f6fb2)', width: 2.5, opacity: 1, animated: true }],
    ['a taken link into a failed node', edge('a', 'b'), { a: 'done', b: 'error' }, { stroke: 'var(--danger, #c0362c)', opacity: 1 }],
    ['an error link out of a failed node', edge('a', 'e', 'error'), { a: 'error', e: 'done' }, { stroke: 'var(--ok, #157f3f)', opacity: 1 }],
    ['an error link out of a finished node', edge('a', 'e', 'error'), { a: 'done', e: 'done' }, { opacity: 0.4 }],
    ['the branch not taken', edge('c', 'n', 'no'), { c: 'done', y: 'done' }, { opacity: 0.3, solidLabel: false }],
    ['a link not reached yet', edge('b', 'c', 'yes'), { a: 'running' }, { opacity: 0.4, solidLabel: false }],
    ['a link into a group that has run', edge('a', 'G'), { a: 'done', g1: 'done' }, { stroke: 'var(--ok, #157f3f)', opacity: 1 }],
    ['a link into a group not started', edge('a', 'G'), { a: 'done', g1: 'idle' }, { opacity: 0.4 }],
  ])('draws %s', (_name, given, states, expected) => expect(runEdgeStyle(given, states, members)).toMatchObject(expected));
});

describe('link routing', () => {
  const route = (flow: FlowJson, collapsed: string[] = []) => {
    const layout = buildGridLayout(flow, new Set(collapsed), false, new Set());
    return { layout, edges: routeEdges(layout) };
  };

  it('joins a linear flow with straight links down the main path', () => {
    const { edges } = route({ nodes: [node('a', 'goto', { next: 'b' }), node('b', 'click', { next: 'c' }), node('c', 'return')] });
    expect(edges.map((edge) => [edge.sourceHandle, edge.targetHandle, edge.points.length, edge.onMainPath, edge.isBack])).toEqual([
      ['b', 't', 2, true, false],
      ['b', 't', 2, true, false],
    ]);
    expect(edges[0].points).toEqual([
      { x: 170, y: 66 },
      { x: 170, y: 106 },
    ]);
  });

  it('joins a return beside its condition at the side height', () => {
    const { edges, layout } = route({
      nodes: [node('c', 'condition', { params: { if_true: 'd', if_false: 'stop' } }), node('d', 'return'), node('stop', 'return', { params: { ok: false } })],
    });
    const side = edges.find((edge) => edge.to === 'stop');
    expect(side).toMatchObject({ sourceHandle: 'r', targetHandle: 'l', kind: 'no', onMainPath: false });
    expect(side?.points).toEqual([
      { x: 340, y: 24 },
      { x: layout.rects.get('stop')?.x, y: 24 },
    ]);
  });

  it('brings a loop back up through a lane left of the loop node', () => {
    const { edges, layout } = route({
      nodes: [
        node('l', 'loop', { params: { first_body_node: 'b' }, next: 'end' }),
        node('end', 'return'),
        node('b', 'click', { next: 'c' }),
        node('c', 'extract'),
      ],
    });
    const back = edges.find((edge) => edge.kind === 'loop');
    expect(back).toMatchObject({ from: 'c', to: 'l', targetHandle: 'r2', isBack: true });
    const loopRect = layout.rects.get('l')!;
    expect(back?.points.at(-1)).toEqual({ x: loopRect.x + loopRect.width, y: loopRect.y + 46 });
  });

  it('shares a lane per target handle and kind, and spaces overlapping lanes', () => {
    const lanes = new LaneTable([
      { left: 0, right: 340 },
      { left: 436, right: 776 },
    ]);
    const first = lanes.request(1, 'x|l2|next', 100, 200);
    expect(lanes.request(1, 'x|l2|next', 150, 300)).toBe(first);
    expect(lanes.request(1, 'y|l2|next', 303, 400)).toBe(first - 14);
    expect(lanes.request(1, 'z|l2|next', 500, 600)).toBe(first);
    expect(lanes.request(0, 'w|l2|next', 0, 10)).toBe(-20);
    expect(lanes.request(2, 'v|r2|no', 0, 10)).toBe(796);
  });

  it('simplifies repeated and straight-run points', () => {
    expect(
      simplifyPoints([
        { x: 0, y: 0 },
        { x: 0.2, y: 0.3 },
        { x: 0, y: 10 },
        { x: 0, y: 20 },
        { x: 10, y: 20 },
      ]),
    ).toEqual([
      { x: 0, y: 0 },
      { x: 0, y: 20 },
      { x: 10, y: 20 },
    ]);
  });

  it('boxes an open group around its header and members', () => {
    const { layout, edges } = route({
      nodes: [node('a', 'goto', { next: 'g1' }), node('g1', 'click', { group: 'G', next: 'g2' }), node('g2', 'click', { group: 'G', next: 'z' }), node('z', 'return')],
    });
    const [box] = groupBoxes(layout, edges);
    const header = layout.rects.get('G')!;
    const last = layout.rects.get('g2')!;
    expect(box).toEqual({ id: 'G', x: header.x - 22, y: header.y - 6, width: header.width + 44, height: last.y + last.height + 22 - (header.y - 6) });
    expect(groupBoxes(route({ nodes: [node('g1', 'click', { group: 'G' })] }, ['G']).layout, [])).toEqual([]);
  });
});
