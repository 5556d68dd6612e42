import { describe, expect, it } from 'vitest';
import { CATALOGUES, translateIn } from '../../i18n';
import type { FlowInputDef } from '../../shell/types';
import {
  apiExamples,
  bringsResultForward,
  formatCode,
  formatStepDuration,
  htmlToText,
  isImageValue,
  logMark,
  orderedParamKeys,
  paramLabel,
  paramView,
  resolveReferences,
  resultEntries,
  resultFieldView,
  shellQuote,
  stepOutputView,
  stepTypeText,
  textPreview,
  PREVIEW_CHARS,
  type ParamContext,
} from './panelText';
import { PARAM_LABELS, STEP_TYPE_TEXTS } from './stepTables';

const vi = (key: string, params?: Record<string, unknown>) => translateIn(CATALOGUES, 'vi', key, params);
const en = (key: string, params?: Record<string, unknown>) => translateIn(CATALOGUES, 'en', key, params);
const IMAGE = `iVBOR${'A'.repeat(600)}`;

const context = (overrides: Partial<ParamContext> = {}): ParamContext => ({
  nodeType: 'click',
  inputs: [{ name: 'topic', typeName: 'string', label: 'Chủ đề', default: 'mèo' }],
  values: {},
  stepLabel: (id) => ({ ok: 'Xong rồi', retry: '' })[id] ?? null,
  ...overrides,
});

describe('step texts', () => {
  it('covers every node type and parameter in both languages', () => {
    expect(Object.keys(STEP_TYPE_TEXTS.vi)).toHaveLength(43);
    expect(Object.keys(STEP_TYPE_TEXTS.en)).toEqual(Object.keys(STEP_TYPE_TEXTS.vi));
    expect(Object.keys(PARAM_LABELS.vi)).toHaveLength(60);
    expect(Object.keys(PARAM_LABELS.en)).toEqual(Object.keys(PARAM_LABELS.vi));
  });

  it('names a type in the language, and makes an unknown type readable', () => {
    expect(stepTypeText('poll_stream_text', 'en')).toEqual({ name: 'Read answer', description: 'Reads the AI answer as it is written, until it is finished.' });
    expect(stepTypeText('condition', 'vi').name).toBe('Rẽ nhánh');
    expect(stepTypeText('standin_hang', 'vi')).toEqual({ name: 'Standin hang', description: '' });
    expect(paramLabel('first_body_node', 'en')).toBe('First step of the loop');
    expect(paramLabel('retryCount', 'vi')).toBe('Retry count');
  });

  it.each([
    [850, '850 mili giây', '850 ms'],
    [1200, '1.2 giây', '1.2 s'],
    [1500, '1.5 giây', '1.5 s'],
    [59_940, '59.9 giây', '59.9 s'],
    [90_000, '1 phút 30 giây', '1 min 30 s'],
    [120_000, '2 phút', '2 min'],
    [3_725_000, '1 giờ 2 phút', '1 h 2 min'],
    [7_200_000, '2 giờ', '2 h'],
  ])('%d ms reads %s', (ms, inVietnamese, inEnglish) => {
    expect(formatStepDuration(ms, vi)).toBe(inVietnamese);
    expect(formatStepDuration(ms, en)).toBe(inEnglish);
  });

  it('counts the lines of code with the singular in English', () => {
    expect(en('runner.param.code', { count: 1 })).toBe('View code · 1 line');
    expect(en('runner.param.code', { count: 3 })).toBe('View code · 3 lines');
    expect(vi('runner.param.code', { count: 1 })).toBe('Xem đoạn mã · 1 dòng');
  });
});

