// End-to-end tests of what a run asks every page, answered once, with two real tabs of Debian's Chromium against
// the application started without a window and its stand-in worker: the folder grant, the engine install and the
// flow review that a run opens in both tabs, and the review an outside agent asks for, are carried out by the tab
// where they are answered and closed in the other (a second engine install never starts); and a long run's end
// gives one desktop notice, however many tabs are open.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  STEP_TIMEOUT,
  answerWorkerRoutes,
  invokeCommand,
  launchChromium,
  newContext,
  recordCommands,
  sendToWorkerStream,
  sendToWorkerStreamUntil,
  startApplication,
  stopApplication,
} from './support.mjs';
import { runFlow, writeUserFlows } from './tabs.mjs';

let started;
let browser;
let printedUrl;
let grantedFolder;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

// The flows that the reviews are asked for live in the user's flows folder, so that they can be approved.
const REVIEWED_FLOW = { id: 'can-duyet', name: 'Cần duyệt', nodes: [{ id: 'mo', type: 'standin_note' }] };
const AGENT_FLOW = { id: 'agent-viet', name: 'Agent viết', nodes: [{ id: 'mo', type: 'standin_note' }] };

before(async () => {
  started = await startApplication({
    prefix: 'zolta-answered-once-test-',
    env: { ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9' },
    prepare: (dataHome) => {
      writeUserFlows(dataHome, [REVIEWED_FLOW, AGENT_FLOW]);
      grantedFolder = path.join(dataHome, 'tai-lieu');
      mkdirSync(grantedFolder);
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Two tabs of one browser, each with the commands it sends recorded and the worker's engine routes answered by
// `engine` (path -> function of the tab's index giving the reply). Both count as in the background, as tabs the
// person is not looking at.
async function openTabs(engine = {}) {
  const context = await newContext(browser, { locale: 'vi-VN' });
  await context.addInitScript(() => {
    Document.prototype.hasFocus = () => false;
  });
  const tabs = [];
  for (let index = 0; index < 2; index += 1) {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT);
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const routes = Object.fromEntries(Object.entries(engine).map(([route, reply]) => [route, () => reply(index)]));
    const engineRequests = await answerWorkerRoutes(page, printedUrl, routes, { only: (pathname) => pathname.startsWith('/engine/') });
    const calls = recordCommands(page);
    // The application's answers to the tab's claims of notices, by the notice's key.
    const noticeClaims = [];
    page.on('response', async (response) => {
      const request = response.request();
      if (new URL(request.url()).pathname !== '/__bridge/invoke' || request.postDataJSON()?.cmd !== 'claim_notice') return;
      noticeClaims.push({ key: request.postDataJSON().args.key, first: (await response.json().catch(() => null))?.value });
    });
    await page.goto(printedUrl);
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    tabs.push({ page, errors, calls, engineRequests, noticeClaims });
  }
  return { context, tabs };
}

function deferred() {
  let resolve;
  const promise = new Promise((settle) => {
    resolve = settle;
  });
  return { promise, resolve };
}

const ndjson = (...lines) => ({ status: 200, body: lines.map((line) => JSON.stringify(line)).join('\n') + '\n' });

const run = (flow) => runFlow(printedUrl, flow);

const called = (tab, cmd) => tab.calls.filter((call) => call.cmd === cmd);

const reviewDialog = (tab) => tab.page.locator('[data-testid=review-dialog]');

// Approves `flow` in the review both tabs show, from the first tab: the flow is approved once, by that tab, and
// the other tab's review closes.
async function approveInOneTab([answering, watching], flow) {
  await reviewDialog(answering).locator('[data-testid=review-approve]:not([disabled])').click();
  await reviewDialog(answering).waitFor({ state: 'detached' });
  await reviewDialog(watching).waitFor({ state: 'detached' });
  assert.deepEqual(called(answering, 'approve_flow').length, 1);
  assert.deepEqual(called(watching, 'approve_flow'), []);
  assert.equal((await invoke('get_flow_trust'))[flow.id]?.state, 'approved');
  assert.deepEqual([answering, watching].flatMap((tab) => tab.errors), []);
}

test('the folder grant a run asks both tabs for is given once, and the other tab closes its dialog', async () => {
  const { context, tabs } = await openTabs();
  const [answering, watching] = tabs;
  try {
    await run({ id: 'doc-tai-lieu', nodes: [{ id: 'doc', type: 'standin_note' }], __standin: { refuse: 'path_not_allowed', folders: [grantedFolder] } });
    const dialog = (tab) => tab.page.locator('[data-testid=folder-grant]');
    for (const tab of tabs) await dialog(tab).waitFor();
    await dialog(answering).getByRole('button', { name: 'Cho phép' }).click();
    await dialog(answering).locator('[data-state=done]').waitFor();
    await dialog(watching).waitFor({ state: 'detached' });
    assert.deepEqual(called(answering, 'add_allowed_folder').map((call) => call.args), [{ path: grantedFolder }]);
    assert.deepEqual(called(watching, 'add_allowed_folder'), []);
    assert.deepEqual(tabs.flatMap((tab) => tab.errors), []);
  } finally {
    await context.close();
  }
});

test('the engine install a run offers both tabs starts once, and the other tab follows it instead of offering it', async () => {
  const install = deferred();
  const { context, tabs } = await openTabs({
    '/engine/test-connection': () => ({ ok: false, message: 'Chưa cài' }),
    '/engine/install': (index) => (index === 0 ? install.promise : ndjson({ stage: 'done', ok: true, message: 'Đã cài' })),
  });
  const [answering, watching] = tabs;
  try {
    const banner = (tab) => tab.page.locator('[data-testid=browser-banner]');
    for (const tab of tabs) await banner(tab).waitFor();
    await run({ id: 'can-trinh-duyet', nodes: [{ id: 'mo', type: 'standin_fail', params: { error: 'no engine', error_code: 'engine_not_installed' } }] });
    const dialog = (tab) => tab.page.locator('[data-testid=browser-install]');
    for (const tab of tabs) await dialog(tab).waitFor();

    // Installing in one tab answers the dialog in both; the other tab shows the install under way (it lasts while
    // the worker holds the install's reply) and offers no install of its own.
    await dialog(answering).locator('[data-action=install]').click();
    await dialog(watching).waitFor({ state: 'detached' });
    await watching.page.waitForSelector('[data-testid=browser-banner][data-state=installing]');
    assert.equal(await banner(watching).locator('[data-action=install]').count(), 0);

    install.resolve(ndjson({ stage: 'download', pct: 100 }, { stage: 'done', ok: true, message: 'Đã cài' }));
    await dialog(answering).locator('h2', { hasText: 'Đã cài xong trình duyệt' }).waitFor();
    await banner(watching).waitFor({ state: 'detached' });
    const installs = tabs.map((tab) => tab.engineRequests.filter((request) => request.path === '/engine/install').length);
    assert.deepEqual(installs, [1, 0]);
    assert.deepEqual(tabs.flatMap((tab) => tab.errors), []);
  } finally {
    install.resolve({ status: 500, body: 'test over' });
    await context.close();
  }
});

test('the review a refused run asks both tabs for is answered once, and the other tab closes it', async () => {
  const { context, tabs } = await openTabs();
  try {
    await run({ ...REVIEWED_FLOW, __standin: { refuse: 'flow_review_required', reason: 'untrusted' } });
    for (const tab of tabs) await reviewDialog(tab).waitFor();
    await approveInOneTab(tabs, REVIEWED_FLOW);
  } finally {
    await context.close();
  }
});

test('the review an outside agent asks for is answered once, and the other tab closes it', async () => {
  const { context, tabs } = await openTabs();
  try {
    const noted = (note) => Promise.all(tabs.map((tab) => reviewDialog(tab).locator('blockquote', { hasText: note }).isVisible())).then((shown) => shown.every(Boolean));
    const ask = (note) => ({ type: 'flow_review_request', flow_id: AGENT_FLOW.id, note });
    // The first word is sent until the tabs show it; the agent's second word, sent once, takes its place in both.
    await sendToWorkerStreamUntil(printedUrl, ask('Xem giúp tôi.'), () => noted('Xem giúp tôi.'));
    await sendToWorkerStream(printedUrl, ask('Xem giúp tôi bản mới nhất.'));
    for (const tab of tabs) await reviewDialog(tab).locator('blockquote', { hasText: 'Xem giúp tôi bản mới nhất.' }).waitFor();
    await approveInOneTab(tabs, AGENT_FLOW);
  } finally {
    await context.close();
  }
});

test('a long run that ends gives one desktop notice, with two tabs open in the background', async () => {
  const { context, tabs } = await openTabs();
  try {
    const finished = { type: 'run_finished', run_id: 'dai-1', flow_id: 'chay-dai', status: 'done', finished_at: 1, duration_ms: 25_000, error: null };
    // Both tabs hear of the run's end and ask to tell of it; the application lets one of them, whose notice
    // follows the answer.
    const recorded = async () =>
      (await (await fetch(`${started.origin}/__test/recorded`, { headers: { 'x-zolta-bridge-token': started.token } })).json()).notices.filter(
        (notice) => /chay-dai/.test(notice.title),
      );
    const answered = (tab) => tab.noticeClaims.some((claim) => claim.key === 'run:dai-1:done');
    await sendToWorkerStreamUntil(printedUrl, finished, async () => tabs.every(answered) && (await recorded()).length > 0);
    assert.equal(tabs.flatMap((tab) => tab.noticeClaims).filter((claim) => claim.first === true).length, 1);
    // The tab whose claim came second shows nothing, however long it is given: its answer is in.
    assert.deepEqual(await recorded(), [{ title: '✓ chay-dai đã chạy xong', body: 'Hoàn tất sau 25 giây' }]);
    assert.deepEqual(tabs.flatMap((tab) => tab.errors), []);
  } finally {
    await context.close();
  }
});
