// End-to-end tests of what a tab of the interface keeps through a moment without connection, and of a result too
// large for the event stream read late, in Debian's Chromium against the application started without a window
// and without its test hooks (a confirmation is a box the tabs show): a run's question and an outside agent's
// request open in the only tab are answered after its connections dropped for a moment and came back, once, and
// the request is not answered "failed" meanwhile; what the tab missed while away, past what the application keeps
// for a tab that resumes, is offered to it again; a request the tab never heard is offered again when the agent
// asks again; a large result reaches its tab however late the tab reads it, whoever else read it first; and a
// test's request sent again after its connection closed unanswered is never carried out twice.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  invokeCommand,
  launchChromium,
  printedToken,
  sendToWorkerStream,
  sendToWorkerStreamUntil,
  stopApplication,
  workerOutcomes,
} from './support.mjs';
import {
  called,
  createProfile as createProfileIn,
  notesRequest,
  openTabs as openTabsOf,
  outcomesOf as outcomesOfRequest,
  questionIn,
  runFlow,
  startWithoutHooks,
  until,
  withoutConnection,
} from './tabs.mjs';

// A flow whose run a refusal asks the person to review, and one whose result is too large for the event stream.
const REVIEWED_FLOW = { id: 'can-duyet', name: 'Cần duyệt', nodes: [{ id: 'mo', type: 'standin_note' }] };
const LARGE_RESULT_BYTES = 1_000_000;
const LARGE_FLOW = {
  id: 'ket-qua-lon',
  name: 'Kết quả lớn',
  nodes: [{ id: 'lay', type: 'standin_large_output', params: { bytes: LARGE_RESULT_BYTES } }],
};
// How long the application kept a large result for the pages told of it, before it kept it for as long as they
// live.
const FORMER_HOLD_MS = 20_000;

