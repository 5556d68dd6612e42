// End-to-end tests of the interface in Debian's Chromium (headless, driven by playwright-core) against the
// application started without a window: the page comes from the embedded table over the browser transport.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM
// (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { STEP_TIMEOUT, startApplication, stopApplication, launchChromium, newTestPage, recordCommands } from './support.mjs';

let app;
let appExit;
let started;
let browser;
let printedUrl;
let origin;
let token;

before(async () => {
  started = await startApplication({ prefix: 'zolta-ui-test-' });
  ({ app, printedUrl, origin, token, exited: appExit } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// A fresh browser session that opened the interface the way a person would: through the printed address,
// with `search` added to it. The browser reports Vietnamese, the interface's reference language.
async function openInterface(search = '', locale = 'vi-VN') {
  const { context, page, errors } = await newTestPage(browser, { locale });
  const invokes = recordCommands(page);
  const address = new URL(printedUrl);
  for (const [name, value] of new URLSearchParams(search)) address.searchParams.set(name, value);
  await page.goto(address.toString());
  return { context, page, errors, invokes };
}

async function postWithSecret(route, body) {
  const response = await fetch(origin + route, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': token },
    body: JSON.stringify(body),
  });
  assert.equal(response.status, 200, await response.clone().text());
  return response.json();
}

// Resolves once the page has called the command `cmd` `times` times.
async function waitForInvokes(invokes, cmd, times = 1) {
  const deadline = Date.now() + STEP_TIMEOUT;
  while (invokes.filter((call) => call.cmd === cmd).length < times) {
    assert.ok(Date.now() < deadline, `the page did not call ${cmd} ${times} time(s)`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const headerTitle = (page) => page.textContent('.workspace-header .workspace-title');

test('the page loads from the embedded table and the shell starts', async () => {
  const { context, page, errors, invokes } = await openInterface();
  try {
    // The handover leaves no secret in the address bar.
    assert.equal(page.url(), `${origin}/`);
    await page.waitForSelector('.quorvex-shell .sidebar');
    // The Workflows page is the first page and draws its own header.
    await page.waitForSelector('.nav-btn.active[data-page=runner]');
    assert.equal(await page.locator('.workspace-header').count(), 0);
    assert.equal(await page.getAttribute('html', 'lang'), 'vi');
    const version = await page.waitForSelector('.version-btn');
    assert.equal(await version.textContent(), 'v0.3.15');
    for (const cmd of ['get_profile_settings', 'list_library_items', 'list_profiles', 'get_queue_snapshot', 'list_flow_files'])
      await waitForInvokes(invokes, cmd);
    assert.deepEqual(
      await page.$$eval('.side-nav .nav-btn', (buttons) => buttons.map((button) => button.dataset.page)),
      ['dashboard', 'runner', 'execution', 'queue', 'library', 'profiles', 'proxies', 'store'],
    );
    // The bottom row holds the notification bell (a panel, not a page) and the settings page.
    assert.deepEqual(
      await page.$$eval('.side-nav-bottom .nav-btn[data-page]', (buttons) => buttons.map((button) => button.dataset.page)),
      ['settings'],
    );

    const fontsLoaded = await page.evaluate(async () => {
      await document.fonts.load('16px "Plus Jakarta Sans"', 'Zolta');
      await document.fonts.load('22px "Material Symbols Outlined"', 'notifications');
      return [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family);
    });
    assert.ok(fontsLoaded.some((family) => family.includes('Plus Jakarta Sans')), String(fontsLoaded));
    assert.ok(fontsLoaded.some((family) => family.includes('Material Symbols Outlined')), String(fontsLoaded));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('events from the application and from the page arrive', async () => {
  const { context, page, invokes } = await openInterface();
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');

    await postWithSecret('/__test/events', { event: 'zolta-open-store', payload: 'my-flow' });
    await page.waitForSelector('.nav-btn.active[data-page=store]');
    assert.equal(await headerTitle(page), 'Kho flow');

    await waitForInvokes(invokes, 'get_account_profile');
    const reply = await page.evaluate(async () => {
      const response = await fetch('/__bridge/emit', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ event: 'zolta-logout-complete', payload: null }),
      });
      return response.json();
    });
    assert.deepEqual(reply, { ok: true, value: null });
    // The account card asks for the account again after a sign-out.
    await waitForInvokes(invokes, 'get_account_profile', 2);

    // Plug-in services reach the scripted platform of the test build.
    const notify = await page.evaluate(async () => {
      const response = await fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ cmd: 'plugin:notification|notify', args: { title: 'Xong', body: 'Flow chạy xong' } }),
      });
      return response.json();
    });
    assert.deepEqual(notify, { ok: true, value: null });
    const recorded = await (await fetch(`${origin}/__test/recorded`, { headers: { 'x-zolta-bridge-token': token } })).json();
    assert.deepEqual(recorded.notices, [{ title: 'Xong', body: 'Flow chạy xong' }]);
  } finally {
    await context.close();
  }
});

