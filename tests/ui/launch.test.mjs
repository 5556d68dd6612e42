// End-to-end tests of what happens around the application's own life, in Debian's Chromium against the
// application started without a window: a link given to the launch (as the desktop's handler of the zolta
// scheme starts it) is routed once the page listens, and an application update found on the stand-in update
// server is downloaded in the background, offered by the update card and installed in place of the AppImage
// the application runs from, which then asks to be restarted.
//
// Environment: ZOLTA_APP (the built quorvex-app, with zolta-update-server beside it), ZOLTA_UI_DIR,
// ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  appPath,
  commandAnswered,
  firstMatchingLine,
  invokeCommand,
  launchChromium,
  newTestPage,
  postToApplication,
  recordCommands,
  startApplication,
  stopApplication,
} from './support.mjs';

const LAUNCH_LINK = 'zolta://store/launch-flow';
const NEW_IMAGE = 'the AppImage of Zolta 0.4.0\n'.repeat(4000);

let updateServer;
let updateBase;
let folder;
let appimage;
let started;
let browser;
let printedUrl;

async function updateControl(method, route, body) {
  const response = await fetch(`${updateBase}${route}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) assert.fail(`${route}: ${response.status} ${await response.text()}`);
  return response.status === 204 ? null : response.json();
}

before(async () => {
  updateServer = spawn(path.join(path.dirname(appPath), 'zolta-update-server'), ['--port', '0', '--parent-pid', String(process.pid)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  [, updateBase] = await firstMatchingLine(updateServer.stdout, /listening on (http:\/\/\S+)$/);
  const { public_key: publicKey } = await updateControl('GET', '/__standin/public-key');

  // The application runs "from an AppImage": the AppImage runtime's variables name a file of the test's and the
  // folder the program lies in.
  folder = mkdtempSync(path.join(os.tmpdir(), 'zolta-launch-test-'));
  appimage = path.join(folder, 'Zolta-linux-x86_64.AppImage');
  writeFileSync(appimage, 'the AppImage of Zolta 0.3.15\n', { mode: 0o755 });
  started = await startApplication({
    prefix: 'zolta-launch-test-',
    args: [LAUNCH_LINK],
    env: {
      ZOLTA_TEST_UPDATE_ENDPOINT: `${updateBase}/api/config/app-update`,
      ZOLTA_UPDATER_PUBLIC_KEY: publicKey,
      APPIMAGE: appimage,
      APPDIR: path.dirname(appPath),
      // Calls to the account server fail fast on a closed loopback port instead of leaving the machine.
      ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9',
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
  updateServer?.kill('SIGTERM');
  if (folder) rmSync(folder, { recursive: true, force: true });
});

async function openInterface() {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  const invokes = recordCommands(page);
  await page.goto(printedUrl);
  return { context, page, errors, invokes };
}

test('the link the application was started with opens the Flow Store once, when the page listens', async () => {
  // Asking routes the links the first time; the page is the one that asks.
  const { context, page, errors } = await openInterface();
  try {
    await page.waitForSelector('.nav-btn[data-page=store].active');
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    assert.deepEqual(await invokeCommand(printedUrl, 'plugin:deep-link|get_current'), [LAUNCH_LINK]);

    // A page opened again asks again and gets the links, but they are not routed a second time: the events
    // before the reply reach the page before a later one, and the later one finds the page where it was.
    const answered = commandAnswered(page, 'plugin:deep-link|get_current');
    await page.reload();
    assert.deepEqual((await (await answered).json()).value, [LAUNCH_LINK]);
    await postToApplication(printedUrl, '/__test/events', { event: 'zolta-open-login', payload: null });
    await page.locator('[data-testid=sign-in-dialog]').waitFor();
    assert.equal(await page.locator('.nav-btn[data-page=store].active').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an update is downloaded in the background, offered by the card and installed over the AppImage', async () => {
  await updateControl('POST', '/__standin/release', {
    version: '0.4.0',
    notes: 'Sửa lỗi tải ảnh\nNhanh hơn',
    pub_date: '2025-05-01T10:00:00Z',
    packages: { 'linux-x86_64-appimage': { content: NEW_IMAGE }, 'linux-x86_64-folder': { content: 'not for this install' } },
  });
  const { context, page, errors, invokes } = await openInterface();
  try {
    // The shell checks when it starts; the download runs in the background and the card offers the result.
    const card = page.locator('.update-card');
    await card.waitFor();
    assert.equal(Math.round((await card.boundingBox()).width), 440);
    assert.equal(await card.locator('h2').textContent(), 'Zolta 0.4.0 đã sẵn sàng');
    assert.match(await card.textContent(), /Sửa lỗi tải ảnh\nNhanh hơn/);
    assert.equal(readFileSync(appimage, 'utf8'), 'the AppImage of Zolta 0.3.15\n', 'nothing is replaced before the install');

    const restarted = commandAnswered(page, 'plugin:process|restart');
    await card.getByRole('button', { name: 'Cài đặt & mở lại' }).click();
    assert.equal((await (await restarted).json()).ok, true);
    const recorded = await (await fetch(`${started.origin}/__test/recorded`, { headers: { 'x-zolta-bridge-token': started.token } })).json();
    assert.equal(recorded.restarts, 1);
    assert.equal(readFileSync(appimage, 'utf8'), NEW_IMAGE);
    assert.equal(statSync(appimage).mode & 0o777, 0o755);
    const order = invokes.map((call) => call.cmd).filter((cmd) => ['plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart'].includes(cmd));
    assert.deepEqual(order, ['plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a manual update check tells a failed check from one that finds no release', async () => {
  await updateControl('DELETE', '/__standin/release');
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  try {
    // The shell checks once when it starts; the manual checks below come after it.
    const started = commandAnswered(page, 'plugin:updater|check');
    await page.goto(printedUrl);
    await started;
    await page.click('.nav-btn[data-page=settings]');
    const group = page.locator('.settings-group', { hasText: 'Kiểm tra cập nhật' });
    const check = group.getByRole('button', { name: 'Kiểm tra cập nhật' });

    // The update server fails: the check failed, whatever the updater's words for it.
    await updateControl('POST', '/__standin/script', { route: 'GET /api/config/app-update', times: 1, status: 500, body: '{}' });
    await check.click();
    await group.getByText('Không kiểm tra được. Thử lại hoặc tải bản cài đặt thủ công.').waitFor();
    assert.equal(await group.getByText('Bạn đang dùng bản mới nhất.').count(), 0);

    // Nothing published: up to date.
    await check.click();
    await group.getByText('Bạn đang dùng bản mới nhất.').waitFor();
    assert.equal(await group.getByText('Không kiểm tra được.', { exact: false }).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
