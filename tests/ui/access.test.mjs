// The interface checked by axe-core, the accessibility engine of the browsers' own audit tools, in Debian's
// Chromium against the application started without a window: every page of the sidebar with the cards and
// dialogs it opens, the overlays above every page (the policy gate, the feedback dialog, the run's dialogs, the
// sign-in dialog, the update card, a flow's review, the page cards of a start without a window) and each step of
// the onboarding wizard. One pass of axe per state shown; a serious or critical barrier, a page structure a
// screen reader cannot find its way by, or an icon read out as a word fails the test, which lists every state's
// barriers at once.
//
// Each test's page goes through its states in turn, against the one application of this file: the worker's
// direct routes and the commands that need a remote service (the store, the run history, the notices, the
// updates) are answered in the page.
//
// The program judges one window size and language, given by ZOLTA_ACCESS_VIEW as "<width>x<height>:<locale>"
// (a desktop window in Vietnamese when unset); the build runs it for a narrow window (400 by 800, as a window of
// 800 pixels zoomed to 200%) in both languages as well.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM,
// ZOLTA_ACCESS_VIEW.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  accessBarriers,
  answerCommands,
  answerWorkerRoutes,
  invokeCommand,
  launchChromium,
  libraryFolder,
  newTestPage,
  PIXEL_PNG,
  pastRunDetail,
  postToApplication,
  sendApplicationEvent,
  sendApplicationEventUntilShown,
  startApplication,
  stopApplication,
} from './support.mjs';

const NOW = Math.floor(Date.now() / 1000);
// A past run of a starter flow, failed at its second step with a screenshot, as the worker's history gives it.
const PAST_RUN = { run_id: 'r1', flow_id: 'chatgpt-ask', flow_name: 'ChatGPT', source: 'canvas', status: 'error', created_at: NOW - 100, duration_ms: 1200 };
const PAST_FLOW = { id: 'chatgpt-ask', title: 'ChatGPT', nodes: [{ id: 'a', type: 'goto' }, { id: 'b', type: 'click' }], edges: [{ from: 'a', to: 'b' }] };
const PAST_RUN_DETAIL = pastRunDetail(PAST_RUN, PAST_FLOW, [
  { type: 'node_start', node_id: 'a' },
  { type: 'node_done', node_id: 'a', duration_ms: 12, output: { x: 1 } },
  { type: 'node_start', node_id: 'b' },
  { type: 'screenshot', node_id: 'b', path: 'shots/b.png' },
  { type: 'node_error', node_id: 'b', message: 'Không thấy nút', error_code: 'E_SEL' },
]);
const STORE_FLOW = { slug: 'dang-bai', name: 'Đăng bài', description: 'Đăng một bài viết', category: 'social', latest_version: '1.0.0', updated_at: '2026-01-02T00:00:00Z' };
const STORE_DETAIL = { ...STORE_FLOW, versions: [{ version: '1.0.0', changelog: 'Bản đầu', published_at: '2026-01-02T00:00:00Z' }] };

// The window and the language judged, and the texts of the buttons the tests find by their names in it.
const VIEW = (() => {
  const [size, locale] = (process.env.ZOLTA_ACCESS_VIEW || '1280x720:vi-VN').split(':');
  const [width, height] = size.split('x').map(Number);
  return { viewport: { width, height }, locale, where: `${width}x${height} ${locale}` };
})();
const TEXTS = {
  'vi-VN': {
    createAi: 'Tạo workflow với AI',
    editInfo: 'Sửa thông tin workflow',
    deleteFlow: 'Xoá workflow',
    deleteProfile: 'Xoá hồ sơ',
    addProxy: 'Thêm proxy',
    deleteProxy: 'Xoá',
    whatsNew: 'Có gì mới',
    licences: 'Xem giấy phép bên thứ ba →',
    importFlow: /Nhập$/,
    review: 'Xem và duyệt',
    start: 'Bắt đầu',
  },
  'en-US': {
    createAi: 'Create a workflow with AI',
    editInfo: 'Edit workflow info',
    deleteFlow: 'Delete workflow',
    deleteProfile: 'Delete profile',
    addProxy: 'Add proxy',
    deleteProxy: 'Delete',
    whatsNew: 'What’s new',
    licences: 'View third-party licences →',
    importFlow: /Import$/,
    review: 'Review and approve',
    start: 'Get started',
  },
}[VIEW.locale];

