import { describe, expect, it, vi } from 'vitest';
import { activateOnKeys, type ActivationKey } from './keyActivation';

// A key event on `row`, pressed on the row itself or on a control inside it.
function press(key: string, { onInner = false, ctrlKey = false, altKey = false, metaKey = false } = {}) {
  const row = {};
  const event = { key, currentTarget: row, target: onInner ? {} : row, ctrlKey, altKey, metaKey, preventDefault: vi.fn() };
  return event;
}

describe('keys of an element that stands as a button', () => {
  it.each([
    ['Enter acts', press('Enter'), undefined, true],
    ['Space acts', press(' '), undefined, true],
    ['another key does nothing', press('a'), undefined, false],
    ['Tab passes by', press('Tab'), undefined, false],
    ['Enter on the delete icon inside is the icon\'s', press('Enter', { onInner: true }), undefined, false],
    ['Space on a control inside is the control\'s', press(' ', { onInner: true }), undefined, false],
    ['Control+Enter is left to the page', press('Enter', { ctrlKey: true }), undefined, false],
    ['Alt+Space is left to the browser', press(' ', { altKey: true }), undefined, false],
    ['Meta+Enter is left to the page', press('Enter', { metaKey: true }), undefined, false],
    ['a diagram card takes Enter', press('Enter'), ['Enter'], true],
    ['a diagram card leaves Space to the canvas', press(' '), ['Enter'], false],
  ] as const)('%s', (_name, event, keys, acts) => {
    const action = vi.fn();
    activateOnKeys(action, keys as readonly ActivationKey[] | undefined)(event as never);
    expect(action).toHaveBeenCalledTimes(acts ? 1 : 0);
    // A key that acts must not also scroll the page or submit a form; one that does not is left as it was.
    expect(event.preventDefault).toHaveBeenCalledTimes(acts ? 1 : 0);
  });
});
