// End-to-end tests of a run's live view in Debian's Chromium against the application started without a window and
// its stand-in worker: how a stop reads, run-to-here after the run's end, clicks on the diagram that move a pixel
// or two, the keyboard's focus on a narrow window and in the step builder, what a screen reader is told of each
// step and of a run that ends on another page, and the page's headings.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { answerWorkerRoutes, invokeCommand, launchChromium, newTestPage, recordCommands, sendApplicationEvent, startApplication, steadyBox, stopApplication } from './support.mjs';

// A flow that waits in its second step until it is stopped.
const HANGING_FLOW = {
  id: 'dung-lai',
  title: 'Dừng lại',
  nodes: [
    { id: 'a', type: 'open_url', label: 'Mở trang' },
    { id: 'b', type: 'standin_hang', label: 'Chờ mãi' },
  ],
};
// Three steps that end at once; the worker lets the run go at its end.
const QUICK_FLOW = {
  id: 'ba-buoc',
  title: 'Ba bước',
  nodes: [
    { id: 'a', type: 'open_url', label: 'Mở trang' },
    { id: 'b', type: 'open_url', label: 'Đọc tin' },
    { id: 'c', type: 'open_url', label: 'Lưu lại' },
  ],
};
// The same steps on a worker that keeps the finished run for run-to-here.
const KEPT_FLOW = { ...QUICK_FLOW, id: 'giu-lai', title: 'Giữ lại', __standin: { stay_open: true } };
// Twelve steps, more than a narrow window shows at once, the eleventh waiting until it is stopped.
const LONG_FLOW = {
  id: 'nhieu-buoc',
  title: 'Nhiều bước',
  nodes: [
    ...'abcdefghij'.split('').map((id) => ({ id, type: 'open_url', label: `Bước ${id.toUpperCase()}` })),
    { id: 'k', type: 'standin_hang', label: 'Bước K' },
    { id: 'l', type: 'open_url', label: 'Bước L' },
  ],
};
// A step that hands back a text of 20 MB, as one that read a large page would: the step's output and the flow's.
const LARGE_RESULT_BYTES = 20_000_000;
const LARGE_FLOW = {
  id: 'ket-qua-lon',
  title: 'Kết quả lớn',
  nodes: [{ id: 'lay', type: 'standin_large_output', label: 'Đọc trang lớn', params: { bytes: LARGE_RESULT_BYTES } }],
};
// A flow that waits for the user, then ends well.
const PAUSING_FLOW = {
  id: 'cho-toi',
  title: 'Chờ tôi',
  nodes: [
    { id: 'wait', type: 'standin_pause', label: 'Chờ', params: { message: 'Bấm tiếp tục' } },
    { id: 'end', type: 'open_url', label: 'Xong' },
  ],
};

let started;
let browser;
let printedUrl;

before(async () => {
  started = await startApplication({
    prefix: 'zolta-run-view-test-',
    starterFlows: false,
    prepare: (dataHome) => {
      const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
      for (const flow of [HANGING_FLOW, QUICK_FLOW, KEPT_FLOW, LONG_FLOW, PAUSING_FLOW, LARGE_FLOW]) writeFileSync(path.join(flowsDir, `${flow.id}.json`), JSON.stringify(flow));
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// The interface in Vietnamese at `viewport`, with the built-in engine ready as the stand-in worker says (its
// banner would otherwise come in above the page between a press and its release).
async function openInterface(viewport = { width: 1280, height: 800 }) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN', viewport });
  const invokes = recordCommands(page);
  await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true } });
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors, invokes };
}

// The page's call of `cmd` that `action` causes, with its arguments.
async function invokeCausedBy(page, cmd, action) {
  const [request] = await Promise.all([
    page.waitForRequest((candidate) => new URL(candidate.url()).pathname === '/__bridge/invoke' && candidate.postDataJSON()?.cmd === cmd),
    action(),
  ]);
  return request.postDataJSON().args;
}

// Opens the flow and runs it; resolves with the run's id.
async function runFlow(page, flowId) {
  await page.click(`[data-testid=flow-card][data-flow-id=${flowId}] .zs-card-body`);
  await page.waitForSelector(`[data-testid=flow-detail][data-flow-id=${flowId}] [data-testid=run-button]:not([disabled])`);
  const { runId } = await invokeCausedBy(page, 'run_workflow_json', () => page.click('[data-testid=run-button]'));
  await page.waitForSelector('[data-testid=runner-view]');
  return runId;
}

