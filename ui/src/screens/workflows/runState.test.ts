import { describe, expect, it } from 'vitest';
import { declaredInputs, readFileList, readableName, normalizeOptions, numberValue, shortEntry, writeFileList } from './inputs';
import { applyRunEvent, belongsToRun, emptyRunState, isEmptyValue, lastDoneIndex, makeRunId, needsBrowser, runAnnouncement, runToLabel, runToPlan, stoppedRun, MAX_LOGS, type RunState } from './runState';
import { formReadiness } from './FlowDetail';
import { rerunRequest } from './WorkflowsScreen';

const apply = (events: unknown[]) => events.reduce((state: ReturnType<typeof emptyRunState>, event) => applyRunEvent(state, event, 1), emptyRunState());

describe('run events', () => {
  it('keys node states by iteration and logs every event', () => {
    const state = apply([
      { type: 'node_start', node_id: 'b', iter: 2 },
      { type: 'node_done', node_id: 'a', output: { x: 1 }, duration_ms: 12 },
      { type: 'node_error', node_id: 'c', message: 'boom' },
      { type: 'loop_iter_start', node_id: 'loop', iter: 3 },
      { type: 'screenshot', node_id: 'a', data: 'AAA', url: 'https://x' },
      { type: 'screenshot', data: 'BBB' },
    ]);
    expect(state.nstate).toEqual({ b_2: 'running', a: 'done', c: 'error' });
    expect(state.nstate.b).toBeUndefined();
    expect(state.selectedNodeId).toBe('b');
    expect(state.nodeDetails).toEqual({ a: { output: { x: 1 }, duration: 12 }, c: { error: 'boom' } });
    expect(state.iterCounts).toEqual({ loop: 4 });
    expect(state.screenshots).toEqual({ a: 'AAA' });
    expect([state.liveScreenshot, state.liveUrl]).toEqual(['BBB', 'https://x']);
    expect(state.logs.map((entry) => entry.message)).toEqual([
      '[node_start] b',
      '[node_done] a',
      '[node_error] c: boom',
      '[loop_iter_start] loop',
      '[screenshot] a',
      '[screenshot]',
    ]);
  });

  it.each([
    [[{ type: 'flow_start' }, { type: 'flow_done', success: true }], 'done', false],
    [[{ type: 'flow_start' }, { type: 'flow_done', success: false }], 'error', false],
    [[{ type: 'flow_start' }, { type: 'error', error: 'x' }], 'error', false],
    [[{ type: 'flow_start' }], 'running', true],
  ])('status after %j', (events, status, running) => {
    const state = apply(events);
    expect([state.status, state.running]).toEqual([status, running]);
  });

  it('opens and clears the prompts, records the result and ignores non-objects', () => {
    let state = apply([{ type: 'login_required', platform: 'ChatGPT', message: 'log in' }, { type: 'human_pause' }]);
    expect(state.loginModal).toEqual({ platform: 'ChatGPT', message: 'log in' });
    expect([state.humanPauseMessage, state.paused]).toEqual(['Paused — waiting for user', true]);
    state = applyRunEvent(state, { type: 'flow_done', success: true }, 1);
    expect(state.paused).toBe(false);
    state = applyRunEvent(state, { type: 'flow_output', output: { text: 'x'.repeat(300) } }, 1);
    expect(state.flowOutput).toEqual({ text: 'x'.repeat(300) });
    expect(state.logs[state.logs.length - 1].message).toHaveLength('[flow_output] '.length + 200);
    expect(applyRunEvent(state, 'not an object', 1)).toBe(state);
    expect(applyRunEvent(state, [1], 1)).toBe(state);
  });

  it('counts every end of the run, also a second end whose run started and ended between two renders', () => {
    const first = apply([{ type: 'flow_start' }, { type: 'flow_done', success: true }]);
    expect([first.status, first.ends]).toEqual(['done', 1]);
    // A whole run that arrives at once: the status reads "done" before and after, the count moves on.
    const second = [{ type: 'flow_start' }, { type: 'flow_output', output: { answer: 'ok' } }, { type: 'flow_done', success: true }].reduce(
      (state: ReturnType<typeof emptyRunState>, event) => applyRunEvent(state, event, 1),
      first,
    );
    expect([second.status, second.ends, second.flowOutput]).toEqual(['done', 2, { answer: 'ok' }]);
    expect(apply([{ type: 'error', error: 'x' }, { type: 'tick' }]).ends).toBe(1);
  });

  it('keeps the newest 200 log entries and cuts long errors to 80 characters', () => {
    const state = apply(Array.from({ length: MAX_LOGS + 5 }, (_, index) => ({ type: 'tick', message: String(index) })));
    expect(state.logs).toHaveLength(MAX_LOGS);
    expect(state.logs[0].message).toBe('[tick]');
    const failed = apply([{ type: 'node_error', node_id: 'n', error: 'e'.repeat(100) }]);
    expect(failed.logs[0].message).toBe(`[node_error] n: ${'e'.repeat(80)}`);
  });
});