test('navigation switches pages and the language switch holds across a reload', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=library]');
    await page.waitForSelector('.nav-btn.active[data-page=library]');
    assert.equal(await headerTitle(page), 'Thư viện');

    // The version button opens the About tab of Settings.
    await page.click('.version-btn');
    await page.waitForSelector('.settings-vtabs[data-tab=about]');
    assert.equal(await headerTitle(page), 'Cài đặt');

    await page.click('.settings-vtab-btn[data-tab=appearance]');
    await page.click('.lang-btn[data-locale=en]');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await headerTitle(page), 'Settings');
    assert.equal(await page.textContent('.nav-btn[data-page=runner] .nav-label'), 'Workflows');

    await page.click('.theme-card[data-theme-mode=dark]');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');

    await page.reload();
    await page.waitForSelector('.quorvex-shell .sidebar');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.textContent('.nav-btn[data-page=store] .nav-label'), 'Flow Store');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a run refused a folder opens the folder-grant dialog', async () => {
  const { context, page, invokes } = await openInterface();
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    // An error without blocked folders opens nothing.
    await postWithSecret('/__test/events', { event: 'runner-event', payload: { type: 'error', blocked_folders: [] } });
    await postWithSecret('/__test/events', {
      event: 'runner-event',
      payload: { type: 'error', blocked_folders: ['/nowhere/zolta-ui-test'] },
    });
    const dialog = await page.waitForSelector('[data-testid=folder-grant]');
    assert.match(await dialog.textContent(), /\/nowhere\/zolta-ui-test/);
    assert.equal(await page.locator('[data-testid=folder-grant]').count(), 1);

    await page.click('[data-testid=folder-grant] .btn-primary');
    await waitForInvokes(invokes, 'add_allowed_folder');
    assert.deepEqual(invokes.find((call) => call.cmd === 'add_allowed_folder').args, { path: '/nowhere/zolta-ui-test' });
    // A folder that does not exist is refused, and the refusal stays in the dialog.
    await page.waitForSelector('[data-testid=folder-grant] .error, [data-testid=folder-grant] [data-state=done]');

    await page.click('[data-testid=folder-grant] .btn-secondary, [data-testid=folder-grant] .modal-footer .btn-primary');
    await page.waitForSelector('[data-testid=folder-grant]', { state: 'detached' });
  } finally {
    await context.close();
  }
});

test('?runnerdemo shows the runner demo instead of the application and calls nothing', async () => {
  const { context, page, errors, invokes } = await openInterface('?runnerdemo');
  try {
    assert.equal(page.url(), `${origin}/?runnerdemo`);
    await page.waitForSelector('[data-testid=runner-demo]');
    assert.equal(await page.textContent('h1'), 'Workflow Runner · preview');
    assert.equal(await page.locator('[data-testid=platform]').count(), 0);
    // The flow stands in the live diagram, filling the window below the title.
    await page.waitForSelector('[data-testid=demo-canvas] .wf-node[data-step=n5]');
    const states = await page.$$eval('.wf-node[data-step]', (nodes) =>
      Object.fromEntries(nodes.map((node) => [node.getAttribute('data-step'), node.getAttribute('data-state')])),
    );
    assert.deepEqual(
      ['n0', 'n1', 'n2', 'c1', 'n3', 'n4', 'shot1', 'n5'].map((id) => states[id]),
      ['done', 'done', 'done', 'idle', 'idle', 'running', 'done', 'done'],
    );
    const canvas = await page.locator('[data-testid=demo-canvas]').boundingBox();
    const header = await page.locator('.runner-demo-head').boundingBox();
    assert.equal(Math.round(header.height + canvas.height), page.viewportSize().height);
    // Two steps show their screenshots, JPEG images carried by the page itself.
    const thumbnails = await page.$$eval('.wf-node-thumb', (images) =>
      images.map((image) => ({ step: image.closest('[data-step]').getAttribute('data-step'), src: image.getAttribute('src').slice(0, 23), loaded: image.naturalWidth > 0 })),
    );
    assert.deepEqual(thumbnails.sort((a, b) => a.step.localeCompare(b.step)), [
      { step: 'n5', src: 'data:image/jpeg;base64,', loaded: true },
      { step: 'shot1', src: 'data:image/jpeg;base64,', loaded: true },
    ]);
    // Each step offers "Run to here", which runs nothing.
    const runTo = page.locator('.wf-node[data-step=n3] [data-testid=run-to]');
    assert.equal(await runTo.getAttribute('title'), 'Run to here');
    // The view follows the running step, so some steps lie outside it; they are clicked where they stand.
    await runTo.evaluate((button) => button.click());
    // The group header folds its steps away and unfolds them again.
    const groupHeader = page.locator('[data-group=upload]');
    await groupHeader.evaluate((header) => header.click());
    await page.waitForSelector('.wf-node[data-step=c1]', { state: 'detached' });
    assert.equal(await page.locator('[data-group=upload].collapsed').count(), 1);
    await groupHeader.evaluate((header) => header.click());
    await page.waitForSelector('.wf-node[data-step=c1]');
    assert.deepEqual(invokes, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an asset that is not in the table is not found, the notices are', async () => {
  const { context, page } = await openInterface();
  try {
    const answers = await page.evaluate(async () => {
      const missing = await fetch('/assets/missing-module.js');
      const notices = await fetch('/THIRD-PARTY-LICENSES.txt');
      return { missing: missing.status, notices: notices.status, text: (await notices.text()).slice(0, 200) };
    });
    assert.equal(answers.missing, 404);
    assert.equal(answers.notices, 200);
    assert.ok(answers.text.startsWith('GIẤY PHÉP BÊN THỨ BA — THIRD-PARTY LICENSES\n' + '='.repeat(78)));
  } finally {
    await context.close();
  }
});

test('SIGTERM stops the application with status 0', async () => {
  app.kill('SIGTERM');
  const { code, signal } = await appExit;
  assert.equal(signal, null);
  assert.equal(code, 0);
});
