// End-to-end tests of the overlays that stand above every screen: the policy re-consent gate and the
// browser-install banner with its dialog, in Debian's Chromium against the application started without a
// window. The policy commands go to the real application; the worker's engine routes, which the interface
// calls straight from the page, are answered by the page so that each test can play a missing engine.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { recordPolicyConsent, invokeCommand, sendApplicationEvent, sendApplicationEventUntilShown, startApplication, stopApplication, launchChromium, newTestPage, answerCommands, answerWorkerRoutes, recordShown } from './support.mjs';

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

const sendRunEvent = (payload) => sendApplicationEvent(printedUrl, 'runner-event', payload);

before(async () => {
  started = await startApplication({ prefix: 'zolta-overlays-test-', consent: false });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface (onboarding already completed) in a fresh context. `answers` answers commands (name ->
// function of the arguments giving the value, or throwing a text); `engine` answers the worker's engine
// routes (path -> function of the request body giving the reply object, or a promise of {status, body});
// everything else goes to the application and the stand-in worker. Commands and engine requests are recorded.
async function openInterface({ answers = {}, engine = {} } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  const calls = await answerCommands(page, answers);
  const engineRequests = await answerWorkerRoutes(page, printedUrl, engine, { only: (pathname) => pathname.startsWith('/engine/') });
  await page.goto(printedUrl);
  return { context, page, errors, calls, engineRequests };
}

// A page whose policy gate asks again (a newer policy than the one accepted).
function openPolicyGate() {
  return openInterface({
    answers: { get_policy_consent_status: () => ({ accepted: false, currentVersion: 'v1.1' }) },
    engine: { '/engine/test-connection': () => ({ ok: true }) },
  });
}

const called = (calls, cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const ndjson = (...lines) => ({ status: 200, body: lines.map((line) => JSON.stringify(line)).join('\n') + '\n' });

// A promise the test settles by hand, to hold a reply until the page has shown its waiting state.
function deferred() {
  let resolve;
  const promise = new Promise((settle) => {
    resolve = settle;
  });
  return { promise, resolve };
}

test('the policy gate blocks the interface until the current policy is accepted again', async () => {
  // The first confirmation is refused by the page; the answer then steps aside and the second one goes to the
  // application.
  const answers = {
    record_policy_consent: () => {
      delete answers.record_policy_consent;
      throw 'Đĩa đầy';
    },
  };
  const { context, page, errors, calls } = await openInterface({
    answers,
    engine: { '/engine/test-connection': () => ({ ok: true }) },
  });
  try {
    assert.equal((await invoke('get_policy_consent_status')).accepted, false);
    const gate = page.locator('[data-testid=policy-gate]');
    await gate.waitFor();
    assert.equal(await gate.locator('h2').textContent(), 'Chính sách sử dụng đã được cập nhật');
    assert.match(await gate.textContent(), /Vui lòng đọc và xác nhận lại để tiếp tục dùng Zolta\./);
    // The consent box is the onboarding wizard's, emphasis drawn.
    await gate.locator('[data-testid=policy-block] strong').first().waitFor();
    assert.equal(await gate.locator('[data-testid=policy-block] li').count(), 7);
    assert.equal(await gate.locator('button').count(), 1, 'the gate has no close button');

    const confirm = gate.locator('[data-action=confirm]');
    assert.equal(await confirm.textContent(), 'Xác nhận và tiếp tục');
    assert.equal(await confirm.isDisabled(), true);
    // A click outside the box leaves the gate where it is.
    await page.mouse.click(5, 5);
    assert.equal(await gate.isVisible(), true);

    await gate.locator('[data-field=policy-reconsent]').check();
    await confirm.click();
    await gate.locator('.error', { hasText: 'Không lưu được xác nhận: Đĩa đầy' }).waitFor();
    assert.equal(await gate.isVisible(), true);

    await confirm.click();
    await gate.waitFor({ state: 'detached' });
    assert.deepEqual(called(calls, 'record_policy_consent'), [{ version: 'v1.1' }, { version: 'v1.1' }]);
    assert.equal((await invoke('get_policy_consent_status')).accepted, true);

    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await recordPolicyConsent(printedUrl);
  }
});

test('the feedback dialog opened by its event while the policy gate is up waits under it, inert, until the gate is answered', async () => {
  const { context, page, errors } = await openInterface({
    answers: { get_policy_consent_status: () => ({ accepted: false, currentVersion: 'v1.1' }), record_policy_consent: () => null },
    engine: { '/engine/test-connection': () => ({ ok: true }) },
  });
  const focusIn = (testId) => page.evaluate((id) => document.querySelector(`[data-testid=${id}]`)?.contains(document.activeElement) === true, testId);
  try {
    const gate = page.locator('[data-testid=policy-gate]');
    await gate.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=policy-gate]')?.contains(document.activeElement));
    await sendApplicationEventUntilShown(printedUrl, page, 'zolta-open-feedback', { flow: 'chatgpt-ask', run: null }, '[data-testid=feedback-dialog]');
    const feedback = page.locator('[data-testid=feedback-dialog]');
    assert.equal(await feedback.evaluate((box) => box.closest('[inert]') !== null), true, 'the feedback dialog is live beside the gate');
    assert.equal(await drawnOnTop(page, gate), true, 'the feedback dialog covers the gate');
    assert.equal(await focusIn('policy-gate'), true, 'the feedback dialog took the focus');
    for (let press = 0; press < 3; press += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await focusIn('policy-gate'), true, `Tab ${press + 1} left the gate`);
    }

    // Answered, the gate goes and the dialog that waited is the one on top.
    await gate.locator('[data-field=policy-reconsent]').check();
    await gate.locator('[data-action=confirm]').click();
    await gate.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelector('[data-testid=feedback-dialog]')?.contains(document.activeElement));
    assert.equal(await feedback.evaluate((box) => box.closest('[inert]') === null), true);
    assert.match(await feedback.locator('textarea[name=description]').inputValue(), /chatgpt-ask/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a missing browser shows the banner; a run that needs it opens the dialog, which installs it', async () => {
  // Each install waits until the test releases it with the lines it should answer; `installStarted` settles
  // with the held reply once the install request has reached the page's handler.
  const installs = [];
  let installStarted = deferred();
  const { context, page, errors, engineRequests } = await openInterface({
    engine: {
      '/engine/test-connection': () => ({ ok: false, message: 'Chưa cài' }),
      '/engine/install': () => {
        const held = deferred();
        installs.push(held);
        installStarted.resolve(held);
        return held.promise;
      },
    },
  });
  try {
    // No profile yet and the engine missing: the banner stands above the page header.
    const banner = page.locator('[data-testid=browser-banner]');
    await banner.waitFor();
    assert.equal(await banner.getAttribute('data-state'), 'missing');
    assert.match(await banner.textContent(), /Chưa có trình duyệt để chạy flow/);
    assert.equal(await banner.locator('[data-action=install]').textContent(), 'Cài ngay · 350 MB');
    assert.deepEqual(engineRequests[0].body, { engine_id: 'cloak', api_url: '', api_key: '' });
    assert.ok(engineRequests[0].token, 'the engine check carries the worker token');
    await page.click('.nav-btn[data-page=settings]');
    assert.equal(await page.locator('.workspace > [data-testid=browser-banner] + .workspace-header').count(), 1);

    // A run stopped for want of the engine opens the dialog; a click outside closes it while nothing runs.
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await sendRunEvent({ type: 'node_error', node_id: 'n1', error_code: 'engine_not_installed' });
    const dialog = page.locator('[data-testid=browser-install]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Cần cài trình duyệt trước');
    assert.match(await dialog.textContent(), /Flow cần trình duyệt ZizezUrarodo để chạy\. Tải một lần khoảng 350 MB, mất vài phút tuỳ mạng\./);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    await sendRunEvent({ type: 'error', code: 'engine_not_installed' });
    await dialog.waitFor();

    // While the install runs the dialog cannot be closed from outside and offers only to hide itself.
    await dialog.locator('[data-action=install]').click();
    const firstInstall = await installStarted.promise;
    installStarted = deferred();
    await page.waitForSelector('[data-testid=browser-banner][data-state=installing]');
    await dialog.locator('[data-testid=browser-install-progress]').waitFor();
    assert.match(await dialog.textContent(), /Đang tải trình duyệt…/);
    assert.match(await dialog.textContent(), /Bạn có thể đóng hộp này và dùng app bình thường, tiến độ vẫn hiện ở đầu màn hình\./);
    assert.equal(await dialog.getByRole('button', { name: 'Đóng' }).count(), 0);
    assert.deepEqual(await dialog.locator('.modal-footer button').allTextContents(), ['Ẩn']);
    await page.mouse.click(5, 5);
    assert.equal(await dialog.isVisible(), true);
    assert.match(await banner.textContent(), /Đang tải trình duyệt…/);
    assert.equal(await banner.getAttribute('data-tone'), 'info');

    // A failed install leaves both in their failed form.
    firstInstall.resolve(ndjson({ stage: 'download', pct: 3 }, { stage: 'error', ok: false, message: 'Hết dung lượng đĩa' }));
    await page.waitForSelector('[data-testid=browser-banner][data-state=failed]');
    assert.equal(await banner.getAttribute('data-tone'), 'danger');
    assert.match(await banner.textContent(), /Chưa cài được trình duyệt\. Kiểm tra mạng rồi thử lại\./);
    await dialog.locator('.error', { hasText: 'Chưa cài được trình duyệt. Kiểm tra mạng rồi thử lại.' }).waitFor();
    assert.equal(await dialog.locator('[data-action=install]').textContent(), 'Thử cài lại');
    assert.equal(await banner.locator('[data-action=install]').textContent(), 'Thử cài lại');

    // Put off in the dialog, tried again from the banner: the banner goes and a toast says so.
    await dialog.getByRole('button', { name: 'Để sau' }).click();
    await dialog.waitFor({ state: 'detached' });
    await banner.locator('[data-action=install]').click();
    const secondInstall = await installStarted.promise;
    await page.waitForSelector('[data-testid=browser-banner][data-state=installing]');
    // The toast closes by itself a few seconds later: it is recorded from before the install ends.
    const toasts = await recordShown(page, '.toast-stack');
    secondInstall.resolve(ndjson({ stage: 'download', pct: 100, downloaded_mb: 350, total_mb: 350 }, { stage: 'done', ok: true, message: 'Đã cài' }));
    await banner.waitFor({ state: 'detached' });
    await toasts.waitFor(/Đã cài xong trình duyệt/);
    assert.deepEqual(
      engineRequests.filter((request) => request.path === '/engine/install').map((request) => request.body),
      [{ engine_id: 'cloak' }, { engine_id: 'cloak' }],
    );
    assert.deepEqual(errors, []);
  } finally {
    installs.forEach((held) => held.resolve({ status: 500, body: 'test over' }));
    await context.close();
  }
});

test('with every profile on another engine the banner stays away; a run event opens the dialog, which installs', async () => {
  const profile = await invoke('create_profile', {
    name: 'Chrome thử',
    proxy: null,
    proxyId: null,
    browserType: 'chrome-cdp',
    remoteApiUrl: 'http://127.0.0.1:9222',
    remoteProfileId: null,
    locale: 'en-US',
  });
  const { context, page, errors } = await openInterface({
    engine: {
      '/engine/test-connection': () => ({ ok: false, message: 'Chưa cài' }),
      '/engine/install': () => ndjson({ stage: 'download', pct: 60 }, { stage: 'done', ok: true, message: 'Đã cài' }),
    },
  });
  try {
    // Once the shell holds the profile, only an install would bring the banner.
    await page.click('.nav-btn[data-page=profiles]');
    await page.waitForSelector(`[data-profile-id="${profile.id}"]`);
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await sendRunEvent({ type: 'node_error', error_code: 'engine_not_installed' });
    const dialog = page.locator('[data-testid=browser-install]');
    await dialog.waitFor();
    assert.equal(await page.locator('[data-testid=browser-banner]').count(), 0);

    // Installed from the dialog, it says what to do next and only closes.
    await dialog.locator('[data-action=install]').click();
    await dialog.locator('h2', { hasText: 'Đã cài xong trình duyệt' }).waitFor();
    assert.match(await dialog.textContent(), /Bấm chạy lại flow là được\./);
    assert.deepEqual(await dialog.locator('.modal-footer button').allTextContents(), ['Đóng']);
    await dialog.locator('.modal-footer button').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-testid=browser-banner]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('delete_profile', { id: profile.id });
  }
});

// The width a dialog box is drawn with.
const boxWidth = async (locator) => Math.round((await locator.boundingBox()).width);

test('each dialog keeps the width its own rules give it over the shared modal box', async () => {
  const { context, page, errors } = await openInterface({
    engine: { '/engine/test-connection': () => ({ ok: true }) },
  });
  try {
    // The window is 1280 pixels wide: the licences modal is 1,180 wide, not the 460 of every modal box.
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=licenses]');
    await page.getByRole('button', { name: 'Xem giấy phép bên thứ ba →' }).click();
    const licences = page.locator('.licenses-modal');
    await licences.waitFor();
    assert.equal(await boxWidth(licences), 1180);
    await licences.getByRole('button', { name: 'Đóng' }).click();

    await page.click('[data-testid=feedback-fab]');
    const feedback = page.locator('[data-testid=feedback-dialog]');
    await feedback.waitFor();
    assert.equal(await boxWidth(feedback), 560);
    await feedback.getByRole('button', { name: 'Đóng' }).click();
    await feedback.waitFor({ state: 'detached' });

    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await sendApplicationEvent(printedUrl, 'zolta-open-login', null);
    const signIn = page.locator('[data-testid=sign-in-dialog]');
    await signIn.waitFor();
    assert.equal(await boxWidth(signIn), 420);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  // The policy gate asks again over a page of its own, since it blocks everything under it.
  const gatePage = await openPolicyGate();
  try {
    const gate = gatePage.page.locator('[data-testid=policy-gate]');
    await gate.waitFor();
    assert.equal(await boxWidth(gate), 560);
  } finally {
    await gatePage.context.close();
  }
});

// Whether the element drawn at the centre of `locator` is (inside) it, that is, nothing lies over it there.
async function drawnOnTop(page, locator) {
  const box = await locator.boundingBox();
  const testId = await locator.getAttribute('data-testid');
  return page.evaluate(
    ({ x, y, testId }) => document.elementFromPoint(x, y)?.closest(`[data-testid="${testId}"]`) !== null,
    { x: box.x + box.width / 2, y: box.y + box.height / 2, testId },
  );
}

test('the feedback button lies above the onboarding wizard and the notification panel; the collapsed sidebar holds the version', async () => {
  // The wizard covers the window until it has been completed once; the feedback button stays reachable.
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' }, { preset: false });
  try {
    await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true } });
    await page.goto(printedUrl);
    await page.locator('[data-testid=onboarding]').waitFor();
    const fab = page.locator('[data-testid=feedback-fab]');
    assert.equal(await drawnOnTop(page, fab), true, 'the wizard covers the feedback button');
    await fab.click();
    await page.locator('[data-testid=feedback-dialog]').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  // In a narrow window the open notification panel reaches the corner of the feedback button, and stays under it.
  const narrow = await openInterface({ engine: { '/engine/test-connection': () => ({ ok: true }) } });
  try {
    await narrow.page.setViewportSize({ width: 420, height: 700 });
    await narrow.page.click('[data-testid=notification-bell]');
    const panel = narrow.page.locator('[data-testid=notification-panel]');
    await panel.waitFor();
    const fab = narrow.page.locator('[data-testid=feedback-fab]');
    const [panelBox, fabBox] = [await panel.boundingBox(), await fab.boundingBox()];
    assert.ok(panelBox.x + panelBox.width > fabBox.x && panelBox.y + panelBox.height > fabBox.y, 'the two overlap');
    assert.equal(await drawnOnTop(narrow.page, fab), true, 'the notification panel covers the feedback button');

    // The collapsed sidebar keeps the version button inside its column.
    const sidebar = await narrow.page.locator('.sidebar').boundingBox();
    const version = narrow.page.locator('.version-btn');
    await version.waitFor();
    const versionBox = await version.boundingBox();
    assert.ok(versionBox.x >= sidebar.x && versionBox.x + versionBox.width <= sidebar.x + sidebar.width, JSON.stringify({ sidebar, versionBox }));
    assert.equal(await version.evaluate((button) => button.scrollWidth <= button.clientWidth), true, 'the text spills out');
  } finally {
    await narrow.context.close();
  }
});