const NOTICE = { id: 'n1', kind: 'info', title: 'Bản cập nhật', body: 'Có phiên bản mới', created_at: new Date().toISOString(), read: false, link: null };

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);
const sendRunEvent = (payload) => sendApplicationEvent(printedUrl, 'runner-event', payload);

before(async () => {
  started = await startApplication({ prefix: 'zolta-access-test-' });
  ({ printedUrl } = started);
  const proxy = await invoke('create_proxy', { name: 'Văn phòng', server: '10.0.0.5:3128', username: null, password: null, protocol: 'http', notes: null });
  await invoke('create_profile', { name: 'Shop', proxy: null, proxyId: proxy.id, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: null });
  // The API screen shows its keys, its address and its examples only while both APIs are on.
  await invoke('set_api_enabled', { enabled: true });
  await invoke('set_ai_api_enabled', { enabled: true });
  const day = await libraryFolder(printedUrl, '2026-01-05');
  writeFileSync(path.join(day, 'a.png'), PIXEL_PNG);
  writeFileSync(path.join(day, 'ghi-chu.md'), '# Ghi chú\n\nMột dòng.\n');
  writeFileSync(path.join(day, 'nhat-ky.txt'), 'Dòng một\nDòng hai\n');
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface in a fresh context (`preset` false: the onboarding wizard not yet completed), with the
// worker's routes and the commands of remote services answered in the page. `check(where)` adds the barriers of
// the state shown to `barriers`; the test fails once at its end with all of them.
async function openInterface({ preset = true, answers = {}, worker = {}, barriers = new Map() } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: VIEW.locale, viewport: VIEW.viewport }, { preset });
  // The person never seems to have just used the page, so that a link or a file the application opens is shown
  // as a card rather than in a new tab.
  await context.addInitScript(() => Object.defineProperty(navigator.userActivation, 'isActive', { get: () => false }));
  await answerCommands(page, {
    store_list_catalog: () => ({ flows: [STORE_FLOW] }),
    store_cached_catalog: () => ({ flows: [STORE_FLOW] }),
    store_get_flow: () => STORE_DETAIL,
    store_cached_flow: () => STORE_DETAIL,
    store_installed: () => [],
    store_preview_update: () => [],
    get_notifications: () => ({ account: true, unread_count: 1, items: [NOTICE] }),
    ...answers,
  });
  await answerWorkerRoutes(page, printedUrl, {
    '/worker-status': { ok: true },
    '/engine/test-connection': { ok: true },
    '/runner/executions': { executions: [PAST_RUN] },
    '/runner/executions/r1': PAST_RUN_DETAIL,
    '/runner/executions/r1/shots/b.png': PIXEL_PNG,
    ...worker,
  });
  await page.goto(printedUrl);
  // Each barrier with the states it was found in, in the order found (`barriers`, which pages may share).
  const check = async (where) => {
    for (const barrier of await accessBarriers(page)) barriers.set(barrier, [...(barriers.get(barrier) ?? []), `${where} (${VIEW.where})`]);
  };
  return { context, page, errors, check, barriers };
}

// Fails with every barrier found, each once with the states that showed it.
function assertNoBarriers(barriers) {
  const found = [...barriers].map(([barrier, states]) => `${barrier}\n    in: ${states.join('; ')}`);
  if (found.length > 0) assert.fail(`${found.length} barriers:\n${found.join('\n')}`);
}

const openPage = async (page, key, ready) => {
  await page.click(`.nav-btn[data-page=${key}], .account-card[data-page=${key}]`);
  await page.waitForSelector(ready);
};

// Opens a dialog with `open`, checks it once shown (`shown` finds it) and closes it with Escape.
async function checkDialog({ page, check }, where, open, shown) {
  await open();
  await page.waitForSelector(shown);
  await check(where);
  await page.keyboard.press('Escape');
  await page.waitForSelector(shown, { state: 'detached' });
}

