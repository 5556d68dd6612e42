import { describe, expect, it } from 'vitest';
import { PointerHold, revealShift } from './viewMoves';

describe('view moves under a held pointer', () => {
  // A hold whose put-off moves run only when the test lets the release's turn come.
  const hold = () => {
    const turns: (() => void)[] = [];
    return { hold: new PointerHold((run) => turns.push(run)), nextTurn: () => turns.splice(0).forEach((run) => run()) };
  };

  it('moves at once while no button is held', () => {
    const { hold: pointer } = hold();
    const moves: string[] = [];
    pointer.run('fit', () => moves.push('fit'));
    expect(moves).toEqual(['fit']);
  });

  it('puts a move off until after the release, keeping only the latest of each slot', () => {
    const { hold: pointer, nextTurn } = hold();
    const moves: string[] = [];
    pointer.press();
    pointer.run('fit', () => moves.push('fit 1'));
    pointer.run('follow', () => moves.push('follow'));
    pointer.run('fit', () => moves.push('fit 2'));
    expect(moves).toEqual([]);
    pointer.release();
    // The click that ends the press is handled before the view moves.
    expect(moves).toEqual([]);
    nextTurn();
    expect(moves).toEqual(['fit 2', 'follow']);
    nextTurn();
    expect(moves).toEqual(['fit 2', 'follow']);
  });

  it('keeps waiting when a new press comes before the release turn, and drops what a view forgot', () => {
    const { hold: pointer, nextTurn } = hold();
    const moves: string[] = [];
    pointer.press();
    pointer.run('fit', () => moves.push('fit'));
    pointer.run('gone', () => moves.push('gone'));
    pointer.forget('gone');
    pointer.release();
    pointer.press();
    nextTurn();
    expect(moves).toEqual([]);
    pointer.release();
    pointer.release();
    nextTurn();
    expect(moves).toEqual(['fit']);
  });
});

describe('bringing a focused item into view', () => {
  const VIEW = { left: 0, top: 0, right: 400, bottom: 300 };
  it.each([
    ['inside', { left: 50, top: 50, right: 150, bottom: 90 }, { dx: 0, dy: 0 }],
    ['past the right edge', { left: 380, top: 50, right: 420, bottom: 90 }, { dx: -36, dy: 0 }],
    ['before the left and top edges', { left: -100, top: -40, right: -60, bottom: -10 }, { dx: 116, dy: 56 }],
    ['below the bottom edge', { left: 50, top: 500, right: 150, bottom: 540 }, { dx: 0, dy: -256 }],
    ['wider than the view: its start shows', { left: 100, top: 50, right: 900, bottom: 90 }, { dx: -84, dy: 0 }],
  ])('%s', (_name, item, shift) => expect(revealShift(item, VIEW, 16)).toEqual(shift));
});