test("a run stopped at an account-security page offers the exception for the run's flow, never for the flow the tab shows", async () => {
  const allow = 'Cho phép trang này với flow này';
  await recordPolicyConsent(printedUrl);
  const profile = await invoke('create_profile', { name: 'Shop', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  const { context, page, errors, calls } = await openInterface({
    // The run is the page's own: no worker run can send events of its own in between.
    answers: { run_workflow_json: () => null, 'plugin:dialog|message': () => allow },
    engine: { '/engine/test-connection': () => ({ ok: true }) },
  });
  try {
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.fill('[data-input=prompt]', 'Xin chào');
    await page.click('[data-testid=run-button]:not([disabled])');
    await page.waitForSelector('[data-testid=runner-view]');

    // An event that names no flow: the flow this tab shows may be another run's, so none is offered.
    const blocked = { type: 'error', error_code: 'sensitive_page_blocked', host: 'accounts.google.com', url: 'https://accounts.google.com/signin/recovery/lookup', group: 'recovery' };
    await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', blocked, '[data-testid=sensitive-page]');
    const dialog = page.locator('[data-testid=sensitive-page]');
    await dialog.getByRole('button', { name: allow }).click();
    const noFlow = dialog.locator('.error', { hasText: 'Không xác định được flow vừa chạy' });
    await noFlow.waitFor();
    assert.deepEqual(called(calls, 'plugin:dialog|message'), []);

    // The application names the run's flow in the event.
    await sendApplicationEvent(printedUrl, 'runner-event', { ...blocked, flow_id: 'chatgpt-ask' });
    await noFlow.waitFor({ state: 'detached' });
    await dialog.getByRole('button', { name: allow }).click();
    const outcome = dialog.locator('.modal-body p').getByText(/^(Đã thêm ngoại lệ|Không xác định được flow)/);
    await outcome.waitFor();
    assert.equal(await outcome.textContent(), 'Đã thêm ngoại lệ. Bấm Chạy lại để chạy flow.');
    const [asked] = called(calls, 'plugin:dialog|message');
    assert.match(asked.message, /^Cho phép flow "chatgpt-ask" vào accounts\.google\.com\/signin mà không bị dừng\?/);
    assert.deepEqual([asked.kind, asked.okLabel, asked.cancelLabel], ['warning', allow, 'Giữ nguyên chặn']);
    const guard = await invoke('get_sensitive_page_guard');
    assert.deepEqual(guard.exceptions, [{ flow_id: 'chatgpt-ask', host: 'accounts.google.com', path_prefix: '/signin' }]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('delete_profile', { id: profile.id });
  }
});

test('the sign-in dialog lies under the other dialogs and under its own progress card', async () => {
  await recordPolicyConsent(printedUrl);
  const { context, page, errors } = await openInterface({ engine: { '/engine/test-connection': () => ({ ok: true }) } });
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await sendApplicationEvent(printedUrl, 'zolta-open-login', null);
    const signIn = page.locator('[data-testid=sign-in-dialog]');
    await signIn.waitFor();
    // A sign-in coming back from the browser shows its card over the dialog, not dimmed under its backdrop.
    await sendApplicationEvent(printedUrl, 'zolta-login-processing', null);
    const progress = page.locator('[data-testid=login-progress]');
    await progress.waitFor();
    assert.equal(await drawnOnTop(page, progress), true, 'the sign-in dialog covers its progress card');
    // A dialog opened over it, the feedback dialog from a link, lies above it.
    await sendApplicationEvent(printedUrl, 'zolta-open-feedback', { flow: 'chatgpt-ask', run: null });
    const feedback = page.locator('[data-testid=feedback-dialog]');
    await feedback.waitFor();
    assert.equal(await drawnOnTop(page, feedback), true, 'the sign-in dialog covers the feedback dialog');
    assert.equal(await signIn.isVisible(), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('Escape closes the dialog on top, one at a time, and never the policy gate', async () => {
  await recordPolicyConsent(printedUrl);
  const { context, page, errors } = await openInterface({ engine: { '/engine/test-connection': () => ({ ok: true }) } });
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    const dialogs = [
      ['ai-dialog', () => page.getByRole('button', { name: 'Tạo workflow với AI' }).click()],
      ['feedback-dialog', () => page.click('[data-testid=feedback-fab]')],
      ['folder-grant', () => sendRunEvent({ type: 'error', blocked_folders: ['/tmp/ngoai-le'] })],
      ['sensitive-page', () => sendRunEvent({ type: 'error', error_code: 'sensitive_page_blocked', host: 'accounts.google.com', url: 'https://accounts.google.com/signin' })],
      ['browser-install', () => sendRunEvent({ type: 'error', code: 'engine_not_installed' })],
      ['sign-in-dialog', () => sendApplicationEvent(printedUrl, 'zolta-open-login', null)],
    ];
    for (const [testId, open] of dialogs) {
      const dialog = page.locator(`[data-testid=${testId}]`);
      await open();
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }

    // Two dialogs open: the one on top goes first.
    await sendApplicationEvent(printedUrl, 'zolta-open-login', null);
    await page.locator('[data-testid=sign-in-dialog]').waitFor();
    await sendApplicationEvent(printedUrl, 'zolta-open-feedback', { flow: 'chatgpt-ask', run: null });
    await page.locator('[data-testid=feedback-dialog]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=feedback-dialog]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-testid=sign-in-dialog]').isVisible(), true, 'Escape closed the dialog under the feedback dialog');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=sign-in-dialog]').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  const gatePage = await openPolicyGate();
  try {
    const gate = gatePage.page.locator('[data-testid=policy-gate]');
    await gate.waitFor();
    await gatePage.page.keyboard.press('Escape');
    // The gate has nothing that Escape could reach; it is still there after the key has been handled.
    await gatePage.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await gate.isVisible(), true);
  } finally {
    await gatePage.context.close();
  }
});
