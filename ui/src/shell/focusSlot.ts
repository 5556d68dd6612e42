// The names by which controls that take one another's place are found (a profile's "Mở" and "Đóng", a run's
// "Chạy" and "Dừng", an extension's "Gỡ" and its confirmation): when the control with the focus goes away or is
// disabled, the focus goes to the first control of the same slot that can take it. The workspace's focus keeper
// (focusKeeper.ts) and the modal layers (modalLayer.ts) both hand the focus over this way.

export const FOCUS_SLOT = 'data-focus-slot';

// The attribute spread on each of the controls that take one another's place: `<button {...focusSlot('run')}>`.
export function focusSlot(name: string): { [FOCUS_SLOT]: string } {
  return { [FOCUS_SLOT]: name };
}

// Whether an element can take the focus now: in the page, shown, not disabled, not behind a modal layer.
export function canTakeFocus(element: Element): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !element.matches(':disabled') &&
    element.closest('[inert]') === null &&
    element.getClientRects().length > 0
  );
}

// The element that takes the focus for `held` within `root`: itself once it can, else the first control of its
// slot that can; null when none can yet.
export function replacementOf(held: Element, root: Element): HTMLElement | null {
  if (canTakeFocus(held) && root.contains(held)) return held;
  const slot = held.getAttribute(FOCUS_SLOT);
  if (!slot) return null;
  for (const candidate of root.querySelectorAll(`[${FOCUS_SLOT}="${CSS.escape(slot)}"]`)) {
    if (candidate !== held && canTakeFocus(candidate)) return candidate;
  }
  return null;
}
