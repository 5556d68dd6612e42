// End-to-end tests of what a page does with the runs and the agents' requests that every open page hears, in
// Debian's Chromium against the application started without a window and its stand-in worker: a run's view
// shows its own run only (a run left behind by a reload, or started in another tab, never reaches it, while a
// run left in the background still reaches its banner); the run's live region says in the interface's language
// that the run started, waits for the user, finished or failed; and an outside agent's request heard by two
// tabs is carried out once.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  STEP_TIMEOUT,
  invokeCommand,
  launchChromium,
  newContext,
  isWorkerAddress,
  recordCommands,
  sendApplicationEvent,
  sendToWorkerStreamUntil,
  workerRunEnded,
  startApplication,
  stopApplication,
  workerOutcomes,
} from './support.mjs';

// A flow that waits for the test's signal, then gives an output and fails; and a quick one with the same step
// ids, whose view would show the slow one's output, log and colours if the slow run's events reached it.
const SLOW_FLOW = {
  id: 'chay-cham',
  name: 'Chạy chậm',
  nodes: [
    { id: 'mo', type: 'standin_pause', params: { message: 'Chờ tín hiệu\nrồi bấm Continue' } },
    { id: 'ra', type: 'standin_output', params: { output: { ket_qua: 'chậm' } } },
    { id: 'ket', type: 'standin_fail', params: { error: 'Bước cuối hỏng\nchi tiết: mã E42' } },
  ],
};
const FAST_FLOW = {
  id: 'chay-nhanh',
  name: 'Chạy nhanh',
  nodes: [
    { id: 'mo', type: 'standin_note' },
    { id: 'ra', type: 'standin_output', params: { output: { ket_qua: 'nhanh' } } },
    { id: 'ket', type: 'standin_note' },
  ],
};

// A step whose output, and so the flow's, is too large for a frame of the page's event stream: the application
// holds it apart for the page to fetch. Alone, or followed by a wait for the user.
const HELD_BYTES = 600_000;
const heldStep = { id: 'lay', type: 'standin_large_output', params: { bytes: HELD_BYTES } };
const HELD_FLOW = { id: 'giu-ket-qua', name: 'Giữ kết quả', nodes: [heldStep] };
const HELD_THEN_WAIT_FLOW = { id: 'giu-roi-cho', name: 'Giữ rồi chờ', nodes: [heldStep, { id: 'cho', type: 'standin_pause', params: { message: 'Chờ' } }] };

let started;
let browser;
let printedUrl;

