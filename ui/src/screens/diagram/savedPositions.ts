// Positions the user gave diagram items by dragging, kept per flow in local storage. Unreadable entries count
// as none and a failed write is ignored: the computed layout is always a valid fallback.
import { localStorageOrNull } from '../../shell/persist';

export interface Point {
  x: number;
  y: number;
}

export const SAVED_LAYOUT_PREFIX = 'tz:preview-layout:v2:';

const isPoint = (value: unknown): value is Point =>
  typeof value === 'object' && value !== null && Number.isFinite((value as Point).x) && Number.isFinite((value as Point).y);

export function readSavedPositions(flowId: string): Record<string, Point> | null {
  try {
    const text = localStorageOrNull()?.getItem(SAVED_LAYOUT_PREFIX + flowId);
    if (!text) return null;
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
    return Object.fromEntries(Object.entries(value).filter(([, point]) => isPoint(point))) as Record<string, Point>;
  } catch {
    return null;
  }
}

export function saveSavedPositions(flowId: string, positions: Record<string, Point>): void {
  try {
    localStorageOrNull()?.setItem(SAVED_LAYOUT_PREFIX + flowId, JSON.stringify(positions));
  } catch {
    // The layout is only a convenience; the computed one stays.
  }
}

export function forgetSavedPositions(flowId: string): void {
  try {
    localStorageOrNull()?.removeItem(SAVED_LAYOUT_PREFIX + flowId);
  } catch {
    // Nothing stored is the same as nothing to forget.
  }
}

// Items whose id has a saved position take it; everything else is unchanged.
export function applySavedPositions<T extends { id: string; position: Point }>(items: readonly T[], flowId: string): T[] {
  const saved = readSavedPositions(flowId);
  if (!saved) return [...items];
  return items.map((item) => (Object.hasOwn(saved, item.id) ? { ...item, position: { x: saved[item.id].x, y: saved[item.id].y } } : item));
}
