// End-to-end tests of the main screens (Workflows with the flow diagram and the runner's side panel, Runs,
// Overview, Library, Queue, Settings) in Debian's Chromium against the application started without a window. Commands go to the real application; the worker's direct routes
// (run history, activity, overview) are answered by the page's request interception, because the
// interface calls them straight from the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, renameSync, rmdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { STEP_TIMEOUT, answerCommands, invokeCommand, postToApplication, sendApplicationEvent, sendApplicationEventUntilShown, startApplication, stopApplication, launchChromium, libraryFolder, newTestPage, answerWorkerRoutes, pastRunDetail, PIXEL_PNG, recordCommands, steadyBox, callsMade, landedClick } from './support.mjs';

// The flows the application finds in its flows folder at start.
const FLOWS = {
  'chatgpt-ask': {
    id: 'chatgpt-ask',
    title: 'ChatGPT hỏi đáp',
    tags: ['ai'],
    inputs: [{ name: 'prompt', type: 'string', required: true }],
    nodes: [{ id: 'ask', type: 'llm' }],
  },
  'chatgpt-image': { id: 'chatgpt-image', title: 'Tạo ảnh', tags: ['ai', 'ảnh'], nodes: [{ id: 'open', type: 'goto' }] },
  'gemini-ask': { id: 'gemini-ask', title: 'Gemini', nodes: [] },
  '_diag-probe': { id: '_diag-probe', title: 'Probe', nodes: [] },
};

let flowsDir;
let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

const sendEvent = (event, payload) => sendApplicationEvent(printedUrl, event, payload);

const sendEventUntilShown = (page, event, payload, selector) =>
  sendApplicationEventUntilShown(printedUrl, page, event, payload, selector);