const canvas = '[data-testid=live-canvas]';
// The largest zoom the view keeps to when it follows the running step.
const FOLLOW_ZOOM_MAX = 0.85;
const step = (id) => `${canvas} [data-step=${id}]`;

// Resolves once the run's log holds `entry`: every event the application sent before it has been handled.
async function logged(page, entry) {
  await page.click('.runner-tab[data-tab=log]');
  await page.waitForFunction((text) => document.querySelector('[data-testid=run-log]')?.textContent.includes(text), entry);
}

// Keeps, from now on, every message of the run's live region and every status its pill shows, in order.
function recordRunView(page) {
  return page.evaluate(() => {
    window.heard = [];
    window.pill = [];
    const region = document.querySelector('[data-testid=run-announcer]');
    new MutationObserver(() => {
      if (region.textContent && window.heard.at(-1) !== region.textContent) window.heard.push(region.textContent);
    }).observe(region, { childList: true, subtree: true, characterData: true });
    new MutationObserver(() => {
      const pill = document.querySelector('[data-testid=run-status]');
      const shown = pill ? `${pill.dataset.status} ${pill.textContent}` : 'none';
      if (window.pill.at(-1) !== shown) window.pill.push(shown);
    }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['data-status'] });
  });
}

// Two animation frames: what the page does for an event has been drawn.
const frames = (page, count = 2) =>
  page.evaluate((count) => new Promise((resolve) => {
    const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
    next(count);
  }), count);

