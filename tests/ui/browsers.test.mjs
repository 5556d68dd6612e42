// End-to-end tests of the Browsers and Engines screens in Debian's Chromium against the application started
// without a window. Profile commands go to the real application; the worker's direct routes (engine checks)
// are answered by the page's request interception, because the interface calls them straight from the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invokeCommand, startApplication, stopApplication, launchChromium, newTestPage, answerWorkerRoutes, recordCommands } from './support.mjs';

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startApplication({ prefix: 'zolta-browsers-test-' });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface with the worker's direct routes answered from `routes` (path -> reply object, or a
// function of the request body); the live stream stays open without events. Every worker request is
// recorded.
async function openInterface(routes = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  const invokes = recordCommands(page);
  const workerRequests = await answerWorkerRoutes(page, printedUrl, routes);
  await page.goto(printedUrl);
  return { context, page, errors, invokes, workerRequests };
}

const called = (invokes, cmd) => invokes.filter((call) => call.cmd === cmd).map((call) => call.args);

test('profiles are created, changed and deleted from the Browsers screen', async () => {
  const { context, page, errors, invokes } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=profiles]');
    await page.waitForSelector('[data-testid=browsers]');
    assert.equal(await page.textContent('[data-testid=profiles-empty]'), 'Chưa có hồ sơ nào. Bấm “Thêm hồ sơ” để tạo.');

    await page.click('[data-action=add-profile]');
    const create = page.locator('[data-testid=create-profile]');
    assert.equal(await create.locator('[data-action=create]').isDisabled(), true);
    await create.locator('[data-field=name]').fill('  Bán hàng ');
    await create.locator('[data-action=create]').click();
    await page.waitForSelector('[data-testid=create-profile]', { state: 'detached' });
    const [created] = called(invokes, 'create_profile');
    assert.deepEqual(created, { name: 'Bán hàng', proxy: null, proxyId: null, browserType: 'cloak', remoteApiUrl: null, remoteProfileId: null, locale: 'en-US' });
    const row = page.locator('[data-testid=profile-table] tbody tr').first();
    await row.waitFor();
    assert.match(await row.textContent(), /Bán hàng.*ZizezUrarodo.*\+ Thêm ghi chú.*Chrome Extension/);
    assert.equal(await row.locator('[data-action=headless] span').textContent(), 'settings_suggest');

    // The window mode cycles through the application and the row follows its answer.
    await row.locator('[data-action=headless]').click();
    await page.waitForFunction(() => document.querySelector('[data-action=headless] span')?.textContent === 'visibility_off');
    assert.deepEqual(called(invokes, 'set_profile_headless_override').map((args) => args.headlessOverride), [true]);

    // A name of spaces only sends nothing and keeps the old name.
    await row.getByRole('button', { name: 'Đổi tên hồ sơ' }).click();
    await row.locator('[data-field=rename]').fill('   ');
    await row.locator('[data-field=rename]').press('Enter');
    await row.locator('strong', { hasText: 'Bán hàng' }).waitFor();
    assert.deepEqual(called(invokes, 'update_profile'), []);

    // Usage notes: the hint counts the text; Ctrl+Enter saves the trimmed notes.
    await row.locator('[data-action=notes]').click();
    const notes = page.locator('[data-testid=notes-dialog] textarea');
    await notes.fill(' tạo ảnh ');
    assert.match(await page.textContent('[data-testid=notes-hint]'), /^9\/1000 ký tự/);
    await notes.press('Control+Enter');
    await row.locator('[data-action=notes]', { hasText: 'tạo ảnh' }).waitFor();
    const [noted] = called(invokes, 'update_profile');
    assert.equal(noted.usageNotes, 'tạo ảnh');
    assert.deepEqual(Object.keys(noted).sort(), ['id', 'usageNotes']);

    // The extensions panel refuses an empty link without calling the application.
    await row.locator('[data-action=extensions]').click();
    const panel = page.locator('[data-testid=extensions-panel]');
    await panel.locator('[data-field=link]').press('Enter');
    assert.equal(await page.textContent('[data-testid=extension-error]'), 'Dán link extension trên Chrome Web Store trước.');
    assert.deepEqual(called(invokes, 'extension_preview_store'), []);
    await panel.getByRole('button', { name: 'Đóng' }).click();

    // Deleting asks first, then removes the row.
    await row.locator('[data-action=more]').click();
    await page.getByRole('menuitem', { name: 'Xoá hồ sơ' }).click();
    await page.click('[data-testid=delete-profile] [data-action=confirm-delete]');
    await page.waitForSelector('[data-testid=profiles-empty]');
    assert.equal(called(invokes, 'delete_profile').length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the Engines screen checks visible engines through the worker and remembers hidden ones', async () => {
  const { context, page, errors, workerRequests } = await openInterface({
    '/engine/test-connection': (body) => ({ ok: body.engine_id === 'cloak', message: body.engine_id === 'cloak' ? 'Sẵn sàng' : 'Không thấy Chrome' }),
  });
  try {
    await page.click('.nav-btn[data-page=profiles]');
    await page.click('[data-action=open-engines]');
    await page.waitForSelector('[data-testid=engines]');
    await page.waitForSelector('[data-engine=cloak] [data-status=ready]');
    await page.waitForSelector('[data-engine=chrome-cdp] [data-status=offline]');
    const tested = workerRequests.filter((request) => request.path === '/engine/test-connection');
    // The browser-install banner tests the built-in engine too, once at start, so ids may repeat.
    assert.deepEqual([...new Set(tested.map((request) => request.body.engine_id))], ['cloak', 'chrome-cdp']);
    assert.ok(tested.every((request) => request.token), 'every engine check carries the worker token');
    assert.match(await page.textContent('[data-engine=adspower]'), /Sắp có.*Chưa mở đăng ký/);

    await page.locator('[data-engine=chrome-cdp]').getByRole('button', { name: 'Ẩn' }).click();
    await page.waitForSelector('[data-engine=chrome-cdp]', { state: 'detached' });
    assert.equal(await page.textContent('[data-action=toggle-hidden]'), 'Hiện 1 engine đã ẩn');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('engine-store')));
    assert.deepEqual(stored.state.hidden, ['chrome-cdp']);
    assert.equal(stored.state.statuses, undefined);

    // The stealth engine's settings panel offers no install while it is ready.
    await page.click('[data-engine=cloak]');
    const panel = page.locator('[data-testid=engine-panel]');
    assert.equal(await panel.locator('[data-action=install]').textContent(), 'Đã cài ✓');
    assert.equal(await panel.locator('[data-action=install]').isDisabled(), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