describe('the followed run', () => {
  it.each([
    ['its own event', { type: 'flow_done', run_id: 'run_1' }, 'run_1', true],
    ["another run's event", { type: 'flow_done', run_id: 'run_2' }, 'run_1', false],
    ['an event that names no run', { type: 'flow_done' }, 'run_1', false],
    ['an event while no run is followed (after a reload or a clear)', { type: 'flow_done', run_id: 'run_1' }, null, false],
    ['a run id that is no text', { type: 'flow_done', run_id: 1 }, '1', false],
    ['a payload that is no object, to be reported', 'oops', 'run_1', true],
  ])('%s', (_name, payload, runId, follows) => expect(belongsToRun(payload, runId)).toBe(follows));
});

describe('what the live region says', () => {
  const FLOW = { id: 'chay-cham', name: 'Chạy chậm', nodes: [] };
  // Walks the run state through `steps` (an event, or fields to set as the view sets them) and collects what
  // each change gives to say, as the region hears every change of the store.
  const said = (steps: (Partial<RunState> | { event: unknown })[], start: RunState = emptyRunState(FLOW)) => {
    const spoken: unknown[] = [];
    let state = start;
    for (const step of steps) {
      const next = 'event' in step ? applyRunEvent(state, step.event, 1) : { ...state, ...step };
      const announcement = runAnnouncement(state, next);
      if (announcement) spoken.push([announcement.key, announcement.params]);
      state = next;
    }
    return spoken;
  };
  const launch = (runId: string): Partial<RunState>[] => [emptyRunState(FLOW), { runId, status: 'running', running: true }];

  it('says a run started, waits for the user, goes on and finishes', () => {
    expect(
      said([
        ...launch('run_1'),
        { event: { type: 'flow_start' } },
        { event: { type: 'human_pause', message: 'Giải captcha\nrồi bấm Continue' } },
        { humanPauseMessage: null, paused: false },
        { event: { type: 'login_required', platform: 'ChatGPT' } },
        { loginModal: null, paused: false },
        { event: { type: 'login_required', platform: 'ChatGPT', message: 'Đăng nhập ChatGPT\nrồi bấm Continue' } },
        { loginModal: null, paused: false },
        { event: { type: 'human_pause' } },
        { event: { type: 'flow_done', success: true } },
      ]),
    ).toEqual([
      ['runner.announce.started', { name: 'Chạy chậm' }],
      ['runner.announce.waiting', { name: 'Chạy chậm', message: 'Giải captcha' }],
      ['runner.announce.waitingLogin', { name: 'Chạy chậm' }],
      ['runner.announce.waiting', { name: 'Chạy chậm', message: 'Đăng nhập ChatGPT' }],
      ['runner.announce.waitingPlain', { name: 'Chạy chậm' }],
      ['runner.announce.done', { name: 'Chạy chậm' }],
    ]);
  });

  it.each([
    ['an error event', [{ event: { type: 'error', error: '\nKhông thấy nút "Đăng"\nselector: #post' } }, { event: { type: 'flow_done', success: false } }], 'Không thấy nút "Đăng"'],
    ['a failed end', [{ event: { type: 'flow_done', success: false, error: 'Timed out' } }], 'Timed out'],
    ['a start the application refused', [{ status: 'error', running: false, failure: 'Worker binary is missing' }], 'Worker binary is missing'],
  ])('says a run failed with the first line of its failure: %s', (_name, steps, error) => {
    expect(said([...launch('run_1'), ...(steps as Partial<RunState>[])])).toEqual([
      ['runner.announce.started', { name: 'Chạy chậm' }],
      ['runner.announce.failed', { name: 'Chạy chậm', error }],
    ]);
  });

  it('says a failure without words plainly, and nothing for a clear or events that change nothing', () => {
    expect(said([...launch('run_1'), { event: { type: 'flow_done', success: false } }])).toEqual([
      ['runner.announce.started', { name: 'Chạy chậm' }],
      ['runner.announce.failedPlain', { name: 'Chạy chậm' }],
    ]);
    expect(said([...launch('run_1'), { event: { type: 'node_start', node_id: 'a' } }, { event: { type: 'tick' } }, emptyRunState(FLOW)])).toEqual([
      ['runner.announce.started', { name: 'Chạy chậm' }],
    ]);
  });

  it('says every start and end of runs that follow each other, a run to a step included', () => {
    expect(
      said([
        ...launch('run_1'),
        { event: { type: 'flow_done', success: true } },
        { status: 'running', running: true },
        { event: { type: 'flow_done', success: true } },
        ...launch('run_2'),
        { event: { type: 'error', error: 'boom' } },
      ]).map((entry) => (entry as [string])[0]),
    ).toEqual([
      'runner.announce.started',
      'runner.announce.done',
      'runner.announce.started',
      'runner.announce.done',
      'runner.announce.started',
      'runner.announce.failed',
    ]);
  });
});

