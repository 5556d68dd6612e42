// The keys of an element that stands as a button without being one (role="button" with tabIndex 0, where the
// element's layout or library leaves no room for a real <button>): Enter and Space do what a click does, as
// on a real button. A key pressed on a control inside the element (the delete icon of a run row) belongs to
// that control, so that Enter on the icon deletes instead of opening the row; a key held with Control, Alt or
// Meta is left to the browser and the page's shortcuts.
import type { KeyboardEvent } from 'react';

export type ActivationKey = 'Enter' | ' ';

export function activateOnKeys(action: () => void, keys: readonly ActivationKey[] = ['Enter', ' ']) {
  return (event: Pick<KeyboardEvent, 'key' | 'target' | 'currentTarget' | 'ctrlKey' | 'altKey' | 'metaKey' | 'preventDefault'>) => {
    if (event.target !== event.currentTarget || event.ctrlKey || event.altKey || event.metaKey) return;
    if (!(keys as readonly string[]).includes(event.key)) return;
    // Space would scroll the page, and Enter would reach a form around the element.
    event.preventDefault();
    action();
  };
}
