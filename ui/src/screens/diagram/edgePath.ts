// How a routed link is drawn: its computed points snapped onto the handles the view measured, a polyline with
// rounded corners, the arrowhead at its end and the place of its label.
import type { Point } from './routing';

// Ends further than this from the handles mean the nodes were moved; the link then takes the view's path.
export const SNAP_DISTANCE = 14;
const STRAIGHTEN_DISTANCE = 3;
export const CORNER_RADIUS = 8;
const LABEL_DISTANCE = 30;

const distance = (a: Point, b: Point) => Math.hypot(a.x - b.x, a.y - b.y);

// The points with their ends on the handles, or null when an end is too far off. The point next to a moved
// end slides along its axis so the segment stays straight.
export function snapToHandles(points: readonly Point[], source: Point, target: Point): Point[] | null {
  if (points.length < 2) return null;
  const last = points.length - 1;
  if (distance(points[0], source) > SNAP_DISTANCE || distance(points[last], target) > SNAP_DISTANCE) return null;
  const snapped = points.map((point) => ({ ...point }));
  if (snapped.length === 2) {
    snapped[0] = { ...source };
    snapped[1] = { ...target };
    if (Math.abs(snapped[1].x - snapped[0].x) <= STRAIGHTEN_DISTANCE) snapped[1].x = snapped[0].x;
    else if (Math.abs(snapped[1].y - snapped[0].y) <= STRAIGHTEN_DISTANCE) snapped[1].y = snapped[0].y;
    return snapped;
  }
  const [first, second] = [points[0], snapped[1]];
  if (first.x === points[1].x) second.x = source.x;
  else if (first.y === points[1].y) second.y = source.y;
  snapped[0] = { ...source };
  const [end, before] = [points[last], snapped[last - 1]];
  if (end.x === points[last - 1].x) before.x = target.x;
  else if (end.y === points[last - 1].y) before.y = target.y;
  snapped[last] = { ...target };
  return snapped;
}

const round = (value: number) => Math.round(value * 100) / 100;

// An SVG path through the points whose corners are rounded by min(8, half of each adjoining segment).
export function roundedPath(points: readonly Point[], radius: number = CORNER_RADIUS): string {
  if (points.length === 0) return '';
  const parts = [`M ${round(points[0].x)} ${round(points[0].y)}`];
  for (let index = 1; index < points.length - 1; index += 1) {
    const [before, corner, after] = [points[index - 1], points[index], points[index + 1]];
    const inLength = distance(before, corner);
    const outLength = distance(corner, after);
    const r = Math.min(radius, inLength / 2, outLength / 2);
    if (r <= 0) {
      parts.push(`L ${round(corner.x)} ${round(corner.y)}`);
      continue;
    }
    const start = { x: corner.x + ((before.x - corner.x) / inLength) * r, y: corner.y + ((before.y - corner.y) / inLength) * r };
    const end = { x: corner.x + ((after.x - corner.x) / outLength) * r, y: corner.y + ((after.y - corner.y) / outLength) * r };
    parts.push(`L ${round(start.x)} ${round(start.y)}`, `Q ${round(corner.x)} ${round(corner.y)} ${round(end.x)} ${round(end.y)}`);
  }
  const end = points[points.length - 1];
  parts.push(`L ${round(end.x)} ${round(end.y)}`);
  return parts.join(' ');
}

export interface Arrowhead {
  // The path of the filled triangle.
  path: string;
  // Where the line ends: the middle of the arrowhead's base.
  base: Point;
  length: number;
}

// A filled arrowhead whose tip is `tip` and that points along `direction`: length 4 + 1.6 × the stroke width,
// half-width 0.55 × its length.
export function arrowhead(tip: Point, direction: Point, strokeWidth: number): Arrowhead {
  const length = 4 + 1.6 * strokeWidth;
  const half = 0.55 * length;
  const norm = Math.hypot(direction.x, direction.y) || 1;
  const ux = direction.x / norm;
  const uy = direction.y / norm;
  const base = { x: tip.x - ux * length, y: tip.y - uy * length };
  const left = { x: base.x - uy * half, y: base.y + ux * half };
  const right = { x: base.x + uy * half, y: base.y - ux * half };
  return {
    path: `M ${round(tip.x)} ${round(tip.y)} L ${round(left.x)} ${round(left.y)} L ${round(right.x)} ${round(right.y)} Z`,
    base,
    length,
  };
}

// The polyline shortened so that it ends at the arrowhead's base instead of poking through its tip.
export function shortenEnd(points: readonly Point[], by: number): Point[] {
  const result = points.map((point) => ({ ...point }));
  if (result.length < 2) return result;
  const last = result.length - 1;
  const segment = distance(result[last - 1], result[last]);
  if (segment <= by) return result;
  const ratio = (segment - by) / segment;
  result[last] = { x: result[last - 1].x + (result[last].x - result[last - 1].x) * ratio, y: result[last - 1].y + (result[last].y - result[last - 1].y) * ratio };
  return result;
}

export function pathLength(points: readonly Point[]): number {
  let total = 0;
  for (let index = 1; index < points.length; index += 1) total += distance(points[index - 1], points[index]);
  return total;
}

// The point min(30, half the path's length) along the path from its start.
export function labelPoint(points: readonly Point[]): Point {
  if (points.length === 0) return { x: 0, y: 0 };
  let left = Math.min(LABEL_DISTANCE, pathLength(points) / 2);
  for (let index = 1; index < points.length; index += 1) {
    const segment = distance(points[index - 1], points[index]);
    if (segment >= left && segment > 0) {
      const ratio = left / segment;
      return { x: points[index - 1].x + (points[index].x - points[index - 1].x) * ratio, y: points[index - 1].y + (points[index].y - points[index - 1].y) * ratio };
    }
    left -= segment;
  }
  return { ...points[points.length - 1] };
}

// The direction a link arrives in at a target handle: down into the top, right into the left side, left into
// the right side.
export function arrivalDirection(handle: string | null | undefined): Point {
  if (handle === 'l' || handle === 'l2') return { x: 1, y: 0 };
  if (handle === 'r2') return { x: -1, y: 0 };
  return { x: 0, y: 1 };
}

// The direction a link leaves a source handle in.
export function departureDirection(handle: string | null | undefined): Point {
  if (handle === 'r') return { x: 1, y: 0 };
  if (handle === 'sl') return { x: -1, y: 0 };
  return { x: 0, y: 1 };
}