describe('a stop', () => {
  const FLOW = { id: 'chay-cham', name: 'Chạy chậm', nodes: [] };
  const STOP = 'stop';
  // The run from its start through `steps` (an event, or the user's stop as the view makes it), with what the
  // live region said on the way.
  const through = (steps: (typeof STOP | { event: unknown })[]) => {
    let state: RunState = { ...emptyRunState(FLOW), runId: 'run_1', status: 'running', running: true };
    state = applyRunEvent(state, { type: 'flow_start' }, 1);
    state = applyRunEvent(state, { type: 'node_start', node_id: 'a' }, 1);
    const spoken: string[] = [];
    for (const step of steps) {
      const next = step === STOP ? stoppedRun(state) : applyRunEvent(state, step.event, 1);
      const announcement = runAnnouncement(state, next);
      if (announcement) spoken.push(announcement.key);
      state = next;
    }
    return { state, spoken };
  };

  it.each([
    ['the worker ends the run as failed', [STOP, { event: { type: 'flow_done', success: false, error: 'Stopped by user' } }]],
    ['the worker sends an error, then its end', [STOP, { event: { type: 'error', error: 'Stopped by user' } }, { event: { type: 'flow_done', success: false } }]],
    ['the worker ends it before the view has marked the stop', [{ event: { type: 'flow_done', success: false, error: 'Stopped by user', stopped: true } }]],
    ['the stream ends without a last word', [STOP, { event: { type: 'flow_stream_end' } }]],
  ] as const)('reads as a stop, said once, when %s', (_name, steps) => {
    const { state, spoken } = through([...steps, { event: { type: 'flow_stream_end' } }]);
    expect([state.status, state.running, state.failure, state.live]).toEqual(['stopped', false, null, false]);
    // The step it stopped in will not finish.
    expect(state.nstate.a).toBe('idle');
    expect(spoken).toEqual(['runner.announce.stopped']);
  });

  it('leaves a failure of the run before the stop as it was, and a later run starts afresh', () => {
    const { state } = through([{ event: { type: 'flow_done', success: false, error: 'Không thấy nút' } }, STOP]);
    expect([state.status, state.failure]).toEqual(['stopped', 'Không thấy nút']);
    expect(emptyRunState(FLOW).stopRequested).toBe(false);
  });
});

describe('a run the worker still holds', () => {
  const run = (events: unknown[], start: Partial<RunState> = {}) =>
    events.reduce((state: RunState, event) => applyRunEvent(state, event, 1), { ...emptyRunState(), runId: 'run_1', status: 'running', running: true, ...start });

  it('is held from its start until its stream ends, a finished one too', () => {
    expect(run([]).live).toBe(false);
    expect(run([{ type: 'flow_start' }]).live).toBe(true);
    const finished = run([{ type: 'flow_start' }, { type: 'flow_done', success: true }]);
    expect([finished.live, finished.status]).toEqual([true, 'done']);
    const gone = applyRunEvent(finished, { type: 'flow_stream_end' }, 1);
    expect([gone.live, gone.status, gone.ends]).toEqual([false, 'done', 1]);
  });

  it('ends a run still marked as running when its stream ends, rather than run for good', () => {
    // A run to a step pressed while the worker was letting the run go: the pill said running.
    const done = run([{ type: 'flow_start' }, { type: 'flow_done', success: true }]);
    const pressed = { ...done, status: 'running' as const, running: true };
    const ended = applyRunEvent(pressed, { type: 'flow_stream_end' }, 1);
    expect([ended.status, ended.running, ended.live]).toEqual(['error', false, false]);
  });
});

describe('run to here', () => {
  const keys = ['a', 'b', 'c', 'd'];
  it.each([
    [3, 1, 'run_from:c:stop:d', ['c', 'd']],
    [2, 1, 'run_from:c:stop:c', ['c']],
    [1, 1, 'run_from:b:stop:b', ['b']],
    [0, -1, 'run_from:a', ['a']],
    [2, -1, 'run_from:a:stop:c', ['a', 'b', 'c']],
  ])('entry %i with last done %i', (index, lastDone, signal, reset) => expect(runToPlan(keys, index, lastDone)).toEqual({ signal, reset }));

  it.each([
    [-1, 2, 'runner.node.run', undefined],
    [0, -1, 'runner.node.runThis', undefined],
    [2, -1, 'runner.node.runN', 3],
    [1, 2, 'runner.node.rerunThis', undefined],
    [3, 2, 'runner.node.runThis', undefined],
    [5, 2, 'runner.node.runN', 3],
  ])('label of entry %i with last done %i', (index, lastDone, key, count) => expect(runToLabel(index, lastDone)).toEqual(count === undefined ? { key } : { key, count }));

  it('finds the last done entry', () => {
    expect(lastDoneIndex(keys, { a: 'done', b: 'done', c: 'error' })).toBe(1);
    expect(lastDoneIndex(keys, { b_2: 'done' })).toBe(-1);
  });
});