describe('readable settings', () => {
  it('lists the condition and its branches first, then the rest as stored', () => {
    expect(orderedParamKeys({ timeout: 1, if_false: 'b', note: 'x', expression: 'e', if_true: 'a' })).toEqual(['expression', 'if_true', 'if_false', 'timeout', 'note']);
  });

  it.each([
    ['a timeout in milliseconds for most steps', 'timeout', 90_000, {}, { kind: 'duration', ms: 90_000 }],
    ['a timeout in seconds for a download', 'timeout', 90, { nodeType: 'download_file' }, { kind: 'duration', ms: 90_000 }],
    ['a timeout in seconds for a human pause', 'timeout', 5, { nodeType: 'human_pause' }, { kind: 'duration', ms: 5000 }],
    ['the quiet time in seconds', 'stale_timeout', 3, {}, { kind: 'duration', ms: 3000 }],
    ['a wait in milliseconds', 'ms', 1500, { nodeType: 'wait' }, { kind: 'duration', ms: 1500 }],
    ['another number', 'max_images', 4, {}, { kind: 'number', value: 4 }],
    ['a blank text', 'url', '  ', {}, { kind: 'empty' }],
    ['null', 'url', null, {}, { kind: 'empty' }],
    ['a switch', 'full_page', true, {}, { kind: 'boolean', value: true }],
    ['a list', 'keys', ['Control', 'V'], {}, { kind: 'json', text: '["Control","V"]' }],
    ['a variable name', 'output_var', 'answer_text', {}, { kind: 'variable', name: 'answer_text', label: 'Answer text' }],
    ['a variable field holding an expression', 'output_var', 'a.b', {}, { kind: 'inline', parts: [{ kind: 'text', text: 'a.b' }] }],
    ['a branch target by its label', 'if_true', 'ok', {}, { kind: 'target', label: 'Xong rồi' }],
    ['a branch target without a step', 'if_false', 'gone', {}, { kind: 'target', label: 'gone' }],
    ['a selector', 'button_selector', 'button[type=submit]', {}, { kind: 'selector', text: 'button[type=submit]' }],
  ] as const)('shows %s', (_name, key, value, overrides, expected) => expect(paramView(key, value, context(overrides))).toEqual(expected));

  it('shows short code inline and opens long code in the viewer', () => {
    expect(paramView('expression', 'vars.count > 2', context())).toEqual({ kind: 'inline', parts: [{ kind: 'text', text: 'vars.count > 2' }] });
    const long = `${'x'.repeat(70)}; if (a) { b(); }`;
    expect(paramView('code', long, context())).toEqual({ kind: 'codeLink', code: long, lines: 4 });
    expect(paramView('script', 'a;\nb', context())).toMatchObject({ kind: 'codeLink', lines: 2 });
    const script = `const x = {a: 1}; ${'y'.repeat(160)}`;
    expect(paramView('value', script, context())).toMatchObject({ kind: 'codeLink' });
    expect(paramView('value', `${script} {{vars.topic}}`, context()).kind).toBe('inline');
  });

  it('turns references into input chips with their value, variable chips and code', () => {
    expect(resolveReferences('Viết về {{ vars.topic }} và {{vars.made_up}} rồi {{date}}', context({ values: { topic: 'chó' } }))).toEqual([
      { kind: 'text', text: 'Viết về ' },
      { kind: 'input', name: 'topic', label: 'Chủ đề', value: 'chó' },
      { kind: 'text', text: ' và ' },
      { kind: 'variable', name: 'made_up', label: 'Made up' },
      { kind: 'text', text: ' rồi ' },
      { kind: 'code', text: '{{date}}' },
    ]);
    const inputs: FlowInputDef[] = [{ name: 'prompt', default: 'p'.repeat(70) }];
    expect(resolveReferences('{{vars.prompt}}', { inputs, values: { prompt: '' } })).toEqual([{ kind: 'input', name: 'prompt', label: 'Prompt', value: `${'p'.repeat(60)}…` }]);
  });

  it('breaks one-line code into indented lines for the viewer', () => {
    expect(formatCode('const a = 1;if (a) {run();}done();')).toBe('const a = 1;\nif (a) {\n  run();\n}\ndone();');
    expect(formatCode('line one   \n\n\n\nline two')).toBe('line one\n\nline two');
  });
});

