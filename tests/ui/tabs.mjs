// Tabs of the interface as the browser programs of requests answered once drive them: the application they run
// against, with the user's flows; each tab with its claims of leases as the application answered them, the name
// it gives itself on its event stream, the commands it sent and its uncaught errors; the outcomes the stand-in
// worker received for outside agents' requests; and the moment without connection that a kernel resetting the
// tab's connections gives it.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { STEP_TIMEOUT, answerCommands, invokeCommand, newContext, recordCommands, startApplication, workerOutcomes } from './support.mjs';

// Puts `flows` in the user's flows folder of the data folder the application is about to start in: a run of one
// of them can be reviewed and approved.
export function writeUserFlows(dataHome, flows) {
  const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
  mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
  for (const flow of flows) writeFileSync(path.join(flowsDir, `${flow.id}.json`), JSON.stringify(flow));
}

// Starts the application without a window and without its test hooks, so that a confirmation is a box the tabs
// show and a click in one of them answers it, with `flows` in the user's flows folder; `prepare(dataHome)` may put
// more there. Answers what startApplication answers.
export function startWithoutHooks(prefix, { flows = [], prepare = () => {} } = {}) {
  return startApplication({
    prefix,
    starterFlows: false,
    env: { ZOLTA_TEST_HOOKS: '0', DISPLAY: '', WAYLAND_DISPLAY: '', ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9' },
    prepare: (dataHome) => {
      writeUserFlows(dataHome, flows);
      prepare(dataHome);
    },
  });
}

// Runs a flow as the run view does, under a run id of its own.
let runs = 0;
export function runFlow(printedUrl, flow) {
  runs += 1;
  return invokeCommand(printedUrl, 'run_workflow_json', {
    flowJson: flow,
    runId: `run-${runs}`,
    inputVars: null,
    profileId: null,
    headlessOverride: true,
    keepTab: false,
  });
}

// Waits until `check` answers something true, and answers it.
export async function until(check, what) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const isBridgeCall = (request, cmd) => new URL(request.url()).pathname === '/__bridge/invoke' && request.postDataJSON()?.cmd === cmd;

// A tab of the interface in `context`. `prepare(page)` runs before the page loads (routes of its own).
export async function openTab(context, printedUrl, prepare = async () => {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  const tab = { page, claims: [], pageName: null, errors: [], calls: recordCommands(page) };
  page.on('pageerror', (error) => tab.errors.push(error.message));
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/__bridge/events') tab.pageName = request.headers()['x-zolta-page'] ?? null;
  });
  page.on('response', async (response) => {
    const request = response.request();
    if (!isBridgeCall(request, 'claim_page_lease')) return;
    const reply = await response.json().catch(() => null);
    tab.claims.push({ key: request.postDataJSON().args.key, state: reply?.value?.state });
  });
  // Without the test hooks the update check would go to the maker's server, which no test reaches.
  await answerCommands(page, { 'plugin:updater|check': () => null });
  await prepare(page);
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return tab;
}

// `count` tabs of one browser context (one network), in Vietnamese.
export async function openTabs(browser, printedUrl, count, prepare) {
  const context = await newContext(browser, { locale: 'vi-VN' });
  await context.addInitScript(keepStreamsDroppable);
  const tabs = [];
  for (let index = 0; index < count; index += 1) tabs.push(await openTab(context, printedUrl, prepare));
  return { context, tabs };
}

// Runs in every page before its own scripts: the page's event streams can be dropped as a connection reset drops
// them (window.__zoltaDropStreams()): the browser closes their connections, and the page's reader fails.
function keepStreamsDroppable() {
  const send = window.fetch;
  const open = new Set();
  window.__zoltaDropStreams = () => {
    for (const controller of open) controller.abort();
    open.clear();
  };
  window.fetch = (input, init = {}) => {
    if (!String(input).endsWith('/__bridge/events')) return send(input, init);
    const controller = new AbortController();
    open.add(controller);
    return send(input, { ...init, signal: controller.signal });
  };
}

// The tab whose claim of the lease was granted, once every tab has claimed it.
export function holderOf(tabs, lease) {
  return until(() => {
    const claimed = tabs.map((tab) => tab.claims.find((claim) => claim.key === lease && claim.state !== 'unknown'));
    if (claimed.some((claim) => !claim)) return null;
    return tabs.find((tab, index) => claimed[index].state === 'granted');
  }, `every tab claimed ${lease}`);
}

// The outcomes the worker received for a request, once it has `count` of them.
export function outcomesOf(printedUrl, requestId, count = 1) {
  return until(async () => {
    const outcomes = (await workerOutcomes(printedUrl)).filter((outcome) => outcome.body.request_id === requestId);
    return outcomes.length >= count ? outcomes : null;
  }, `${count} outcome(s) for ${requestId}`);
}

export const called = (tab, cmd) => tab.calls.filter((call) => call.cmd === cmd);

// The confirmation box a page shows for the application (an agent's request asks the person through it).
export const questionIn = (tab) => tab.page.locator('[data-testid=page-message]');

let profileCount = 0;
export async function createProfile(printedUrl) {
  profileCount += 1;
  return invokeCommand(printedUrl, 'create_profile', {
    name: `Shop ${profileCount}`,
    proxy: null,
    proxyId: null,
    browserType: null,
    remoteProfileId: null,
    remoteApiUrl: null,
    locale: null,
  });
}

export const notesRequest = (id, profile) => ({
  type: 'profile_notes_request',
  request_id: id,
  profile_id: profile.id,
  profile_name: profile.name,
  before: '',
  after: `Dùng cho ${id}`,
});

// Takes the network away from every tab of `context` until `meanwhile()` is done, as a kernel that resets the
// tabs' connections does: each tab's event stream fails, and the tab asks for it again a second later, in vain
// until the network is back. Resolves once every tab has its event stream again.
export async function withoutConnection(context, meanwhile = async () => {}) {
  const pages = context.pages();
  const stream = (request) => new URL(request.url()).pathname === '/__bridge/events';
  await context.setOffline(true);
  const dropped = pages.map((page) => page.waitForEvent('requestfailed', stream));
  for (const page of pages) await page.evaluate(() => window.__zoltaDropStreams());
  await Promise.all(dropped);
  await meanwhile();
  const back = pages.map((page) => page.waitForResponse((response) => stream(response.request()) && response.ok()));
  await context.setOffline(false);
  await Promise.all(back);
}
