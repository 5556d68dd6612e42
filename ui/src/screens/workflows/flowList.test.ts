import { describe, expect, it } from 'vitest';
import type { FlowFileSummary, ProfileEntry } from '../../shell/types';
import {
  OTHER_GROUP,
  coverAddress,
  coverLetter,
  familyKey,
  flowMatches,
  followedProfile,
  groupFlows,
  importNotice,
  initialInputValues,
  isInternalFlow,
  readSortKey,
  recentColumns,
  recentFlows,
  sortFlows,
  tagChips,
  tagHue,
  valuesAfterLoad,
  visibleChips,
} from './flowList';

const flow = (id: string, fields: Partial<FlowFileSummary> = {}): FlowFileSummary => ({ id, title: '', ...fields });

describe('flow list rules', () => {
  it.each([
    ['diag-x', true],
    ['_diag_x', true],
    ['DIAG-x', true],
    ['diagram', false],
    ['my-diag-x', false],
  ])('internal %s: %s', (id, internal) => expect(isInternalFlow(id)).toBe(internal));

  it.each([
    ['tao anh', flow('x', { title: 'Tạo ảnh' }), true],
    ['TAO  ANH', flow('x', { tags: ['tạo ảnh'] }), true],
    ['chatgpt ask', flow('chatgpt-ask'), true],
    ['ask x', flow('chatgpt-ask'), false],
    ['duong dan', flow('y', { title: 'Đường-dẫn_mới' }), true],
    ['', flow('anything'), true],
  ])('query %j', (query, item, matches) => expect(flowMatches(item, query)).toBe(matches));

  it.each([
    [null, 'newest'],
    ['bogus', 'newest'],
    ['nameDesc', 'nameDesc'],
    ['recent', 'recent'],
  ])('stored sort %j reads as %s', (stored, key) => expect(readSortKey(stored)).toBe(key));

  const flows = [
    flow('chatgpt-ask', { modifiedAt: 3 }),
    flow('chatgpt-image', { modifiedAt: 1 }),
    flow('gemini-ask', { modifiedAt: 2 }),
  ];

  it('groups families of two or more, the rest under Other, only for unfiltered name and date sorts', () => {
    const activity = new Map();
    const grouped = groupFlows(sortFlows(flows, 'newest', activity), { query: '', tag: null, sort: 'newest' });
    expect(grouped.map((group) => [group.key, group.flows.map((item) => item.id)])).toEqual([
      ['chatgpt', ['chatgpt-ask', 'chatgpt-image']],
      [OTHER_GROUP, ['gemini-ask']],
    ]);
    expect(groupFlows(flows, { query: '', tag: null, sort: 'recent' })).toEqual([{ key: null, flows }]);
    expect(groupFlows(flows, { query: 'ask', tag: null, sort: 'name' })[0].key).toBeNull();
    expect(groupFlows(flows, { query: '', tag: 'x', sort: 'name' })[0].key).toBeNull();
    expect(groupFlows([flow('a'), flow('b')], { query: '', tag: null, sort: 'name' })).toEqual([{ key: OTHER_GROUP, flows: [flow('a'), flow('b')] }]);
  });

  it.each([
    ['__Chat2go-x', 'chat2go'],
    ['---', '---'],
    ['ABC_def', 'abc'],
  ])('family of %s is %s', (id, key) => expect(familyKey(id)).toBe(key));

  it('sorts by recency and run counts with their tie-breaks', () => {
    const activity = new Map([
      ['gemini-ask', { flow_id: 'gemini-ask', last_run_at: 50, runs: 1 }],
      ['chatgpt-image', { flow_id: 'chatgpt-image', last_run_at: 10, runs: 9 }],
    ]);
    expect(sortFlows(flows, 'recent', activity).map((item) => item.id)).toEqual(['gemini-ask', 'chatgpt-image', 'chatgpt-ask']);
    expect(sortFlows(flows, 'runs', activity).map((item) => item.id)).toEqual(['chatgpt-image', 'gemini-ask', 'chatgpt-ask']);
    expect(sortFlows(flows, 'oldest', activity).map((item) => item.id)).toEqual(['chatgpt-image', 'gemini-ask', 'chatgpt-ask']);
    expect(sortFlows([flow('b', { title: 'Beta' }), flow('a', { title: 'alpha' })], 'nameDesc', activity).map((item) => item.id)).toEqual(['b', 'a']);
  });

  it('keeps the 20 latest recent flows and measures the strip', () => {
    const many = Array.from({ length: 25 }, (_, index) => flow(`f${index}`));
    const activity = new Map(many.map((item, index) => [item.id, { flow_id: item.id, last_run_at: index }]));
    const recent = recentFlows(many, activity);
    expect(recent).toHaveLength(20);
    expect(recent[0].id).toBe('f24');
    expect(recentColumns(700)).toBe(3);
    expect(recentColumns(100)).toBe(1);
  });

  it('counts tags and collapses beyond eight, keeping the selected one', () => {
    const tagged = [flow('a', { tags: ['b', 'a', 'a'] }), flow('b', { tags: ['a'] })];
    expect(tagChips(tagged)).toEqual([{ tag: 'a', count: 2 }, { tag: 'b', count: 1 }]);
    const chips = 'abcdefghijk'.split('').map((tag) => ({ tag, count: 1 }));
    const collapsed = visibleChips(chips, false, 'k');
    expect(collapsed.shown.map((chip) => chip.tag)).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'k']);
    // Eleven tags, nine shown: two are behind the plus chip.
    expect(collapsed.hidden).toBe(2);
    expect(visibleChips(chips, false, 'c')).toMatchObject({ hidden: 3 });
    expect(visibleChips(chips, true, null).shown).toHaveLength(11);
  });

  it.each([
    ['/home/u/cover.png', 0, '/__bridge/asset?path=%2Fhome%2Fu%2Fcover.png'],
    ['/home/u/cover.png', 17, '/__bridge/asset?path=%2Fhome%2Fu%2Fcover.png&v=17'],
    ['C:\\x\\c.png', 2, '/__bridge/asset?path=C%3A%5Cx%5Cc.png&v=2'],
    ['https://example.com/c.png', 5, 'https://example.com/c.png'],
    [null, 5, null],
  ])('cover %j version %i', (cover, version, address) => expect(coverAddress(cover, version)).toBe(address));

  it('derives letters, hues, initial values and the import notice', () => {
    expect(coverLetter(flow('__zeta'))).toBe('Z');
    expect(coverLetter(flow('x', { title: 'ảnh' }))).toBe('Ả');
    // Java's String.hashCode of "ai" is 3112; the hue must wrap like a signed 32-bit number.
    expect(tagHue('ai')).toBe(3112 % 360);
    expect(tagHue('a very long tag that overflows thirty-two bits')).toBeLessThan(360);
    expect(initialInputValues([{ name: 'a' }, { name: 'b', default: 3 }, { name: 'c', default: 'x' }], { vars: { a: 'v', c: 'y' } })).toEqual({ a: 'v', b: 3, c: 'y' });
    // Typed while the flow's file loaded: kept; untouched fields take the file's starting values.
    const declared = [{ name: 'a' }, { name: 'b', default: 3 }, { name: 'c', default: 'x' }];
    const opened = initialInputValues(declared, null);
    const loaded = initialInputValues(declared, { vars: { a: 'v', b: 4, c: 'y' } });
    expect(valuesAfterLoad(opened, { ...opened, a: 'typed', c: 'x' }, loaded)).toEqual({ a: 'typed', b: 4, c: 'y' });
    expect(valuesAfterLoad(opened, opened, loaded)).toEqual(loaded);
    const t = (key: string, params?: Record<string, unknown>) => `${key}${JSON.stringify(params)}`;
    expect(importNotice({ flowId: 'f-import', renamed: true, warnings: 2 }, t)).toBe(
      'wf.import.renamed{"flowId":"f-import"} (wf.import.warnings{"count":2})',
    );
    expect(importNotice({ flowId: 'f', renamed: false, warnings: 0 }, t)).toBe('wf.import.success{"flowId":"f"}');
  });

  const profile = (id: string, name = id): ProfileEntry => ({ id, name });
  const renamed = [profile('a', 'Công việc'), profile('b')];
  it.each([
    ['the first profile created after the list was empty', [profile('a')], null, 0, null, 'a'],
    ['the stored last profile once it exists', [profile('a'), profile('b')], null, 0, 'b', 'b'],
    ['a renamed choice', renamed, 'a', 2, 'b', 'a'],
    ['a deleted choice, falling back to the stored last profile', [profile('b'), profile('c')], 'a', 3, 'c', 'c'],
    ['a deleted choice, falling back to the first', [profile('b')], 'a', 2, 'a', 'b'],
    ['the last profile deleted', [], 'a', 1, 'a', null],
    ['none chosen while profiles existed', [profile('a'), profile('n')], null, 1, null, null],
  ])('the form follows a changed profile list: %s', (_case, list, current, previousCount, last, expected) =>
    expect(followedProfile(list, current, previousCount, last)?.id ?? null).toBe(expected),
  );
});
