// When and how far the diagram's view moves by itself. A fit or a follow of the running step never starts while a
// pointer button is held: the view would slide the pressed control away under the pointer and the release would
// land on the pane, so the click would be lost. And a control that takes the keyboard focus is brought into the
// view, as the browser does for a page's own controls.

type Work = () => void;

// Whether a pointer button is held anywhere in the page, and the view moves put off until it is released.
export class PointerHold {
  private pressed = false;
  private waiting = new Map<unknown, Work>();

  // `schedule` runs the moves put off after the release; the click that ends the press comes first.
  constructor(private readonly schedule: (run: Work) => void) {}

  get held(): boolean {
    return this.pressed;
  }

  press(): void {
    this.pressed = true;
  }

  release(): void {
    if (!this.pressed) return;
    this.pressed = false;
    this.schedule(() => this.flush());
  }

  // Runs `work` now when no button is held, else once it is released, in place of any work left in the same
  // `slot` meanwhile (only the latest fit of a view matters).
  run(slot: unknown, work: Work): void {
    if (!this.pressed) {
      this.waiting.delete(slot);
      work();
      return;
    }
    this.waiting.set(slot, work);
  }

  forget(slot: unknown): void {
    this.waiting.delete(slot);
  }

  private flush(): void {
    if (this.pressed) return;
    const works = [...this.waiting.values()];
    this.waiting.clear();
    for (const work of works) work();
  }
}

let pageHold: PointerHold | null = null;

// The page's one record of the held button, listening from its first use. A window that loses the focus
// mid-press never sends the release, so that counts as one.
export function pointerHold(): PointerHold {
  if (pageHold) return pageHold;
  const hold = new PointerHold((run) => setTimeout(run, 0));
  pageHold = hold;
  if (typeof window !== 'undefined') {
    const options = { capture: true, passive: true };
    window.addEventListener('pointerdown', () => hold.press(), options);
    window.addEventListener('pointerup', () => hold.release(), options);
    window.addEventListener('pointercancel', () => hold.release(), options);
    window.addEventListener('blur', () => hold.release());
  }
  return hold;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// How far the view must shift (in screen pixels, added to its offset) so that `item` lies inside `view` with
// `margin` to spare; an item larger than the view shows its start. Zero on an axis where it already lies inside.
export function revealShift(item: Box, view: Box, margin: number): { dx: number; dy: number } {
  const along = (start: number, end: number, viewStart: number, viewEnd: number): number => {
    const first = viewStart + margin;
    const last = viewEnd - margin;
    if (start < first || end - start > last - first) return first - start;
    if (end > last) return last - end;
    return 0;
  };
  return { dx: along(item.left, item.right, view.left, view.right), dy: along(item.top, item.bottom, view.top, view.bottom) };
}
