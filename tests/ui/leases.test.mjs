// End-to-end tests of what one request asks of the pages, answered once by the page that holds it while that page
// lives, with two real tabs of Debian's Chromium against the application started without a window and without
// its test hooks (so a confirmation is a box the tabs show and a click in one of them answers it): an outside
// agent's request whose tab is closed or reloaded with its confirmation open is carried out by the other tab's
// answer, once; a request whose only tab went is answered for it and shown again when the agent asks again; the
// word that another tab carried a request out is not lost when it comes before the tab's own claim is answered; a
// flood of claims of ids no agent sent takes nothing from the request a tab holds, and one of engine locks takes
// no place of an agent's request; a claim that could not be made is never taken for an answer; and a run stopped
// at an account-security page is answered once, for the run's own flow.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  answerWorkerRoutes,
  invokeCommand,
  launchChromium,
  postToApplication,
  sendToWorkerStream,
  sendToWorkerStreamUntil,
  stopApplication,
  workerOutcomes,
} from './support.mjs';
import {
  called,
  createProfile as createProfileIn,
  holderOf,
  notesRequest,
  openTabs as openTabsOf,
  outcomesOf as outcomesOfRequest,
  questionIn,
  startWithoutHooks,
  until,
} from './tabs.mjs';

// A flow an outside agent asks the person to review.
const AGENT_FLOW = { id: 'agent-viet', name: 'Agent viết', nodes: [{ id: 'mo', type: 'standin_note' }] };

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startWithoutHooks('zolta-leases-test-', { flows: [AGENT_FLOW] });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

const openTabs = (count, prepare) => openTabsOf(browser, printedUrl, count, prepare);
const outcomesOf = (requestId, count) => outcomesOfRequest(printedUrl, requestId, count);
const createProfile = () => createProfileIn(printedUrl);

// A later request carried out to its end: whatever the tabs still had to do for earlier ones is done by then.
let markers = 0;
async function afterAnotherRequest() {
  markers += 1;
  const id = `marker-${markers}`;
  const request = { type: 'proxy_change_request', request_id: id, action: 'update', proxy_id: 'no-such-proxy', fields: {} };
  await sendToWorkerStreamUntil(printedUrl, request, async () => (await workerOutcomes(printedUrl)).some((outcome) => outcome.body.request_id === id));
}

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

// Claims in the name of a tab, straight to the application: the states it answered, counted.
async function claimsInTheNameOf(tab, keys) {
  const states = new Map();
  for (let first = 0; first < keys.length; first += 50) {
    const replies = await Promise.all(
      keys.slice(first, first + 50).map((key) =>
        postToApplication(printedUrl, '/__bridge/invoke', { cmd: 'claim_page_lease', args: { key, page: tab.pageName } }).then((reply) => reply.json()),
      ),
    );
    for (const reply of replies) states.set(reply.value?.state, (states.get(reply.value?.state) ?? 0) + 1);
  }
  return [...states];
}

const review = (tab) => tab.page.locator('[data-testid=review-dialog]');

