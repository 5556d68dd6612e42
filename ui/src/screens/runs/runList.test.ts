import { describe, expect, it } from 'vitest';
import type { ExecutionRow } from '../../worker/routes';
import { applyRunMessage, rowDuration, rowName, valueRows, viewValue } from './runList';
import { replayNodes } from './RunsScreen';

const row = (run_id: string, fields: Partial<ExecutionRow> = {}): ExecutionRow => ({ run_id, flow_id: 'f', status: 'done', ...fields });
const noFilters = { flowId: null, status: null, source: null };

describe('run list live updates', () => {
  const created = { type: 'run_created', run_id: 'new', flow_id: 'f', source: 'agent' };

  it.each([
    ['no filters', noFilters, true],
    ['status running', { ...noFilters, status: 'running' }, true],
    ['status error', { ...noFilters, status: 'error' }, false],
    ['other flow', { ...noFilters, flowId: 'g' }, false],
    ['other source', { ...noFilters, source: 'api' }, false],
  ])('run_created with %s', (_name, filters, added) => {
    const rows = applyRunMessage([row('old')], created, filters, 5_000);
    expect(rows.length).toBe(added ? 2 : 1);
    if (added) expect(rows[0]).toMatchObject({ run_id: 'new', status: 'running', source: 'agent', created_at: 5, started_at: 5, finished_at: null });
  });

  it('ignores a run already shown, and finishes only rows on the page', () => {
    const rows = [row('a', { status: 'running' })];
    expect(applyRunMessage(rows, { type: 'run_created', run_id: 'a' }, noFilters)).toBe(rows);
    expect(applyRunMessage(rows, { type: 'run_finished', run_id: 'zzz', status: 'done' }, noFilters)).toBe(rows);
    expect(applyRunMessage(rows, { type: 'run_finished', run_id: 'a', duration_ms: 10 }, noFilters)[0]).toMatchObject({
      status: 'running',
      duration_ms: 10,
      error: null,
    });
    expect(applyRunMessage(rows, { type: 'run_finished', status: 'done' }, noFilters)).toBe(rows);
  });

  it.each([
    [row('a', { duration_ms: 3_725_000 }), 0, '1h 2m'],
    [row('a', { status: 'running', started_at: 100 }), 175_000, '1m 15s'],
    [row('a', { duration_ms: 500 }), 0, '<1s'],
    [row('a', { duration_ms: null }), 0, '—'],
  ])('duration %#', (item, now, text) => expect(rowDuration(item, now)).toBe(text));

  it('names ad-hoc runs', () => {
    expect(rowName({ flow_name: null, flow_id: null as unknown as string })).toMatch(/^Flow tạm/);
    expect(rowName({ flow_name: '', flow_id: 'f' })).toBe('f');
  });
});

describe('stored values', () => {
  it.each([
    [{ omitted: 'binary', bytes: 2048 }, { kind: 'binary', size: ' — ~2KB' }],
    [{ omitted: 'binary' }, { kind: 'binary', size: '' }],
    [{ list_truncated: [1, 2], total_items: 40 }, { kind: 'list', total: 40, shown: 2 }],
    [{ truncated: 'abc', total_chars: 9000 }, { kind: 'truncated', text: 'abc', total: 9000 }],
    [null, { kind: 'plain', text: '—' }],
    [false, { kind: 'plain', text: 'false' }],
    [' https://x.test/a ', { kind: 'link', url: 'https://x.test/a' }],
    ['see https://x.test', { kind: 'text', text: 'see https://x.test' }],
    [[1], { kind: 'json', text: '[\n  1\n]' }],
  ])('%j', (value, view) => expect(viewValue(value)).toEqual(view));

  it('shows objects row by row, markers and lists as one value', () => {
    expect(valueRows({ a: 1, b: 'x' })).toEqual([{ key: 'a', value: 1 }, { key: 'b', value: 'x' }]);
    expect(valueRows({})).toBeNull();
    expect(valueRows(undefined)).toBeNull();
    expect(valueRows({ omitted: 'binary' })).toEqual([{ key: null, value: { omitted: 'binary' } }]);
    expect(valueRows([1, 2])).toEqual([{ key: null, value: [1, 2] }]);
  });

  it('replays recorded events per node key, later events winning', () => {
    expect(
      replayNodes([
        { type: 'node_start', node_id: 'a' },
        { type: 'node_done', node_id: 'a', output: { x: 1 }, duration_ms: 7 },
        { type: 'node_error', node_id: 'b', iter: 1, error: 'boom', error_code: 'timeout' },
        { type: 'screenshot', node_id: 'b', iter: 1, path: 'C:\\shots\\b.jpg' },
        { type: 'flow_done' },
      ]),
    ).toEqual({
      a: { state: 'done', output: { x: 1 }, duration: 7 },
      b_1: { state: 'error', error: 'boom', errorCode: 'timeout', shot: 'b.jpg' },
    });
  });
});
