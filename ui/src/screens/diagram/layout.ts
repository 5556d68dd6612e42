// The grid layout of a flow diagram: the main path down the first column, side branches in free cells to the
// right, group members kept in their group's rows, and each box's rectangle from the column and row sizes.
import { buildGraph, isPlainReturn, mainPath, type FlowGraph, type FlowJson, type GraphEdge } from './graph';

export const NODE_WIDTH = 340;
export const CHILD_WIDTH = 214;
export const NODE_HEADER_H = 64;
export const NODE_THUMB_H = 80;
export const NODE_FOOTER_H = 0;
export const GROUP_HEADER_H = 60;
export const COL_GAP = 96;
export const ROW_GAP = 40;
export const GROUP_GAP = 36;
export const GROUP_PAD = 22;
export const MIN_HEIGHT = 300;
// How many columns right of its source a side branch may go looking for room.
const BRANCH_SEARCH_COLUMNS = 11;

export interface Cell {
  row: number;
  col: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface GridLayout {
  graph: FlowGraph;
  mainPath: string[];
  cells: Map<string, Cell>;
  rects: Map<string, Rect>;
  // Each column's left and right border: its centre ± half its width, widened to cover its boxes.
  columns: { left: number; right: number }[];
  width: number;
  height: number;
}

interface Pending {
  from: string | null;
  to: string;
}

// Places every visible id in a cell.
export function placeCells(graph: FlowGraph, path: readonly string[]): { cells: Map<string, Cell>; groupRows: { group: string; start: number; end: number }[] } {
  const cells = new Map<string, Cell>();
  const taken = new Map<string, string>();
  const onPath = new Set(path);
  const pending: Pending[] = [];
  const groupRows: { group: string; start: number; end: number }[] = [];
  let maxRow = -1;

  const key = (row: number, col: number) => `${row},${col}`;
  const free = (row: number, col: number) => !taken.has(key(row, col));
  const put = (id: string, row: number, col: number) => {
    cells.set(id, { row, col });
    taken.set(key(row, col), id);
    maxRow = Math.max(maxRow, row);
  };
  const groupOf = (id: string) => graph.groupOf.get(id) ?? '';
  const incoming = (id: string) => graph.edges.filter((edge) => edge.to === id).length;
  const isInlineEnd = (from: string, to: string) => isPlainReturn(graph, to) && incoming(to) === 1 && groupOf(to) === groupOf(from);
  const usableEdges = (id: string): GraphEdge[] =>
    graph.edges.filter((edge) => edge.from === id && edge.kind !== 'loop' && !cells.has(edge.to) && !onPath.has(edge.to));

  // Puts the inline ends of a placed id beside it and queues its other usable links as side branches.
  const afterPlacing = (id: string) => {
    for (const edge of usableEdges(id)) {
      if (cells.has(edge.to)) continue;
      if (isInlineEnd(id, edge.to)) {
        const { row, col } = cells.get(id) as Cell;
        let column = col + 1;
        while (!free(row, column)) column += 1;
        put(edge.to, row, column);
      } else pending.push({ from: id, to: edge.to });
    }
  };

  const placeBranch = (branch: Pending, minRow: number) => {
    if (cells.has(branch.to)) return;
    const chain = [branch.to];
    const chainGroup = groupOf(branch.to);
    for (;;) {
      const last = chain[chain.length - 1];
      if (isPlainReturn(graph, last)) break;
      const options = usableEdges(last).filter((edge) => !chain.includes(edge.to) && groupOf(edge.to) === chainGroup);
      if (options.length === 0) break;
      const pick =
        options.find((edge) => !isPlainReturn(graph, edge.to)) ?? options.find((edge) => !isInlineEnd(last, edge.to)) ?? options[options.length - 1];
      chain.push(pick.to);
    }
    const source = branch.from !== null ? cells.get(branch.from) : undefined;
    const sourceCol = source ? source.col : 0;
    for (let row = source ? Math.max(source.row, minRow) : minRow; ; row += 1) {
      for (let col = sourceCol + 1; col <= sourceCol + BRANCH_SEARCH_COLUMNS; col += 1) {
        if (!chain.every((_, index) => free(row + index, col))) continue;
        if (source && row === source.row) {
          let clear = true;
          for (let between = source.col + 1; between < col; between += 1) if (!free(row, between)) clear = false;
          if (!clear) continue;
        }
        chain.forEach((id, index) => put(id, row + index, col));
        chain.forEach(afterPlacing);
        return;
      }
    }
  };

  const closeGroup = (group: string, startRow: number) => {
    for (;;) {
      let best = -1;
      let bestRow = Number.POSITIVE_INFINITY;
      pending.forEach((branch, index) => {
        if (cells.has(branch.to) || groupOf(branch.to) !== group) return;
        const row = branch.from !== null ? (cells.get(branch.from)?.row ?? 0) : 0;
        if (row < bestRow) {
          bestRow = row;
          best = index;
        }
      });
      if (best < 0) break;
      const [branch] = pending.splice(best, 1);
      placeBranch(branch, startRow);
    }
    groupRows.push({ group, start: startRow, end: maxRow });
  };

  let currentGroup: string | null = null;
  let groupStart = 0;
  let row = -1;
  for (const id of path) {
    if (!graph.visible.includes(id) || cells.has(id)) continue;
    const group = groupOf(id);
    if (group !== currentGroup) {
      if (currentGroup !== null) closeGroup(currentGroup, groupStart);
      currentGroup = group;
      groupStart = maxRow + 1;
      row = groupStart;
    } else row += 1;
    while (!free(row, 0)) row += 1;
    put(id, row, 0);
    afterPlacing(id);
  }
  if (currentGroup !== null) closeGroup(currentGroup, groupStart);

  const order: string[] = [];
  for (const id of graph.visible) if (!order.includes(groupOf(id))) order.push(groupOf(id));
  for (const group of order) {
    const unplaced = graph.visible.filter((id) => groupOf(id) === group && !cells.has(id));
    if (unplaced.length === 0) continue;
    const start = maxRow + 1;
    for (const id of unplaced) {
      if (cells.has(id)) continue;
      if (graph.groups.has(id)) {
        put(id, start, 0);
        afterPlacing(id);
      } else pending.push({ from: null, to: id });
    }
    closeGroup(group, start);
  }
  return { cells, groupRows };
}

export function buildGridLayout(
  flow: FlowJson | null | undefined,
  collapsedGroups: ReadonlySet<string>,
  showThumbnails: boolean,
  screenshotIds: ReadonlySet<string>,
): GridLayout {
  const graph = buildGraph(flow, collapsedGroups);
  const path = mainPath(graph);
  const { cells, groupRows } = placeCells(graph, path);
  const rects = new Map<string, Rect>();
  if (cells.size === 0) return { graph, mainPath: path, cells, rects, columns: [], width: 0, height: 0 };

  const isHeader = (id: string) => graph.groups.has(id);
  const width = (id: string) => (isHeader(id) || (graph.groupOf.get(id) ?? '') === '' ? NODE_WIDTH : CHILD_WIDTH);
  const height = (id: string) =>
    isHeader(id) ? GROUP_HEADER_H : NODE_HEADER_H + 2 + NODE_FOOTER_H + (showThumbnails && screenshotIds.has(id) ? NODE_THUMB_H : 0);

  const columns = Math.max(...[...cells.values()].map((cell) => cell.col)) + 1;
  const rows = Math.max(...[...cells.values()].map((cell) => cell.row)) + 1;
  const colWidth = Array.from({ length: columns }, () => 0);
  const rowHeight = Array.from({ length: rows }, () => 0);
  for (const [id, cell] of cells) {
    if (!isHeader(id)) colWidth[cell.col] = Math.max(colWidth[cell.col], width(id));
    rowHeight[cell.row] = Math.max(rowHeight[cell.row], height(id));
  }
  const centres: number[] = [];
  let x = 0;
  for (let col = 0; col < columns; col += 1) {
    const span = colWidth[col] || CHILD_WIDTH;
    centres.push(x + span / 2);
    x += span + COL_GAP;
  }
  const realGroups = groupRows.filter((span) => span.group !== '' && span.end >= span.start);
  const tops: number[] = [];
  let y = 0;
  for (let row = 0; row < rows; row += 1) {
    if (row > 0 && realGroups.some((span) => span.start === row || span.end === row - 1)) y += GROUP_GAP + GROUP_PAD;
    tops.push(y);
    y += rowHeight[row] + ROW_GAP;
  }
  let right = 0;
  let bottom = 0;
  for (const [id, cell] of cells) {
    const rect = { x: centres[cell.col] - width(id) / 2, y: tops[cell.row], width: width(id), height: height(id) };
    rects.set(id, rect);
    right = Math.max(right, rect.x + rect.width);
    bottom = Math.max(bottom, rect.y + rect.height);
  }
  const borders = centres.map((centre, col) => ({ left: centre - (colWidth[col] || CHILD_WIDTH) / 2, right: centre + (colWidth[col] || CHILD_WIDTH) / 2 }));
  for (const [id, cell] of cells) {
    const rect = rects.get(id) as Rect;
    borders[cell.col].left = Math.min(borders[cell.col].left, rect.x);
    borders[cell.col].right = Math.max(borders[cell.col].right, rect.x + rect.width);
  }
  return { graph, mainPath: path, cells, rects, columns: borders, width: right, height: Math.max(MIN_HEIGHT, bottom) };
}