before(async () => {
  started = await startApplication({
    prefix: 'zolta-screens-test-',
    // The flow list test counts this folder's flows alone.
    starterFlows: false,
    prepare: (dataHome) => {
      flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
      // Each flow a minute older than the one before it, so that the list's order (newest first, by the second
      // of its file's change) is the order above however the writes fall on the clock's seconds.
      const now = Date.now() / 1000;
      for (const [index, [id, flow]] of Object.entries(FLOWS).entries()) {
        const file = path.join(flowsDir, `${id}.json`);
        writeFileSync(file, JSON.stringify(flow));
        utimesSync(file, now - 60 * index, now - 60 * index);
      }
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface with the worker's direct routes answered from `routes` (path -> reply object); the
// live stream stays open without events. Every worker request is recorded. `beforeLoad(page)` runs before the
// page loads.
//
// The built-in browser engine is ready unless `routes` says otherwise, as the stand-in worker says: a missing
// engine's banner comes in at the top of the workspace once the page's check is answered, which on a busy machine
// can be between the press and the release of a click below it, so that the click lands elsewhere.
async function openInterface(routes = {}, { beforeLoad } = {}) {
  // The browser reports Vietnamese, the interface's reference language, so the texts checked below are its own.
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  const invokes = recordCommands(page);
  const workerRequests = await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true }, ...routes });
  await beforeLoad?.(page);
  await page.goto(printedUrl);
  return { context, page, errors, invokes, workerRequests };
}

// Holds the page's commands named `cmd` until release() is called; `hold(page)` sets it up before the page loads.
function heldCommand(cmd) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const hold = (page) =>
    page.route(
      (address) => address.pathname === '/__bridge/invoke',
      async (route) => {
        if (route.request().postDataJSON()?.cmd === cmd) await released;
        return route.fallback();
      },
    );
  return { hold, release };
}

test('the flow list groups families, hides internal flows and searches without accents', async () => {
  const now = Math.floor(Date.now() / 1000);
  const { context, page, errors, workerRequests } = await openInterface({
    '/runner/executions/flow-activity': { flows: [{ flow_id: 'gemini-ask', last_run_at: now - 120, runs: 3, last_status: 'error' }] },
  });
  try {
    await page.waitForSelector('[data-testid=flow-list]:not([data-state=loading])');
    await page.waitForSelector('[data-testid=flow-card][data-flow-id=gemini-ask]');
    assert.equal(await page.textContent('[data-testid=flow-count]'), '3 workflow');
    const groups = await page.$$eval('[data-testid=flow-group]', (nodes) =>
      nodes.map((node) => [node.getAttribute('data-group'), [...node.querySelectorAll('[data-testid=flow-card]')].map((card) => card.getAttribute('data-flow-id'))]),
    );
    assert.deepEqual(groups, [
      ['chatgpt', ['chatgpt-ask', 'chatgpt-image']],
      ['__other__', ['gemini-ask']],
    ]);
    assert.equal(await page.locator('[data-flow-id=_diag-probe]').count(), 0);
    await page.getByText('Hiện 1 flow nội bộ').click();
    await page.waitForSelector('[data-testid=flow-card][data-flow-id=_diag-probe]');

    // The recent strip comes from the worker's activity, with the failed dot.
    const recent = page.locator('[data-testid=recent-card]');
    await recent.first().waitFor();
    assert.equal(await recent.count(), 1);
    assert.match(await recent.first().textContent(), /Gemini.*2 phút trước/);
    assert.ok(workerRequests.some((request) => request.path === '/runner/executions/flow-activity' && request.token));

    await page.fill('[data-testid=flow-search]', 'tao anh');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=flow-card]').length === 1);
    assert.equal(await page.getAttribute('[data-testid=flow-card]', 'data-flow-id'), 'chatgpt-image');
    assert.equal(await page.textContent('[data-testid=flow-count]'), 'Hiện 1 / 4 workflow');

    // The sort survives a reload.
    await page.fill('[data-testid=flow-search]', '');
    await page.selectOption('[data-testid=flow-sort]', 'nameDesc');
    assert.equal(await page.evaluate(() => localStorage.getItem('zolta.flowPicker.sort')), 'nameDesc');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a flow opens with its inputs, runs through the application and follows its events', async () => {
  // The flow's steps are held back while the form is filled.
  const steps = heldCommand('load_flow_file');
  const { context, page, errors, invokes } = await openInterface({}, { beforeLoad: steps.hold });
  try {
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.waitForSelector('[data-testid=flow-detail][data-flow-id=chatgpt-ask]');
    const run = page.locator('[data-testid=run-button]');
    assert.equal(await run.isDisabled(), true);
    assert.equal(await page.textContent('[data-testid=run-hint]'), 'Còn ô bắt buộc chưa điền');
    await page.fill('[data-input=prompt]', 'Xin chào');
    // A filled form whose steps have not arrived has nothing to run yet: the button waits for them, and says so.
    await page.waitForFunction((text) => document.querySelector('[data-testid=run-hint]')?.textContent === text, 'Đang tải các bước của flow…');
    assert.equal(await run.isDisabled(), true);
    steps.release();
    await page.waitForFunction(() => !document.querySelector('[data-testid=run-button]').disabled);
    await run.click();
    await page.waitForSelector('[data-testid=runner-view]');
    await page.waitForFunction(() => document.querySelector('[data-testid=run-status]')?.getAttribute('data-status'));
    const started = invokes.find((call) => call.cmd === 'run_workflow_json');
    assert.ok(started, 'run_workflow_json was called');
    assert.deepEqual(started.args.inputVars, { prompt: 'Xin chào' });
    assert.equal(started.args.profileId, null);
    assert.match(started.args.runId, /^run_\d+_[0-9a-z]{6}$/);
    assert.equal(started.args.flowJson.id, 'chatgpt-ask');

    // Events of the run move the view along whatever the worker answered the start with.
    // The page may still be opening its event stream on a slow machine, and an event sent before that is
    // not kept for it: the first event is sent again until the page shows it (it changes nothing twice).
    // Each event names its run, as the application's relay does: the view follows its own run only.
    const run_id = started.args.runId;
    await sendEventUntilShown(page, 'runner-event', { type: 'node_start', node_id: 'ask', run_id }, '[data-step=ask][data-state=running]');
    await sendEvent('runner-event', { type: 'flow_start', run_id });
    await sendEvent('runner-event', { type: 'node_done', node_id: 'ask', output: { text: 'ok' }, duration_ms: 5, run_id });
    await sendEvent('runner-event', { type: 'flow_output', output: { answer: 'Chào bạn' }, run_id });
    await sendEvent('runner-event', { type: 'flow_done', success: true, run_id });
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    // A run that ends with a result brings the side panel's result tab forward, marked with a dot.
    await page.waitForSelector('[data-testid=runner-panel][data-tab=output]');
    assert.match(await page.textContent('[data-testid=flow-output]'), /✓ Completed[\s\S]*answer[\s\S]*Chào bạn/);
    assert.equal(await page.textContent('.runner-tab[data-tab=output]'), 'Kết quả ·');
    await page.click('.runner-tab[data-tab=log]');
    assert.match(await page.textContent('[data-testid=run-log]'), /\d\d:\d\d:\d\d \[node_done\] ask/);
    // The step the run started last is the one the details tab explains. The application's own run of the flow
    // may still end late on a slow machine, and its result brings the result tab forward again: the details
    // tab is chosen until it stays.
    for (const deadline = Date.now() + STEP_TIMEOUT; ; ) {
      await page.click('.runner-tab[data-tab=detail]');
      try {
        await page.waitForSelector('[data-testid=step-details][data-step-id=ask]', { timeout: 5_000 });
        break;
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
    }
    assert.match(await page.textContent('[data-testid=step-state]'), /^Đã xong/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Flows the diagram tests add to the flows folder when they start (the flow list test counts the others).
const DIAGRAM_FLOW = {
  id: 'diagram-demo',
  title: 'Sơ đồ mẫu',
  groups: [{ id: 'login', label: 'Đăng nhập', subtitle: 'Mở trang và đăng nhập' }],
  nodes: [
    { id: 'open', type: 'browser_session', label: 'Mở trình duyệt', next: 'g1' },
    { id: 'g1', type: 'goto', group: 'login', params: { url: 'https://example.com' }, next: 'g2' },
    { id: 'g2', type: 'click', group: 'login', params: { selector: '#go' }, next: 'check' },
    { id: 'check', type: 'condition', params: { expression: 'vars.ok', if_true: 'done', if_false: 'fail' } },
    { id: 'done', type: 'return' },
    { id: 'fail', type: 'return', params: { ok: false } },
  ],
};
// The stand-in worker finishes a and b and then hangs in c until it is stopped.
const STEPS_FLOW = {
  id: 'steps-demo',
  title: 'Bốn bước',
  nodes: [
    { id: 'a', type: 'wait', label: 'Bước A', params: { ms: 1500 }, next: 'b' },
    { id: 'b', type: 'click', label: 'Bước B', params: { timeout: 90000, selector: '#x' }, next: 'c' },
    { id: 'c', type: 'standin_hang', label: 'Bước C', next: 'd' },
    { id: 'd', type: 'download_file', label: 'Bước D', params: { timeout: 90 } },
  ],
};
const API_FLOW = {
  id: 'api-demo',
  title: 'API mẫu',
  inputs: [
    { name: 'photo', type: 'image', description: 'Ảnh gốc' },
    { name: 'topic', type: 'string', default: 'mèo' },
  ],
  nodes: [
    { id: 'open', type: 'goto', params: { url: 'https://example.com' }, next: 'out' },
    {
      id: 'out',
      type: 'standin_output',
      params: { output: { image: `iVBOR${'A'.repeat(600)}`, note: '<div><p>Xin</p><p>chào</p><button>Bấm</button></div>' } },
      next: 'end',
    },
    { id: 'end', type: 'return' },
  ],
};

function addFlow(flow) {
  writeFileSync(path.join(flowsDir, `${flow.id}.json`), JSON.stringify(flow));
}

async function openFlow(page, flowId) {
  await page.click(`[data-testid=flow-card][data-flow-id=${flowId}] .zs-card-body`);
  await page.waitForSelector(`[data-testid=flow-detail][data-flow-id=${flowId}]`);
}

// The flow coordinates of every diagram item in a canvas, read from the view's own transforms.
function itemPositions(page, canvas) {
  return page.$$eval(`[data-testid=${canvas}] .react-flow__node`, (nodes) =>
    Object.fromEntries(
      nodes.map((node) => {
        const match = /translate\(([-\d.]+)px,\s*([-\d.]+)px\)/.exec(node.style.transform);
        return [node.getAttribute('data-id'), { x: Number(match[1]), y: Number(match[2]) }];
      }),
    ),
  );
}

// Waits for the bridge call of `cmd` that `action` causes and answers its arguments.
async function invokeCausedBy(page, cmd, action) {
  const [request] = await Promise.all([
    page.waitForRequest((candidate) => new URL(candidate.url()).pathname === '/__bridge/invoke' && candidate.postDataJSON()?.cmd === cmd),
    action(),
  ]);
  return request.postDataJSON().args;
}

test('the flow preview draws the layout, moves a group as one and forgets a dragged layout on request', async () => {
  addFlow(DIAGRAM_FLOW);
  const { context, page, errors } = await openInterface();
  try {
    await openFlow(page, 'diagram-demo');
    const canvas = '[data-testid=preview-canvas]';
    // Every item is in place before positions are read: the canvas adds them as it measures them.
    await page.waitForFunction(
      ({ canvas, ids }) => ids.every((id) => document.querySelector(`${canvas} .react-flow__node[data-id="${id}"]`)),
      { canvas, ids: ['open', 'login', 'box_login', 'g1', 'g2', 'check', 'fail'] },
    );
    assert.equal(await page.getAttribute('[data-testid=flow-preview]', 'data-arranged'), 'false');
    assert.match(await page.textContent('[data-testid=flow-preview]'), /Sơ đồ workflow.*Kéo node để sắp xếp/);
    const before = await itemPositions(page, 'preview-canvas');
    // The main path runs down the first column; the failing return sits beside its condition.
    assert.ok(before.open.y < before.login.y && before.login.y < before.g1.y && before.g1.y < before.g2.y && before.g2.y < before.check.y);
    assert.equal(before.fail.y, before.check.y);
    assert.ok(before.fail.x > before.check.x);
    // The edges are drawn once the diagram has measured its items, a moment after the items themselves.
    await page.waitForFunction((labels) => document.querySelectorAll(labels).length >= 2, `${canvas} .wf-edge-label text`);
    assert.deepEqual((await page.$$eval(`${canvas} .wf-edge-label text`, (labels) => labels.map((label) => label.textContent))).sort(), ['NO', 'YES']);

    // Dragging the group header by its grip takes the box and the members along. On a busy machine the canvas
    // may still be fitting itself into view when the grip is first found, and the press then lands beside it,
    // on the header, whose click folds the group: the grip is taken where it stays put, a folded group is
    // opened again, and the drag is made again from where the grip is now.
    const header = `${canvas} [data-group=login]`;
    for (const deadline = Date.now() + STEP_TIMEOUT; ; ) {
      if ((await page.getAttribute(header, 'aria-expanded')) === 'false') {
        await landedClick(page.locator(`${header} .wf-node-label`));
        await page.waitForSelector(`${canvas} [data-step=g1]`);
      }
      const grip = await steadyBox(page.locator(`${canvas} .react-flow__node[data-id=login] .wf-group-grip`));
      await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
      await page.mouse.down();
      await page.mouse.move(grip.x + grip.width / 2 + 40, grip.y + grip.height / 2, { steps: 8 });
      await page.mouse.up();
      try {
        await page.waitForSelector('[data-testid=flow-preview][data-arranged=true]', { timeout: 5_000 });
        break;
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
    }
    const after = await itemPositions(page, 'preview-canvas');
    const dx = after.login.x - before.login.x;
    assert.ok(dx > 10, `the header moved by ${dx}`);
    for (const id of ['box_login', 'g1', 'g2']) {
      assert.ok(Math.abs(after[id].x - before[id].x - dx) < 0.01, `${id} moved with its group`);
      assert.ok(Math.abs(after[id].y - before[id].y - (after.login.y - before.login.y)) < 0.01);
    }
    assert.deepEqual(after.open, before.open);
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('tz:preview-layout:v2:diagram-demo')));
    assert.ok(Math.abs(saved.g1.x - after.g1.x) < 0.01);

    // "Xếp lại" forgets the saved layout and draws the computed one again.
    await page.click('[data-testid=preview-reset]');
    await page.waitForSelector('[data-testid=flow-preview][data-arranged=false]');
    assert.equal(await page.evaluate(() => localStorage.getItem('tz:preview-layout:v2:diagram-demo')), null);
    await page.waitForFunction(
      ({ x }) => document.querySelector('[data-testid=preview-canvas] .react-flow__node[data-id=g1]')?.style.transform.includes(`translate(${x}px`),
      { x: before.g1.x },
    );

    // A click on the header folds the group into it and a second one opens it again.
    await landedClick(page.locator(`${canvas} [data-group=login] .wf-node-label`));
    await page.waitForSelector(`${canvas} [data-step=g1]`, { state: 'detached' });
    assert.equal(await page.getAttribute(`${canvas} [data-group=login]`, 'title'), 'Mở rộng nhóm');
    await landedClick(page.locator(`${canvas} [data-group=login] .wf-node-label`));
    await page.waitForSelector(`${canvas} [data-step=g1]`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the live diagram runs up to a chosen step and the details tab explains each step', async () => {
  addFlow(STEPS_FLOW);
  // The page's event stream opens late, as on a busy machine: the run waits for it, or the events of its first
  // steps would reach nobody and the diagram would never show them.
  const lateEvents = (page) =>
    page.route('**/__bridge/events', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 3_000));
      await route.continue();
    });
  const { context, page, errors } = await openInterface({}, { beforeLoad: lateEvents });
  try {
    await openFlow(page, 'steps-demo');
    await page.click('[data-testid=run-button]');
    const canvas = '[data-testid=live-canvas]';
    await page.waitForSelector(`${canvas} [data-step=c][data-state=running]`);
    await page.waitForSelector(`${canvas} [data-step=b][data-state=done]`);
    const runTo = (step) => `${canvas} [data-step=${step}] [data-testid=run-to]`;
    assert.equal(await page.getAttribute(runTo('a'), 'title'), 'Chạy lại bước này');
    assert.equal(await page.getAttribute(runTo('c'), 'title'), 'Chạy bước này');
    assert.equal(await page.getAttribute(runTo('d'), 'title'), 'Chạy 2 bước tới đây');

    // With a and b done, running to d starts at c and stops after d; c and d go back to idle.
    const toD = await invokeCausedBy(page, 'signal_workflow_run', () => landedClick(page.locator(runTo('d'))));
    assert.equal(toD.signal, 'run_from:c:stop:d');
    assert.match(toD.runId, /^run_\d+_[0-9a-z]{6}$/);
    await page.waitForSelector(`${canvas} [data-step=d].is-run-target[data-state=idle]`);
    await page.waitForSelector(`${canvas} [data-step=c][data-state=idle]`);
    const toB = await invokeCausedBy(page, 'signal_workflow_run', () => landedClick(page.locator(runTo('b'))));
    assert.equal(toB.signal, 'run_from:b:stop:b');

    // Durations read by their step type: milliseconds for a click's timeout, seconds for a download's.
    const details = '[data-testid=step-details]';
    const param = (step, key) => page.textContent(`${details}[data-step-id=${step}] [data-param=${key}] dd`);
    await landedClick(page.locator(`${canvas} [data-step=b] .wf-node-label`));
    await page.waitForSelector(`${details}[data-step-id=b]`);
    assert.match(await page.textContent(details), /Bấm.*Bước B.*Bấm vào một phần tử trên trang\./);
    assert.equal(await param('b', 'timeout'), '1 phút 30 giây');
    assert.equal(await param('b', 'selector'), '#x');
    // The settings are listed in the order the flow file keeps them.
    assert.deepEqual(await page.$$eval(`${details}[data-step-id=b] [data-param]`, (rows) => rows.map((row) => row.dataset.param)), ['timeout', 'selector']);
    await landedClick(page.locator(`${canvas} [data-step=d] .wf-node-label`));
    await page.waitForSelector(`${details}[data-step-id=d]`);
    assert.equal(await param('d', 'timeout'), '1 phút 30 giây');
    await landedClick(page.locator(`${canvas} [data-step=a] .wf-node-label`));
    await page.waitForSelector(`${details}[data-step-id=a]`);
    assert.equal(await param('a', 'ms'), '1.5 giây');
    assert.match(await page.textContent('[data-testid=step-state]'), /^Đã xong/);

    // Stopping asks the application to stop this run; the run's last events may still arrive afterwards and
    // colour its status, so the check is on the request and the end of the running state.
    const stopped = await invokeCausedBy(page, 'stop_workflow_run', () => page.click('[data-testid=stop-button]'));
    assert.equal(stopped.runId, toD.runId);
    await page.waitForSelector('[data-testid=stop-button]', { state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a finished run shows its result and ready-made REST calls for the flow', async () => {
  addFlow(API_FLOW);
  const profile = await invoke('create_profile', { name: 'Hồ sơ API', proxy: null, proxyId: null, browserType: 'cloak', remoteApiUrl: null, remoteProfileId: null, locale: 'vi-VN' });
  const { context, page, errors } = await openInterface();
  try {
    await openFlow(page, 'api-demo');
    await page.waitForFunction(() => !document.querySelector('[data-testid=run-button]').disabled);
    const started = await invokeCausedBy(page, 'run_workflow_json', () => page.click('[data-testid=run-button]'));
    assert.equal(started.profileId, profile.id);
    await page.waitForSelector('[data-testid=runner-panel][data-tab=output]');
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    assert.match(await page.getAttribute('[data-testid=flow-output] [data-field=image] img', 'src'), /^data:image\/jpeg;base64,iVBOR/);
    const note = await page.textContent('[data-testid=flow-output] [data-field=note] .runner-plain');
    assert.match(note, /^Xin\s+chào$/);

    await page.click('.runner-tab[data-tab=api]');
    await page.waitForSelector('[data-testid=api-tab]');
    assert.match(await page.textContent('[data-testid=api-tab]'), /This workflow uses a browser\./);
    assert.equal(await page.locator('.runner-snippet[data-method=POST]').count(), 3);
    assert.equal(await page.locator('.runner-snippet[data-method=GET]').count(), 1);
    const get = await page.textContent('.runner-snippet[data-method=GET] pre');
    assert.match(get, new RegExp(`/run/api-demo\\?profile_id=${profile.id}&photo=https%3A%2F%2Fexample\\.com%2Fimage\\.png&topic=m%C3%A8o"$`));
    assert.match(await page.textContent('.runner-snippet[data-path="/upload"]'), /vars\.photo \(or a JSON array for several\)/);
    assert.match(await page.textContent('[data-testid=api-tab] table'), /photo\s*image\s*no\s*Ảnh gốc — accepts an image URL/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Two steps of the stand-in worker's delays: the run takes a moment, and ends on its own.
const DELAY_FLOW = {
  id: 'delay-demo',
  title: 'Chạy nền',
  nodes: [
    { id: 'first', type: 'standin_delay', params: { ms: 300 }, next: 'second' },
    { id: 'second', type: 'standin_delay', params: { ms: 300 } },
  ],
};

test('a run left in the background ends on the list, and the next run starts', async () => {
  addFlow(DELAY_FLOW);
  // The run's start is held until the list shows it in the background, so that it cannot end before.
  const start = heldCommand('run_workflow_json');
  const { context, page, errors, invokes } = await openInterface({}, { beforeLoad: start.hold });
  try {
    await openFlow(page, DELAY_FLOW.id);
    await page.waitForFunction(() => !document.querySelector('[data-testid=run-button]').disabled);
    await page.click('[data-testid=run-button]');
    await page.waitForSelector('[data-testid=runner-view] [data-testid=run-status][data-status=running]');
    await page.locator('.runner-toolbar button', { hasText: 'Danh sách' }).click();
    const banner = page.locator('[data-testid=background-run]');
    await banner.getByText('Đang chạy: Chạy nền').waitFor();

    // The run goes on behind the list, and its end reaches the banner.
    start.release();
    await banner.getByText('Vừa chạy xong: Chạy nền').waitFor();
    assert.equal(await banner.getByRole('button', { name: 'Xem kết quả' }).count(), 1);

    // Over, it no longer blocks the next run.
    await openFlow(page, DELAY_FLOW.id);
    await page.waitForFunction(() => !document.querySelector('[data-testid=run-button]').disabled);
    await page.click('[data-testid=run-button]');
    await page.waitForSelector('[data-testid=runner-view]');
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    assert.equal(invokes.filter((call) => call.cmd === 'run_workflow_json').length, 2);
    assert.equal(await page.locator('.toast-stack', { hasText: 'Đang có một lần chạy khác' }).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('Enter in the file picker\'s URL tab adds the address and leaves the picker closed', async () => {
  addFlow(API_FLOW);
  const { context, page, errors } = await openInterface();
  try {
    await openFlow(page, API_FLOW.id);
    const field = page.locator('[data-input=photo]');
    const add = field.getByRole('button', { name: 'Add image' });
    await add.click();
    const picker = page.locator('[data-testid=file-picker]');
    await picker.getByRole('button', { name: 'URL' }).click();
    await picker.locator('input.zs-input').fill('  http://127.0.0.1:9/cat.png ');
    await page.keyboard.press('Enter');
    await field.getByText('http://127.0.0.1:9/cat.png').waitFor();
    // What the key press could still do has been drawn two frames later.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await picker.count(), 0, 'the picker opened again');
    assert.equal(await add.evaluate((button) => button === document.activeElement), true, 'the focus went back to "Add image"');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the replay of a past run colours its diagram by the recorded events and shows its screenshots', async () => {
  addFlow(STEPS_FLOW);
  const row = { run_id: 'r9', flow_id: 'steps-demo', flow_name: 'Bốn bước', source: 'canvas', status: 'error', created_at: Math.floor(Date.now() / 1000) - 100, duration_ms: 1200 };
  const { context, page, errors, workerRequests } = await openInterface({
    '/runner/executions': { executions: [row] },
    '/runner/executions/r9': pastRunDetail(row, STEPS_FLOW, [
      { type: 'node_start', node_id: 'a' },
      { type: 'node_done', node_id: 'a', duration_ms: 12, output: { x: 1 } },
      { type: 'node_start', node_id: 'b' },
      { type: 'screenshot', node_id: 'b', path: 'shots/b.png' },
      { type: 'node_error', node_id: 'b', message: 'Không thấy nút', error_code: 'E_SEL' },
    ]),
    '/runner/executions/r9/shots/b.png': PIXEL_PNG,
  });
  try {
    await page.click('.nav-btn[data-page=execution]');
    await page.click('[data-testid=run-row]');
    const canvas = '[data-testid=replay-canvas]';
    await page.waitForSelector(`${canvas} [data-step=a][data-state=done]`);
    await page.waitForSelector(`${canvas} [data-step=b][data-state=error] img.wf-node-thumb`);
    assert.equal(await page.getAttribute(`${canvas} [data-step=c]`, 'data-state'), 'idle');
    assert.equal(await page.locator(`${canvas} [data-testid=run-to]`).count(), 0);
    assert.ok(workerRequests.some((request) => request.path === '/runner/executions/r9/shots/b.png' && request.token));

    await landedClick(page.locator(`${canvas} [data-step=b] .wf-node-label`));
    await page.waitForSelector('[data-testid=replay-node][data-node-key=b]');
    assert.match(await page.textContent('[data-testid=replay-node]'), /E_SEL: Không thấy nút/);
    await page.click('[data-testid=replay-node] img.replay-shot');
    await page.waitForSelector('[data-testid=lightbox]');
    // The full view speaks the interface's language.
    assert.equal(await page.getAttribute('[data-testid=lightbox]', 'aria-label'), 'Xem trước');
    await page.getByRole('dialog', { name: 'Xem trước' }).getByRole('button', { name: 'Đóng' }).waitFor();
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=lightbox]', { state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the overview formats the worker figures and the library lists produced files', async () => {
  const day = await libraryFolder(printedUrl, '2026-01-05');
  writeFileSync(path.join(day, 'a.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
  writeFileSync(path.join(day, 'notes.txt'), 'ghi chú');
  writeFileSync(path.join(day, 'skip.bin'), 'x');

  const { context, page, errors } = await openInterface({
    '/runner/executions/overview': {
      week: { saved_ms: 5_400_000, total: 3, completed: 2, errors: 1 },
      month: { saved_ms: 7_200_000, total: 9, completed: 9 },
      all: {},
      daily: [],
      top_flows: [{ flow_id: 'gemini-ask', flow_name: 'Gemini', runs: 4, saved_ms: 45_000 }],
    },
    '/runner/executions': { executions: [{ run_id: 'r1', flow_id: 'gemini-ask', flow_name: 'Gemini', source: 'agent', status: 'done', created_at: 1, duration_ms: 950 }] },
  });
  try {
    await page.click('.nav-btn[data-page=dashboard]');
    await page.waitForSelector('[data-testid=overview]');
    await page.waitForFunction(() => document.querySelector('[data-testid=saved-time]')?.textContent.includes('1h 30m'));
    assert.match(await page.textContent('[data-testid=saved-time]'), /qua 3 lần chạy trong tuần này/);
    assert.match(await page.textContent('[data-testid=overview]'), /67%/);
    assert.match(await page.textContent('[data-testid=overview-recent]'), /Gemini.*Agent.*950ms/);
    await page.getByRole('button', { name: 'Tháng này' }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid=saved-time]')?.textContent.includes('2 giờ'));

    await page.click('.nav-btn[data-page=library]');
    await page.waitForSelector('[data-testid=library]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=library-item]').length === 2);
    assert.equal(await page.textContent('[data-testid=library-count]'), '2 file');
    // While searching, the count tells the files shown out of the tab's.
    await page.fill('[data-testid=library] input[type=search]', 'notes');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=library-item]').length === 1);
    assert.equal(await page.textContent('[data-testid=library-count]'), '1/2 file');
    await page.fill('[data-testid=library] input[type=search]', '');
    await page.getByRole('button', { name: 'Tài liệu' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=library-item]').length === 1);
    await page.click('[data-testid=library-item] .zs-media-thumb');
    await page.waitForSelector('[data-testid=library-preview] pre');
    assert.match(await page.textContent('[data-testid=library-preview] pre'), /ghi chú/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// A queue task's log of `count` entries, as the application keeps it.
const taskLog = (count) => Array.from({ length: count }, (_, index) => ({ timestamp: Date.now(), level: 'info', stage: `step_${index + 1}_open_ok`, detail: `bước ${index + 1}` }));

test('the queue\'s runtime panel shows the log of a task edited after a failure and run again', async () => {
  const now = Date.now();
  const failed = { id: 'qt-edit-1', workflowId: 'wf', workflowName: 'Kiểm tra shop', inputText: 'shop', status: 'error', error: 'Hỏng ở bước 2', createdAt: now - 60_000, updatedAt: now - 30_000, logs: [] };
  // What the application holds for the task; the snapshot's records carry no log.
  let detail = { ...failed, logs: taskLog(2) };
  const snapshotOf = (task) => ({ items: [{ ...task, logs: [] }], runningTaskId: null, openBrowserProfileIds: [] });
  const { context, page, errors, invokes } = await openInterface({}, {
    beforeLoad: (page) =>
      answerCommands(page, {
        get_queue_snapshot: () => snapshotOf(failed),
        get_queue_task_detail: () => detail,
        update_queue_task: ({ request }) => ({ ...failed, ...request, status: 'queued', error: null, updatedAt: now - 20_000, logs: [] }),
      }),
  });
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await page.click('.nav-btn[data-page=queue]');
    const runtime = page.locator('[data-testid=queue-runtime]');
    await runtime.getByText('2 entries').waitFor();

    await page.click('[data-task-id=qt-edit-1] [data-action=edit]');
    await page.click('[data-testid=queue-form] [data-action=save-task]');
    await page.locator('[data-testid=queue-form]').waitFor({ state: 'detached' });
    await runtime.getByText('0 entries').waitFor();

    // The task runs again: its log grows in the application, and the snapshot says the task changed.
    const running = { ...failed, status: 'running', error: null, startedAt: now - 10_000, updatedAt: now - 5_000 };
    detail = { ...running, logs: taskLog(6) };
    const readsBefore = invokes.filter((call) => call.cmd === 'get_queue_task_detail').length;
    await sendEvent('queue-state-changed', snapshotOf(running));
    await runtime.getByText('6 entries').waitFor();
    assert.equal(await runtime.locator('.zq-log-line').count(), 6);
    assert.equal(await runtime.locator('.zq-card-head [data-status]').textContent(), 'running');
    assert.equal(invokes.filter((call) => call.cmd === 'get_queue_task_detail').length, readsBefore + 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Queues the answers of the next dialogs the application shows (test hooks).
async function queueDialogAnswers(answers) {
  const response = await postToApplication(printedUrl, '/__test/dialog-answers', { answers });
  assert.equal(response.status, 200, await response.text());
}

test('Settings shows the allowed folders the worker applies, and adds and removes them through the application', async () => {
  const projects = path.join(started.dataHome, 'projects');
  mkdirSync(projects, { recursive: true });
  // The worker's list: what the test has the worker know, or a failure while it "is down".
  const worker = {
    down: false,
    granted: [{ path: '/mnt/usb/photos', raw: '/mnt/usb/photos', active: false, reason: 'Thư mục không còn trên máy' }],
  };
  const { context, page, errors, invokes, workerRequests } = await openInterface({
    '/system/allowed-folders': () =>
      worker.down ? { status: 503, body: 'starting' } : { granted: worker.granted, defaults: ['/home/u/Zolta', '/home/u/Downloads'] },
  });
  const folderLoads = () => workerRequests.filter((request) => request.path === '/system/allowed-folders').length;
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.getByRole('button', { name: 'Trình duyệt & thư mục' }).click();
    await page.getByText('Flow được đọc/ghi file ở đâu').waitFor();
    const granted = page.locator('[data-testid=granted-folders]');
    const usb = granted.locator('[data-folder="/mnt/usb/photos"]');
    await usb.waitFor();
    // A folder the worker no longer finds is dimmed, says why, and can still be removed.
    assert.equal(await usb.getAttribute('data-active'), 'false');
    assert.equal(await usb.locator('.material-symbols-outlined').textContent(), 'folder_off');
    assert.match(await usb.textContent(), /Thư mục không còn trên máy/);
    assert.ok(workerRequests.find((request) => request.path === '/system/allowed-folders').token, 'the list is read with the worker token');

    const showDefaults = page.getByRole('button', { name: 'Xem 2 thư mục mặc định' });
    await showDefaults.click();
    assert.deepEqual(await page.locator('[data-testid=default-folders] code').allTextContents(), ['/home/u/Zolta', '/home/u/Downloads']);
    await page.getByRole('button', { name: 'Ẩn danh sách' }).click();
    await page.locator('[data-testid=default-folders]').waitFor({ state: 'detached' });

    // A folder the application refuses shows its refusal and changes nothing.
    await queueDialogAnswers(['/']);
    await page.getByRole('button', { name: 'Thêm thư mục…' }).click();
    await page.locator('[data-testid=folder-error]').waitFor();
    assert.ok((await page.locator('[data-testid=folder-error]').textContent()).length > 0);
    const loadsBefore = folderLoads();

    // A folder it accepts is granted, and the list is read again.
    await queueDialogAnswers([projects]);
    worker.granted = [...worker.granted, { path: projects, raw: projects, active: true, reason: null }];
    await page.getByRole('button', { name: 'Thêm thư mục…' }).click();
    await granted.locator(`[data-folder="${projects}"]`).waitFor();
    assert.deepEqual(
      invokes.filter((call) => call.cmd === 'add_allowed_folder').map((call) => call.args),
      [{ path: '/' }, { path: projects }],
    );
    assert.ok(folderLoads() > loadsBefore);
    assert.equal(await page.locator('[data-testid=folder-error]').count(), 0);

    // Removing names the folder as the worker's raw value; the worker being down then shows on reading.
    worker.down = true;
    await granted.locator(`[data-folder="${projects}"]`).getByRole('button', { name: 'Gỡ' }).click();
    assert.deepEqual((await callsMade(invokes, 'remove_allowed_folder'))[0], { path: projects });
    await page.getByText('Chưa đọc được danh sách — worker chưa chạy. Mở lại tab này sau vài giây.').waitFor();

    // Shown again with the worker down from the start: the groups say so, and adding still reaches the application.
    await page.getByRole('button', { name: 'Ứng dụng' }).click();
    await page.getByRole('button', { name: 'Trình duyệt & thư mục' }).click();
    await page.getByText('Chưa đọc được danh sách — worker chưa chạy. Mở lại tab này sau vài giây.').waitFor();
    await queueDialogAnswers([projects]);
    await page.getByRole('button', { name: 'Thêm thư mục…' }).click();
    await callsMade(invokes, 'add_allowed_folder', 3);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('remove_allowed_folder', { path: projects }).catch(() => undefined);
  }
});

test('the AI API tab lists the models the worker offers and opens a model\'s flow', async () => {
  const models = {
    object: 'list',
    data: [
      { id: 'chatgpt-ask', object: 'model', surface: 'chat', zolta_flow: 'chatgpt-ask' },
      { id: 'gemini-image', object: 'model', surface: 'image' },
    ],
  };
  await invoke('set_api_enabled', { enabled: true });
  await invoke('set_ai_api_enabled', { enabled: true });
  const { context, page, errors, workerRequests } = await openInterface({
    '/v1/models': () => models,
    '/runner/flows/chatgpt-ask': () => FLOWS['chatgpt-ask'],
  });
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=api]');
    // The two inner tabs stand in a vertical tab bar, keys above the AI API.
    const innerTabs = page.locator('.api-body [role=tablist] [role=tab]');
    // The screen shows its loading view until the API's state has arrived.
    await innerTabs.nth(1).waitFor();
    assert.deepEqual(await innerTabs.allTextContents(), ['keyKhoá API', 'smart_toyAI API']);
    const [keysTab, modelsTab] = [await innerTabs.nth(0).boundingBox(), await innerTabs.nth(1).boundingBox()];
    const boxes = `${JSON.stringify(keysTab)} ${JSON.stringify(modelsTab)}`;
    assert.ok(modelsTab.y >= keysTab.y + keysTab.height, boxes);
    assert.ok(modelsTab.x < keysTab.x + keysTab.width && keysTab.x < modelsTab.x + modelsTab.width, boxes);
    await innerTabs.nth(1).click();
    const table = page.locator('[data-testid=models-table]');
    await table.waitFor();
    assert.deepEqual(
      await table.locator('tbody tr').evaluateAll((rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent))),
      [
        ['chatgpt-ask', 'chat', 'chatgpt-ask'],
        ['gemini-image', 'image', '—'],
      ],
    );
    // The steps and the example name the first model and the AI base address.
    const connect = page.locator('[data-testid=ai-connect]');
    assert.match(await connect.locator('ol').textContent(), /ví dụ chatgpt-ask/);
    const example = (await page.locator('[data-testid=ai-python-example]').textContent()).split('\n');
    assert.equal(example.length, 12);
    assert.match(example[3], /^ {4}base_url="http:\/\/127\.0\.0\.1:\d+\/v1",$/);
    assert.equal(example[8], '    model="chatgpt-ask",');
    assert.match(await page.locator('.api-note').textContent(), /^Thêm model = tạo flow mới có block API/);

    // "Làm mới" asks the worker again; a failed list says so in red.
    const before = workerRequests.filter((request) => request.path === '/v1/models').length;
    models.data = null;
    await page.getByRole('button', { name: 'Làm mới' }).click();
    await page.getByText('Chưa có model. Bật API và tạo flow có block API (skill quorvex-designer).').waitFor();
    assert.equal(workerRequests.filter((request) => request.path === '/v1/models').length, before + 1);
    models.data = [{ id: 'chatgpt-ask', surface: 'chat', zolta_flow: 'chatgpt-ask' }];
    await page.getByRole('button', { name: 'Làm mới' }).click();

    // The flow of a model opens on the Workflows screen, read from this application's worker.
    await table.getByRole('button', { name: 'chatgpt-ask' }).click();
    await page.waitForSelector('.nav-btn[data-page=runner].active');
    await page.locator('[data-testid=runner-view]', { hasText: 'chatgpt-ask' }).waitFor();
    const read = workerRequests.find((request) => request.path === '/runner/flows/chatgpt-ask');
    assert.ok(read && read.token, 'the flow is read from the worker the application runs, with its token');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('set_ai_api_enabled', { enabled: false });
    await invoke('set_api_enabled', { enabled: false });
  }
});

test('"Bỏ tên miền" empties the domain without a message, and takes away the one a save left', async () => {
  // The local API as the application would report it switched on, answered by the page so that no server of
  // the application is started for it.
  let publicUrl = null;
  const info = () => ({ running: true, host: '127.0.0.1', port: 3890, baseUrl: 'http://127.0.0.1:3890', docsUrl: '', docsJsonUrl: '', error: null, endpoints: [], authEnabled: true, enabled: true, apiKey: 'zk_test', publicUrl });
  const { context, page, errors, invokes } = await openInterface({}, {
    beforeLoad: (page) =>
      answerCommands(page, {
        get_rest_api_info: info,
        set_public_url: ({ url }) => {
          publicUrl = url;
        },
      }),
  });
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=api]');
    const domain = page.getByPlaceholder('https://api.example.com');
    await domain.fill('https://api.shop.vn');
    await page.getByRole('button', { name: 'Lưu', exact: true }).click();
    const saved = page.getByText('Đã lưu. Khởi động lại worker để áp dụng.');
    await saved.waitFor();
    await page.getByRole('button', { name: 'Bỏ tên miền' }).click();
    await callsMade(invokes, 'set_public_url', 2);
    await saved.waitFor({ state: 'detached' });
    assert.equal(await domain.inputValue(), '');
    assert.deepEqual(
      invokes.filter((call) => call.cmd === 'set_public_url').map((call) => call.args),
      [{ url: 'https://api.shop.vn' }, { url: null }],
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the flow list shows its loading view on refresh, its notice beside an error, and flows added behind its back', async () => {
  // The list reads the application's own list, except while a test step holds it back or makes it fail.
  let held = null;
  let failing = false;
  const { context, page, errors } = await openInterface(
    {},
    {
      beforeLoad: (page) =>
        answerCommands(page, {
          list_flow_files: async () => {
            await held;
            if (failing) throw 'Không đọc được thư mục flows';
            return invoke('list_flow_files');
          },
          'plugin:dialog|open': () => '/tmp/nhap-thu.json',
          import_flow_file: () => ({ flowId: 'nhap-thu', renamed: false, warnings: 0 }),
        }),
    },
  );
  try {
    await page.waitForSelector('[data-testid=flow-card][data-flow-id=gemini-ask]');

    // The refresh button reads the list again behind the loading view.
    let release;
    held = new Promise((resolve) => (release = resolve));
    await page.getByRole('button', { name: 'Nạp lại' }).click();
    await page.waitForSelector('[data-testid=flow-list][data-state=loading]');
    release();
    held = null;
    await page.waitForSelector('[data-testid=flow-card][data-flow-id=gemini-ask]');

    // An import whose list reload fails shows the error and, under it, what the import did.
    failing = true;
    await page.locator('[data-testid=flow-list] .zs-head button', { hasText: 'Nhập' }).click();
    await page.waitForSelector('[data-testid=flow-error]');
    assert.equal(await page.textContent('[data-testid=flow-error]'), 'Không đọc được thư mục flows');
    assert.equal(await page.textContent('[data-testid=flow-notice]'), 'Đã nhập "nhap-thu".');
    assert.equal(
      await page.$eval('[data-testid=flow-error]', (error) => Boolean(error.compareDocumentPosition(document.querySelector('[data-testid=flow-notice]')) & Node.DOCUMENT_POSITION_FOLLOWING)),
      true,
    );
    failing = false;

    // A flow that the store's automatic sync adds shows as soon as the sync says so.
    addFlow({ id: 'kho-moi', title: 'Flow mới từ Kho', nodes: [] });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('zolta-flows-changed')));
    await page.waitForSelector('[data-testid=flow-card][data-flow-id=kho-moi]');

    // A trust file that cannot be read (a folder stands at its path) takes no flow out of the list, which says
    // which file it could not read; once the file reads again, the notice goes.
    const trustFile = path.join(flowsDir, '..', 'flow-trust.json');
    const trustAside = `${trustFile}.aside`;
    const trustExisted = existsSync(trustFile);
    if (trustExisted) renameSync(trustFile, trustAside);
    mkdirSync(trustFile);
    try {
      await page.getByRole('button', { name: 'Nạp lại' }).click();
      await page.waitForSelector('[data-testid=flow-trust-notice]');
      assert.match(await page.textContent('[data-testid=flow-trust-notice]'), /Không đọc được sổ tin cậy ".*\/flow-trust\.json": /);
      await page.waitForSelector('[data-testid=flow-card][data-flow-id=gemini-ask]');
      await page.waitForSelector('[data-testid=flow-card][data-flow-id=kho-moi]');
    } finally {
      rmdirSync(trustFile);
      if (trustExisted) renameSync(trustAside, trustFile);
    }
    await page.getByRole('button', { name: 'Nạp lại' }).click();
    await page.waitForSelector('[data-testid=flow-card][data-flow-id=gemini-ask]');
    assert.equal(await page.locator('[data-testid=flow-trust-notice]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// A prompt of the run: the waiting message shows in a dialog that can be closed without answering it.
const PAUSE_FLOW = {
  id: 'pause-demo',
  title: 'Chờ bạn',
  nodes: [{ id: 'wait-user', type: 'standin_pause', params: { message: 'Giải captcha rồi bấm Continue' } }],
};

test('a paused run\'s dialog closes without an answer, so "Dừng" stays in reach, and the side panel fits narrow windows', async () => {
  addFlow(PAUSE_FLOW);
  const { context, page, errors } = await openInterface();
  try {
    await openFlow(page, PAUSE_FLOW.id);
    await page.click('[data-testid=run-button]');
    await page.waitForSelector('[data-testid=runner-view]');
    const prompt = page.locator('[data-testid=pause-prompt]');
    await prompt.waitFor();
    assert.match(await prompt.textContent(), /Giải captcha rồi bấm Continue/);

    // Escape, the close button and a click beside the dialog each close it; the paused status opens it again.
    const status = page.locator('button[data-testid=run-status]');
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    assert.equal(await status.textContent(), 'Tạm dừng');
    await status.click();
    await prompt.waitFor();
    await prompt.getByRole('button', { name: 'Đóng' }).click();
    await prompt.waitFor({ state: 'detached' });
    await status.click();
    await prompt.waitFor();
    await page.mouse.click(5, 5);
    await prompt.waitFor({ state: 'detached' });

    // The side panel keeps its collapse button and every tab whole at 1,000 and 800 pixels.
    for (const width of [1000, 800]) {
      await page.setViewportSize({ width, height: 760 });
      const panel = await page.locator('[data-testid=runner-panel]').boundingBox();
      for (const selector of ['.runner-tab[data-tab=api]', '.runner-tab[data-tab=detail]', '.runner-panel-collapse']) {
        const box = await page.locator(`[data-testid=runner-panel] ${selector}`).boundingBox();
        assert.ok(box.x >= panel.x && box.x + box.width <= panel.x + panel.width + 0.5, `${width}px: ${selector} ${JSON.stringify(box)} outside ${JSON.stringify(panel)}`);
        assert.ok(box.y >= panel.y && box.y + box.height <= panel.y + panel.height, `${width}px: ${selector} ${JSON.stringify(box)} outside ${JSON.stringify(panel)}`);
      }
      const tabFits = await page.$$eval('[data-testid=runner-panel] .runner-tab', (tabs) => tabs.every((tab) => tab.scrollWidth <= tab.clientWidth));
      assert.equal(tabFits, true, `${width}px: a tab's label is cut`);
    }
    await page.click('[data-testid=runner-panel] .runner-tab[data-tab=api]');
    await page.waitForSelector('[data-testid=api-tab]');
    await page.click('.runner-panel-collapse');
    await page.waitForSelector('[data-testid=runner-panel][data-open=false]');

    // With the dialog closed, "Dừng" is within reach and stops the run (whose last events may still colour
    // its status afterwards, so the check is on the request and the end of the running state).
    const stopped = await invokeCausedBy(page, 'stop_workflow_run', () => page.click('[data-testid=stop-button]'));
    assert.match(stopped.runId, /^run_\d+_[0-9a-z]{6}$/);
    await page.waitForSelector('[data-testid=stop-button]', { state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