test("a flood of claims of engines' install locks takes no place of an agent's request, nor of a review's one answer", async () => {
  const { context, tabs } = await openTabs(2);
  const [flooding, other] = tabs;
  try {
    // Locks of engines the application does not know are never granted, however many are claimed.
    const madeUp = Array.from({ length: 300 }, (_, index) => `engine-install:made-up-${index}`);
    assert.deepEqual(await claimsInTheNameOf(flooding, madeUp), [['unknown', 300]]);
    // One lock per engine it knows.
    assert.deepEqual(await claimsInTheNameOf(flooding, ['engine-install:cloak']), [['granted', 1]]);
    assert.deepEqual(await claimsInTheNameOf(other, ['engine-install:cloak']), [['held', 1]]);

    // An agent's change of a proxy is carried out, not refused for too many requests.
    const change = { type: 'proxy_change_request', request_id: 'proxy-after-flood', action: 'create', fields: { name: 'Proxy sau', server: '10.0.0.9:3128' } };
    await sendToWorkerStreamUntil(printedUrl, change, async () => (await workerOutcomes(printedUrl)).some((outcome) => outcome.body.request_id === change.request_id));
    assert.deepEqual((await outcomesOf(change.request_id)).map((outcome) => outcome.body.status), ['created']);

    // An agent's review reaches both tabs with its one answer: approved in one, closed in the other.
    const ask = { type: 'flow_review_request', flow_id: AGENT_FLOW.id, note: 'Xem giúp tôi.' };
    await sendToWorkerStreamUntil(printedUrl, ask, async () => (await review(other).count()) > 0);
    await review(flooding).waitFor();
    await review(flooding).locator('[data-testid=review-approve]:not([disabled])').click();
    await review(other).waitFor({ state: 'detached' });
    assert.equal(called(flooding, 'approve_flow').length, 1);
    assert.deepEqual(called(other, 'approve_flow'), []);
  } finally {
    await context.close();
  }
});

test('a tab whose claim of a request is lost on its way does not carry the request out beside the tab that holds it', async () => {
  const request = { type: 'proxy_change_request', request_id: 'proxy-lost-claim', action: 'create', fields: { name: 'Proxy một', server: '10.0.0.8:3128' } };
  const lease = `agent:proxy:${request.request_id}`;
  const { context, tabs } = await openTabs(2);
  const [losing] = tabs;
  try {
    let lost = false;
    await losing.page.route(
      (address) => address.pathname === '/__bridge/invoke',
      (route) => {
        const call = route.request().postDataJSON();
        if (lost || call?.cmd !== 'claim_page_lease' || call.args?.key !== lease) return route.fallback();
        lost = true;
        return route.abort('connectionreset');
      },
    );
    await sendToWorkerStreamUntil(printedUrl, request, async () => lost);
    await outcomesOf(request.request_id);
    // The losing tab claims again once it can, and finds the request held or done (or, taking the lost claim for
    // an answer, carries the request out a second time).
    const carriedOut = async () => (await workerOutcomes(printedUrl)).filter((outcome) => outcome.body.request_id === request.request_id).length;
    await until(async () => losing.claims.some((claim) => claim.key === lease) || (await carriedOut()) > 1, 'the tab claimed again');
    await afterAnotherRequest();
    assert.deepEqual((await outcomesOf(request.request_id)).map((outcome) => outcome.body.status), ['created']);
    assert.equal((await invoke('list_proxies')).filter((proxy) => proxy.name === 'Proxy một').length, 1);
  } finally {
    await context.close();
  }
});

test('an engine install whose lock the application does not know fails in the tab instead of showing as under way for ever', async () => {
  // A profile on the built-in engine: the tab offers to install it.
  await invoke('create_profile', { name: 'Shop cloak', proxy: null, proxyId: null, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: null });
  const { context, tabs } = await openTabs(1, async (page) => {
    page.engineRequests = await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: false, message: 'Chưa cài' } }, {
      only: (pathname) => pathname.startsWith('/engine/'),
    });
    await page.route(
      (address) => address.pathname === '/__bridge/invoke',
      (route) => {
        const call = route.request().postDataJSON();
        if (call?.cmd !== 'claim_page_lease' || !String(call.args?.key).startsWith('engine-install:')) return route.fallback();
        return route.fulfill({ status: 200, headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ok: true, value: { state: 'unknown', round: 0 } }) });
      },
    );
  });
  const [tab] = tabs;
  try {
    const banner = tab.page.locator('[data-testid=browser-banner]');
    await banner.locator('[data-action=install]').click();
    await tab.page.locator('[data-testid=browser-banner][data-state=failed]').waitFor();
    assert.deepEqual(tab.page.engineRequests.filter((request) => request.path === '/engine/install'), []);
    assert.deepEqual(tab.errors, []);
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
