import { describe, expect, it } from 'vitest';
import { isRunnerDemo } from './entry';
import { applyThemeMode, parseStoredThemeMode } from './theme';

describe('entry switch', () => {
  it.each([
    ['?runnerdemo', true],
    ['?x=1&runnerdemo=1', true],
    ['?demo=runnerdemo', true],
    ['', false],
    ['?runner', false],
  ])('%s shows the runner demo: %s', (search, expected) => {
    expect(isRunnerDemo(search)).toBe(expected);
  });
});

describe('stored theme', () => {
  it.each([
    [null, 'system'],
    ['{"state":{"mode":"dark"},"version":0}', 'dark'],
    ['{"state":{"mode":"light"},"version":0}', 'light'],
    ['{"state":{"mode":"dark"},"version":1}', 'system'],
    ['{"state":{"mode":"sepia"},"version":0}', 'system'],
    ['{"state":{},"version":0}', 'system'],
    ['not json', 'system'],
    ['null', 'system'],
  ])('%s reads as %s', (stored, mode) => {
    expect(parseStoredThemeMode(stored)).toBe(mode);
  });

  it('sets data-theme for light and dark and removes it for system', () => {
    const attributes = new Map<string, string>();
    const root = {
      setAttribute: (name: string, value: string) => attributes.set(name, value),
      removeAttribute: (name: string) => attributes.delete(name),
    } as unknown as Element;
    applyThemeMode(root, 'dark');
    expect(attributes.get('data-theme')).toBe('dark');
    applyThemeMode(root, 'system');
    expect(attributes.has('data-theme')).toBe(false);
  });
});
