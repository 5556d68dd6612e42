// End-to-end tests of what one request asks of the pages, answered once by the page that holds it while that page
// lives, with two real tabs of Debian's Chromium against the application started without a window and without
// its test hooks (so a confirmation is a box the tabs show and a click in one of them answers it): an outside
// agent's request whose tab is closed or reloaded with its confirmation open is carried out by the other tab's
// answer, once; a request whose only tab went is answered for it and shown again when the agent asks again; the
// word that another tab carried a request out is not lost when it comes before the tab's own claim is answered; a
// flood of claims of ids no agent sent takes nothing from the request a tab holds; and a run stopped at an
// account-security page is answered once, for the run's own flow.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  STEP_TIMEOUT,
  answerCommands,
  invokeCommand,
  launchChromium,
  newContext,
  postToApplication,
  sendToWorkerStream,
  sendToWorkerStreamUntil,
  startApplication,
  stopApplication,
  workerOutcomes,
} from './support.mjs';

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startApplication({
    prefix: 'zolta-leases-test-',
    starterFlows: false,
    env: {
      // No faked answers: a confirmation is shown by the tabs and answered by a click in one of them.
      ZOLTA_TEST_HOOKS: '0',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9',
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// A tab of the interface in `context`, with its claims of leases as the application answered them, the name it
// gives itself on its event stream, and its uncaught errors.
async function openTab(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  const tab = { page, claims: [], pageName: null, errors: [] };
  page.on('pageerror', (error) => tab.errors.push(error.message));
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/__bridge/events') tab.pageName = request.headers()['x-zolta-page'] ?? null;
  });
  page.on('response', async (response) => {
    const request = response.request();
    if (new URL(request.url()).pathname !== '/__bridge/invoke' || request.postDataJSON()?.cmd !== 'claim_page_lease') return;
    const reply = await response.json().catch(() => null);
    tab.claims.push({ key: request.postDataJSON().args.key, state: reply?.value?.state });
  });
  // Without the test hooks the update check would go to the maker's server, which no test reaches.
  await answerCommands(page, { 'plugin:updater|check': () => null });
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return tab;
}

async function openTabs(count) {
  const context = await newContext(browser, { locale: 'vi-VN' });
  const tabs = [];
  for (let index = 0; index < count; index += 1) tabs.push(await openTab(context));
  return { context, tabs };
}

async function until(check, what) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The tab whose claim of the lease was granted, once every tab has claimed it.
function holderOf(tabs, lease) {
  return until(() => {
    const claimed = tabs.map((tab) => tab.claims.find((claim) => claim.key === lease && claim.state !== 'unknown'));
    if (claimed.some((claim) => !claim)) return null;
    return tabs.find((tab, index) => claimed[index].state === 'granted');
  }, `every tab claimed ${lease}`);
}

// The outcomes the worker received for a request, once it has `count` of them.
function outcomesOf(requestId, count = 1) {
  return until(async () => {
    const outcomes = (await workerOutcomes(printedUrl)).filter((outcome) => outcome.body.request_id === requestId);
    return outcomes.length >= count ? outcomes : null;
  }, `${count} outcome(s) for ${requestId}`);
}

// A later request carried out to its end: whatever the tabs still had to do for earlier ones is done by then.
let markers = 0;
async function afterAnotherRequest() {
  markers += 1;
  const id = `marker-${markers}`;
  const request = { type: 'proxy_change_request', request_id: id, action: 'update', proxy_id: 'no-such-proxy', fields: {} };
  await sendToWorkerStreamUntil(printedUrl, request, async () => (await workerOutcomes(printedUrl)).some((outcome) => outcome.body.request_id === id));
}

let profileCount = 0;
async function createProfile() {
  profileCount += 1;
  return invoke('create_profile', { name: `Shop ${profileCount}`, proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
}

const notesRequest = (id, profile) => ({
  type: 'profile_notes_request',
  request_id: id,
  profile_id: profile.id,
  profile_name: profile.name,
  before: '',
  after: `Dùng cho ${id}`,
});

const questionIn = (tab) => tab.page.locator('[data-testid=page-message]');
const notesOf = async (profile) => (await invoke('list_profiles')).find((entry) => entry.id === profile.id)?.usageNotes ?? null;

for (const [how, goes] of [
  ['closed', (tab) => tab.page.close()],
  ['reloaded', (tab) => tab.page.reload()],
]) {
  test(`a tab ${how} with an agent request's confirmation open hands it over, and the other tab's answer carries it out once`, async () => {
    const profile = await createProfile();
    const id = `notes-${how}`;
    const { context, tabs } = await openTabs(2);
    try {
      await sendToWorkerStreamUntil(printedUrl, notesRequest(id, profile), async () => (await questionIn(tabs[1]).count()) > 0);
      const holder = await holderOf(tabs, `agent:notes:${id}`);
      const other = tabs.find((tab) => tab !== holder);
      await questionIn(other).waitFor();

      await goes(holder);
      await questionIn(other).getByRole('button', { name: 'Cho phép' }).click();
      const [outcome] = await outcomesOf(id);
      assert.deepEqual(outcome, { path: '/runner/profiles/notes-result', body: { request_id: id, status: 'updated', profile_id: profile.id } });
      assert.equal(await notesOf(profile), `Dùng cho ${id}`);
      await questionIn(other).waitFor({ state: 'detached' });
      await afterAnotherRequest();
      assert.equal((await outcomesOf(id)).length, 1);
      assert.deepEqual(other.errors, []);
    } finally {
      await context.close();
    }
  });
}

test("a request whose only tab went is answered for it, and the agent's retry is shown again and carried out", async () => {
  const profile = await createProfile();
  const request = notesRequest('notes-retry', profile);
  let { context, tabs } = await openTabs(1);
  try {
    await sendToWorkerStreamUntil(printedUrl, request, async () => (await questionIn(tabs[0]).count()) > 0);
    await context.close();
    const [unanswered] = await outcomesOf('notes-retry');
    assert.equal(unanswered.body.status, 'failed');
    assert.match(unanswered.body.detail, /Trang Zolta đã đóng/);

    ({ context, tabs } = await openTabs(1));
    await sendToWorkerStreamUntil(printedUrl, request, async () => (await questionIn(tabs[0]).count()) > 0);
    await questionIn(tabs[0]).getByRole('button', { name: 'Cho phép' }).click();
    const outcomes = await outcomesOf('notes-retry', 2);
    assert.deepEqual(outcomes.map((outcome) => outcome.body.status), ['failed', 'updated']);
    assert.equal(await notesOf(profile), 'Dùng cho notes-retry');
    assert.deepEqual(tabs[0].errors, []);
  } finally {
    await context.close();
  }
});

test('the word that the other tab carried a request out counts when it comes before the claim is answered', async () => {
  const request = { type: 'proxy_change_request', request_id: 'proxy-early-word', action: 'create', fields: { name: 'Proxy sớm', server: '10.0.0.7:3128' } };
  const { context, tabs } = await openTabs(2);
  const [doer, waiter] = tabs;
  try {
    // The waiting tab's claim reaches the application only once the other tab has settled the request: the word
    // of that is on its way to the waiting tab before the answer to its claim.
    const settled = doer.page.waitForResponse(
      (response) => new URL(response.url()).pathname === '/__bridge/invoke' && response.request().postDataJSON()?.cmd === 'settle_page_lease',
    );
    await waiter.page.route(
      (address) => address.pathname === '/__bridge/invoke',
      async (route) => {
        if (route.request().postDataJSON()?.cmd === 'claim_page_lease') await settled;
        return route.fallback();
      },
    );
    for (const { page } of tabs) await page.click('.nav-btn[data-page=proxies]');
    const row = (tab) => tab.page.locator('[data-testid=proxy-table] tr', { hasText: 'Proxy sớm' });
    await sendToWorkerStreamUntil(printedUrl, request, async () => (await row(doer).count()) > 0);
    await row(waiter).first().waitFor();
    assert.equal((await outcomesOf(request.request_id)).length, 1);
    assert.equal((await invoke('list_proxies')).filter((proxy) => proxy.name === 'Proxy sớm').length, 1);
    assert.deepEqual(waiter.claims.find((claim) => claim.key === 'agent:proxy:proxy-early-word')?.state, 'settled');
  } finally {
    await context.close();
  }
});

test('a flood of claims of ids no agent sent takes nothing from the request a tab holds', async () => {
  const profile = await createProfile();
  const request = notesRequest('notes-flood', profile);
  const { context, tabs } = await openTabs(2);
  try {
    await sendToWorkerStreamUntil(printedUrl, request, async () => (await questionIn(tabs[0]).count()) > 0);
    const holder = await holderOf(tabs, 'agent:notes:notes-flood');
    const other = tabs.find((tab) => tab !== holder);
    // More claims than the application ever kept, in the name of an open tab.
    const states = new Map();
    for (let batch = 0; batch < 100; batch += 1) {
      const replies = await Promise.all(
        Array.from({ length: 50 }, (_, index) =>
          postToApplication(printedUrl, '/__bridge/invoke', {
            cmd: 'claim_page_lease',
            args: { key: `agent:notes:bogus-${batch}-${index}`, page: other.pageName },
          }).then((reply) => reply.json()),
        ),
      );
      for (const reply of replies) states.set(reply.value?.state, (states.get(reply.value?.state) ?? 0) + 1);
    }
    assert.deepEqual([...states], [['unknown', 5000]]);

    // The agent asks again: the request is still the holder's, and is neither shown anew nor carried out twice.
    await sendToWorkerStream(printedUrl, request);
    await questionIn(holder).getByRole('button', { name: 'Cho phép' }).click();
    await outcomesOf('notes-flood');
    await afterAnotherRequest();
    assert.deepEqual((await outcomesOf('notes-flood')).map((outcome) => outcome.body.status), ['updated']);
    assert.equal(other.claims.filter((claim) => claim.key === 'agent:notes:notes-flood').length, 1);
  } finally {
    await context.close();
  }
});

test('a run stopped at an account-security page is answered in one tab, for the run\'s flow, and the other tab closes its dialog', async () => {
  const { context, tabs } = await openTabs(2);
  const [answering, watching] = tabs;
  try {
    const flow = {
      id: 'shop-check',
      name: 'Shop check',
      nodes: [
        {
          id: 'guard',
          type: 'standin_fail',
          params: { error: 'blocked', error_code: 'sensitive_page_blocked', host: 'accounts.example.com', url: 'https://accounts.example.com/security/change' },
        },
      ],
    };
    await invoke('run_workflow_json', { flowJson: flow, runId: 'sensitive-1', inputVars: null, profileId: null, headlessOverride: true, keepTab: false });
    const dialog = (tab) => tab.page.locator('[data-testid=sensitive-page]');
    for (const tab of tabs) await dialog(tab).waitFor();

    // Neither tab shows the flow in a runner: the flow is the run's, as the application names it.
    await dialog(answering).getByRole('button', { name: 'Cho phép trang này với flow này' }).click();
    await questionIn(answering).getByRole('button', { name: 'Cho phép trang này với flow này' }).click();
    await dialog(answering).locator('text=Đã thêm ngoại lệ').waitFor();
    await dialog(watching).waitFor({ state: 'detached' });
    const guard = await invoke('get_sensitive_page_guard');
    assert.deepEqual(guard.exceptions, [{ flow_id: 'shop-check', host: 'accounts.example.com', path_prefix: '/security' }]);
    assert.deepEqual(tabs.flatMap((tab) => tab.errors), []);
  } finally {
    await context.close();
  }
});