test('every page of the sidebar and every card and dialog it opens has no barrier', async () => {
  // The store's flow is installed here in an older version and edited since, so that its update asks first.
  const shown = await openInterface({ answers: { store_installed: () => [{ slug: STORE_FLOW.slug, flow_id: STORE_FLOW.slug, version: '0.9.0', locally_modified: true }] } });
  const { context, page, errors, check, barriers } = shown;
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');

    await openPage(page, 'dashboard', '[data-testid=overview], [data-testid=overview-error]');
    await check('Overview');

    // Workflows: the list, its dialogs, a flow's detail and its run in the runner with each side panel tab.
    await openPage(page, 'runner', '[data-testid=flow-card][data-flow-id=chatgpt-ask]');
    await check('Workflows');
    await checkDialog(shown, 'the AI workflow dialog', () => page.getByRole('button', { name: TEXTS.createAi }).click(), '[data-testid=ai-dialog]');
    const card = page.locator('[data-testid=flow-card][data-flow-id=chatgpt-ask]');
    await checkDialog(shown, "a flow's details", () => card.getByRole('button', { name: TEXTS.editInfo }).click(), '[data-testid=edit-info-dialog]');
    await checkDialog(shown, 'deleting a flow', () => card.getByRole('button', { name: TEXTS.deleteFlow }).click(), '[data-testid=delete-dialog]');
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.waitForSelector('[data-testid=flow-detail]');
    await check('a flow');

    // The run page's catalog and the step builder, opened from the Workflows page.
    await page.click('.nav-btn[data-page=runner]');
    await page.click('[data-action=image-workflows]');
    await page.waitForSelector('[data-testid=run-catalog] [data-service-id=whisk_generate_image]');
    await check('the image workflows');
    await page.click('[data-service-id=whisk_generate_image]');
    await page.waitForSelector('[data-testid=run-form]');
    await check('an image workflow');
    // A run of it queues a task, whose runtime panel the page shows.
    await page.click('[data-testid=run-profiles] .zs-chip');
    await page.fill('[data-field=prompt]', 'một con mèo');
    await page.click('[data-action=run]:not([disabled])');
    await page.waitForSelector('[data-testid=queue-runtime] .zq-values');
    await check('a queued image workflow');
    await page.click('.nav-btn[data-page=runner]');
    await page.click('[data-action=step-builder]');
    await page.waitForSelector('[data-testid=builder-canvas]');
    await check('the step builder');

    // Runs: the list, a past run's replay and its screenshot.
    await openPage(page, 'execution', '[data-testid=run-row]');
    await check('Runs');
    await page.click('[data-testid=run-row]');
    await page.waitForSelector('[data-testid=replay-canvas] [data-step=b][data-state=error]');
    await page.click('[data-testid=replay-canvas] [data-step=b] .wf-node-label');
    await page.waitForSelector('[data-testid=replay-node][data-node-key=b]');
    await check('a past run');
    await checkDialog(shown, 'a screenshot in full', () => page.click('[data-testid=replay-node] img.replay-shot'), '[data-testid=lightbox]');

    // The queue and its task form.
    await openPage(page, 'queue', '[data-testid=queue-list] .zq-card');
    await check('Queue');
    // The task queued from the run page is still the one selected; a click would put it away.
    await page.waitForSelector('[data-testid=queue-log]');
    await check('a queued task');
    await checkDialog(shown, 'the task form', () => page.click('[data-action=add-task]'), '[data-action=save-task]');

    // The library with a picture and two documents, each previewed.
    await openPage(page, 'library', '[data-testid=library-item]');
    await check('Library');
    const items = page.locator('[data-testid=library-item] [data-action=preview]');
    for (let index = 0; index < (await items.count()); index += 1) {
      await checkDialog(shown, `the preview of ${await items.nth(index).getAttribute('aria-label')}`, () => items.nth(index).click(), '[data-testid=library-preview]');
    }

    // Browsers: the table, a row's menu, its notes and extensions, a new profile, deleting one; the engines.
    await openPage(page, 'profiles', '[data-testid=profile-table] tbody tr');
    await check('Browsers');
    await page.click('[data-testid=profile-table] [data-action=more]');
    await page.waitForSelector('[data-testid=profile-menu]');
    await check('a profile row menu');
    await checkDialog(shown, 'deleting a profile', () => page.getByRole('menuitem', { name: TEXTS.deleteProfile }).click(), '[data-testid=delete-profile]');
    await checkDialog(shown, 'the new profile dialog', () => page.click('[data-action=add-profile]'), '[data-action=create]');
    await checkDialog(shown, "a profile's notes", () => page.click('[data-testid=profile-table] [data-action=notes]'), '[data-action=save-notes]');
    await checkDialog(shown, "a profile's extensions", () => page.click('[data-testid=profile-table] [data-action=extensions]'), '[data-testid=drop-zone]');
    await page.click('[data-action=open-engines]');
    await page.waitForSelector('[data-testid=engines] [data-action=configure]');
    await check('Engines');
    await checkDialog(shown, "an engine's settings", () => page.locator('[data-testid=engines] [data-action=configure]').first().click(), '[data-testid=engine-panel]');

    // Proxies: the table and the proxy form.
    await openPage(page, 'proxies', '[data-testid=proxy-table]');
    await check('Proxies');
    await checkDialog(shown, 'the proxy form', () => page.getByRole('button', { name: TEXTS.addProxy }).click(), '[data-testid=proxy-save]');
    await checkDialog(shown, 'deleting a proxy', () => page.locator('[data-testid=proxy-table]').getByRole('button', { name: TEXTS.deleteProxy }).click(), '.zs-modal:has-text("Delete Proxy")');

    // The store, a flow's detail, the question before an update overwrites the flow's edits, and what is new.
    await openPage(page, 'store', '[data-testid=store-card]');
    await check('Store');
    await checkDialog(shown, "a store flow's detail", () => page.click('[data-testid=store-card] [data-action=open-detail]'), '[data-testid=store-detail]');
    await page.click('[data-testid=store-card] [data-action=open-detail]');
    await checkDialog(shown, "overwriting an edited store flow", () => page.click('[data-testid=store-detail] [data-testid=store-install]'), '[data-testid=store-overwrite]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=store-detail]', { state: 'detached' });
    await checkDialog(shown, "what is new in the store", () => page.getByRole('button', { name: TEXTS.whatsNew }).click(), '[data-testid=store-whats-new]');

    // The account page and the sign-in dialog.
    await openPage(page, 'account', '[data-testid=account-signed-out]');
    await check('Account');
    await checkDialog(shown, 'the sign-in dialog', () => sendApplicationEvent(printedUrl, 'zolta-open-login', null), '[data-testid=sign-in-dialog]');

    // Settings: each tab, the API's two tabs and the licences.
    await openPage(page, 'settings', '.settings-vtabs-content');
    for (const tab of ['general', 'appearance', 'notifications', 'mcp', 'api', 'licenses', 'about']) {
      await page.click(`.settings-vtab-btn[data-tab=${tab}]`);
      await page.waitForSelector(`.settings-vtabs[data-tab=${tab}]`);
      if (tab === 'api') {
        await page.waitForSelector('.api-vtabs[data-tab=keys] .api-code');
        await check('Settings, API keys');
        await page.click('.api-vtabs [data-tab=models]');
        await page.waitForSelector('.api-vtabs[data-tab=models]');
      }
      await check(`Settings, ${tab}`);
      if (tab === 'licenses') await checkDialog(shown, 'the licences', () => page.getByRole('button', { name: TEXTS.licences }).click(), '.licenses-modal');
    }

    // The notification panel and the feedback dialog, reached from every page.
    await page.click('[data-testid=notification-bell]');
    await page.waitForSelector('[data-testid=notification-panel] .bell-item');
    await check('the notification panel');
    await page.click('[data-testid=notification-panel] .bell-item');
    await page.waitForSelector('[data-testid=notification-detail]');
    await check("a notice's detail");
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=notification-panel]', { state: 'detached' });
    await checkDialog(shown, 'the feedback dialog', () => page.click('[data-testid=feedback-fab]'), '[data-testid=feedback-dialog]');

    // A sign-in coming back comes last: its card, put away, still ends 45 seconds later in an error toast that
    // stays, and in a narrow window lies over what a later step would click.
    await checkDialog(shown, 'a sign-in coming back', () => sendApplicationEvent(printedUrl, 'zolta-login-processing', null), '[data-testid=login-progress]');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  assertNoBarriers(barriers);
});

