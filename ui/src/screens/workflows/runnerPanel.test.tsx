import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it, vi } from 'vitest';
import { RunnerPanelView, type PanelStep } from './RunnerPanel';
import { ResultView } from './ResultView';
import { PREVIEW_CHARS } from './panelText';
import { emptyRunState, type RunState } from './runState';

// The panel is drawn in Vietnamese, the reference catalogue, whatever the machine's language.
vi.mock('../../i18n', async (original) => {
  const actual = await original<typeof import('../../i18n')>();
  return {
    ...actual,
    useLocale: () => 'vi',
    useT: () => (key: string, params?: Record<string, unknown>) => actual.translateIn(actual.CATALOGUES, 'vi', key, params),
  };
});

const step = (id: string, type: string, params: Record<string, unknown> = {}, label = ''): PanelStep => ({ id, type, label, icon: '', params, note: '' });
const STEPS = new Map<string, PanelStep>([
  ['check', step('check', 'condition', { if_false: 'retry', timeout: 1500, expression: 'vars.ok', if_true: 'ok' }, 'Kiểm tra')],
  ['ok', step('ok', 'return', {}, 'Xong rồi')],
  ['retry', step('retry', 'type', { text: 'Viết về {{vars.topic}}' })],
]);

const render = (state: Partial<RunState>) =>
  renderToStaticMarkup(
    <RunnerPanelView
      flowId="demo"
      steps={STEPS}
      inputs={[{ name: 'topic', label: 'Chủ đề' }]}
      values={{ topic: 'mèo' }}
      profileId={null}
      run={{ ...emptyRunState(), ...state }}
    />,
  );
const text = (html: string) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');