describe('results', () => {
  it.each([
    ['a long PNG', IMAGE, true],
    ['a long JPEG', `/9j/${'A'.repeat(600)}`, true],
    ['a short one', 'iVBORw0KGgo', false],
    ['other text', 'x'.repeat(600), false],
    ['a number', 5, false],
  ])('%s is an image: %s', (_name, value, expected) => expect(isImageValue(value)).toBe(expected));

  it.each([
    ['an image', IMAGE, { kind: 'image', src: `data:image/jpeg;base64,${IMAGE}` }],
    ['an object', { a: 1 }, { kind: 'json', text: '{\n  "a": 1\n}' }],
    ['a text holding a list', ' [1, 2]', { kind: 'json', text: '[\n  1,\n  2\n]' }],
    ['a text that only looks like JSON', '{not json', { kind: 'text', text: '{not json' }],
    ['a page fragment', '<div><h1>Tiêu đề</h1><p>A &amp; B</p><button>Bấm</button><nav>menu</nav></div>', { kind: 'text', text: 'Tiêu đề\n\nA & B' }],
    ['a fragment with code', '<p>Here:</p><pre><code>x &lt; 2</code></pre>', { kind: 'text', text: 'x < 2' }],
    ['a whole page', '<!DOCTYPE html><html><body>x</body></html>', { kind: 'code', text: '<!DOCTYPE html><html><body>x</body></html>' }],
    ['a program', 'import os\nprint(os.name)', { kind: 'code', text: 'import os\nprint(os.name)' }],
    ['one line of code', 'import os', { kind: 'text', text: 'import os' }],
    ['a number', 42, { kind: 'text', text: '42' }],
  ])('shows %s', (_name, value, expected) => expect(resultFieldView(value)).toEqual(expected));

  // A text past the drawn part keeps its characters for the copy; the part drawn decides how it reads.
  const long = (start: string) => `${start}${'y'.repeat(PREVIEW_CHARS)}`;
  it.each([
    ['a long page fragment, left as it came', long('<p>a &amp; b</p>'), 'text'],
    ['a long program', long('import os\nprint(1)\n'), 'code'],
    ['a long whole page', long('<!DOCTYPE html><p>'), 'code'],
  ])('shows %s', (_name, value, kind) => expect(resultFieldView(value)).toEqual({ kind, text: value }));

  it.each([
    ['a text that fits, whole', 'abc', 3, { shown: 'abc', total: 3, cut: false }],
    ['a longer text, to the limit', 'abcdef', 4, { shown: 'abcd', total: 6, cut: true }],
    ['a cut inside a character of two code units, before it', 'ab😀cd', 3, { shown: 'ab', total: 6, cut: true }],
    ['a cut right after such a character, after it', 'ab😀cd', 4, { shown: 'ab😀', total: 6, cut: true }],
  ])('draws of %s', (_name, text, limit, expected) => expect(textPreview(text, limit)).toEqual(expected));

  it('reduces page text to at most one blank line between blocks', () => {
    expect(htmlToText('<p>a</p><br><br><br><p>b</p>')).toBe('a\n\nb');
  });

  // The Result tab comes forward at a run's end with a result, and for a result that arrives after the end (read
  // back from the run's history); not for a result that comes while the run still runs, nor at an end without one.
  const moment = (ends: number, hasOutput: boolean, running: boolean) => ({ ends, hasOutput, running });
  it.each([
    ['an end with a result', moment(0, true, true), moment(1, true, false), true],
    ['a start and an end in one render', moment(1, false, false), moment(2, true, false), true],
    ['an end without a result', moment(0, false, true), moment(1, false, false), false],
    ['a result after the end', moment(1, false, false), moment(1, true, false), true],
    ['a result while the run runs', moment(0, false, true), moment(0, true, true), false],
    ['nothing new', moment(1, true, false), moment(1, true, false), false],
    ['a cleared run', moment(1, true, false), moment(0, false, false), false],
  ])('%s brings the result forward: %s', (_name, before, after, expected) => expect(bringsResultForward(before, after)).toBe(expected));

  it('lists a result by its keys, and a bare value as one field', () => {
    expect(resultEntries({ a: 1, b: 'x' })).toEqual([
      ['a', 1],
      ['b', 'x'],
    ]);
    expect(resultEntries('hi')).toEqual([['output', 'hi']]);
  });

  // A result read back from the run history may be trimmed there, as a whole or field by field: what was cut is
  // said, and what a copy takes is what was kept, never the history's marker.
  const cutText = { truncated: 'đầu', total_chars: 50_000 };
  const cutList = { list_truncated: [1, 2], total_items: 40 };
  it.each([
    ['a text the history cut', cutText, [['output', cutText]]],
    ['a list the history cut', cutList, [['output', cutList]]],
    ['binary data the history dropped', { omitted: 'binary', bytes: 4096 }, [['output', { omitted: 'binary', bytes: 4096 }]]],
    ['an object with one cut field', { a: cutText, b: 1 }, [['a', cutText], ['b', 1]]],
  ])('lists %s as the fields of the flow', (_name, output, entries) => expect(resultEntries(output)).toEqual(entries));

  it.each([
    ['a cut text by what was kept', cutText, { kind: 'cutText', text: 'đầu', total: 50_000 }],
    ['a cut list by the items kept', cutList, { kind: 'cutList', text: '[\n  1,\n  2\n]', shown: 2, total: 40 }],
    ['a cut list without its total by its kept items', { list_truncated: ['x'] }, { kind: 'cutList', text: '[\n  "x"\n]', shown: 1, total: 1 }],
    ['dropped binary data by its size', { omitted: 'binary', bytes: 4096 }, { kind: 'binary', size: ' — ~4KB' }],
    ['dropped binary data of no noted size', { omitted: 'binary' }, { kind: 'binary', size: '' }],
    ['an object that only has a key named like a marker', { truncated: 5 }, { kind: 'json', text: '{\n  "truncated": 5\n}' }],
  ])('shows %s', (_name, value, expected) => expect(resultFieldView(value)).toEqual(expected));

  it('shows a step output without its images, texts of JSON read first', () => {
    expect(stepOutputView({ shot: IMAGE, data: '{"n": 1}', text: 'hi' })).toEqual({
      images: [['shot', `data:image/jpeg;base64,${IMAGE}`]],
      json: JSON.stringify({ data: { n: 1 }, text: 'hi' }, null, 2),
    });
    expect(stepOutputView({ shot: IMAGE })).toEqual({ images: [['shot', `data:image/jpeg;base64,${IMAGE}`]], json: null });
  });

  it.each([
    ['node_error', 'error'],
    ['error', 'error'],
    ['node_done', 'done'],
    ['flow_done', 'done'],
    ['human_pause', 'pause'],
    ['login_required', 'pause'],
    ['node_start', null],
  ])('marks a %s log line as %s', (type, expected) => expect(logMark(type)).toBe(expected));
});

