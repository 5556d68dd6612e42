// End-to-end tests of how the interface holds together in both themes and in small windows, in Debian's
// Chromium against the application started without a window: colours that stay readable in the dark theme,
// and dialogs and screens whose parts keep their size when the window is short, narrow or wide; in a window of
// 400 by 800 (800 pixels zoomed to 200%), in both languages, no page scrolls sideways as a whole and no side
// panel, feedback button or toast covers a control. The commands that would reach the account server are
// answered by the page's request interception.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  answerCommands,
  answerWorkerRoutes,
  invokeCommand,
  launchChromium,
  newTestPage,
  pastRunDetail,
  PIXEL_PNG,
  sendApplicationEvent,
  sendApplicationEventUntilShown,
  startApplication,
  stopApplication,
} from './support.mjs';

let started;
let browser;
let printedUrl;

before(async () => {
  started = await startApplication({
    prefix: 'zolta-layout-test-',
    // Calls the interception misses fail fast on a closed loopback port instead of leaving the machine.
    env: { ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9' },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

const SIGNED_OUT = () => {
  throw 'Chưa đăng nhập.';
};
const EMPTY_FEED = () => ({ account: false, items: [], unread_count: 0 });

// Opens the interface in Vietnamese (or `locale`) with the given theme and window size; `answers` answers
// commands in the page (name -> function of the arguments), `worker` the worker's routes named in it.
async function openInterface({ theme = 'light', width = 1280, height = 800, locale = 'vi-VN', answers = {}, worker = null } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale, viewport: { width, height } });
  await context.addInitScript((mode) => {
    window.localStorage.setItem('zolta.theme', JSON.stringify({ state: { mode }, version: 0 }));
  }, theme);
  await answerCommands(page, { get_account_profile: SIGNED_OUT, get_notifications: EMPTY_FEED, ...answers });
  if (worker) await answerWorkerRoutes(page, printedUrl, worker);
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors };
}

// The contrast ratio (WCAG) between an element's text colour and the colour behind it, with every translucent
// background on the way to the page composited in.
function contrastOf(page, selector) {
  return page.$eval(selector, (element) => {
    const parse = (text) => {
      const srgb = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
      if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, srgb[4] === undefined ? 1 : Number(srgb[4])];
      const rgb = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
      if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Number(rgb[4])];
      throw new Error(`unreadable colour ${text}`);
    };
    const over = (top, bottom) => [0, 1, 2].map((index) => top[index] * top[3] + bottom[index] * (1 - top[3])).concat(1);
    const layers = [];
    for (let node = element; node; node = node.parentElement) layers.push(parse(getComputedStyle(node).backgroundColor));
    let behind = [255, 255, 255, 1];
    for (const layer of layers.reverse()) behind = over(layer, behind);
    const text = over(parse(getComputedStyle(element).color), behind);
    const luminance = (colour) =>
      colour
        .slice(0, 3)
        .map((channel) => channel / 255)
        .map((channel) => (channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4))
        .reduce((sum, channel, index) => sum + channel * [0.2126, 0.7152, 0.0722][index], 0);
    const [light, dark] = [luminance(text), luminance(behind)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  });
}

test('the flow cards\' action icons stay readable in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const { context, page, errors } = await openInterface({ theme });
    try {
      await page.waitForSelector('[data-testid=flow-card] .zs-card-actions .zs-icon-btn');
      const ratio = await contrastOf(page, '[data-testid=flow-card] .zs-card-actions .zs-icon-btn');
      assert.ok(ratio >= 4.5, `${theme}: contrast ${ratio.toFixed(2)}:1`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

test('the sign-in dialog keeps its buttons whole in a short window', async () => {
  const { context, page, errors } = await openInterface({ width: 800, height: 520 });
  try {
    await sendApplicationEventUntilShown(printedUrl, page, 'zolta-open-login', null, '[data-testid=sign-in-dialog]');
    await page.getByRole('button', { name: 'Chưa có tài khoản? Đăng ký' }).click();
    await page.waitForSelector('[data-testid=sign-in-dialog][data-mode=register]');
    const buttons = await page.$$eval('[data-testid=sign-in-dialog] .modal-body .btn', (nodes) =>
      nodes.map((node) => ({ text: node.textContent, height: node.getBoundingClientRect().height, fits: node.scrollHeight <= node.clientHeight })),
    );
    assert.ok(buttons.length >= 2, JSON.stringify(buttons));
    for (const button of buttons) assert.ok(button.height >= 28 && button.fits, JSON.stringify(button));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the account screen shows a round avatar and buttons as wide as their labels', async () => {
  const { context, page, errors } = await openInterface({
    answers: {
      get_account_profile: () => ({ id: 'u1', email: 'an@example.com', name: 'Nguyễn Văn An Một Cái Tên Rất Dài Để Thử' }),
      get_session_expired: () => false,
      get_secret_storage: () => 'keychain',
    },
  });
  try {
    await page.click('.account-card');
    await page.waitForSelector('[data-testid=account-signed-in]');
    const avatar = await page.locator('.account-avatar-lg').boundingBox();
    assert.deepEqual([Math.round(avatar.width), Math.round(avatar.height)], [56, 56]);
    const widths = await page.$$eval('[data-testid=account-signed-in] .account-row > .btn', (nodes) => nodes.map((node) => node.getBoundingClientRect().width));
    assert.ok(widths.length >= 2, JSON.stringify(widths));
    for (const width of widths) assert.ok(width < 320, `a button ${width}px wide`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the licences dialog keeps the component index whole when the full text opens below it', async () => {
  const { context, page, errors } = await openInterface({ height: 700 });
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=licenses]');
    await page.getByRole('button', { name: 'Xem giấy phép bên thứ ba →' }).click();
    const index = page.locator('.licenses-modal .licenses-text').first();
    await index.waitFor();
    const before = (await index.boundingBox()).height;
    await page.getByRole('button', { name: 'Xem toàn văn giấy phép' }).click();
    await page.locator('.licenses-modal .licenses-text').nth(1).waitFor();
    const heights = await page.$$eval('.licenses-modal .licenses-text', (nodes) => nodes.map((node) => ({ shown: node.clientHeight, whole: Math.min(node.scrollHeight, 420) })));
    assert.equal(Math.round((await index.boundingBox()).height), Math.round(before));
    for (const height of heights) assert.ok(height.shown >= height.whole - 1, JSON.stringify(heights));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// A finished task of the queue with a long log, as the application would list it.
function finishedTask(now) {
  const logs = Array.from({ length: 40 }, (_, index) => ({ timestamp: now - 40_000 + index * 1000, level: 'info', stage: 'running', detail: `Bước ${index + 1}: đã tạo ảnh và lưu vào thư mục kết quả của workflow` }));
  return {
    id: 'qt-layout-1',
    workflowId: 'gemini_generate_image',
    workflowName: 'Generate with Gemini',
    inputText: 'a red fox in the snow\na blue bird on a wire',
    status: 'completed',
    createdAt: now - 60_000,
    updatedAt: now,
    startedAt: now - 50_000,
    finishedAt: now,
    profileIds: [],
    profileNames: ['Shop'],
    detail: 'Task completed successfully.',
    logs,
    result: { images: ['/tmp/out/generate-with-gemini/a-red-fox-in-the-snow.png'], prompt: 'a red fox in the snow' },
  };
}

// How a page holds together in the window: the widths and left edges of the page's columns, and how far the
// workspace and the page are scrolled.
function pageLayout(page, columnsSelector) {
  return page.evaluate((selector) => {
    const columns = [...document.querySelectorAll(selector)]
      .filter((column) => getComputedStyle(column).position !== 'fixed')
      .map((column) => ({ left: Math.round(column.getBoundingClientRect().left), width: Math.round(column.getBoundingClientRect().width) }));
    const scrolled = [...document.querySelectorAll('.workspace, .workspace *')].filter((box) => box.scrollTop > 0 && !box.matches('.zs-log')).map((box) => box.className);
    if (document.scrollingElement.scrollTop > 0) scrolled.push('document');
    return { columns, scrolled };
  }, columnsSelector);
}

// Each column is at least 300 pixels wide, or the columns stand one under the other.
function assertUsableColumns(layout, what) {
  assert.ok(layout.columns.length >= 2, `${what}: ${JSON.stringify(layout)}`);
  const stacked = layout.columns.every((column) => column.left === layout.columns[0].left);
  assert.ok(stacked || layout.columns.every((column) => column.width >= 300), `${what}: squeezed columns ${JSON.stringify(layout.columns)}`);
}

test('in a 1000 by 700 window the queue and run pages keep usable columns and open without scrolling the workspace', async () => {
  const task = finishedTask(Date.now());
  const { context, page, errors } = await openInterface({
    width: 1000,
    height: 700,
    answers: {
      get_queue_snapshot: () => ({ items: [task], runningTaskId: null, openBrowserProfileIds: [] }),
      get_queue_task_detail: () => task,
    },
  });
  try {
    await page.click('.nav-btn[data-page=queue]');
    await page.waitForSelector('[data-testid=queue-list] [data-task-id="qt-layout-1"].selected');
    const log = page.locator('[data-testid=queue-runtime] [data-testid=queue-log] .zs-log');
    await log.locator('.zq-log-line').nth(39).waitFor();
    const queue = await pageLayout(page, '.content-layout > *');
    assertUsableColumns(queue, 'queue');
    assert.deepEqual(queue.scrolled, [], 'opening the queue scrolled the page');
    // The log follows its newest line inside its own box.
    assert.equal(await log.evaluate((box) => box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 1), true);
    // Nothing in the runtime panel is squeezed into a column of single letters.
    const narrowest = await page.$$eval('[data-testid=queue-runtime] dd, [data-testid=queue-runtime] .zq-log-line', (cells) => Math.min(...cells.map((cell) => cell.getBoundingClientRect().width)));
    assert.ok(narrowest >= 150, `a runtime cell ${narrowest}px wide`);

    // The run page of an image workflow, with its session log and the queue beside the form.
    await page.click('.nav-btn[data-page=runner]');
    await page.click('[data-testid=flow-list] [data-action=image-workflows]');
    await page.click('[data-testid=run-catalog] [data-service-id=gemini_generate_image]');
    await page.waitForSelector('[data-testid=run-form][data-service-id=gemini_generate_image]');
    await page.waitForSelector('.zr-detail .zq-log');
    const run = await pageLayout(page, '.zr-detail > *');
    assertUsableColumns(run, 'run page');
    assert.deepEqual(run.scrolled, [], 'opening the run page scrolled the page');

    // The step editor shows a log as well.
    await page.click('.nav-btn[data-page=runner]');
    await page.click('[data-testid=flow-list] [data-action=step-builder]');
    await page.waitForSelector('[data-testid=builder-page] [data-testid=builder-toolbox]');
    assert.deepEqual((await pageLayout(page, '.content-layout > *')).scrolled, [], 'opening the step editor scrolled the page');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('at 1280 pixels the runner\'s diagram keeps room for its steps beside the open inputs, clear of its controls', async () => {
  const profile = await invokeCommand(printedUrl, 'create_profile', { name: 'Shop', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  // The run is the page's own, ended by the test with an event that names it.
  let run_id = null;
  const { context, page, errors } = await openInterface({ answers: { run_workflow_json: (args) => { run_id = args.runId; return null; } } });
  try {
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.fill('[data-input=prompt]', 'Xin chào');
    await page.click('[data-testid=run-button]:not([disabled])');
    await page.waitForSelector('[data-testid=runner-view]');
    await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'flow_done', success: true, run_id }, '[data-testid=run-status][data-status=done]');
    await page.locator('.runner-toolbar').getByRole('button', { name: 'Chạy', exact: true }).click();
    await page.waitForSelector('[data-testid=runner-inputs]');
    // The view fits itself to the new size with a short animation; it is judged once it stands still.
    await page.waitForFunction(() => {
      const transform = document.querySelector('[data-testid=live-canvas] .react-flow__viewport')?.style.transform;
      const still = transform && transform === window.lastDiagramTransform;
      window.lastDiagramTransform = transform;
      window.stillFrames = still ? (window.stillFrames ?? 0) + 1 : 0;
      return window.stillFrames >= 20;
    }, null, { polling: 'raf' });
    const view = await page.evaluate(() => {
      const rect = (element) => element.getBoundingClientRect();
      const canvas = rect(document.querySelector('[data-testid=run-steps]'));
      const panels = [...document.querySelectorAll('[data-testid=live-canvas] .react-flow__controls, [data-testid=live-canvas] .react-flow__minimap')].map(rect);
      const overlaps = (a, b) => a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;
      const hidden = [...document.querySelectorAll('[data-testid=live-canvas] .react-flow__node')]
        .filter((node) => {
          const box = rect(node);
          return box.left < canvas.left || box.right > canvas.right || box.top < canvas.top || box.bottom > canvas.bottom || panels.some((panel) => overlaps(box, panel));
        })
        .map((node) => node.textContent);
      return { width: Math.round(canvas.width), hidden };
    });
    assert.ok(view.width >= 460, `the diagram is ${view.width}px wide`);
    assert.deepEqual(view.hidden, [], 'steps outside the diagram or under its controls');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invokeCommand(printedUrl, 'delete_profile', { id: profile.id });
  }
});

// A past run of a starter flow, failed at its second step, as the worker's history gives it.
const NARROW_RUN = { run_id: 'r-hep', flow_id: 'chatgpt-ask', flow_name: 'ChatGPT', source: 'canvas', status: 'error', created_at: Math.floor(Date.now() / 1000) - 100, duration_ms: 1200 };
const NARROW_RUN_DETAIL = pastRunDetail(
  NARROW_RUN,
  { id: 'chatgpt-ask', title: 'ChatGPT', nodes: [{ id: 'a', type: 'goto' }, { id: 'b', type: 'click' }], edges: [{ from: 'a', to: 'b' }] },
  [
    { type: 'node_start', node_id: 'a' },
    { type: 'node_done', node_id: 'a', duration_ms: 12 },
    { type: 'node_start', node_id: 'b' },
    { type: 'node_error', node_id: 'b', message: 'Không thấy nút', error_code: 'E_SEL' },
  ],
);

// What keeps a narrow window from showing all of the page as it is now, one line each: the page scrolling
// sideways as a whole (the document, or a box of the workspace other than the ones made to scroll sideways: a
// table's own box, a code sample, a log, a diagram), and every control of the workspace and the sidebar that
// something else covers (a side panel, the feedback button, a toast) once it is scrolled into view, as a user
// would scroll to it: the element drawn at the middle of its visible part is not the control.
function narrowWindowFaults(page, { controls: judgeControls = true } = {}) {
  return page.evaluate((judgeControls) => {
    const describe = (element) => (element ? `${element.tagName.toLowerCase()}.${String(element.className).split(' ')[0]} "${(element.getAttribute('aria-label') ?? element.textContent ?? '').trim().slice(0, 40)}"` : 'nothing');
    const faults = [];
    const page = document.scrollingElement;
    if (page.scrollWidth > page.clientWidth) faults.push(`the page is ${page.scrollWidth}px wide in a ${page.clientWidth}px window`);
    const ownScrollers = '.zs-table-scroll, pre, .zs-log, .runner-log, .runner-json, .runner-code, .react-flow, .react-flow *, .toast-stack';
    for (const box of document.querySelectorAll('.workspace, .workspace *')) {
      if (box.matches(ownScrollers) || !/(auto|scroll)/.test(getComputedStyle(box).overflowX)) continue;
      if (box.scrollWidth > box.clientWidth + 1) faults.push(`${describe(box)} scrolls sideways: ${box.scrollWidth}px in ${box.clientWidth}px`);
    }
    if (!judgeControls) return faults;
    const controls = [...document.querySelectorAll('.workspace :is(button, a[href], input, select, textarea, [tabindex="0"]), .sidebar :is(button, a[href])')].filter(
      (control) => !control.disabled && control.getClientRects().length > 0 && getComputedStyle(control).visibility !== 'hidden' && !control.closest('.react-flow__node, .react-flow__edge, [inert]'),
    );
    for (const control of controls) {
      control.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
      const box = control.getBoundingClientRect();
      const left = Math.max(box.left, 0);
      const right = Math.min(box.right, window.innerWidth);
      const top = Math.max(box.top, 0);
      const bottom = Math.min(box.bottom, window.innerHeight);
      if (right - left < 1 || bottom - top < 1) {
        faults.push(`${describe(control)} cannot be brought into the window`);
        continue;
      }
      const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
      const own = hit && (control.contains(hit) || [...(control.labels ?? [])].some((label) => label.contains(hit)));
      if (!own) faults.push(`${describe(control)} lies under ${describe(hit)}`);
    }
    return faults;
  }, judgeControls);
}

const SETTINGS_TABS = ['general', 'appearance', 'notifications', 'mcp', 'api', 'licenses', 'about'];

// Opens a tab of Settings with what it loads after it shows: the API's keys, and the agents found on the machine.
async function openSettingsTab(page, tab) {
  await page.click(`.settings-vtab-btn[data-tab=${tab}]`);
  await page.waitForSelector(`.settings-vtabs[data-tab=${tab}]`);
  if (tab === 'api') await page.waitForSelector('.api-vtabs[data-tab=keys] .api-code');
  if (tab === 'mcp') await page.waitForSelector('[data-testid=agent-table]');
}

for (const locale of ['vi-VN', 'en-US']) {
  test(`in a 400 by 800 window (${locale}) no page scrolls sideways as a whole and nothing covers a control, with an error toast shown`, async () => {
    const profile = await invokeCommand(printedUrl, 'create_profile', { name: 'Một hồ sơ có cái tên khá dài', proxy: null, proxyId: null, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: null });
    const proxy = await invokeCommand(printedUrl, 'create_proxy', { name: 'Văn phòng', server: '10.0.0.5:3128', username: null, password: null, protocol: 'http', notes: null });
    await invokeCommand(printedUrl, 'set_api_enabled', { enabled: true });
    await invokeCommand(printedUrl, 'set_ai_api_enabled', { enabled: true });
    const task = finishedTask(Date.now());
    // The run is the page's own, moved along by events that name it.
    let run_id = null;
    const { context, page, errors } = await openInterface({
      width: 400,
      height: 800,
      locale,
      answers: {
        list_library_items: () => {
          throw 'Không đọc được thư mục kết quả.\nKiểm tra quyền của thư mục rồi thử lại.';
        },
        get_queue_snapshot: () => ({ items: [task], runningTaskId: null, openBrowserProfileIds: [] }),
        get_queue_task_detail: () => task,
        run_workflow_json: (args) => { run_id = args.runId; return null; },
      },
      worker: {
        '/engine/test-connection': { ok: true },
        '/runner/executions': { executions: [NARROW_RUN] },
        '/runner/executions/r-hep': NARROW_RUN_DETAIL,
        '/runner/executions/r-hep/shots/b.png': PIXEL_PNG,
      },
    });
    const found = [];
    const judge = async (where) => {
      // The mouse rests away from the sidebar, whose labels show beside it while hovered.
      await page.mouse.move(399, 799);
      for (const fault of await narrowWindowFaults(page)) found.push(`${where}: ${fault}`);
    };
    try {
      await page.waitForSelector('.toast-error');
      for (const key of ['dashboard', 'runner', 'execution', 'queue', 'library', 'profiles', 'proxies', 'store', 'account']) {
        await page.click(`.nav-btn[data-page=${key}], .account-card[data-page=${key}]`);
        await page.waitForSelector(`.workspace[data-page=${key}]`);
        await judge(key);
      }
      await page.click('.nav-btn[data-page=settings]');
      for (const tab of SETTINGS_TABS) {
        await openSettingsTab(page, tab);
        await judge(`settings, ${tab}`);
        if (tab === 'api') {
          await page.click('.api-vtabs [data-tab=models]');
          await page.waitForSelector('[data-testid=ai-python-example]');
          await judge('settings, the AI API');
        }
      }

      // A past run's replay with its side panel, a flow, its run with the runner's side panel.
      await page.click('.nav-btn[data-page=execution]');
      await page.click('[data-testid=run-row]');
      await page.waitForSelector('[data-testid=replay-canvas] [data-step=b][data-state=error]');
      await judge("a past run's replay");
      await page.click('.nav-btn[data-page=runner]');
      await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
      await page.waitForSelector('[data-testid=flow-detail]');
      await judge('a flow');
      await page.fill('[data-input=prompt]', 'Xin chào');
      await page.click('[data-testid=run-button]:not([disabled])');
      await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'node_start', node_id: 'open_browser', run_id }, '[data-step=open_browser][data-state=running]');
      await judge('a run');
      await sendApplicationEvent(printedUrl, 'runner-event', { type: 'flow_done', success: true, run_id });
      await page.waitForSelector('[data-testid=run-status][data-status=done]');

      // The older run page and the step editor.
      await page.click('.nav-btn[data-page=runner]');
      await page.click('[data-action=image-workflows]');
      await page.waitForSelector('[data-testid=run-catalog] [data-service-id=whisk_generate_image]');
      await judge('the image workflows');
      await page.click('[data-service-id=whisk_generate_image]');
      await page.waitForSelector('[data-testid=run-form]');
      await judge('an image workflow');
      await page.click('.nav-btn[data-page=runner]');
      await page.click('[data-action=step-builder]');
      await page.waitForSelector('[data-testid=builder-canvas]');
      await judge('the step editor');
      assert.equal(await page.locator('.toast-error').count(), 1, 'the error toast went away');
      assert.deepEqual(found, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await invokeCommand(printedUrl, 'delete_profile', { id: profile.id });
      await invokeCommand(printedUrl, 'delete_proxy', { id: proxy.id });
    }
  });
}

// Every tab of Settings, in both languages, keeps to the window's width at every width from the narrowest the
// interface is made for to a desktop's, through the widths where the sidebar and the tabs change their layout.
test('the Settings tabs never scroll sideways, at any width from 400 to 1280 pixels, in both languages', async () => {
  const widths = [400, 480, 560, 640, 720, 800, 860, 861, 920, 1000, 1100, 1101, 1180, 1280];
  await invokeCommand(printedUrl, 'set_api_enabled', { enabled: true });
  const found = [];
  for (const locale of ['vi-VN', 'en-US']) {
    const { context, page, errors } = await openInterface({ width: 400, height: 800, locale });
    try {
      await page.click('.nav-btn[data-page=settings]');
      for (const tab of SETTINGS_TABS) {
        await openSettingsTab(page, tab);
        for (const width of widths) {
          await page.setViewportSize({ width, height: 800 });
          const faults = await narrowWindowFaults(page, { controls: false });
          for (const fault of faults) found.push(`${locale} ${width}px, ${tab}: ${fault}`);
        }
        await page.setViewportSize({ width: 400, height: 800 });
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  assert.deepEqual(found, []);
});

// Where the open notification panel and the toasts would meet (a window narrower than about 1,000 pixels), both are
// whole and uncovered, and a toast closed while the panel is open leaves the panel open.
test('the notification panel and the toasts lie clear of each other in narrow windows, and closing a toast keeps the panel', async () => {
  const created_at = new Date().toISOString();
  const items = Array.from({ length: 6 }, (_, index) => ({ id: `n${index}`, kind: 'announcement', title: `Thông báo ${index + 1}`, body: 'Nội dung khá dài của một thông báo, đủ cho hai dòng trong bảng thông báo.', link: null, created_at, read: false }));
  for (const width of [400, 700, 900, 1000]) {
    const { context, page, errors } = await openInterface({
      width,
      height: 700,
      answers: {
        get_notifications: () => ({ account: false, items, unread_count: items.length }),
        list_library_items: () => {
          throw 'Không đọc được thư mục kết quả.\nKiểm tra quyền của thư mục rồi thử lại.';
        },
      },
    });
    try {
      const toast = page.locator('.toast-error');
      await toast.waitFor();
      await page.click('[data-testid=notification-bell]');
      const panel = page.locator('[data-testid=notification-panel]');
      await panel.locator('.bell-item').first().waitFor();
      const faults = await page.evaluate(() => {
        const found = [];
        const panel = document.querySelector('[data-testid=notification-panel]');
        const box = panel.getBoundingClientRect();
        for (const toast of document.querySelectorAll('.toast-stack .toast')) {
          const other = toast.getBoundingClientRect();
          if (box.left < other.right && box.right > other.left && box.top < other.bottom && box.bottom > other.top) found.push(`the panel and the toast "${toast.textContent.slice(0, 30)}" overlap`);
        }
        if (box.top < 0 || box.bottom > innerHeight || box.left < 0 || box.right > innerWidth) found.push(`the panel lies beyond the window: ${JSON.stringify(box)}`);
        for (const control of document.querySelectorAll('[data-testid=notification-panel] button, .toast-stack button')) {
          control.scrollIntoView({ block: 'nearest', behavior: 'instant' });
          const { left, right, top, bottom } = control.getBoundingClientRect();
          const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
          if (!hit || !control.contains(hit)) found.push(`"${control.getAttribute('aria-label') ?? control.textContent.trim().slice(0, 30)}" lies under ${hit ? `${hit.tagName.toLowerCase()}.${String(hit.className).split(' ')[0]}` : 'nothing'}`);
        }
        return found;
      });
      assert.deepEqual(faults, [], `at ${width}px`);
      await toast.getByRole('button', { name: 'Đóng', exact: true }).click();
      await toast.waitFor({ state: 'detached' });
      assert.equal(await panel.isVisible(), true, `at ${width}px closing the toast closed the panel`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});