let started;
let browser;
let printedUrl;
let grantedFolder;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startWithoutHooks('zolta-reconnects-test-', {
    flows: [REVIEWED_FLOW, LARGE_FLOW],
    prepare: (dataHome) => {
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

const openTabs = (count, prepare) => openTabsOf(browser, printedUrl, count, prepare);
const outcomesOf = (requestId, count) => outcomesOfRequest(printedUrl, requestId, count);

const run = (flow) => runFlow(printedUrl, flow);

const folderGrant = (tab) => tab.page.locator('[data-testid=folder-grant]');
const review = (tab) => tab.page.locator('[data-testid=review-dialog]');

// What is asked of the only tab, how it is answered there, and what answering it carries out.
const QUESTIONS = [
  {
    name: "a run's folder grant",
    ask: async () => {
      await run({ id: 'doc-tai-lieu', nodes: [{ id: 'doc', type: 'standin_note' }], __standin: { refuse: 'path_not_allowed', folders: [grantedFolder] } });
      return folderGrant;
    },
    answer: async (tab) => {
      await folderGrant(tab).getByRole('button', { name: 'Cho phép' }).click();
      await folderGrant(tab).locator('[data-state=done]').waitFor();
      assert.deepEqual(called(tab, 'add_allowed_folder').map((call) => call.args), [{ path: grantedFolder }]);
    },
  },
  {
    name: "a run's flow review",
    ask: async () => {
      await run({ ...REVIEWED_FLOW, __standin: { refuse: 'flow_review_required', reason: 'untrusted' } });
      return review;
    },
    answer: async (tab) => {
      await review(tab).locator('[data-testid=review-approve]:not([disabled])').click();
      await review(tab).waitFor({ state: 'detached' });
      assert.equal(called(tab, 'approve_flow').length, 1);
      assert.equal((await invoke('get_flow_trust'))[REVIEWED_FLOW.id]?.state, 'approved');
    },
  },
  {
    name: "an agent's request",
    ask: async (tab) => {
      const profile = await createProfileIn(printedUrl);
      await sendToWorkerStreamUntil(printedUrl, notesRequest('notes-blip', profile), async () => (await questionIn(tab).count()) > 0);
      return questionIn;
    },
    answer: async (tab) => {
      await questionIn(tab).getByRole('button', { name: 'Cho phép' }).click();
      // Answered once, by the tab: never "failed" for the moment the tab was away.
      const outcomes = await outcomesOf('notes-blip');
      assert.deepEqual(outcomes.map((outcome) => outcome.body.status), ['updated']);
    },
  },
];

for (const question of QUESTIONS) {
  test(`${question.name} open in the only tab is answered there after its connections dropped for a moment`, async () => {
    const { context, tabs } = await openTabs(1);
    const [tab] = tabs;
    try {
      const shown = await question.ask(tab);
      await shown(tab).waitFor();
      await withoutConnection(context);
      await shown(tab).waitFor();
      await question.answer(tab);
      assert.deepEqual(tab.errors, []);
    } finally {
      await context.close();
    }
  });
}

// Events that the application keeps for a tab that resumes, and more: a tab that missed them all is told to read
// its state again.
// The fillers go out side by side, each just under what a frame carries inline: the tab must be back within the
// application's grace for a page, and one after another they took longer than that on a loaded machine.
async function moreThanIsKeptForATab() {
  const filler = 'x'.repeat(500_000);
  await Promise.all(Array.from({ length: 19 }, (_, index) => sendToWorkerStream(printedUrl, { type: 'zolta_filler', index, filler })));
}

test('what the tab missed while away, past what is kept for it, is offered to it again once it is back', async () => {
  const profile = await createProfileIn(printedUrl);
  const { context, tabs } = await openTabs(1);
  const [tab] = tabs;
  let asked = null;
  try {
    // The worker's live stream reaches the application before the tab goes.
    const ready = { type: 'proxy_change_request', request_id: 'relay-ready', action: 'update', proxy_id: 'no-such-proxy', fields: {} };
    await sendToWorkerStreamUntil(printedUrl, ready, async () => (await workerOutcomes(printedUrl)).some((outcome) => outcome.body.request_id === ready.request_id));
    await withoutConnection(context, async () => {
      // An agent's request, and a message box the application asks every page to show, while the tab is away.
      await sendToWorkerStream(printedUrl, notesRequest('notes-gap', profile));
      asked = invoke('plugin:dialog|message', { message: 'Đã xong việc trong lúc vắng', title: null, kind: 'info', okLabel: 'Đã hiểu', cancelLabel: null }).then(
        (value) => ({ value }),
        (failure) => ({ failure: String(failure) }),
      );
      await moreThanIsKeptForATab();
    });
    const message = questionIn(tab).filter({ hasText: 'Đã xong việc trong lúc vắng' });
    await message.getByRole('button', { name: 'Đã hiểu' }).click();
    assert.deepEqual(await asked, { value: 'Đã hiểu' });
    const notes = questionIn(tab).filter({ hasText: 'Dùng cho notes-gap' });
    await notes.getByRole('button', { name: 'Cho phép' }).click();
    assert.deepEqual((await outcomesOf('notes-gap')).map((outcome) => outcome.body.status), ['updated']);
    assert.deepEqual(tab.errors, []);
  } finally {
    await context.close();
    await asked;
  }
});

test('a request the tab never heard is offered again when the agent asks again, and carried out once', async () => {
  const profile = await createProfileIn(printedUrl);
  const request = notesRequest('notes-unheard', profile);
  // The tab's event stream loses the first word of the request on its way, as a tab that was away misses it.
  const { context, tabs } = await openTabs(1, (page) =>
    page.addInitScript((marker) => {
      const send = window.fetch;
      let dropped = false;
      window.__zoltaDropped = () => dropped;
      window.fetch = async (input, init) => {
        const response = await send(input, init);
        if (!String(input).endsWith('/__bridge/events') || !response.body) return response;
        const decoder = new TextDecoder();
        const encoder = new TextEncoder();
        let buffer = '';
        const frames = new TransformStream({
          transform(chunk, controller) {
            buffer += decoder.decode(chunk, { stream: true });
            let end;
            while ((end = buffer.indexOf('\n\n')) >= 0) {
              const frame = buffer.slice(0, end + 2);
              buffer = buffer.slice(end + 2);
              if (!dropped && frame.includes(marker)) dropped = true;
              else controller.enqueue(encoder.encode(frame));
            }
          },
        });
        return new Response(response.body.pipeThrough(frames), { status: response.status, headers: response.headers });
      };
    }, request.request_id),
  );
  const [tab] = tabs;
  try {
    await until(async () => {
      await sendToWorkerStream(printedUrl, request);
      return tab.page.evaluate(() => window.__zoltaDropped());
    }, 'the tab lost the first word of the request');
    // The agent asks again.
    await sendToWorkerStreamUntil(printedUrl, request, async () => (await questionIn(tab).count()) > 0);
    await questionIn(tab).getByRole('button', { name: 'Cho phép' }).click();
    assert.deepEqual((await outcomesOf(request.request_id)).map((outcome) => outcome.body.status), ['updated']);
    assert.deepEqual(tab.errors, []);
  } finally {
    await context.close();
  }
});

const payloadPath = (address) => address.pathname === '/__bridge/event-payload';

test('a large result reaches a tab however late the tab reads it, after another tab and another client read it', async () => {
  // One tab reads the large results only once the other tab and another client with the secret have read them,
  // and later than the application used to keep them.
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const { context, tabs } = await openTabs(2);
  const [late, other] = tabs;
  try {
    const read = [];
    await late.page.route(
      (address) => payloadPath(address),
      async (route) => {
        await released;
        return route.fallback();
      },
    );
    late.page.on('response', async (response) => {
      if (payloadPath(new URL(response.url()))) read.push(await response.json().catch(() => null));
    });
    const otherRead = [];
    other.page.on('response', (response) => {
      if (payloadPath(new URL(response.url()))) otherRead.push(response.url());
    });
    await run(LARGE_FLOW);
    const announcedAt = Date.now();
    // The step's output and the flow's, each too large for the event stream.
    const addresses = await until(() => (otherRead.length >= 2 ? otherRead : null), 'the other tab read the large results');
    for (const address of addresses) {
      const stranger = await fetch(address, { headers: { 'x-zolta-bridge-token': printedToken(printedUrl) } });
      assert.equal(stranger.status, 200);
    }
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, FORMER_HOLD_MS + 1_000 - (Date.now() - announcedAt))));
    release();
    await until(() => read.length >= 2, 'the late tab read the large results');
    for (const reply of read) assert.equal(reply?.ok, true, JSON.stringify(reply)?.slice(0, 200));
    assert.deepEqual(late.errors, []);
  } finally {
    release();
    await context.close();
  }
});