test("a run's dialogs and the runner's side panel, during and after a run, have no barrier", async () => {
  // The run is the page's own, moved along by the events sent below, which name it.
  let run_id = null;
  const shown = await openInterface({ answers: { run_workflow_json: (args) => { run_id = args.runId; return null; } } });
  const { context, page, errors, check, barriers } = shown;
  try {
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.fill('[data-input=prompt]', 'Xin chào');
    await page.click('[data-testid=run-button]:not([disabled])');
    await page.waitForSelector('[data-testid=runner-view]');
    await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'node_start', node_id: 'open_browser', run_id }, '[data-step=open_browser][data-state=running]');
    await page.click('[data-step=open_browser] .wf-node-label');
    await sendRunEvent({ type: 'screenshot', node_id: 'open_browser', data: PIXEL_PNG.toString('base64'), url: 'https://example.com/', run_id });
    await sendRunEvent({ type: 'log', level: 'info', message: 'Đang mở trang', run_id });
    for (const tab of ['detail', 'browser', 'output', 'log', 'api']) {
      await page.click(`.runner-tab[data-tab=${tab}]`);
      await page.waitForSelector(`[data-testid=runner-panel][data-tab=${tab}]`);
      await check(`the runner, ${tab}`);
    }
    // The run waits for the user, then ends with a result: the view during the wait and after the end.
    await sendRunEvent({ type: 'human_pause', message: 'Giải captcha rồi bấm Continue', run_id });
    await page.waitForSelector('[data-testid=pause-prompt]');
    await check('the runner, waiting for the user');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=pause-prompt]', { state: 'detached' });
    await check('the runner, the wait set aside');
    await sendRunEvent({ type: 'node_done', node_id: 'open_browser', duration_ms: 40, output: { title: 'Example' }, run_id });
    await sendRunEvent({ type: 'flow_output', output: { answer: 'Chào bạn' }, run_id });
    await sendRunEvent({ type: 'flow_done', success: true, run_id });
    await page.waitForSelector('[data-testid=run-status][data-status=done]');
    for (const tab of ['detail', 'output', 'log']) {
      await page.click(`.runner-tab[data-tab=${tab}]`);
      await page.waitForSelector(`[data-testid=runner-panel][data-tab=${tab}]`);
      await check(`the runner after a run, ${tab}`);
    }

    const dialogs = [
      ['a folder outside the allowed ones', () => sendRunEvent({ type: 'error', blocked_folders: ['/tmp/ngoai-le'] }), '[data-testid=folder-grant]'],
      ['an account-security page', () => sendRunEvent({ type: 'error', error_code: 'sensitive_page_blocked', host: 'accounts.google.com', url: 'https://accounts.google.com/signin' }), '[data-testid=sensitive-page]'],
      ['the browser install', () => sendRunEvent({ type: 'error', code: 'engine_not_installed' }), '[data-testid=browser-install]'],
    ];
    for (const [where, open, selector] of dialogs) await checkDialog(shown, where, open, selector);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  assertNoBarriers(barriers);
});