before(async () => {
  started = await startApplication({
    prefix: 'zolta-runs-test-',
    // Calls that would reach the account server fail fast on a closed loopback port instead of leaving the machine.
    env: { ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9' },
    prepare: (dataHome) => {
      const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
      for (const flow of [SLOW_FLOW, FAST_FLOW, HELD_FLOW, HELD_THEN_WAIT_FLOW]) writeFileSync(path.join(flowsDir, `${flow.id}.json`), JSON.stringify(flow));
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// A page in `context`, with its uncaught errors recorded.
async function openPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { page, errors };
}

// The Vietnamese interface, as the reference language of the texts checked; `options` for the context.
const vietnamese = (options = {}) => newContext(browser, { locale: 'vi-VN', ...options });

// Starts `flow` from its detail form and answers the run id the page gave it.
async function runFlow(page, flow) {
  await page.click(`[data-testid=flow-card][data-flow-id=${flow.id}] .zs-card-body`);
  await page.waitForSelector(`[data-testid=flow-detail][data-flow-id=${flow.id}]`);
  const [request] = await Promise.all([
    page.waitForRequest((candidate) => new URL(candidate.url()).pathname === '/__bridge/invoke' && candidate.postDataJSON()?.cmd === 'run_workflow_json'),
    page.click('[data-testid=run-button]:not([disabled])'),
  ]);
  await page.waitForSelector('[data-testid=runner-view]');
  return request.postDataJSON().args.runId;
}

// The application's own event stream, read as a page reads it, so that a test knows when an event has been
// sent to every page.
async function watchApplicationEvents() {
  const controller = new AbortController();
  const response = await fetch(`${new URL(printedUrl).origin}/__bridge/events`, {
    headers: { 'x-zolta-bridge-token': started.token },
    signal: controller.signal,
  });
  assert.equal(response.status, 200);
  const seen = [];
  const waiters = [];
  const reading = (async () => {
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of response.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of frame.split('\n')) {
            if (!line.startsWith('data:')) continue;
            const message = JSON.parse(line.slice('data:'.length));
            seen.push(message);
            for (const waiter of [...waiters]) if (waiter.matches(message)) waiter.resolve(message);
          }
        }
      }
    } catch {
      // Aborted at the test's end.
    }
  })();
  return {
    // Resolves with the first event, sent or still to come, that `matches` accepts.
    next(matches) {
      const found = seen.find(matches);
      if (found) return Promise.resolve(found);
      return new Promise((resolve) => waiters.push({ matches, resolve }));
    },
    async close() {
      controller.abort();
      await reading;
    },
  };
}

// Lets the slow run go on past its pause and waits until the application has sent its last event to the pages.
async function finishSlowRun(runId) {
  const events = await watchApplicationEvents();
  try {
    await invokeCommand(printedUrl, 'signal_workflow_run', { runId, signal: 'confirm_human_pause' });
    await events.next((message) => message.event === 'runner-event' && message.payload?.run_id === runId && message.payload?.type === 'flow_stream_end');
  } finally {
    await events.close();
  }
}

// Every page gets the application's events in the order they were sent: once a later event of the page's own run
// shows in its log, every event sent before it has been handled.
async function handledEverythingSentSoFar(page, runId) {
  await sendApplicationEvent(printedUrl, 'runner-event', { type: 'checkpoint', node_id: 'mo', run_id: runId });
  await page.click('.runner-tab[data-tab=log]');
  await page.waitForFunction(() => /\[checkpoint\] mo/.test(document.querySelector('[data-testid=run-log]')?.textContent ?? ''));
}

const announced = (page) => page.textContent('[data-testid=run-announcer]');

// The finished quick run's view, whole: its status, its colours, its result and its log.
async function assertQuickRunView(page) {
  assert.equal(await page.getAttribute('[data-testid=run-status]', 'data-status'), 'done');
  assert.equal(await page.textContent('[data-testid=run-status]'), 'Đã xong');
  for (const step of ['mo', 'ra', 'ket']) assert.equal(await page.getAttribute(`[data-testid=live-canvas] [data-step=${step}]`, 'data-state'), 'done', step);
  const log = await page.textContent('[data-testid=run-log]');
  assert.doesNotMatch(log, /Bước cuối hỏng|chậm|human_pause/);
  await page.click('.runner-tab[data-tab=output]');
  const output = await page.textContent('[data-testid=flow-output]');
  assert.match(output, /nhanh/);
  assert.doesNotMatch(output, /chậm/);
  assert.equal(await announced(page), 'Chạy nhanh đã chạy xong.');
}

test("a run left in the background keeps its banner, and a run left behind by a reload never reaches the next run's view", async () => {
  const context = await vietnamese();
  try {
    const { page, errors } = await openPage(context);

    // In the background, the run still reaches its own banner.
    const first = await runFlow(page, SLOW_FLOW);
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.keyboard.press('Escape');
    await page.locator('.runner-toolbar button', { hasText: 'Danh sách' }).click();
    const banner = page.locator('[data-testid=background-run]');
    await banner.getByText('Đang chạy: Chạy chậm').waitFor();
    await finishSlowRun(first);
    await banner.getByText('Vừa chạy lỗi: Chạy chậm').waitFor();
    assert.equal(await announced(page), 'Chạy chậm bị lỗi: Bước cuối hỏng');
    await banner.getByRole('button', { name: 'Đóng' }).click();

    // Reloaded while a run waits, the page follows no run; the next run's view shows that run alone, also
    // once the run left behind has ended.
    const leftBehind = await runFlow(page, SLOW_FLOW);
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.reload();
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    const quick = await runFlow(page, FAST_FLOW);
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    await finishSlowRun(leftBehind);
    await handledEverythingSentSoFar(page, quick);
    await assertQuickRunView(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the run a page follows stays reachable and stoppable from every page, and another run is refused while it runs', async () => {
  const context = await vietnamese();
  try {
    const { page, errors } = await openPage(context);
    const calls = recordCommands(page);
    const runId = await runFlow(page, SLOW_FLOW);
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.keyboard.press('Escape');
    // Straight from the run's view to another page: the run is still named there, and can be opened again.
    const banner = page.locator('[data-testid=background-run]');
    for (const key of ['profiles', 'runner']) {
      await page.click(`.nav-btn[data-page=${key}]`);
      await page.waitForSelector(`.workspace[data-page=${key}]`);
      await banner.getByText('Đang chạy: Chạy chậm').waitFor();
    }
    // Back on Workflows, another flow does not start over it; the notice leads to the run.
    await page.click(`[data-testid=flow-card][data-flow-id=${FAST_FLOW.id}] .zs-card-body`);
    await page.click('[data-testid=run-button]:not([disabled])');
    const notice = page.locator('.toast', { hasText: 'Đang có một lần chạy khác' });
    await notice.waitFor();
    await notice.getByRole('button', { name: 'Xem tiến trình' }).click();
    // The run's view, as it stands: still waiting for the user, who leaves its question open again.
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=runner-view] [data-testid=stop-button]');
    assert.equal(await page.locator('[data-testid=runner-view] h1').textContent(), 'Chạy chậm');
    assert.equal(await banner.count(), 0, 'the banner stands over the view of its own run');

    // From yet another page, the banner stops it.
    await page.click('.nav-btn[data-page=settings]');
    await page.waitForSelector('.workspace[data-page=settings]');
    const [request] = await Promise.all([
      page.waitForRequest((candidate) => new URL(candidate.url()).pathname === '/__bridge/invoke' && candidate.postDataJSON()?.cmd === 'stop_workflow_run'),
      banner.getByRole('button', { name: 'Dừng' }).click(),
    ]);
    assert.equal(request.postDataJSON().args.runId, runId);
    await banner.getByText('Vừa dừng: Chạy chậm').waitFor();
    assert.deepEqual(calls.filter((call) => call.cmd === 'run_workflow_json').map((call) => call.args.runId), [runId]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Answers every payload the application holds for the page as gone, so that the page reads the run's result back
// from the worker's history, and holds the page's look-ups of runs there until `release` when `held`. `rewrite`
// changes the worker's answer to a look-up before the page has it. Gives the promise of each look-up's answer.
async function resultOnlyFromHistory(page, { held, rewrite = null }) {
  await page.route(
    (address) => address.pathname === '/__bridge/event-payload',
    (route) => route.fulfill({ status: 410, contentType: 'application/json', body: JSON.stringify({ error: 'The payload is no longer kept' }) }),
  );
  const lookups = [];
  let release = () => undefined;
  const gate = held ? new Promise((resolve) => (release = resolve)) : Promise.resolve();
  await page.route(
    (address) => isWorkerAddress(address, printedUrl) && address.pathname.startsWith('/runner/executions/run_'),
    async (route) => {
      let answered;
      lookups.push(new Promise((resolve) => (answered = resolve)));
      await gate;
      const response = await route.fetch();
      await route.fulfill(rewrite ? { response, json: rewrite(await response.json()) } : { response });
      answered();
    },
  );
  return { lookups, release: () => release() };
}

test("a result whose held payload is gone reaches the run's view from the run's history, whether the run's end comes before the look-up's answer or after", async () => {
  for (const { flow, endFirst } of [
    { flow: HELD_FLOW, endFirst: true },
    { flow: HELD_THEN_WAIT_FLOW, endFirst: false },
  ]) {
    const context = await vietnamese();
    try {
      const { page, errors } = await openPage(context);
      // The look-ups are held until `release` when the run's end is to come first.
      const { lookups, release } = await resultOnlyFromHistory(page, { held: endFirst });
      const runId = await runFlow(page, flow);
      if (endFirst) {
        await page.waitForSelector('[data-testid=run-status][data-status=done]');
        assert.ok(lookups.length > 0, 'the page did not look the run up');
        await workerRunEnded(printedUrl, runId);
        release();
      } else {
        // The look-ups answer while the run still waits; its end comes later.
        await page.waitForSelector('[data-testid=pause-prompt]');
        await page.keyboard.press('Escape');
        assert.ok(lookups.length > 0, 'the page did not look the run up');
        await Promise.all(lookups);
        assert.equal(await page.getAttribute('[data-testid=run-status]', 'data-status'), 'running');
        await invokeCommand(printedUrl, 'signal_workflow_run', { runId, signal: 'confirm_human_pause' });
        await page.waitForSelector('[data-testid=run-status][data-status=done]');
      }
      await page.click('.runner-tab[data-tab=output]');
      const field = page.locator('[data-testid=flow-output] [data-field=response]');
      await field.waitFor();
      assert.ok((await field.textContent()).includes('x'.repeat(1_000)));
      assert.equal(await page.getAttribute('[data-testid=run-status]', 'data-status'), 'done', flow.id);
      assert.deepEqual(errors, []);
      // A look-up still on its way to the worker is let go with the page.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    } finally {
      await context.close();
    }
  }
});

// Runs the held flow whose result the page can only read back from the run's history, and lets the look-ups
// answer once the run has ended in the page without a result. Gives the run's id.
async function runEndingBeforeItsResult(page, rewrite = null) {
  const { lookups, release } = await resultOnlyFromHistory(page, { held: true, rewrite });
  const runId = await runFlow(page, HELD_FLOW);
  await page.waitForSelector('[data-testid=run-status][data-status=done]');
  assert.ok(lookups.length > 0, 'the page did not look the run up');
  await workerRunEnded(printedUrl, runId);
  release();
  return runId;
}

// Two frames after a change: the effects of the render that showed it have run.
const twoFrames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

test("a result read back from the run's history after the run's end brings the Result tab forward, as an ordinary end does", async () => {
  const context = await vietnamese();
  try {
    const { page, errors } = await openPage(context);
    await runEndingBeforeItsResult(page);
    // The result shows in the details too; the panel's tab is the Result tab once it has come.
    await page.locator('[data-testid=flow-output] [data-field=response]').first().waitFor();
    await twoFrames(page);
    assert.equal(await page.getAttribute('[data-testid=runner-panel]', 'data-tab'), 'output');
    assert.equal(await page.getAttribute('.runner-tab[data-tab=output]', 'aria-selected'), 'true');
    assert.deepEqual(errors, []);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  } finally {
    await context.close();
  }
});

test("a result the run's history trimmed is shown as trimmed in the run's view, and its copy says and takes only what was kept", async () => {
  // The history kept the first characters of the text and the first items of a list, and dropped a picture.
  const kept = 'đầu kết quả '.repeat(4);
  const trimmed = {
    response: { truncated: kept, total_chars: HELD_BYTES },
    items: { list_truncated: ['một', 'hai'], total_items: 40 },
    picture: { omitted: 'binary', bytes: 2_048 },
  };
  const context = await vietnamese();
  try {
    const { page, errors } = await openPage(context);
    await page.evaluate(() => {
      window.copied = [];
      navigator.clipboard.writeText = (text) => {
        window.copied.push(text);
        return Promise.resolve();
      };
    });
    await runEndingBeforeItsResult(page, (detail) => (detail?.status === 'done' ? { ...detail, output_json: trimmed } : detail));
    await page.click('.runner-tab[data-tab=output]');
    const output = page.locator('[data-testid=runner-panel] [data-testid=flow-output]');
    const fields = [
      ['response', 'cutText', `Lịch sử chạy chỉ giữ ${kept.length} ký tự đầu trong 600.000 ký tự của giá trị này.`, kept],
      ['items', 'cutList', 'Lịch sử chạy chỉ giữ 2 mục đầu trong 40 mục của danh sách này.', JSON.stringify(['một', 'hai'], null, 2)],
      ['picture', 'binary', '⛔ Dữ liệu nhị phân (ảnh/file) — ~2KB, lịch sử không lưu', null],
    ];
    for (const [name, kind, note, copies] of fields) {
      const field = output.locator(`[data-field=${name}]`);
      await field.waitFor();
      assert.equal(await field.getAttribute('data-trimmed'), kind, name);
      assert.equal(await field.locator('[data-testid=trimmed-note]').textContent(), note);
      assert.doesNotMatch(await field.textContent(), /truncated|total_chars|total_items|omitted/, name);
      const copy = field.getByRole('button', { name: `Chép phần còn giữ ${name}` });
      if (copies === null) {
        assert.equal(await field.getByRole('button').count(), 0, `${name} offers a copy of nothing`);
        continue;
      }
      await copy.click();
      await page.waitForFunction((text) => window.copied.includes(text), copies);
    }
    assert.deepEqual(errors, []);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  } finally {
    await context.close();
  }
});

test("a run cleared with \"Làm mới\" never reaches the view's next run", async () => {
  const context = await vietnamese();
  try {
    const { page, errors } = await openPage(context);
    // The clear's "close" is held until the next run has started, so that the cleared run's last events come
    // while the view already follows the next one.
    let releaseClose;
    const closeHeld = new Promise((resolve) => (releaseClose = resolve));
    await page.route(
      (address) => address.pathname === '/__bridge/invoke',
      async (route) => {
        const call = route.request().postDataJSON();
        if (call?.cmd === 'signal_workflow_run' && call.args.signal === 'close') await closeHeld;
        return route.fallback();
      },
    );
    const cleared = await runFlow(page, SLOW_FLOW);
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.keyboard.press('Escape');
    await page.locator('.runner-toolbar').getByRole('button', { name: 'Làm mới' }).click();
    await page.waitForSelector('[data-testid=run-status][data-status=idle]');
    await page.locator('.runner-toolbar').getByRole('button', { name: 'Chạy', exact: true }).click();
    const [request] = await Promise.all([
      page.waitForRequest((candidate) => new URL(candidate.url()).pathname === '/__bridge/invoke' && candidate.postDataJSON()?.cmd === 'run_workflow_json'),
      page.locator('[data-testid=runner-inputs]').getByRole('button', { name: 'Run All' }).click(),
    ]);
    const next = request.postDataJSON().args.runId;
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.keyboard.press('Escape');

    const events = await watchApplicationEvents();
    try {
      releaseClose();
      await events.next((message) => message.event === 'runner-event' && message.payload?.run_id === cleared && message.payload?.type === 'flow_stream_end');
    } finally {
      await events.close();
    }
    await handledEverythingSentSoFar(page, next);
    assert.equal(await page.getAttribute('[data-testid=run-status]', 'data-status'), 'running');
    assert.equal(await page.textContent('[data-testid=run-status]'), 'Tạm dừng');
    assert.doesNotMatch(await page.textContent('[data-testid=run-log]'), /Stopped by user/);
    assert.equal(await announced(page), 'Chạy chậm đang chờ bạn: Chờ tín hiệu');
    await finishSlowRun(next);
    await page.waitForSelector('[data-testid=run-status][data-status=error]');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a run in one tab never reaches the run view of another, and each tab's live region speaks of its own run", async () => {
  const context = await vietnamese();
  try {
    const slowTab = await openPage(context);
    const quickTab = await openPage(context);
    const slow = await runFlow(slowTab.page, SLOW_FLOW);
    await slowTab.page.waitForSelector('[data-testid=pause-prompt]');
    await slowTab.page.waitForFunction(() => document.querySelector('[data-testid=run-announcer]')?.textContent === 'Chạy chậm đang chờ bạn: Chờ tín hiệu');
    const quick = await runFlow(quickTab.page, FAST_FLOW);
    await quickTab.page.waitForSelector('[data-testid=run-status][data-status=done]');

    await finishSlowRun(slow);
    await slowTab.page.waitForSelector('[data-testid=run-status][data-status=error]');
    assert.equal(await announced(slowTab.page), 'Chạy chậm bị lỗi: Bước cuối hỏng');
    await handledEverythingSentSoFar(quickTab.page, quick);
    await assertQuickRunView(quickTab.page);
    assert.deepEqual([...slowTab.errors, ...quickTab.errors], []);
  } finally {
    await context.close();
  }
});

test('the live region says in English that a run started, waits for the user and failed, from one region that stays', async () => {
  const context = await newContext(browser, { locale: 'en-US', timezoneId: 'Europe/London' });
  try {
    const { page, errors } = await openPage(context);
    // The region stands before any run starts: a region added together with its message is not read out.
    const region = await page.waitForSelector('[data-testid=run-announcer]', { state: 'attached' });
    assert.deepEqual(await region.evaluate((node) => [node.getAttribute('role'), node.getAttribute('aria-live'), node.textContent]), ['status', 'polite', '']);
    // Every message the region holds in turn, as a screen reader would hear them.
    await region.evaluate((node) => {
      window.heardFromRun = [];
      new MutationObserver(() => {
        if (window.heardFromRun.at(-1) !== node.textContent) window.heardFromRun.push(node.textContent);
      }).observe(node, { childList: true, subtree: true, characterData: true });
    });
    const runId = await runFlow(page, SLOW_FLOW);
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.waitForFunction(() => window.heardFromRun.some((text) => /waiting/.test(text)));
    await finishSlowRun(runId);
    await page.waitForFunction(() => window.heardFromRun.some((text) => /failed/.test(text)));
    assert.deepEqual(await page.evaluate(() => window.heardFromRun), [
      'Chạy chậm started.',
      'Chạy chậm is waiting for you: Chờ tín hiệu',
      'Chạy chậm failed: Bước cuối hỏng',
    ]);
    assert.equal(await region.evaluate((node) => node.isConnected), true, 'the region was made anew');
    assert.equal(await page.locator('[role=status][aria-live=polite][data-testid=run-announcer]').count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The outcomes the worker has received for the request `requestId`, once there is one: a tab tells the worker
// after it has carried the request out and shown the result.
async function outcomesOf(requestId) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const outcomes = (await workerOutcomes(printedUrl)).filter((outcome) => outcome.body.request_id === requestId);
    if (outcomes.length > 0 || Date.now() > deadline) return outcomes;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('an agent request heard by two tabs is carried out once, and both tabs show it done', async () => {
  const request = {
    type: 'proxy_change_request',
    request_id: 'agent-req-1',
    action: 'create',
    fields: { name: 'Proxy của agent', server: '10.0.0.9:3128', protocol: 'http' },
  };
  const context = await vietnamese();
  try {
    const tabs = [await openPage(context), await openPage(context)];
    for (const { page } of tabs) await page.click('.nav-btn[data-page=proxies]');
    // The agent's request comes on the worker's stream, which the application relays to both tabs (again, until
    // it has subscribed: a copy of a request it passed on is not passed on twice).
    const row = (page) => page.locator('[data-testid=proxy-table] tr', { hasText: 'Proxy của agent' });
    await sendToWorkerStreamUntil(printedUrl, request, async () => (await row(tabs[0].page).count()) > 0 || (await row(tabs[1].page).count()) > 0);
    // A tab that carried the request out reloads its list itself; the other once the application says it is done.
    for (const { page } of tabs) await row(page).first().waitFor();
    const proxies = await invokeCommand(printedUrl, 'list_proxies');
    assert.equal(proxies.filter((proxy) => proxy.name === 'Proxy của agent').length, 1);
    const outcomes = await outcomesOf(request.request_id);
    assert.equal(outcomes.length, 1);
    assert.equal(outcomes[0].path, '/runner/proxies/change-result');
    assert.equal(outcomes[0].body.status, 'created');
    for (const { page } of tabs) assert.equal(await page.locator('[data-testid=proxy-table] tr', { hasText: 'Proxy của agent' }).count(), 1);
    assert.deepEqual(tabs.flatMap((tab) => tab.errors), []);
  } finally {
    await context.close();
  }
});