describe('REST examples', () => {
  const inputs: FlowInputDef[] = [
    { name: 'photo', typeName: 'image', description: 'Ảnh gốc' },
    { name: 'topic', typeName: 'string', default: 'mèo', required: true },
    { name: 'count', typeName: 'number' },
    { name: 'fast', typeName: 'boolean' },
  ];

  it('offers three POST calls and one GET for a flow with an image input and a chosen profile', () => {
    const examples = apiExamples({ base: 'http://127.0.0.1:3890', flowId: 'img-flow', inputs, values: { topic: "it's" }, profileId: 'p1', needsBrowser: true });
    expect(examples.browserWarning).toBe(true);
    expect(examples.snippets.map((snippet) => `${snippet.method} ${snippet.path}`)).toEqual(['POST /run/img-flow', 'POST /run/img-flow', 'POST /upload', 'GET /run/img-flow']);
    // The two samples of one route are told apart by their names.
    expect(examples.snippets.map((snippet) => snippet.name)).toEqual(['POST /run/img-flow', 'POST /run/img-flow (multiple images)', 'POST /upload', 'GET /run/img-flow']);
    const [single, multiple, upload, get] = examples.snippets;
    expect(single.command).toBe(
      `curl -X POST "http://127.0.0.1:3890/run/img-flow" \\\n  -H "Content-Type: application/json" \\\n  -d '{\n  "profile_id": "p1",\n  "vars": {\n    "photo": "https://example.com/image.png",\n    "topic": "it'\\''s",\n    "count": 0,\n    "fast": false\n  }\n}'`,
    );
    expect(single.note).toMatch(/^Wait for completion, returns single JSON response\. Image inputs accept/);
    expect(multiple.command).toContain('"photo": [\n      "https://example.com/image.png",\n      "https://example.com/image-2.png"\n    ]');
    expect(multiple.note).toBe('Multiple images — pass photo as a JSON array of URLs.');
    expect(upload.note).toContain('vars.photo (or a JSON array for several). The URL respects the Public URL setting, so it works remotely too.');
    expect(get.command).toBe('curl "http://127.0.0.1:3890/run/img-flow?profile_id=p1&photo=https%3A%2F%2Fexample.com%2Fimage.png&topic=it\'s&count=0&fast=false"');
    expect(examples.inputs).toEqual([
      { name: 'photo', type: 'image', required: false, description: 'Ảnh gốc — accepts an image URL, a JSON array of URLs, or upload via POST /upload' },
      { name: 'topic', type: 'string', required: true, description: '—' },
      { name: 'count', type: 'number', required: false, description: '—' },
      { name: 'fast', type: 'boolean', required: false, description: '—' },
    ]);
  });

  it('sends an empty body and a bare GET for a flow without inputs or profile', () => {
    const examples = apiExamples({ base: 'http://h:1', flowId: 'plain', inputs: [], values: {}, profileId: null, needsBrowser: false });
    expect(examples.snippets.map((snippet) => snippet.command)).toEqual([`curl -X POST "http://h:1/run/plain" \\\n  -H "Content-Type: application/json" \\\n  -d '{}'`, 'curl "http://h:1/run/plain"']);
    expect(examples.snippets[0].note).toBe('Wait for completion, returns single JSON response.');
  });

  it('keeps a quote inside the shell argument', () => {
    expect(shellQuote(`a'b`)).toBe(`'a'\\''b'`);
  });
});
