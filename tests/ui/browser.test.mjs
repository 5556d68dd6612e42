// End-to-end tests of the interface in Debian's Chromium (headless, driven by playwright-core) against the
// application started without a window: the page comes from the embedded table over the browser transport.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM
// (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { STEP_TIMEOUT, answerCommands, invokeCommand, startApplication, stopApplication, launchChromium, newTestPage, pictureLoaded, recordCommands, callsMade } from './support.mjs';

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
  address.search = search;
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

const headerTitle = (page) => page.textContent('.workspace-header .workspace-title');

test('the page loads from the embedded table and the shell starts', async () => {
  const { context, page, errors, invokes } = await openInterface();
  try {
    // The page takes the secret out of the address bar.
    assert.equal(page.url(), `${origin}/`);
    await page.waitForSelector('.quorvex-shell .sidebar');
    // The Workflows page is the first page and draws its own header.
    await page.waitForSelector('.nav-btn.active[data-page=runner]');
    assert.equal(await page.locator('.workspace-header').count(), 0);
    assert.equal(await page.getAttribute('html', 'lang'), 'vi');
    const version = await page.waitForSelector('.version-btn');
    assert.equal(await version.textContent(), 'v0.3.15');
    for (const cmd of ['get_profile_settings', 'list_library_items', 'list_profiles', 'get_queue_snapshot', 'list_flow_files'])
      await callsMade(invokes, cmd);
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

    await callsMade(invokes, 'get_account_profile');
    // The page's own calls carry the secret it keeps for the tab.
    const reply = await page.evaluate(async () => {
      const response = await fetch('/__bridge/emit', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': sessionStorage.getItem('zolta-bridge-token') },
        body: JSON.stringify({ event: 'zolta-logout-complete', payload: null }),
      });
      return response.json();
    });
    assert.deepEqual(reply, { ok: true, value: null });
    // The account card asks for the account again after a sign-out.
    await callsMade(invokes, 'get_account_profile', 2);

    // Plug-in services reach the scripted platform of the test build.
    const notify = await page.evaluate(async () => {
      const response = await fetch('/__bridge/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': sessionStorage.getItem('zolta-bridge-token') },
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

test("an English browser set to Vietnam's time zone starts in Vietnamese, under either of the zone's names", async () => {
  for (const [timezoneId, language] of [
    ['Asia/Saigon', 'vi'],
    ['Asia/Ho_Chi_Minh', 'vi'],
    ['Asia/Bangkok', 'en'],
  ]) {
    const { context, page, errors } = await newTestPage(browser, { locale: 'en-US', timezoneId });
    try {
      await page.goto(printedUrl);
      await page.waitForSelector('.quorvex-shell .sidebar');
      const reported = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
      assert.equal(await page.getAttribute('html', 'lang'), language, `${timezoneId}, which the browser reports as ${reported}`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

test("the browser tab takes the window's title once the page runs", async () => {
  const windowTitle = await invokeCommand(printedUrl, 'plugin:window|title');
  assert.equal(windowTitle, 'Zolta');
  const { context, page, errors } = await openInterface();
  try {
    await page.waitForFunction((title) => document.title === title, windowTitle);
  } finally {
    await context.close();
  }
  // The page follows what the window is called, whatever its own document says.
  const renamed = await newTestPage(browser, { locale: 'vi-VN' });
  try {
    await answerCommands(renamed.page, { 'plugin:window|title': () => 'Zolta (thử)' });
    await renamed.page.goto(printedUrl);
    await renamed.page.waitForFunction(() => document.title === 'Zolta (thử)');
    assert.deepEqual([...errors, ...renamed.errors], []);
  } finally {
    await renamed.context.close();
  }
});

test('a reload and a second tab opened with the printed address keep working', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    // The reloaded address has no fragment: the page works on with the secret it kept for the tab.
    await page.reload();
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    assert.equal(await (await page.waitForSelector('.version-btn')).textContent(), 'v0.3.15');

    const second = await context.newPage();
    second.setDefaultTimeout(STEP_TIMEOUT);
    await second.goto(printedUrl);
    await second.waitForSelector('.quorvex-shell[data-listening=true]');
    assert.equal(second.url(), `${origin}/`);
    await postWithSecret('/__test/events', { event: 'zolta-open-store', payload: 'my-flow' });
    await page.waitForSelector('.nav-btn.active[data-page=store]');
    await second.waitForSelector('.nav-btn.active[data-page=store]');

    // A tab opened on the bare address has no secret, and the application refuses its calls.
    const bare = await context.newPage();
    const refused = bare.waitForResponse((response) => new URL(response.url()).pathname === '/__bridge/invoke');
    await bare.goto(`${origin}/`);
    assert.equal((await refused).status(), 401);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Records every request the browser sends to it, answering the page below for "/" and an empty image for the rest.
async function startForeignServer() {
  const received = [];
  const page = `<!doctype html><title>elsewhere</title><img src="/pixel.png"><script>
    Promise.all([
      fetch('/same-origin', { credentials: 'include' }),
      new Promise((resolve) => { const image = new Image(); image.onload = image.onerror = resolve; image.src = '/image.png'; }),
    ]).then(() => { window.done = true; });
  </script>`;
  const server = http.createServer((request, response) => {
    received.push({ method: request.method, url: request.url, headers: request.headers });
    if (request.url === '/') {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(page);
      return;
    }
    response.writeHead(204);
    response.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, received, origin: `http://127.0.0.1:${server.address().port}` };
}

// One request with exactly the headers given (a plain client adds no credentials); resolves with the status
// and drops the body, so that an event stream that opens ends at once.
function plainRequest(method, address, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(address, { method, headers: { ...headers, ...(body ? { 'content-type': 'application/json' } : {}) } }, (response) => {
      resolve(response.statusCode);
      response.destroy();
    });
    request.on('error', reject);
    request.end(body);
  });
}

test('a page on another port of 127.0.0.1 receives nothing that the bridge accepts', async () => {
  const foreign = await startForeignServer();
  const { context, page } = await openInterface();
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    // The interface loads something from the other port itself, then the browser opens that port's page.
    await page.evaluate((address) => {
      const image = new Image();
      image.src = `${address}/from-the-interface.png`;
    }, foreign.origin);
    const other = await context.newPage();
    await other.goto(`${foreign.origin}/`);
    await other.waitForFunction(() => window.done === true);
    assert.ok(foreign.received.some((request) => request.url === '/from-the-interface.png'), JSON.stringify(foreign.received));
    assert.ok(!JSON.stringify(foreign.received).includes(token), 'the secret reached the other port');

    // A picture in the data folder: what the asset route serves. The settings file beside it is never served,
    // with the secret or without.
    const settingsFile = path.join(started.dataHome, 'com.quorvex.app', 'quorvex-settings.json');
    const pictureFile = path.join(started.dataHome, 'com.quorvex.app', 'route-check.png');
    writeFileSync(pictureFile, Buffer.from('89504e470d0a1a0a', 'hex'));
    const routes = [
      ['POST', '/__bridge/invoke', JSON.stringify({ cmd: 'get_platform', args: {} })],
      ['POST', '/__bridge/emit', JSON.stringify({ event: 'zolta-probe', payload: null })],
      ['GET', '/__bridge/events'],
      ['GET', '/__bridge/event-payload?id=1'],
      ['GET', '/__bridge/asset-key'],
      ['GET', `/__bridge/asset?path=${encodeURIComponent(pictureFile)}`],
      ['POST', '/__test/events', JSON.stringify({ event: 'zolta-probe', payload: null })],
      ['GET', '/__test/recorded'],
    ];
    // Every request replayed whole (its cookies and every other header, Host left to the client), and every
    // value received, alone, as the secret's header.
    const values = new Set();
    const replays = [];
    for (const request of foreign.received) {
      const headers = Object.fromEntries(Object.entries(request.headers).filter(([name]) => !['host', 'connection', 'content-length'].includes(name)));
      replays.push(headers);
      for (const value of Object.values(headers)) {
        for (const piece of [value, ...String(value).split(/[;,=\s]+/)]) if (piece) values.add(piece);
      }
    }
    for (const value of values) replays.push({ 'x-zolta-bridge-token': value });
    for (const [method, route, body] of routes) {
      for (const headers of replays) {
        const status = await plainRequest(method, `${origin}${route}`, headers, body);
        assert.ok(status === 401 || status === 403, `${method} ${route} with ${JSON.stringify(headers)} answered ${status}`);
      }
      // The routes are real: the secret in its header opens each of them.
      const status = await plainRequest(method, `${origin}${route}`, { 'x-zolta-bridge-token': token }, body);
      assert.equal(status, 200, `${method} ${route} with the secret`);
    }
    const settingsRoute = `${origin}/__bridge/asset?path=${encodeURIComponent(settingsFile)}`;
    assert.equal(await plainRequest('GET', settingsRoute, { 'x-zolta-bridge-token': token }), 403);
  } finally {
    await context.close();
    foreign.server.close();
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
    assert.deepEqual((await callsMade(invokes, 'add_allowed_folder'))[0], { path: '/nowhere/zolta-ui-test' });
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
    const thumbnails = await Promise.all(
      (await page.locator('.wf-node-thumb').all()).map(async (image) => ({
        step: await image.evaluate((element) => element.closest('[data-step]').getAttribute('data-step')),
        src: (await image.getAttribute('src')).slice(0, 23),
        loaded: await pictureLoaded(image),
      })),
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
