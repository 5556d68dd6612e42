import { describe, expect, it } from 'vitest';
import { rovingTarget, type Orientation } from './roving';

describe('rovingTarget', () => {
  // [key, current, count, orientation, expected]
  const cases: [string, number, number, Orientation, number | null][] = [
    ['ArrowDown', 0, 3, 'vertical', 1],
    ['ArrowDown', 2, 3, 'vertical', 0],
    ['ArrowUp', 0, 3, 'vertical', 2],
    ['ArrowUp', 2, 3, 'vertical', 1],
    ['ArrowRight', 1, 3, 'horizontal', 2],
    ['ArrowLeft', 0, 3, 'horizontal', 2],
    ['Home', 2, 3, 'vertical', 0],
    ['End', 0, 3, 'horizontal', 2],
    // The arrows across the group's direction, and other keys, are left to the page.
    ['ArrowRight', 0, 3, 'vertical', null],
    ['ArrowDown', 0, 3, 'horizontal', null],
    ['Enter', 0, 3, 'vertical', null],
    ['Tab', 0, 3, 'vertical', null],
    // With the focus on no member yet, the arrows enter the group at its ends.
    ['ArrowDown', -1, 3, 'vertical', 0],
    ['ArrowUp', -1, 3, 'vertical', 2],
    // An empty group has nowhere to go.
    ['ArrowDown', 0, 0, 'vertical', null],
  ];
  it.each(cases)('%s from %i of %i (%s) goes to %s', (key, current, count, orientation, expected) => {
    expect(rovingTarget(key, current, count, orientation)).toBe(expected);
  });
});