test('a run the user stops is said and shown as stopped, in the interface\'s language, after the worker\'s last word too', async () => {
  const { context, page, errors, invokes } = await openInterface();
  try {
    const runId = await runFlow(page, HANGING_FLOW.id);
    await page.waitForSelector(`${step('b')}[data-state=running]`);
    await recordRunView(page);
    const stopped = await invokeCausedBy(page, 'stop_workflow_run', () => page.click('[data-testid=stop-button]'));
    assert.equal(stopped.runId, runId);
    // The worker's end of the run ("Stopped by user", in its own words) and the end of its stream have come.
    await logged(page, '[flow_stream_end]');
    assert.match(await page.textContent('[data-testid=run-log]'), /\[flow_done\]: Stopped by user/);
    assert.equal(await page.getAttribute('[data-testid=run-status]', 'data-status'), 'stopped');
    assert.equal(await page.textContent('[data-testid=run-status]'), 'Đã dừng');
    assert.deepEqual(await page.evaluate(() => window.heard), ['Đã dừng Dừng lại.']);
    assert.ok(!(await page.evaluate(() => window.pill)).some((shown) => /error|Bị lỗi/.test(shown)), 'the pill said the run failed');
    // The step it stopped in is no longer shown as running, and nothing is offered for a run the worker let go.
    assert.equal(await page.getAttribute(step('b'), 'data-state'), 'idle');
    assert.equal(await page.locator(`${canvas} [data-testid=run-to]`).count(), 0);
    assert.equal(invokes.filter((call) => call.cmd === 'signal_workflow_run').length, 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Waits for `selector`, failing at once when the page throws meanwhile: an error that takes the interface down
// would otherwise leave the test waiting for a selector that never comes.
async function shownUnlessThePageFails(page, selector) {
  let onError;
  const failed = new Promise((resolve, reject) => {
    onError = (error) => reject(new Error(`the page failed while waiting for ${selector}: ${error.message}`));
    page.on('pageerror', onError);
  });
  try {
    await Promise.race([page.waitForSelector(selector), failed]);
  } finally {
    page.off('pageerror', onError);
  }
}

// Keeps the length and the characters of every text the page puts on the clipboard (window.copied), in place of
// the clipboard, which a page without the user's gesture may not write.
const recordClipboard = (page) =>
  page.evaluate(() => {
    window.copied = [];
    navigator.clipboard.writeText = (text) => {
      window.copied.push({ length: text.length, head: text.slice(0, 16), xs: text.length - text.replaceAll('x', '').length });
      return Promise.resolve();
    };
  });

test('a result of 20 MB ends shown as done: each place that shows it draws a bounded part, and copies the whole', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await runFlow(page, LARGE_FLOW.id);
    await shownUnlessThePageFails(page, '[data-testid=run-status][data-status=done]');
    assert.ok(await page.isVisible('.sidebar'));
    await recordClipboard(page);
    // A run that ends with a result shows it: the flow's text from its start, with what is left out said.
    const field = page.locator('[data-testid=flow-output] [data-field=response]');
    await field.waitFor();
    const shown = await field.textContent();
    assert.ok(shown.length < 1_000_000, `the result field draws ${shown.length} characters`);
    await field.locator('[data-testid=preview-cut]').waitFor();
    await field.getByRole('button', { name: 'Copy response' }).click();
    await page.waitForFunction(() => window.copied.length === 1);
    assert.deepEqual(await page.evaluate(() => window.copied), [{ length: LARGE_RESULT_BYTES, head: 'x'.repeat(16), xs: LARGE_RESULT_BYTES }]);

    // The step's own output, in the details of the step: as much, and copied whole as the JSON it is shown as.
    await page.click('.runner-tab[data-tab=detail]');
    const output = page.locator('[data-testid=step-details][data-step-id=lay] [data-testid=step-output]');
    await output.waitFor();
    assert.ok((await output.textContent()).length < 1_000_000);
    await output.locator('[data-testid=preview-cut]').getByRole('button').click();
    await page.waitForFunction(() => window.copied.length === 2);
    const [, stepCopy] = await page.evaluate(() => window.copied);
    const stepOutput = JSON.stringify({ text: 'x'.repeat(LARGE_RESULT_BYTES) }, null, 2);
    assert.deepEqual(stepCopy, { length: stepOutput.length, head: stepOutput.slice(0, 16), xs: stepOutput.length - stepOutput.replaceAll('x', '').length });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('after a run\'s end, run-to-here runs again from its step on a worker that keeps the run, and is not offered once the worker let it go', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await runFlow(page, QUICK_FLOW.id);
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    await logged(page, '[flow_stream_end]');
    assert.equal(await page.locator(`${canvas} [data-testid=run-to]`).count(), 0);
    await page.locator('.runner-toolbar button', { hasText: 'Danh sách' }).click();

    await runFlow(page, KEPT_FLOW.id);
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    // Every button names its step, and every step says its state in words.
    for (const [id, label] of [['a', 'Mở trang'], ['b', 'Đọc tin'], ['c', 'Lưu lại']]) {
      assert.equal(await page.getAttribute(`${step(id)} [data-testid=run-to]`, 'aria-label'), `Chạy lại bước này: ${label}`);
      assert.match(await page.locator(`${step(id)} .wf-node-text`).evaluate((name) => name.textContent), new RegExp(`^${label}.*, Đã xong$`));
    }
    await recordRunView(page);
    const { signal } = await invokeCausedBy(page, 'signal_workflow_run', () => page.getByRole('button', { name: 'Chạy lại bước này: Đọc tin' }).click());
    assert.equal(signal, 'run_from:b:stop:b');
    // The worker walks the step again and ends the run once more: the pill comes back from running to done.
    await page.waitForFunction(() => window.pill.includes('done Đã xong'));
    assert.deepEqual(await page.evaluate(() => window.pill), ['running Đang chạy', 'done Đã xong']);
    assert.equal(await page.getAttribute(step('b'), 'data-state'), 'done');
    assert.equal(await page.locator(`${canvas} [data-testid=run-to]`).count(), 3);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Where a person would press a control of the live diagram, once it stands still: the middle of the part of it
// that the diagram shows. The view that follows the running step may leave a step partly beyond the diagram's
// edge, where the middle of its whole box lies under the sidebar.
async function shownPoint(locator) {
  await steadyBox(locator);
  const point = await locator.evaluate((control) => {
    const box = control.getBoundingClientRect();
    const pane = control.closest('.react-flow').getBoundingClientRect();
    const left = Math.max(box.left, pane.left, 0);
    const right = Math.min(box.right, pane.right, innerWidth);
    const top = Math.max(box.top, pane.top, 0);
    const bottom = Math.min(box.bottom, pane.bottom, innerHeight);
    // Room for the pointer's jitter.
    if (right - left < 6 || bottom - top < 4) return null;
    return { x: (left + right) / 2, y: (top + bottom) / 2 };
  });
  assert.ok(point, `${locator} is not shown in the diagram`);
  return point;
}

test('a press that moves two pixels still clicks a run-to button and a step, and no follow moves the view under a held button', async () => {
  const { context, page, errors } = await openInterface();
  try {
    const runId = await runFlow(page, HANGING_FLOW.id);
    await page.waitForSelector(`${step('b')}[data-state=running]`);
    // A touchpad's jitter: the pointer moves two pixels between the press and the release. The press and the
    // release must both land on the control; where they went instead is said at once.
    const jitteryClick = async (locator) => {
      const { x, y } = await shownPoint(locator);
      await locator.evaluate((control) => {
        const landing = (window.__jitter = { pressed: 'nothing', released: 'nothing' });
        const name = (node) => (node instanceof Element ? `${node.tagName.toLowerCase()}.${String(node.className?.baseVal ?? node.className).trim().split(/\s+/).join('.')}` : 'nothing');
        window.addEventListener('pointerdown', (event) => (landing.pressed = control.contains(event.target) || name(event.target)), { capture: true, once: true });
        window.addEventListener('pointerup', (event) => (landing.released = control.contains(event.target) || name(event.target)), { capture: true, once: true });
      });
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + 2, y + 1);
      await page.mouse.up();
      const { pressed, released } = await page.evaluate(() => window.__jitter);
      assert.ok(pressed === true && released === true, `the press on ${locator} went astray: pressed on ${pressed === true ? 'it' : pressed}, released on ${released === true ? 'it' : released}`);
    };
    await jitteryClick(page.locator(`${step('a')} .wf-node-label`));
    await page.waitForSelector('[data-testid=step-details][data-step-id=a]');
    const toB = await invokeCausedBy(page, 'signal_workflow_run', () => jitteryClick(page.locator(`${step('b')} [data-testid=run-to]`)));
    assert.equal(toB.signal, 'run_from:b:stop:b');

    // Held on a's button while the run's next step starts: the view waits for the release to follow it. Zoomed
    // in first past the middle zoom the follow keeps to, so that it has somewhere to move the view whatever view
    // the run's start left (one that follows the running step at that zoom already would not move).
    const zoom = () => page.evaluate((selector) => new DOMMatrix(document.querySelector(selector).style.transform).a, `${canvas} .react-flow__viewport`);
    // The view's zoom is a number of single precision: a view at that zoom reads a little over it.
    for (let clicks = 0; (await zoom()) < FOLLOW_ZOOM_MAX + 0.01; clicks += 1) {
      assert.ok(clicks < 4, `the view did not zoom in past ${FOLLOW_ZOOM_MAX}: ${await zoom()}`);
      await page.click(`${canvas} .react-flow__controls-zoomin`);
      await steadyBox(page.locator(step('b')));
    }
    const button = await shownPoint(page.locator(`${step('a')} [data-testid=run-to]`));
    await page.evaluate((selector) => {
      window.viewMoves = 0;
      new MutationObserver(() => (window.viewMoves += 1)).observe(document.querySelector(selector), { attributes: true, attributeFilter: ['style'] });
    }, `${canvas} .react-flow__viewport`);
    await page.mouse.move(button.x, button.y);
    await page.mouse.down();
    await sendApplicationEvent(printedUrl, 'runner-event', { type: 'node_start', node_id: 'b', run_id: runId });
    await page.waitForSelector(`${step('b')}[data-state=running]`);
    await frames(page, 30);
    assert.equal(await page.evaluate(() => window.viewMoves), 0, 'the view moved under the held button');
    const toA = await invokeCausedBy(page, 'signal_workflow_run', async () => {
      await page.mouse.move(button.x + 2, button.y);
      await page.mouse.up();
    });
    assert.equal(toA.signal, 'run_from:a:stop:a');
    // Released, the view follows the running step.
    await page.waitForFunction(() => window.viewMoves > 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Whether the focused element lies inside the window and inside `within`.
const focusShown = (page, within) =>
  page.evaluate((selector) => {
    const box = document.activeElement.getBoundingClientRect();
    const area = document.querySelector(selector).getBoundingClientRect();
    const inside = (outer) => box.left >= outer.left - 0.5 && box.right <= outer.right + 0.5 && box.top >= outer.top - 0.5 && box.bottom <= outer.bottom + 0.5;
    return inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }) && inside(area);
  }, within);

test('in a window 400 pixels wide the keyboard reaches every step of a long run, each brought into view with its state and its button', async () => {
  const { context, page, errors } = await openInterface({ width: 400, height: 800 });
  try {
    await runFlow(page, LONG_FLOW.id);
    await page.waitForSelector(`${step('k')}[data-state=running]`);
    await steadyBox(page.locator(step('k')));
    // From the toolbar into the diagram: each step's name, then its run-to button, in the order of the steps.
    await page.locator('.runner-toolbar').getByRole('button', { name: 'Làm mới' }).focus();
    const reached = [];
    while (reached.length < 24) {
      await page.keyboard.press('Tab');
      await frames(page);
      const focused = await page.evaluate(() => {
        const element = document.activeElement;
        return { step: element.closest('[data-step]')?.dataset.step ?? null, name: element.getAttribute('aria-label') ?? element.textContent };
      });
      assert.ok(focused.step, `the focus left the steps at ${focused.name}`);
      assert.ok(await focusShown(page, canvas), `"${focused.name}" is focused out of sight`);
      reached.push(focused.name);
    }
    assert.equal(reached[0], 'Bước Aopen_url, Đã xong');
    assert.equal(reached[1], 'Chạy lại bước này: Bước A');
    assert.equal(reached[20], 'Bước Kstandin_hang, Đang chạy…');
    assert.equal(reached[23], 'Chạy 2 bước tới đây: Bước L');
    assert.equal(await page.locator('h1').count(), 1);
    assert.equal(await page.textContent('h1'), 'Nhiều bước');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('in the step builder at 1100 pixels the keyboard brings each link and step into view', async () => {
  const { context, page, errors } = await openInterface({ width: 1100, height: 700 });
  try {
    await page.click('[data-testid=flow-list] [data-action=step-builder]');
    await page.waitForSelector('[data-testid=builder-canvas]');
    for (let added = 0; added < 6; added += 1) await page.click('[data-palette=click]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=builder-canvas] .react-flow__node').length === 7);
    // Into the canvas from the last palette button before it: its links first, then its steps.
    await page.locator('[data-palette]').last().focus();
    const reached = [];
    for (let press = 0; press < 60 && reached.length < 13; press += 1) {
      await page.keyboard.press('Tab');
      await frames(page);
      const inCanvas = await page.evaluate(() => document.activeElement.closest('.react-flow__node, .react-flow__edge') !== null);
      if (!inCanvas) continue;
      const name = await page.evaluate(() => document.activeElement.getAttribute('aria-label') ?? document.activeElement.textContent);
      assert.ok(await focusShown(page, '[data-testid=builder-canvas]'), `"${name}" is focused out of sight`);
      reached.push(name);
    }
    assert.equal(reached.length, 13, `reached ${reached.join(' | ')}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a run that ends while another page is shown is announced there, by the one live region of the shell', async () => {
  const { context, page, errors } = await openInterface();
  try {
    assert.equal(await page.locator('[data-testid=run-announcer]').count(), 1);
    const runId = await runFlow(page, PAUSING_FLOW.id);
    await page.waitForSelector('[data-testid=pause-prompt]');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-testid=run-announcer]').count(), 1);
    await page.click('.nav-btn[data-page=dashboard]');
    await page.waitForSelector('.workspace[data-page=dashboard]');
    await recordRunView(page);
    await invokeCommand(printedUrl, 'signal_workflow_run', { runId, signal: 'confirm_human_pause' });
    await page.waitForFunction(() => window.heard.length > 0);
    assert.deepEqual(await page.evaluate(() => window.heard), ['Chờ tôi đã chạy xong.']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('every page of the sidebar has exactly one top heading', async () => {
  const { context, page, errors } = await openInterface();
  try {
    const pages = await page.$$eval('.sidebar [data-page]', (buttons) => buttons.map((button) => button.dataset.page));
    assert.ok(pages.length >= 9, pages.join(' '));
    const headings = {};
    for (const key of pages) {
      await page.click(`.sidebar [data-page=${key}]`);
      await page.waitForSelector(`.workspace[data-page=${key}]`);
      headings[key] = await page.locator('h1').count();
    }
    assert.deepEqual(headings, Object.fromEntries(pages.map((key) => [key, 1])));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