describe('runner side panel', () => {
  it('asks for a step until one is selected, and says when the step is not in the flow', () => {
    expect(text(render({}))).toContain('Chọn một bước để xem');
    expect(text(render({ selectedNodeId: 'gone' }))).toContain('Không tìm thấy bước này trong flow đang mở.');
  });

  it('explains a finished condition: its kind, state with duration, and branches first by their labels', () => {
    const html = render({ selectedNodeId: 'check', nstate: { check: 'done' }, nodeDetails: { check: { duration: 1200, output: { passed: true } } } });
    const shown = text(html);
    expect(shown).toMatch(/Rẽ nhánh Kiểm tra Kiểm tra một điều kiện rồi đi tiếp theo nhánh có hoặc không\./);
    expect(shown).toContain('Đã xong · 1.2 giây');
    expect([...html.matchAll(/data-param="([a-z_]+)"/g)].map((match) => match[1])).toEqual(['expression', 'if_true', 'if_false', 'timeout']);
    expect(shown).toMatch(/Nếu đúng, đi tới → Xong rồi Nếu sai, đi tới → retry/);
    expect(shown).toContain('Kết quả của bước');
    expect(shown).toContain('Loại bước condition Mã bước check');
  });

  it('shows a step of a loop round by its round, and an input reference with its current value', () => {
    const html = render({ selectedNodeId: 'retry', selectedIter: 2, nstate: { retry_2: 'error' }, nodeDetails: { retry_2: { error: 'Không thấy ô nhập' } } });
    const shown = text(html);
    expect(shown).toContain('Gõ chữ · Lượt 3');
    expect(shown).toMatch(/Bị lỗi Lỗi gặp phải Chép lỗi Không thấy ô nhập/);
    expect(html).toContain('title="Đang nhập: mèo"');
    expect(shown).toContain('Viết về Chủ đề mèo');
  });

  it.each([
    [{ status: 'idle' }, 'Run a workflow to see output.'],
    [{ status: 'running' }, 'Workflow running...'],
    [{ status: 'error' }, 'Workflow failed — check Detail tab for error.'],
    [{ status: 'done' }, 'No output returned.'],
    [{ status: 'error', flowOutput: { reason: 'hết hạn' } }, '✕ Error reason Copy hết hạn'],
    [{ status: 'done', flowOutput: 'chỉ một chữ' }, '✓ Completed output Copy chỉ một chữ'],
  ] as const)('shows the result of %j', (state, expected) => {
    expect(text(renderToStaticMarkup(<ResultView run={{ flowOutput: null, ...state }} />))).toContain(expected);
  });

  // A result read back from the run history after the page lost the run's events, trimmed there as a whole or
  // field by field: the view says what was cut, its copy button says it copies what was kept, and the history's
  // marker never shows as fields of the flow.
  it.each([
    ['a text cut as a whole', { truncated: 'phần đầu', total_chars: 120_000 }, 'output Chép phần còn giữ Lịch sử chạy chỉ giữ 8 ký tự đầu trong 120.000 ký tự của giá trị này. phần đầu'],
    ['a field cut', { tra_loi: { truncated: 'abc', total_chars: 9_000 }, so: 2 }, 'tra_loi Chép phần còn giữ Lịch sử chạy chỉ giữ 3 ký tự đầu trong 9.000 ký tự của giá trị này. abc so Copy 2'],
    ['a list cut', { list_truncated: ['a', 'b'], total_items: 40 }, 'output Chép phần còn giữ Lịch sử chạy chỉ giữ 2 mục đầu trong 40 mục của danh sách này.'],
    ['binary data dropped', { anh: { omitted: 'binary', bytes: 2048 } }, 'anh ⛔ Dữ liệu nhị phân (ảnh/file) — ~2KB, lịch sử không lưu'],
  ])('shows %s as trimmed, and copies only what was kept', (_name, flowOutput, expected) => {
    const html = renderToStaticMarkup(<ResultView run={{ status: 'done', flowOutput }} />);
    expect(text(html)).toContain(expected);
    expect(html).not.toMatch(/total_chars|total_items|list_truncated|omitted/);
  });

  // A run's result many times as long as the part of it that is drawn: a text, the JSON of a text full of
  // escapes, and code with a quoted text as long. Each is drawn in part, with a line that says how much.
  const LONG = 20 * PREVIEW_CHARS;
  it.each([
    ['a text', 'x'.repeat(LONG)],
    ['a JSON text full of escapes', { lines: 'x\n'.repeat(LONG / 2) }],
    ['code with a long quoted text', `import os\nprint("${'\\"'.repeat(LONG / 2)}")`],
  ])('draws a long result, %s, as a part of it, in the step and in the result', (_name, value) => {
    const html = render({ status: 'done', selectedNodeId: 'ok', nstate: { ok: 'done' }, nodeDetails: { ok: { output: { value } } }, flowOutput: { value } });
    expect(html.length).toBeLessThan(LONG / 2);
    expect(text(html)).toMatch(/Kết quả của bước .*Chỉ hiện 100\.000 ký tự đầu trong [\d.]+ ký tự\. Chép toàn bộ .*Chỉ hiện 100\.000 ký tự đầu trong [\d.]+ ký tự\./);
  });

  it('opens a picture from a button named after what it shows, so that the keyboard reaches it', () => {
    const picture = `iVBOR${'A'.repeat(600)}`;
    const result = renderToStaticMarkup(<ResultView run={{ status: 'done', flowOutput: { anh_bia: picture } }} />);
    expect(result).toMatch(/<button type="button" class="zs-image-btn" aria-label="Xem ảnh lớn: anh_bia" aria-haspopup="dialog"[^>]*><img class="runner-shot"/);
    const shot = render({ selectedNodeId: 'ok', nstate: { ok: 'done' }, screenshots: { ok: 'QUJD' } });
    expect(shot).toMatch(/<button type="button" class="zs-image-btn" aria-label="Xem ảnh lớn: Ảnh chụp lúc chạy"[^>]*><img class="runner-shot" src="data:image\/jpeg;base64,QUJD"/);
  });
});
