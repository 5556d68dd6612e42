// The rules the modal layers of the interface follow (modalLayer.ts applies them to the page): which open
// layer is on top, what stays live beside it, where Tab goes and what takes the focus when a layer opens.
// They read no page, so that they can be checked on their own.

// One element on the way from a layer up to the document's body, as its computed style gives it.
export interface StackingStep {
  position: string;
  zIndex: string;
}

// The stacking level a layer is drawn on among the page's other layers: the z-index of its outermost
// positioned ancestor that has one (a dialog inside another layer's box lies on that layer's level), or 0.
// `steps` go from the layer up to the body.
export function outermostZ(steps: readonly StackingStep[]): number {
  let level = 0;
  for (const step of steps) {
    const z = ownZ(step);
    if (z !== null) level = z;
  }
  return level;
}

// The z-index an element sets for itself, or null when it sets none (static, or "auto").
export function ownZ(step: StackingStep): number | null {
  if (step.position === 'static' || step.zIndex === 'auto' || step.zIndex === '') return null;
  const z = Number.parseInt(step.zIndex, 10);
  return Number.isFinite(z) ? z : null;
}

// The open layer on top: the highest level, and of layers on one level the one later in the document (which
// is drawn above). `follows(a, b)` tells whether layer a comes after layer b in the document. -1 when none.
export function topLayerIndex(levels: readonly number[], follows: (a: number, b: number) => boolean): number {
  let top = -1;
  levels.forEach((level, index) => {
    if (top < 0 || level > levels[top] || (level === levels[top] && follows(index, top))) top = index;
  });
  return top;
}

// Whether something beside the top layer stays usable: only what is drawn above it (the toasts, the feedback
// button over the onboarding wizard), and nothing at all beside a layer that blocks the whole interface.
export function staysLive(siblingZ: number | null, topZ: number, blocking: boolean): boolean {
  return !blocking && siblingZ !== null && siblingZ > topZ;
}

// Where Tab (or Shift+Tab) moves the focus among a layer's `count` tab stops, cycling at both ends. `at` is the
// index of the focused stop when `exact`, otherwise the number of stops before the focused element (0 when
// the focus is outside the layer). -1 when the layer has no stop.
export function nextTabStop(count: number, at: number, exact: boolean, backwards: boolean): number {
  if (count <= 0) return -1;
  if (exact) return (at + (backwards ? -1 : 1) + count) % count;
  const before = Math.min(Math.max(at, 0), count);
  return backwards ? (before - 1 + count) % count : before % count;
}

// What a tab stop of an opening layer is, for the choice of the first focus.
export interface FocusCandidate {
  // Marked by its dialog as the one to start on.
  autofocus: boolean;
  // A field the user can type in or set (not a read-only one).
  field: boolean;
  // The dialog's main button.
  primary: boolean;
  // A button that destroys something: never the first focus by default, so that Enter cannot confirm a deletion
  // the user has not read.
  danger: boolean;
  // Among the dialog's closing buttons at its foot.
  footer: boolean;
  // The corner button that only closes the dialog.
  close: boolean;
}

// The stop that takes the focus when a layer opens: the one its dialog marks, else its first field, else its
// main button, else the first harmless button at its foot, else the first stop that does more than close, else
// the first stop. -1 when there is none (the dialog box itself takes the focus).
export function initialFocusIndex(candidates: readonly FocusCandidate[]): number {
  const rules: ((candidate: FocusCandidate) => boolean)[] = [
    (candidate) => candidate.autofocus,
    (candidate) => candidate.field,
    (candidate) => candidate.primary && !candidate.danger,
    (candidate) => candidate.footer && !candidate.danger,
    (candidate) => !candidate.danger && !candidate.close,
    () => true,
  ];
  for (const rule of rules) {
    const index = candidates.findIndex(rule);
    if (index >= 0) return index;
  }
  return -1;
}
