// End-to-end tests of the main screens (Workflows, Overview, Library) in Debian's Chromium against the
// application started without a window. Commands go to the real application; the worker's direct routes
// (run history, activity, overview) are answered by the page's request interception, because the
// interface calls them straight from the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { CHROMIUM_FLAGS, STEP_TIMEOUT, appPath, chromium, chromiumPath, firstMatchingLine } from './support.mjs';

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

let app;
let dataHome;
let browser;
let printedUrl;
let origin;
let token;
let workerBase;

async function invoke(cmd, args = {}) {
  const response = await fetch(`${origin}/__bridge/invoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': token },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await response.json();
  assert.ok(reply.ok, `${cmd}: ${reply.error}`);
  return reply.value;
}

async function sendEvent(event, payload) {
  const response = await fetch(`${origin}/__test/events`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': token },
    body: JSON.stringify({ event, payload }),
  });
  assert.equal(response.status, 200, await response.text());
}

async function sendEventUntilShown(page, event, payload, selector) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    await sendEvent(event, payload);
    try {
      await page.waitForSelector(selector, { timeout: 1_000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

before(async () => {
  dataHome = mkdtempSync(path.join(os.tmpdir(), 'zolta-screens-test-'));
  const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
  mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
  for (const [id, flow] of Object.entries(FLOWS)) writeFileSync(path.join(flowsDir, `${id}.json`), JSON.stringify(flow));
  app = spawn(appPath, ['--headless'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome, ZOLTA_UI_PORT: '0', ZOLTA_TEST_HOOKS: '1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const [, url] = await firstMatchingLine(app.stdout, /^Zolta UI: (\S+)$/);
  printedUrl = url;
  const parsed = new URL(url);
  origin = parsed.origin;
  token = parsed.searchParams.get('token');
  workerBase = await invoke('get_worker_base_url');
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) app.kill('SIGKILL');
  rmSync(dataHome, { recursive: true, force: true });
});

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'content-type, x-quorvex-worker-token',
  'access-control-allow-methods': 'GET, POST, DELETE',
};

// Opens the interface with the worker's direct routes answered from `routes` (path -> reply object); the
// live stream stays open without events. Every worker request is recorded.
async function openInterface(routes = {}) {
  // The browser reports Vietnamese, the interface's reference language, so the texts checked below are its own.
  const context = await browser.newContext({ locale: 'vi-VN' });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  const invokes = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/__bridge/invoke') invokes.push(request.postDataJSON());
  });
  const workerRequests = [];
  const worker = new URL(workerBase);
  await page.route((address) => address.host === worker.host, async (route) => {
    const request = route.request();
    const address = new URL(request.url());
    if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    workerRequests.push({ path: address.pathname + address.search, token: request.headers()['x-quorvex-worker-token'] });
    if (address.pathname === '/runner/executions/stream')
      return route.fulfill({ status: 200, headers: { ...CORS, 'content-type': 'text/event-stream' }, body: ': open\n\n' });
    const reply = routes[address.pathname];
    if (reply === undefined) return route.fulfill({ status: 404, headers: CORS, body: 'not here' });
    return route.fulfill({ status: 200, headers: { ...CORS, 'content-type': 'application/json' }, body: JSON.stringify(reply) });
  });
  await page.goto(printedUrl);
  return { context, page, errors, invokes, workerRequests };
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
  const { context, page, errors, invokes } = await openInterface();
  try {
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.waitForSelector('[data-testid=flow-detail][data-flow-id=chatgpt-ask]');
    const run = page.locator('[data-testid=run-button]');
    assert.equal(await run.isDisabled(), true);
    assert.equal(await page.textContent('[data-testid=run-hint]'), 'Còn ô bắt buộc chưa điền');
    await page.fill('[data-input=prompt]', 'Xin chào');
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
    await sendEventUntilShown(page, 'runner-event', { type: 'node_start', node_id: 'ask' }, '[data-step=ask][data-state=running]');
    await sendEvent('runner-event', { type: 'node_done', node_id: 'ask', output: { text: 'ok' }, duration_ms: 5 });
    await sendEvent('runner-event', { type: 'flow_output', output: { answer: 'Chào bạn' } });
    await sendEvent('runner-event', { type: 'flow_done', success: true });
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    assert.match(await page.textContent('[data-testid=flow-output]'), /Chào bạn/);
    assert.match(await page.textContent('[data-testid=run-log]'), /\[node_done\] ask/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the overview formats the worker figures and the library lists produced files', async () => {
  const settings = await invoke('get_profile_settings');
  const day = path.join(settings.effectiveOutputDir, '2026-01-05');
  mkdirSync(day, { recursive: true });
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
