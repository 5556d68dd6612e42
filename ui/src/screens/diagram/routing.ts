// Routes every diagram link as an orthogonal polyline through lanes between the columns, and draws the boxes
// around open groups.
import type { EdgeKind } from './graph';
import { GROUP_PAD, type Cell, type GridLayout, type Rect } from './layout';

export const LANE_STEP = 14;
export const LANE_INSET = 20;
export const SIDE_Y = 24;
export const SIDE_Y2 = 46;
export const ENTRY_DROP = 20;
const LANE_MARGIN = 6;
const LANE_MIN_GAP = 8;
const DROP = 14;

export interface Point {
  x: number;
  y: number;
}

export type SourceHandle = 'b' | 'r' | 'sl';
export type TargetHandle = 't' | 'l' | 'l2' | 'r2';

export interface RoutedEdge {
  from: string;
  to: string;
  kind: EdgeKind;
  sourceHandle: SourceHandle;
  targetHandle: TargetHandle;
  points: Point[];
  onMainPath: boolean;
  isBack: boolean;
}

// Drops points that repeat the previous one and the middle points of straight runs.
export function simplifyPoints(points: readonly Point[]): Point[] {
  const distinct: Point[] = [];
  for (const point of points) {
    const last = distinct[distinct.length - 1];
    if (!last || Math.abs(last.x - point.x) > 0.5 || Math.abs(last.y - point.y) > 0.5) distinct.push(point);
  }
  return distinct.filter((point, index) => {
    if (index === 0 || index === distinct.length - 1) return true;
    const before = distinct[index - 1];
    const after = distinct[index + 1];
    return !((before.x === point.x && point.x === after.x) || (before.y === point.y && point.y === after.y));
  });
}

// Vertical channels beside the columns; links of one kind into the same handle of one node share a lane.
export class LaneTable {
  private readonly held = new Map<number, { key: string; k: number; from: number; to: number }[]>();

  constructor(private readonly columns: readonly { left: number; right: number }[]) {}

  // The x of lane k left of column `col` (right of the last column when col is past it).
  laneX(col: number, k: number): number {
    const last = this.columns.length - 1;
    if (col > last) return this.columns[last].right + LANE_INSET + LANE_STEP * k;
    const x = this.columns[col].left - LANE_INSET - LANE_STEP * k;
    return col === 0 ? x : Math.max(x, this.columns[col - 1].right + LANE_MIN_GAP);
  }

  request(col: number, key: string, y1: number, y2: number): number {
    const from = Math.min(y1, y2);
    const to = Math.max(y1, y2);
    let lanes = this.held.get(col);
    if (!lanes) this.held.set(col, (lanes = []));
    const mine = lanes.find((lane) => lane.key === key);
    if (mine) {
      mine.from = Math.min(mine.from, from);
      mine.to = Math.max(mine.to, to);
      return this.laneX(col, mine.k);
    }
    let k = 0;
    while (lanes.some((lane) => lane.k === k && lane.from - LANE_MARGIN <= to && lane.to + LANE_MARGIN >= from)) k += 1;
    lanes.push({ key, k, from, to });
    return this.laneX(col, k);
  }
}