test("the overlays above every page have no barrier: the policy gate, the page cards of a start without a window, the update card, a flow's review", async () => {
  // The application lists the folders of the pickers it opened itself and refuses the others; the page's answer
  // stands in for it with an empty folder for the one file picker that needs a listing.
  const emptyFolder = path.join(started.dataHome, 'thu-muc-trong');
  const emptyPicker = 'ask-empty-folder';
  const shown = await openInterface({
    answers: {
      get_policy_consent_status: () => ({ accepted: false, currentVersion: 'v1.1' }),
      record_policy_consent: () => null,
      answer_page_request: () => ({ accepted: true }),
      list_picker_folder: (args) => {
        if (args.id !== emptyPicker) throw 'Hộp chọn file này đã đóng';
        return { path: emptyFolder, parent: started.dataHome, entries: [], truncated: false };
      },
    },
  });
  const { context, page, errors, check, barriers } = shown;
  try {
    await page.waitForSelector('[data-testid=policy-gate]');
    await check('the policy gate');
    await page.check('[data-field=policy-reconsent]');
    await page.click('[data-testid=policy-gate] [data-action=confirm]');
    await page.waitForSelector('[data-testid=policy-gate]', { state: 'detached' });

    // What the application asks the page while it runs without a window: a question, a folder to pick, a file to
    // pick in a folder that has none, a folder to show, a file and a link. The requests come as the application
    // sends them; the page's answers are taken in the page.
    const asks = [
      ['a question', 'message', { message: 'Xoá hồ sơ này?', title: 'Xoá hồ sơ', kind: 'warning', okLabel: 'Xoá', cancelLabel: 'Huỷ' }, '[data-testid=page-message]'],
      ['a folder picker', 'open', { directory: true, multiple: false, title: 'Chọn thư mục', startFolder: started.dataHome, home: started.dataHome }, '[data-testid=page-picker][data-loading=false]'],
      ['a file picker in an empty folder', 'open', { directory: false, multiple: false, title: 'Nhập flow', filters: [{ name: 'Flow', extensions: ['json'] }], startFolder: emptyFolder, home: started.dataHome }, '[data-testid=page-picker][data-loading=false] .page-picker-note', emptyPicker],
      ['a file to save', 'save', { title: 'Lưu flow', startFolder: started.dataHome, home: started.dataHome, fileName: 'flow.json' }, '[data-testid=page-picker][data-loading=false]'],
      ['a folder to show', 'show-path', { path: started.dataHome }, '[data-testid=page-path]'],
      ['a file to open', 'open-file', { path: path.join(started.dataHome, 'a.png'), viewable: true }, '[data-testid=page-file]'],
      ['a link', 'open-url', { url: 'https://example.com/' }, '[data-testid=page-link]'],
    ];
    for (const [index, [where, kind, params, selector, id = `ask-${index}`]] of asks.entries())
      await checkDialog(shown, where, () => sendApplicationEvent(printedUrl, 'page-request', { id, kind, params }), selector);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  // A found update, downloaded in the background, shows its card over the page.
  const updated = await openInterface({
    barriers,
    answers: {
      'plugin:updater|check': () => ({ version: '9.9.9', date: null, body: '- Sửa lỗi', currentVersion: '0.3.15' }),
      'plugin:updater|download': () => null,
    },
  });
  try {
    await updated.page.waitForSelector('.update-card');
    await updated.check('the update card');
    assert.deepEqual(updated.errors, []);
  } finally {
    await updated.context.close();
  }

  // An imported flow is reviewed before its first run.
  const imported = await openInterface({ barriers });
  try {
    const file = path.join(started.dataHome, 'nhap-thu.json');
    writeFileSync(file, JSON.stringify({ id: 'nhap-thu', title: 'Nhập thử', nodes: [{ id: 'open', type: 'goto', params: { url: 'https://example.com/' } }] }));
    const queued = await postToApplication(printedUrl, '/__test/dialog-answers', { answers: [file] });
    assert.equal(queued.status, 200, await queued.text());
    await imported.page.getByRole('button', { name: TEXTS.importFlow }).click();
    await imported.page.click('[data-testid=flow-card][data-flow-id=nhap-thu] .zs-card-body');
    await imported.page.waitForFunction((review) => document.querySelector('[data-testid=run-button]')?.textContent.includes(review), TEXTS.review);
    await checkDialog(imported, "a flow's review", () => imported.page.click('[data-testid=run-button]'), '[data-testid=review-dialog] [data-testid=review-approve]');
    assert.deepEqual(imported.errors, []);
  } finally {
    await imported.context.close();
  }
  assertNoBarriers(barriers);
});

test('each step of the onboarding wizard has no barrier', async () => {
  const { context, page, errors, check, barriers } = await openInterface({
    preset: false,
    worker: {
      '/engine/test-connection': { ok: false, message: 'Chưa cài' },
      '/runner/run-flow/demo-tim-google/sync': { ok: true, output: { title: 'Kết quả tìm kiếm', screenshot_path: '/tmp/shot.png' } },
    },
    answers: {
      get_mcp_enabled: () => true,
      mcp_agent_status: () => ({ agents: [{ name: 'claude', installed: true, registered: false, registrable: true, method: 'claude mcp add' }], server_command: ['zolta-mcp'] }),
      mcp_agent_last_seen: () => ({ at: null }),
      record_policy_consent: () => null,
    },
  });
  // Each step: what shows it is ready, and how the test moves on from it.
  const steps = [
    ['welcome', 1, '[data-testid=worker-status][data-state=ready]', () => page.getByRole('button', { name: TEXTS.start }).click()],
    ['browser', 2, '[data-testid=engine-card][data-status=offline]', () => page.click('[data-action=skip]')],
    ['profile', 3, '[data-action=skip]', () => page.click('[data-action=skip]')],
    ['sample run', 4, '[data-action=run-sample]:not([disabled])', () => page.click('[data-action=run-sample]')],
    ['sample run done', 4, '[data-testid=sample-result]', () => page.click('[data-action=primary]')],
    ['agent', 5, '[data-testid=agents] li[data-agent=claude]', () => page.click('[data-action=skip]')],
    ['account', 6, '[data-action=continue-guest]', () => page.click('[data-action=continue-guest]')],
    ['policy', 7, '[data-field=policy-consent]', () => page.check('[data-field=policy-consent]').then(() => page.click('[data-action=primary]'))],
    ['done', 8, '[data-testid=done-text]', null],
  ];
  try {
    for (const [where, step, ready, next] of steps) {
      await page.waitForSelector(`[data-testid=onboarding][data-step="${step}"] ${ready}`);
      await check(`onboarding, ${where}`);
      await next?.();
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
  assertNoBarriers(barriers);
});