test('a request sent again under its mark after the application or the worker received it is refused, not carried out twice', async () => {
  const worker = { base: await invoke('get_worker_base_url'), token: await invoke('get_worker_token') };
  const profilesBefore = (await invoke('list_profiles')).length;
  const requests = [
    {
      url: `${new URL(printedUrl).origin}/__bridge/invoke`,
      headers: { 'x-zolta-bridge-token': printedToken(printedUrl) },
      body: { cmd: 'create_profile', args: { name: 'Một lần', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null } },
    },
    {
      url: `${worker.base}/__standin/execution-events`,
      headers: { 'x-quorvex-worker-token': worker.token },
      body: { event: { type: 'zolta_probe' } },
    },
  ];
  for (const { url, headers, body } of requests) {
    // The mark a test's helper gives every try of one request.
    const mark = randomUUID();
    const send = () =>
      fetch(url, { method: 'POST', headers: { ...headers, 'content-type': 'application/json', 'x-zolta-test-request': mark }, body: JSON.stringify(body) });
    assert.equal((await send()).status, 200, url);
    const again = await send();
    assert.equal(again.status, 409, url);
    assert.equal(again.headers.get('x-zolta-test-request'), 'repeated');
  }
  assert.equal((await invoke('list_profiles')).length, profilesBefore + 1);
});