export function routeEdges(layout: GridLayout): RoutedEdge[] {
  const { cells, rects, columns, mainPath } = layout;
  if (columns.length === 0) return [];
  const lanes = new LaneTable(columns);
  const occupied = new Set([...cells.values()].map((cell) => `${cell.row},${cell.col}`));
  const free = (row: number, col: number) => !occupied.has(`${row},${col}`);
  const freeColumn = (col: number, fromRow: number, toRow: number) => {
    for (let row = fromRow; row <= toRow; row += 1) if (!free(row, col)) return false;
    return true;
  };
  const freeRow = (row: number, fromCol: number, toCol: number) => {
    for (let col = fromCol; col <= toCol; col += 1) if (!free(row, col)) return false;
    return true;
  };
  const mainSteps = new Set(mainPath.slice(1).map((id, index) => `${mainPath[index]}\u0000${id}`));
  const routed: RoutedEdge[] = [];

  for (const edge of layout.graph.edges) {
    const S: Cell | undefined = cells.get(edge.from);
    const T: Cell | undefined = cells.get(edge.to);
    const s: Rect | undefined = rects.get(edge.from);
    const tr: Rect | undefined = rects.get(edge.to);
    if (!S || !T || !s || !tr) continue;
    const sCentre = s.x + s.width / 2;
    const tCentre = tr.x + tr.width / 2;
    const sBottom = s.y + s.height;
    const entry = tr.y - ENTRY_DROP;
    const laneKey = (handle: TargetHandle) => `${edge.to}|${handle}|${edge.kind}`;
    let sourceHandle: SourceHandle;
    let targetHandle: TargetHandle;
    let points: Point[];

    if (S.col === T.col && T.row > S.row && freeColumn(S.col, S.row + 1, T.row - 1)) {
      [sourceHandle, targetHandle] = ['b', 't'];
      points = [{ x: sCentre, y: sBottom }, { x: tCentre, y: tr.y }];
    } else if (S.row === T.row && T.col > S.col && freeRow(S.row, S.col + 1, T.col - 1)) {
      [sourceHandle, targetHandle] = ['r', 'l'];
      points = [{ x: s.x + s.width, y: s.y + SIDE_Y }, { x: tr.x, y: s.y + SIDE_Y }];
    } else if (T.col > S.col && T.row > S.row && freeRow(S.row, S.col + 1, T.col) && freeColumn(T.col, S.row, T.row - 1)) {
      [sourceHandle, targetHandle] = ['r', 't'];
      points = [{ x: s.x + s.width, y: s.y + SIDE_Y }, { x: tCentre, y: s.y + SIDE_Y }, { x: tCentre, y: tr.y }];
    } else if (T.col < S.col && T.row > S.row) {
      targetHandle = 't';
      if (freeColumn(S.col, S.row + 1, T.row - 1)) {
        sourceHandle = 'b';
        points = [{ x: sCentre, y: sBottom }, { x: sCentre, y: entry }, { x: tCentre, y: entry }, { x: tCentre, y: tr.y }];
      } else {
        sourceHandle = 'r';
        const laneX = lanes.request(S.col + 1, laneKey('t'), s.y + SIDE_Y2, entry);
        points = [
          { x: s.x + s.width, y: s.y + SIDE_Y2 },
          { x: laneX, y: s.y + SIDE_Y2 },
          { x: laneX, y: entry },
          { x: tCentre, y: entry },
          { x: tCentre, y: tr.y },
        ];
      }
    } else if (T.col < S.col && T.row <= S.row) {
      [sourceHandle, targetHandle] = ['b', 'r2'];
      const laneX = lanes.request(T.col + 1, laneKey('r2'), sBottom + DROP, tr.y + SIDE_Y2);
      points = [
        { x: sCentre, y: sBottom },
        { x: sCentre, y: sBottom + DROP },
        { x: laneX, y: sBottom + DROP },
        { x: laneX, y: tr.y + SIDE_Y2 },
        { x: tr.x + tr.width, y: tr.y + SIDE_Y2 },
      ];
    } else {
      targetHandle = 'l2';
      if (S.col === T.col) {
        sourceHandle = 'sl';
        const laneX = lanes.request(T.col, laneKey('l2'), s.y + SIDE_Y2, tr.y + SIDE_Y2);
        points = [{ x: s.x, y: s.y + SIDE_Y2 }, { x: laneX, y: s.y + SIDE_Y2 }, { x: laneX, y: tr.y + SIDE_Y2 }, { x: tr.x, y: tr.y + SIDE_Y2 }];
      } else {
        sourceHandle = 'b';
        const laneX = lanes.request(T.col, laneKey('l2'), sBottom + DROP, tr.y + SIDE_Y2);
        points = [
          { x: sCentre, y: sBottom },
          { x: sCentre, y: sBottom + DROP },
          { x: laneX, y: sBottom + DROP },
          { x: laneX, y: tr.y + SIDE_Y2 },
          { x: tr.x, y: tr.y + SIDE_Y2 },
        ];
      }
    }
    routed.push({
      from: edge.from,
      to: edge.to,
      kind: edge.kind,
      sourceHandle,
      targetHandle,
      points: simplifyPoints(points),
      onMainPath: mainSteps.has(`${edge.from}\u0000${edge.to}`),
      isBack: T.row < S.row || (T.row === S.row && T.col < S.col),
    });
  }
  return routed;
}

export interface GroupBox extends Rect {
  id: string;
}

// The box around each open group: its header, its members and the links between them, with padding.
export function groupBoxes(layout: GridLayout, edges: readonly RoutedEdge[]): GroupBox[] {
  const boxes: GroupBox[] = [];
  for (const group of layout.graph.groups.values()) {
    if (group.collapsed) continue;
    const ids = new Set([group.id, ...group.members.map((member) => member.id)]);
    const xs: number[] = [];
    const ys: number[] = [];
    for (const id of ids) {
      const rect = layout.rects.get(id);
      if (!rect) continue;
      xs.push(rect.x, rect.x + rect.width);
      ys.push(rect.y, rect.y + rect.height);
    }
    for (const edge of edges)
      if (ids.has(edge.from) && ids.has(edge.to))
        for (const point of edge.points) {
          xs.push(point.x);
          ys.push(point.y);
        }
    if (xs.length === 0) continue;
    const left = Math.min(...xs) - GROUP_PAD;
    const top = Math.min(...ys) - 6;
    boxes.push({ id: group.id, x: left, y: top, width: Math.max(...xs) + GROUP_PAD - left, height: Math.max(...ys) + GROUP_PAD - top });
  }
  return boxes;
}
