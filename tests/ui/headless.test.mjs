// End-to-end tests of a start without a window, as a person uses it from Chromium: the application hands its
// dialogs, pickers, links and notices to the page, and the page answers them with the browser's means. The
// application runs without its test hooks, so nothing answers for the page: every answer is a click in it.
// Each outcome is read back through the application's own commands.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { STEP_TIMEOUT, answerCommands, focusReaches, freePort, invokeCommand, launchChromium, libraryFolder, newTestPage, postToApplication, startApplication, stopApplication } from './support.mjs';

const NO_WINDOW_TEXT = 'needs the application window';
const FLOW_ID = 'shop-check';

let started;
let browser;
let printedUrl;
let home;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

// Asks again until `check` holds for the command's answer (the page's own command may still be on its way).
async function waitForCommand(cmd, args, check) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const value = await invoke(cmd, args);
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${cmd} never answered as expected: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

before(async () => {
  started = await startApplication({
    prefix: 'zolta-headless-test-',
    starterFlows: false,
    env: {
      // No faked answers: the platform services are the ones a real start without a window has.
      ZOLTA_TEST_HOOKS: '0',
      // No display session, so folders are shown by the page rather than a desktop's file manager.
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      QUORVEX_API_PORT: String(await freePort()),
      ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9',
    },
    prepare: (dataHome) => {
      for (const folder of ['out', 'projects', 'incoming', 'exports']) mkdirSync(path.join(dataHome, folder));
      writeFileSync(
        path.join(dataHome, 'incoming', `${FLOW_ID}.json`),
        JSON.stringify({ id: FLOW_ID, title: 'Shop check', nodes: [{ id: 'open', type: 'goto' }] }),
      );
      writeFileSync(path.join(dataHome, 'incoming', 'notes.txt'), 'not a flow');
    },
  });
  ({ printedUrl } = started);
  home = realpathSync(started.dataHome);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// A page of the interface whose browser lets it show notices (the person allowed them), with every notice it
// shows recorded beside the real one.
async function openInterface() {
  const opened = await newTestPage(browser, { locale: 'vi-VN' });
  await opened.context.grantPermissions(['notifications'], { origin: started.origin });
  await opened.context.addInitScript(() => {
    const Shown = window.Notification;
    if (!Shown) return;
    window.__shownNotices = [];
    window.Notification = class extends Shown {
      constructor(title, options) {
        super(title, options);
        window.__shownNotices.push({ title, body: options?.body ?? null });
      }
    };
  });
  // Without the test hooks the update check would go to the maker's server, which no test reaches: it finds
  // no update. Nothing else is answered in the page.
  await answerCommands(opened.page, { 'plugin:updater|check': () => null });
  await opened.page.goto(printedUrl);
  await opened.page.waitForSelector('.quorvex-shell[data-listening=true]');
  return opened;
}

// Whether the focused element lies inside the element `selector` finds.
const focusInside = (page, selector) => page.evaluate((found) => document.querySelector(found)?.contains(document.activeElement) === true, selector);

function sameFolder(a, b) {
  return typeof a === 'string' && existsSync(a) && realpathSync(a) === realpathSync(b);
}

async function assertNoWindowTextAnywhere(page) {
  const body = await page.locator('body').innerText();
  assert.ok(!body.includes(NO_WINDOW_TEXT), `the page says "${NO_WINDOW_TEXT}"`);
}

// Runs first, before any page of this application opened.
test('with no page open, a request fails at once and says what to do', async () => {
  // This test's own call is the only client: no page listens, so nothing can answer.
  const reply = await (
    await postToApplication(printedUrl, '/__bridge/invoke', {
      cmd: 'plugin:dialog|message',
      args: { message: 'Xoá?', title: null, kind: 'info', okLabel: null, cancelLabel: 'Huỷ' },
    })
  ).json();
  assert.equal(reply.ok, false);
  assert.match(reply.error, /Không có trang Zolta nào đang mở/);
});

test('the page answers the dialogs, pickers, links and notices of a start without a window', async () => {
  const proxy = await invoke('create_proxy', { name: 'Văn phòng', server: '10.0.0.5:3128', username: null, password: null, protocol: 'http', notes: null });
  const profile = await invoke('create_profile', { name: 'Shop', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  // The local API is on from the start, so the API screen offers its documentation.
  await invoke('set_api_enabled', { enabled: true });
  const info = await waitForCommand('get_rest_api_info', {}, (value) => Boolean(value?.baseUrl));
  const { context, page, errors } = await openInterface();
  try {
    // A proxy for an existing profile goes through the confirmation, shown in the page with the desktop's
    // title, text, kind and labels; cancelling changes nothing, confirming gives the proxy.
    await page.click('.nav-btn[data-page=profiles]');
    const row = page.locator('[data-testid=profile-table] tbody tr', { hasText: 'Shop' });
    const message = page.locator('[data-testid=page-message]');
    await row.locator('[data-field=proxy]').selectOption(proxy.id);
    await message.waitFor();
    assert.equal(await message.getAttribute('data-kind'), 'warning');
    assert.equal(await page.getByRole('alertdialog', { name: 'Đổi IP của hồ sơ?', exact: true }).count(), 1);
    assert.match(await message.locator('h2').innerText(), /Đổi IP của hồ sơ\?$/);
    assert.match(await message.locator('.page-message-text').innerText(), /^Tài khoản đã đăng nhập trong hồ sơ này sẽ ra mạng bằng IP khác/);
    assert.deepEqual(await message.locator('.modal-footer button').allInnerTexts(), ['Huỷ', 'Vẫn đổi']);
    // A warning starts on its least destructive choice, as an alert dialog does.
    await focusReaches(page, message.getByRole('button', { name: 'Huỷ' }), 'the cancel button of the warning');
    await message.getByRole('button', { name: 'Huỷ' }).click();
    await message.waitFor({ state: 'detached' });
    const unchanged = (await invoke('list_profiles')).find((entry) => entry.id === profile.id);
    assert.equal(unchanged.proxyId ?? null, null);

    await row.locator('[data-field=proxy]').selectOption(proxy.id);
    await message.getByRole('button', { name: 'Vẫn đổi' }).click();
    await message.waitFor({ state: 'detached' });
    await waitForCommand('list_profiles', {}, (profiles) => profiles.find((entry) => entry.id === profile.id)?.proxyId === proxy.id);

    // The output folder through the folder picker: it starts at home, lists folders only, and answers the
    // folder selected there.
    await page.click('.nav-btn[data-page=settings]');
    await page.getByRole('button', { name: 'Trình duyệt & thư mục' }).click();
    await page.locator('.settings-group', { hasText: 'Nơi lưu kết quả' }).getByRole('button', { name: 'Chọn thư mục' }).click();
    const picker = page.locator('[data-testid=page-picker]');
    await picker.waitFor();
    assert.equal(await picker.getAttribute('data-mode'), 'folder');
    assert.equal(await picker.locator('h2').innerText(), 'Select output folder');
    await page.waitForSelector(`[data-testid=page-picker][data-folder="${started.dataHome}"][data-loading=false]`);
    assert.equal(await picker.locator('[data-kind=file]').count(), 0);
    await picker.locator('[data-entry=out]').click();
    await picker.locator('[data-action=choose]').click();
    await picker.waitFor({ state: 'detached' });
    await waitForCommand('get_profile_settings', {}, (settings) => sameFolder(settings.selectedOutputDir, path.join(started.dataHome, 'out')));
    // The page shows the folder once it has the application's answer, as a person would see it before going on.
    const outputGroup = page.locator('.settings-group', { hasText: 'Nơi lưu kết quả' });
    for (const deadline = Date.now() + STEP_TIMEOUT; !sameFolder(await outputGroup.locator('.settings-path').innerText(), path.join(started.dataHome, 'out')); ) {
      assert.ok(Date.now() < deadline, 'the page never showed the chosen output folder');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }

    // "Mở thư mục" on a machine without a display shows the path, with a copy button.
    await outputGroup.getByRole('button', { name: 'Mở thư mục' }).click();
    const pathCard = page.locator('[data-testid=page-path]');
    await pathCard.waitFor();
    assert.equal(await pathCard.locator('[data-field=path]').innerText(), realpathSync(path.join(started.dataHome, 'out')));
    assert.equal(await pathCard.getByRole('button', { name: 'Chép đường dẫn' }).count(), 1);
    await pathCard.getByRole('button', { name: 'Đóng' }).first().click();
    await pathCard.waitFor({ state: 'detached' });

    // An allowed folder: into "projects" by a double click, then the folder the picker shows.
    await page.getByRole('button', { name: 'Thêm thư mục…' }).click();
    await picker.waitFor();
    await picker.locator('[data-entry=projects]').dblclick();
    await page.waitForSelector(`[data-testid=page-picker][data-folder="${path.join(started.dataHome, 'projects')}"]`);
    await picker.locator('[data-action=choose]').click();
    await picker.waitFor({ state: 'detached' });
    // Removing a folder that was never granted changes nothing and answers the granted folders.
    const granted = (folders) => folders.length === 1 && folders[0] === path.join(home, 'projects');
    await waitForCommand('remove_allowed_folder', { path: path.join(started.dataHome, 'never-granted') }, granted);

    // A flow file imported through the file picker: a typed path, the JSON filter, a double click. The path is
    // typed while the first listing is still on its way (held back here), which must not undo the typing.
    await page.click('.nav-btn[data-page=runner]');
    let holding = true;
    let releaseFirstListing;
    let onFirstListingHeld;
    const firstListingHeld = new Promise((resolve) => (onFirstListingHeld = resolve));
    await page.route('**/__bridge/invoke', async (route) => {
      if (holding && JSON.parse(route.request().postData() ?? '{}').cmd === 'list_picker_folder') {
        holding = false;
        const released = new Promise((resolve) => (releaseFirstListing = resolve));
        onFirstListingHeld();
        await released;
      }
      await route.continue();
    });
    await page.locator('button', { has: page.locator('.material-symbols-outlined', { hasText: 'upload_file' }) }).click();
    await picker.waitFor();
    assert.equal(await picker.getAttribute('data-mode'), 'file');
    await picker.locator('[data-field=picker-path]').fill(path.join(started.dataHome, 'incoming'));
    await firstListingHeld;
    releaseFirstListing();
    await page.waitForSelector('[data-testid=page-picker][data-loading=false]');
    await page.unroute('**/__bridge/invoke');
    await picker.locator('[data-field=picker-path]').press('Enter');
    await page.waitForSelector(`[data-testid=page-picker][data-folder="${path.join(started.dataHome, 'incoming')}"]`);
    assert.deepEqual(await picker.locator('[data-entry]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-entry'))), [`${FLOW_ID}.json`]);
    await picker.locator(`[data-entry="${FLOW_ID}.json"]`).dblclick();
    await picker.waitFor({ state: 'detached' });
    await waitForCommand('list_flow_files', {}, (flows) => flows.some((flow) => flow.id === FLOW_ID));

    // Exported through the save picker with the caller's file name, then once more over the same file, which
    // the picker asks about first.
    const exported = path.join(started.dataHome, 'exports', `${FLOW_ID}.json`);
    for (const replacing of [false, true]) {
      const card = page.locator(`[data-testid=flow-card][data-flow-id=${FLOW_ID}]`);
      await card.hover();
      await card.getByRole('button', { name: 'Xuất workflow' }).click();
      await picker.waitFor();
      assert.equal(await picker.getAttribute('data-mode'), 'save');
      assert.equal(await picker.locator('[data-field=picker-name]').inputValue(), `${FLOW_ID}.json`);
      await page.waitForSelector(`[data-testid=page-picker][data-folder="${started.dataHome}"][data-loading=false]`);
      await picker.locator('[data-entry=exports]').click();
      await page.waitForSelector(`[data-testid=page-picker][data-folder="${path.join(started.dataHome, 'exports')}"][data-loading=false]`);
      await picker.locator('[data-action=choose]').click();
      if (replacing) {
        await picker.locator('[data-testid=picker-overwrite]').waitFor();
        await picker.locator('[data-action=confirm-overwrite]').click();
      }
      await picker.waitFor({ state: 'detached' });
      await page.getByText(/^Đã xuất ra .*\/exports\/shop-check\.json\.$/).waitFor();
    }
    assert.equal(JSON.parse(readFileSync(exported, 'utf8')).id, FLOW_ID);
    // The application reads the exported file back as a flow of the same id (renamed, since that id is taken).
    const reimported = await invoke('import_flow_file', { path: exported });
    assert.equal(reimported.renamed, true);
    assert.ok(reimported.flowId.startsWith(FLOW_ID), reimported.flowId);

    // The API docs open in a new tab of this browser, cut off from the page that opened it.
    const docs = info.docsUrl || `${info.baseUrl}/api/docs`;
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=api]');
    const [tab] = await Promise.all([context.waitForEvent('page'), page.getByRole('button', { name: 'Tài liệu API' }).click()]);
    await tab.waitForLoadState('domcontentloaded');
    assert.equal(tab.url(), docs);
    assert.equal(await tab.evaluate(() => window.opener), null);
    await tab.close();

    // Notices: switching them on asks the browser and shows the confirming notice; a notice sent later by the
    // application reaches the page the same way.
    await page.click('.settings-vtab-btn[data-tab=notifications]');
    const master = page.locator('[data-testid=desktop-notify-tab]').getByRole('switch', { name: 'Thông báo trên màn hình' }).first();
    if ((await master.getAttribute('aria-checked')) === 'true') await master.click();
    await master.click();
    await page.waitForFunction(() => window.__shownNotices?.some((notice) => notice.title === 'Đã bật thông báo Zolta'));
    assert.equal(await invoke('plugin:notification|permission_state'), 'granted');
    assert.equal(await invoke('plugin:notification|is_permission_granted'), true);
    await invoke('plugin:notification|notify', { title: 'Hàng đợi xong', body: '3 việc đã chạy' });
    const shown = await page.evaluate(() => window.__shownNotices);
    assert.deepEqual(shown.at(-1), { title: 'Hàng đợi xong', body: '3 việc đã chạy' });

    await assertNoWindowTextAnywhere(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('set_api_enabled', { enabled: false }).catch(() => undefined);
  }
});

test('"Mở bằng ứng dụng" in the library opens a picture in a new tab and shows the path of a document', async () => {
  const day = await libraryFolder(printedUrl, '2026-02-01');
  const picture = path.join(day, 'shot.png');
  const report = path.join(day, 'report.pdf');
  writeFileSync(picture, Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));
  writeFileSync(report, '%PDF-1.4\n');
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=library]');
    const preview = page.locator('[data-testid=library-preview]');
    const open = (name) => page.locator('[data-testid=library-item]', { hasText: name }).locator('.zs-media-thumb').click();

    // A picture the page may read opens in a tab of its own, through the asset route.
    await open('shot.png');
    const [tab] = await Promise.all([context.waitForEvent('page'), preview.getByRole('button', { name: 'Mở bằng ứng dụng' }).click()]);
    await tab.waitForLoadState('domcontentloaded');
    const address = new URL(tab.url());
    assert.equal(address.pathname, '/__bridge/asset');
    assert.equal(address.searchParams.get('path'), realpathSync(picture));
    assert.equal(await tab.evaluate(() => document.contentType), 'image/png');
    await tab.close();
    await preview.getByRole('button', { name: 'Đóng' }).click();

    // Another file has its path shown, to copy.
    await open('report.pdf');
    await preview.getByRole('button', { name: 'Mở bằng ứng dụng' }).click();
    const fileCard = page.locator('[data-testid=page-file]');
    await fileCard.waitFor();
    assert.equal(await fileCard.locator('[data-field=path]').innerText(), realpathSync(report));
    assert.equal(await fileCard.getByRole('button', { name: 'Chép đường dẫn' }).count(), 1);
    assert.equal(await fileCard.getByRole('link', { name: 'Xem trong tab mới' }).count(), 0);
    await fileCard.getByRole('button', { name: 'Đóng' }).first().click();
    await fileCard.waitFor({ state: 'detached' });
    assert.equal(await preview.locator('.zs-error-line').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a page card takes the focus, ignores repeated Enter, closes with Escape and gives the focus back', async () => {
  const { context, page, errors } = await openInterface();
  try {
    // Every command the page sends is counted in the page, as it is sent.
    await page.evaluate(() => {
      window.__folderOpenings = 0;
      const send = window.fetch;
      window.fetch = (input, init) => {
        if (String(input).endsWith('/__bridge/invoke') && String(init?.body).includes('"open_folder_path"')) window.__folderOpenings += 1;
        return send(input, init);
      };
    });
    await page.click('.nav-btn[data-page=library]');
    const opener = page.locator('[data-testid=library] .zs-toolbar').getByRole('button', { name: 'Mở thư mục', exact: true });
    await opener.focus();
    await page.keyboard.press('Enter');
    const card = page.locator('[data-testid=page-path]');
    await card.waitFor();
    const focusInCard = () => focusInside(page, '[data-testid=page-path]');
    assert.equal(await focusInCard(), true, 'the card did not take the focus');

    // Enter acts on the card only: the button behind it asks for no other card.
    for (let press = 0; press < 4; press += 1) await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.__folderOpenings), 1);
    assert.equal(await page.locator('.page-request-overlay').count(), 1);
    assert.equal(await focusInCard(), true);

    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((button) => button === document.activeElement), true, 'the focus did not come back to "Mở thư mục"');
    assert.equal(await page.evaluate(() => window.__folderOpenings), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the picker\'s list is one stop for Tab: the arrows move in it, Enter opens a folder, Escape cancels', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.getByRole('button', { name: 'Trình duyệt & thư mục' }).click();
    const opener = page.locator('.settings-group', { hasText: 'Nơi lưu kết quả' }).getByRole('button', { name: 'Chọn thư mục' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const picker = page.locator('[data-testid=page-picker]');
    await page.waitForSelector(`[data-testid=page-picker][data-folder="${started.dataHome}"][data-loading=false]`);
    const focusedEntry = () => page.evaluate(() => document.activeElement?.dataset.entry ?? null);
    const rows = await picker.locator('[role=option]').evaluateAll((options) => options.map((option) => option.dataset.entry));
    assert.ok(rows.length >= 3, JSON.stringify(rows));

    // From the path field, Tab reaches the list once, on its first row, and leaves it with the next Tab.
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.field), 'picker-path');
    const stops = [];
    for (let press = 0; press < 5; press += 1) {
      await page.keyboard.press('Tab');
      stops.push(await page.evaluate(() => document.activeElement?.dataset.entry ?? document.activeElement?.dataset.action ?? document.activeElement?.dataset.field ?? ''));
    }
    assert.deepEqual(stops.filter((stop) => rows.includes(stop)), [rows[0]], `Tab stopped at ${JSON.stringify(stops)}`);

    await picker.locator(`[data-entry="${rows[0]}"]`).focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedEntry(), rows[1]);
    await page.keyboard.press('End');
    assert.equal(await focusedEntry(), rows.at(-1));
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedEntry(), rows[0]);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`[data-testid=page-picker][data-folder="${path.join(started.dataHome, rows[0])}"][data-loading=false]`);
    assert.equal(await focusInside(page, '[data-testid=page-picker]'), true);

    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((button) => button === document.activeElement), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the Workflows page\'s "Nhập" gets the focus back from its file picker, although it waits disabled while the picker shows', async () => {
  const { context, page, errors } = await openInterface();
  try {
    const importButton = page.locator('[data-testid=flow-list] .zs-head button', { hasText: 'Nhập' });
    const picker = page.locator('[data-testid=page-picker]');
    // Closed with Escape, then with its own cancel button.
    const closings = [() => page.keyboard.press('Escape'), () => picker.locator('[data-action=picker-cancel]').click()];
    for (const close of closings) {
      await importButton.focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-testid=page-picker][data-loading=false]');
      assert.equal(await importButton.isDisabled(), true, 'the button does not wait for the picker');
      await close();
      await picker.waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.activeElement?.matches('[data-testid=flow-list] .zs-head button') && document.activeElement.textContent.includes('Nhập'), null, { timeout: STEP_TIMEOUT }).catch(async () => {
        assert.fail(`the focus did not come back to "Nhập": ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 160))}`);
      });
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a walk over every screen meets no page error and no refusal for want of a window', async () => {
  const { context, page, errors } = await openInterface();
  // The page's calls to the application still on their way; a screen has settled once none is.
  let pending = 0;
  const isInvoke = (request) => new URL(request.url()).pathname === '/__bridge/invoke';
  page.on('request', (request) => isInvoke(request) && (pending += 1));
  page.on('requestfinished', (request) => isInvoke(request) && (pending -= 1));
  page.on('requestfailed', (request) => isInvoke(request) && (pending -= 1));
  const settled = async () => {
    const deadline = Date.now() + STEP_TIMEOUT;
    while (pending > 0) {
      assert.ok(Date.now() < deadline, 'the page\'s calls never finished');
      await page.waitForEvent('requestfinished', { timeout: 200 }).catch(() => undefined);
    }
  };
  try {
    const visit = async (what) => {
      await settled();
      await assertNoWindowTextAnywhere(page);
      assert.deepEqual(errors, [], `page errors on ${what}`);
    };
    for (const key of ['dashboard', 'runner', 'execution', 'library', 'profiles', 'proxies', 'store', 'account', 'settings']) {
      await page.click(`[data-page=${key}]`);
      await visit(key);
    }
    await page.click('.nav-btn[data-page=profiles]');
    await page.click('[data-action=open-engines]');
    await page.waitForSelector('[data-testid=engines]');
    await visit('engines');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('zolta-open-run-catalog')));
    await page.waitForSelector('[data-testid=run-catalog]');
    await visit('run catalog');

    await page.click('.nav-btn[data-page=settings]');
    const tabs = await page.locator('.settings-vtab-btn').evaluateAll((buttons) => buttons.map((button) => button.getAttribute('data-tab')));
    assert.ok(tabs.length >= 7, `settings tabs: ${tabs}`);
    for (const tab of tabs) {
      await page.click(`.settings-vtab-btn[data-tab=${tab}]`);
      await page.waitForSelector(`.settings-vtabs[data-tab=${tab}]`);
      await visit(`settings ${tab}`);
      if (tab === 'general') {
        for (const sub of ['Ứng dụng', 'Trình duyệt & thư mục', 'Bảo mật & riêng tư']) {
          await page.getByRole('button', { name: sub, exact: true }).click();
          await visit(`settings ${tab} ${sub}`);
        }
      }
    }
  } finally {
    await context.close();
  }
});
