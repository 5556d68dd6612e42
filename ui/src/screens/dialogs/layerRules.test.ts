import { describe, expect, it } from 'vitest';
import { initialFocusIndex, nextTabStop, outermostZ, ownZ, staysLive, topLayerIndex, type FocusCandidate } from './layerRules';

const step = (position: string, zIndex: string) => ({ position, zIndex });

describe('stacking levels', () => {
  it.each([
    ['a positioned element with a z-index', [step('fixed', '1200')], 1200],
    ['a static element, whose z-index draws nothing', [step('static', '1200')], 0],
    ['"auto"', [step('fixed', 'auto')], 0],
    ['a dialog inside a layer of 60 lies on 60, whatever its own', [step('fixed', '1200'), step('static', 'auto'), step('fixed', '60')], 60],
    ['a dialog inside the workspace keeps its own', [step('fixed', '1200'), step('relative', 'auto'), step('static', 'auto')], 1200],
    ['no positioned element at all', [step('static', 'auto'), step('static', 'auto')], 0],
  ])('%s', (_, steps, level) => {
    expect(outermostZ(steps)).toBe(level);
  });

  it('reads a negative z-index and refuses what is no number', () => {
    expect(ownZ(step('absolute', '-1'))).toBe(-1);
    expect(ownZ(step('absolute', ''))).toBeNull();
  });
});

describe('the top layer', () => {
  // Layers by their level, listed in document order unless `order` says otherwise.
  const top = (levels: number[], order = levels.map((_, index) => index)) => topLayerIndex(levels, (a, b) => order[a] > order[b]);

  it.each([
    ['none open', [], -1],
    ['one', [1200], 0],
    ['the page dialogs over the sign-in dialog', [1100, 1200], 1],
    ['the policy gate over a sign-in dialog opened later', [1200, 1100], 0],
    ['of two on one level, the later in the document', [1200, 1200], 1],
    ['a Workflows dialog under the feedback dialog', [1000, 1200, 60], 1],
  ])('%s', (_, levels, expected) => {
    expect(top(levels)).toBe(expected);
  });

  it('goes by the document, not by the order of opening', () => {
    // The dialog opened second stands earlier in the document, so it is drawn under the first.
    expect(top([1200, 1200], [1, 0])).toBe(0);
  });
});

describe('what stays live beside the top layer', () => {
  it.each([
    ['the toasts over a dialog', 9000, 1200, false, true],
    ['the feedback button over the onboarding wizard', 1050, 1000, false, true],
    ['the feedback button under a page dialog', 1050, 1200, false, false],
    ['a layer on the same level', 1200, 1200, false, false],
    ['content without a level', null, 1000, false, false],
    ['the toasts beside a layer that blocks everything', 9000, 1200, true, false],
  ])('%s', (_, siblingZ, topZ, blocking, live) => {
    expect(staysLive(siblingZ, topZ, blocking)).toBe(live);
  });
});

describe('Tab inside a layer', () => {
  it.each([
    ['forward from the first', 3, 0, true, false, 1],
    ['forward from the last cycles to the first', 3, 2, true, false, 0],
    ['backward from the first cycles to the last', 3, 0, true, true, 2],
    ['backward from the middle', 3, 1, true, true, 0],
    ['from outside the layer, forward to the first', 3, 0, false, false, 0],
    ['from outside the layer, backward to the last', 3, 0, false, true, 2],
    ['from the dialog box before every stop', 3, 0, false, false, 0],
    ['from a text area after the second stop, forward', 3, 2, false, false, 2],
    ['from a text area after the second stop, backward', 3, 2, false, true, 1],
    ['from after the last stop, forward, cycles', 3, 3, false, false, 0],
    ['with one stop, forward stays on it', 1, 0, true, false, 0],
    ['with one stop, backward stays on it', 1, 0, true, true, 0],
    ['with none', 0, 0, false, false, -1],
  ])('%s', (_, count, at, exact, backwards, expected) => {
    expect(nextTabStop(count, at, exact, backwards)).toBe(expected);
  });

  it('never leaves a layer over forty presses either way', () => {
    let at = 0;
    for (let press = 0; press < 40; press += 1) {
      at = nextTabStop(4, at, true, press % 3 === 0);
      expect(at).toBeGreaterThanOrEqual(0);
      expect(at).toBeLessThan(4);
    }
  });
});

describe('the first focus of an opening layer', () => {
  const stop = (kind: Partial<FocusCandidate>): FocusCandidate => ({
    autofocus: false,
    field: false,
    primary: false,
    danger: false,
    footer: false,
    close: false,
    ...kind,
  });
  const close = stop({ close: true });
  const cancel = stop({ footer: true });

  it.each([
    ['a form: its first field, not the close button before it', [close, stop({ field: true }), stop({ field: true }), stop({ footer: true, primary: true })], 1],
    ['a dialog marking its own start', [close, stop({ field: true }), stop({ autofocus: true })], 2],
    ['a question: its main button', [close, cancel, stop({ footer: true, primary: true })], 2],
    ['a deletion: cancel, never the delete button', [close, stop({ footer: true, primary: true, danger: true }), cancel], 2],
    ['a preview without a foot: its first action, not the close button', [close, stop({}), stop({})], 1],
    ['a card with only its close button', [close], 0],
    ['nothing to focus', [], -1],
  ])('%s', (_, candidates, expected) => {
    expect(initialFocusIndex(candidates)).toBe(expected);
  });
});
