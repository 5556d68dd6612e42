import { describe, expect, it } from 'vitest';
import { answerWhenStillThere, focusLostWith } from './focusKeeper';

const BODY = { tag: 'body' };
const gone = { isConnected: false };
const here = { isConnected: true };
const other = { tag: 'button' };

describe('the workspace takes the focus', () => {
  it.each([
    ['when the focused card went away and the focus fell to the body', gone, BODY, false, true],
    ['when the focus fell to nothing at all', gone, null, false, true],
    ['not while a modal layer gives the focus back by its own rules', gone, BODY, true, false],
    ['not when the element is still in the page (a click on a blank part)', here, BODY, false, false],
    ['not when the focus already went elsewhere (the sidebar)', gone, other, false, false],
    ['not when nothing in the workspace had the focus', null, BODY, false, false],
  ])('%s', (_name, last, active, layerOpen, expected) => {
    expect(focusLostWith(last, active, BODY, layerOpen)).toBe(expected);
  });
});

describe('a focus that fell to the body from an element still in the page', () => {
  it.each([
    ['is left where the user put it with a press elsewhere', true, true, 'leave'],
    ['is left even when the element cannot take it now', false, true, 'leave'],
    ['goes back to an element moved within the page', true, false, 'refocus'],
    ['waits for a disabled element, or its replacement', false, false, 'wait'],
  ] as const)('%s', (_name, focusable, pointedElsewhere, expected) => {
    expect(answerWhenStillThere(focusable, pointedElsewhere)).toBe(expected);
  });
});