describe('detail form rules', () => {
  it.each([
    ['outputDir', 'Output dir'],
    ['user_name--2', 'User name 2'],
    ['a.b.c', 'A b c'],
    ['URLPath', 'Urlpath'],
  ])('readable %s', (name, label) => expect(readableName(name)).toBe(label));

  it('normalises options, keeping the first of a repeated value', () => {
    expect(normalizeOptions(['a', 2, true, { value: 'x', label: ' X ' }, { value: 'x', label: 'dup' }, { value: { no: 1 } }, null, { label: 'no value' }])).toEqual([
      { value: 'a', label: 'a' },
      { value: '2', label: '2' },
      { value: 'true', label: 'true' },
      { value: 'x', label: 'X' },
    ]);
  });

  it.each([
    ['["a", "", "b"]', ['a', 'b']],
    [' a \n\n b ', ['a', 'b']],
    ['[not json', ['[not json']],
    ['', []],
  ])('file list %j', (value, entries) => expect(readFileList(value)).toEqual(entries));

  it('writes, shortens and parses values', () => {
    expect(writeFileList([])).toBe('');
    expect(writeFileList(['a'])).toBe('["a"]');
    expect(shortEntry('x'.repeat(41))).toBe(`…${'x'.repeat(38)}`);
    expect(numberValue('abc')).toBe(0);
    expect(numberValue('4.5')).toBe(4.5);
    expect([isEmptyValue(0), isEmptyValue(false), isEmptyValue(''), isEmptyValue('0'), isEmptyValue(true)]).toEqual([true, true, true, false, false]);
    expect(makeRunId(5, () => 0.5)).toBe('run_5_iiiiii');
  });

  it('needs a browser for session and page nodes, and readiness follows inputs and profile', () => {
    expect(needsBrowser({ nodes: [{ type: 'wait' }, { type: 'goto' }] })).toBe(true);
    expect(needsBrowser({ nodes: { a: { type: 'browser_session' } } })).toBe(true);
    expect(needsBrowser({ nodes: [{ type: 'llm' }] })).toBe(false);
    const inputs = [{ name: 'ok', typeName: 'boolean', required: true }];
    expect(formReadiness(inputs, { ok: false }, false, null)).toEqual({ ready: false, hint: 'wf.detail.fillRequired' });
    expect(formReadiness(inputs, { ok: true }, true, null)).toEqual({ ready: false, hint: 'wf.detail.needProfile' });
    expect(formReadiness(inputs, { ok: true }, false, null)).toEqual({ ready: true, hint: null });
    // Until the flow's steps have loaded, nothing runs: a press would have nothing to start.
    expect(formReadiness(inputs, { ok: true }, false, null, false)).toEqual({ ready: false, hint: 'wf.detail.loadingFlow' });
    expect(formReadiness(inputs, { ok: false }, false, null, false)).toEqual({ ready: false, hint: 'wf.detail.fillRequired' });
  });

  it('reads the inputs a flow declares, for a run handed over without its list summary', () => {
    const flowJson = {
      id: 'tim-gia',
      inputs: [
        { name: 'keyword', type: 'string', required: true, label: 'Từ khoá', description: 'Tìm gì' },
        { name: 'pages', typeName: 'number', default: 2 },
        { label: 'no name' },
        'loose text',
        { name: 'size', options: ['s', 'm'] },
      ],
    };
    expect(declaredInputs(flowJson)).toEqual([
      { name: 'keyword', typeName: 'string', required: true, label: 'Từ khoá', description: 'Tìm gì' },
      { name: 'pages', typeName: 'number', default: 2 },
      { name: 'size', options: ['s', 'm'] },
    ]);
    expect(declaredInputs({ inputs: 'none' })).toEqual([]);
    expect(declaredInputs(null)).toEqual([]);

    // A run again from the Runs screen keeps the flow's inputs beside its values, for the inputs panel and
    // the API tab's example.
    const request = rerunRequest({ flowJson, vars: { keyword: 'áo' }, profileId: 'p1' });
    expect(request).toMatchObject({ flowId: 'tim-gia', values: { keyword: 'áo' }, profileId: 'p1', headless: false, keepTab: false });
    expect(request.inputs.map((input) => input.name)).toEqual(['keyword', 'pages', 'size']);
  });
});
