// End-to-end tests of the onboarding wizard in Debian's Chromium against the application started without a
// window. Each test opens a fresh browser context, so the wizard meets it as it meets a new user. Profile and
// policy commands go to the real application; the agent tool's commands are answered by the page, and so are
// the worker's direct routes (status, engine check and install, sample run), which the interface calls
// straight from the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invokeCommand, startApplication, stopApplication, launchChromium, answerCommands, answerWorkerRoutes, newTestPage } from './support.mjs';

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startApplication({ prefix: 'zolta-onboarding-test-' });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface in a fresh context. `worker` answers the worker's direct routes (path -> reply object,
// {status, body} or a function of the request body giving one); `answers` answers commands (name -> function
// of the arguments giving the value, or throwing a text); everything else goes to the application. Every
// worker request and every command is recorded.
async function openInterface({ worker = {}, answers = {}, beforeLoad, locale = 'vi-VN', viewport } = {}) {
  // A context without the onboarding preset: the wizard is what these tests open.
  const { context, page, errors } = await newTestPage(browser, { locale, ...(viewport ? { viewport } : {}) }, { preset: false });
  if (beforeLoad) await beforeLoad(page);
  const calls = await answerCommands(page, answers);
  const workerRequests = await answerWorkerRoutes(page, printedUrl, worker);
  await page.goto(printedUrl);
  return { context, page, errors, calls, workerRequests };
}

const called = (calls, cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const stepShown = (page, step) => page.waitForSelector(`[data-testid=onboarding][data-step="${step}"]`);
const ndjson = (...lines) => ({ status: 200, body: lines.map((line) => JSON.stringify(line)).join('\n') + '\n' });
const onboardingEntry = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('onboarding_v1')));

test('a new user walks through all eight steps, and Settings replays them', async () => {
  let sampleReply = { ok: true, output: { error_code: 'google_verification', error: 'Google muốn xác minh bạn không phải robot.' } };
  let lastSeen = 100;
  let registered = false;
  const { context, page, errors, calls, workerRequests } = await openInterface({
    worker: {
      '/worker-status': { ok: true },
      '/engine/test-connection': { ok: false, message: 'Chưa cài' },
      '/engine/install': ndjson(
        { stage: 'download', pct: 40, message_key: 'engine.install.downloading', downloaded_mb: 140, total_mb: 350 },
        { stage: 'done', ok: true, message: 'Đã cài' },
      ),
      '/runner/run-flow/demo-tim-google/sync': () => sampleReply,
    },
    answers: {
      get_mcp_enabled: () => false,
      set_mcp_enabled: (args) => args.enabled,
      mcp_agent_status: () => ({
        agents: [
          { name: 'claude', installed: true, registered, registrable: true, method: 'claude mcp add' },
          { name: 'codex', installed: false, registered: false, registrable: true, method: '' },
        ],
        server_command: ['zolta-mcp'],
      }),
      mcp_agent_setup: () => {
        registered = true;
        return { ok: true, results: [{ ok: true }] };
      },
      mcp_agent_last_seen: () => ({ at: lastSeen }),
    },
  });
  try {
    // Step 1: the wizard covers the shell; the language buttons switch the interface at once.
    await stepShown(page, 1);
    assert.equal(await page.textContent('[data-testid=ob-step-label]'), 'Bước 1/8');
    await page.click('[data-testid=onboarding] .lang-btn[data-locale=en]');
    await page.getByText('Welcome to Zolta').waitFor();
    await page.click('[data-testid=onboarding] .lang-btn[data-locale=vi]');
    await page.waitForSelector('[data-testid=worker-status][data-state=ready]');
    assert.ok(workerRequests.some((request) => request.path === '/worker-status' && request.token === undefined));
    await page.getByRole('button', { name: 'Bắt đầu' }).click();

    // Step 2: the engine is not installed; installing shows its progress and goes on by itself.
    await stepShown(page, 2);
    await page.waitForSelector('[data-testid=engine-card][data-status=offline]');
    assert.equal(await page.textContent('[data-action=skip]'), 'Để sau');
    await page.getByRole('button', { name: 'Cài trình duyệt' }).click();
    await stepShown(page, 3);
    assert.deepEqual(workerRequests.find((request) => request.path === '/engine/install').body, { engine_id: 'cloak' });

    // Step 3: no profile exists yet, so the step cannot be skipped; the new profile is created trimmed.
    assert.equal(await page.locator('[data-action=skip]').count(), 0);
    await page.fill('[data-field=profile-name]', '  Cá nhân ');
    await page.press('[data-field=profile-name]', 'Enter');
    await stepShown(page, 4);
    const [created] = called(calls, 'create_profile');
    assert.deepEqual(created, { name: 'Cá nhân', proxy: null, proxyId: null, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: 'en-US' });
    const { profileId } = (await onboardingEntry(page)).state;
    assert.match(profileId, /^p\d+$/);

    // A reload forgets the step but not the profile: the wizard resumes at the sample run.
    await page.reload();
    await stepShown(page, 4);

    // Step 4: Google's verification is a warning, not a success; the next run succeeds.
    const next = page.locator('[data-action=primary]');
    await page.click('[data-action=run-sample]');
    await page.waitForSelector('[data-testid=sample-verification]');
    assert.equal(await page.textContent('[data-testid=sample-verification]'), 'verified_userGoogle muốn xác minh bạn không phải robot.');
    assert.equal(await page.locator('[data-testid=ob-error]').count(), 0);
    assert.equal(await next.isDisabled(), true);
    const run = workerRequests.find((request) => request.path === '/runner/run-flow/demo-tim-google/sync');
    assert.ok(run.token, 'the sample run carries the worker token');
    assert.deepEqual(run.body, { profile_id: profileId, vars: { query: 'Zolta tự động hoá trình duyệt' }, headless: false });
    // A screenshot path as long as real ones are, without a space to break at, stays inside the result card.
    const shotPath = '/home/nguoi_dung/.local/share/com.quorvex.app/QuorvexData/resources/images/media/demo_tim_google_queue_qt_1797234982790_1_sync_demo_tim_google_1_shot.png';
    sampleReply = { ok: true, output: { title: 'Kết quả tìm kiếm', screenshot_path: shotPath } };
    await page.fill('[data-field=sample-input]', ' mèo ');
    await page.click('[data-action=run-sample]');
    await page.waitForSelector('[data-testid=sample-result]');
    assert.match(await page.textContent('[data-testid=sample-result]'), /Trang kết quả: Kết quả tìm kiếm.*shot\.png/);
    const spilling = await page.$eval('[data-testid=sample-result]', (card) =>
      [card, ...card.querySelectorAll('p')].filter((part) => part.scrollWidth > part.clientWidth).map((part) => part.textContent),
    );
    assert.deepEqual(spilling, []);
    assert.equal(await next.isDisabled(), false);
    await next.click();

    // Step 5: the integration is switched on; connecting waits until the agent calls the application.
    await stepShown(page, 5);
    await page.waitForSelector('[data-testid=agents] li[data-agent=claude]');
    assert.equal(await page.locator('[data-testid=agents] li').count(), 1);
    assert.deepEqual(called(calls, 'set_mcp_enabled'), [{ enabled: true }]);
    await page.click('[data-agent=claude] [data-action=connect]');
    await page.getByText('Đang chờ agent gọi tới Zolta…').waitFor();
    assert.deepEqual(called(calls, 'mcp_agent_setup'), [{ agent: 'claude' }]);
    lastSeen = 200;
    await page.waitForSelector('[data-testid=agent-verified]');
    await page.click('[data-action=primary]');

    // Step 6: going on without an account.
    await stepShown(page, 6);
    await page.click('[data-action=continue-guest]');

    // Step 7: the policy cannot be skipped and is recorded in its current version.
    await stepShown(page, 7);
    assert.equal(await page.locator('[data-action=skip]').count(), 0);
    const confirm = page.locator('[data-action=primary]');
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await page.locator('[data-testid=policy-block] strong').first().textContent(), 'tài khoản thật');
    await page.check('[data-field=policy-consent]');
    await confirm.click();
    await stepShown(page, 8);
    assert.deepEqual(called(calls, 'record_policy_consent'), [{ version: 'v1.1' }]);
    assert.equal((await invoke('get_policy_consent_status')).accepted, true);

    // Step 8: finishing opens the Workflows page and loads the profiles again.
    assert.match(await page.textContent('[data-testid=done-text]'), /^Bạn vừa chạy workflow đầu tiên/);
    const profilesReloaded = page.waitForRequest(
      (request) => new URL(request.url()).pathname === '/__bridge/invoke' && request.postDataJSON()?.cmd === 'list_profiles',
    );
    await page.getByRole('button', { name: 'Bắt đầu dùng Zolta' }).click();
    await page.waitForSelector('[data-testid=onboarding]', { state: 'detached' });
    await page.waitForSelector('.nav-btn.active[data-page=runner]');
    await profilesReloaded;
    assert.deepEqual(await onboardingEntry(page), { state: { completed: true, profileId }, version: 0 });

    // Settings replays the wizard from the first step although a profile is stored; a reload ends the replay.
    await page.click('.nav-btn[data-page=settings]');
    await page.getByRole('button', { name: 'Xem lại hướng dẫn onboarding' }).click();
    await stepShown(page, 1);
    await page.reload();
    await page.waitForSelector('.quorvex-shell .sidebar');
    await page.waitForSelector('.nav-btn.active[data-page=runner]');
    assert.equal(await page.locator('[data-testid=onboarding]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('failures stay on their step: a failed install offers a report, a failed profile shows its message', async () => {
  const { context, page, errors, calls } = await openInterface({
    worker: {
      '/worker-status': { ok: true },
      '/engine/test-connection': { ok: false, message: 'Chưa cài' },
      '/engine/install': ndjson({ stage: 'download', pct: 3 }, { stage: 'error', ok: false, message: 'Hết dung lượng đĩa' }),
    },
    answers: {
      create_profile: () => {
        throw 'Profile name cannot be empty';
      },
    },
  });
  try {
    await stepShown(page, 1);
    await page.click('[data-action=skip]');
    await stepShown(page, 2);
    await page.getByRole('button', { name: 'Cài trình duyệt' }).click();
    await page.waitForSelector('[data-testid=ob-error]');
    assert.match(await page.textContent('[data-testid=ob-error]'), /^Cài engine thất bại: Hết dung lượng đĩa/);
    assert.equal(await page.textContent('[data-action=primary]'), 'Thử lại');
    assert.equal(await page.textContent('[data-action=skip]'), 'Bỏ qua');
    assert.equal(await page.getAttribute('[data-testid=engine-card]', 'data-status'), 'offline');

    // The report button opens the feedback dialog above the wizard, with the error written in.
    await page.click('[data-action=report]');
    const feedback = page.locator('[data-testid=feedback-dialog]');
    await feedback.waitFor();
    assert.equal(await feedback.locator('textarea[name=description]').inputValue(), 'Cài engine thất bại: Hết dung lượng đĩa');
    await page.getByRole('button', { name: 'Huỷ', exact: true }).click();
    await feedback.waitFor({ state: 'detached' });

    await page.click('[data-action=skip]');
    await stepShown(page, 3);
    await page.fill('[data-field=profile-name]', 'Bán hàng');
    await page.click('[data-action=primary]');
    await page.waitForSelector('[data-testid=ob-error]');
    assert.equal(await page.textContent('[data-testid=ob-error]'), 'Không tạo được hồ sơ: Profile name cannot be empty');
    await page.waitForSelector('[data-testid=onboarding][data-step="3"]');
    assert.equal(called(calls, 'create_profile').length, 1);

    // Back keeps going back one step at a time; the first step has no back button.
    await page.click('[data-action=back]');
    await stepShown(page, 2);
    await page.click('[data-action=back]');
    await stepShown(page, 1);
    assert.equal(await page.locator('[data-action=back]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('without an answer from the worker the first step reports it after a minute, and turns ready when it answers', async () => {
  let workerUp = false;
  const { context, page, errors } = await openInterface({
    worker: { '/worker-status': () => (workerUp ? { ok: true } : { status: 503, body: 'starting' }) },
    beforeLoad: (page) => page.clock.install(),
  });
  try {
    await stepShown(page, 1);
    await page.waitForSelector('[data-testid=worker-status][data-state=starting]');
    const start = page.getByRole('button', { name: 'Bắt đầu' });
    assert.equal(await start.isDisabled(), true);
    // The minute is counted by a timer the step sets just after it is drawn; on a slow machine the drawing can
    // be seen before that timer exists, so the clock is moved on again until the minute has passed for it.
    for (let tries = 1; ; tries += 1) {
      await page.clock.fastForward(61_000);
      try {
        await page.waitForSelector('[data-testid=worker-status][data-state=failed]', { timeout: 5_000 });
        break;
      } catch (error) {
        if (tries === 5) throw error;
      }
    }
    assert.equal(await page.textContent('[data-testid=worker-status]'), 'cancelWorker chưa khởi động — thử restart app.');

    // Polling goes on: the next answer turns the step ready.
    workerUp = true;
    await page.clock.fastForward(2_100);
    await page.waitForSelector('[data-testid=worker-status][data-state=ready]');
    assert.equal(await start.isDisabled(), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the focus stays on "Chạy thử" while the sample runs, and goes on into the page shown when the wizard ends', async () => {
  const profile = await invoke('create_profile', { name: 'Bàn phím', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  // The run waits until the test ends it, so that the focus is looked at while it goes on.
  let endRun;
  // The run's request reaches the worker a moment after the button shows it running: the test ends the run only
  // once it has.
  let runArrived;
  const runReached = new Promise((resolve) => (runArrived = resolve));
  const runEnded = { ok: true, output: { title: 'Kết quả tìm kiếm', screenshot_path: '/tmp/shot.png' } };
  const { context, page, errors } = await openInterface({
    // The wizard resumes at the sample run, the profile already set up.
    beforeLoad: (page) =>
      page.addInitScript((id) => {
        if (localStorage.getItem('onboarding_v1') === null) localStorage.setItem('onboarding_v1', JSON.stringify({ state: { completed: false, profileId: id }, version: 0 }));
      }, profile.id),
    worker: {
      '/worker-status': { ok: true },
      '/engine/test-connection': { ok: true },
      '/runner/run-flow/demo-tim-google/sync': () =>
        new Promise((resolve) => {
          endRun = () => resolve(runEnded);
          runArrived();
        }),
    },
    answers: {
      get_mcp_enabled: () => true,
      mcp_agent_status: () => ({ agents: [], server_command: ['zolta-mcp'] }),
      mcp_agent_last_seen: () => ({ at: null }),
      // The consent stays the application's own; the other tests of this file need none recorded.
      record_policy_consent: () => null,
    },
  });
  const focusedAction = () => page.evaluate(() => document.activeElement?.getAttribute('data-action') ?? document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');
  try {
    await stepShown(page, 4);
    const runSample = page.locator('[data-action=run-sample]:not([disabled])');
    await runSample.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Đang chạy…' }).waitFor();
    assert.equal(await focusedAction(), 'run-sample', 'the focus left the button while the run goes on');
    // A second press while it runs starts nothing.
    await page.keyboard.press('Enter');
    await runReached;
    endRun();
    await page.waitForSelector('[data-testid=sample-result]');
    assert.equal(await focusedAction(), 'run-sample', 'the focus left the button when the run ended');

    await page.click('[data-action=primary]');
    await stepShown(page, 5);
    await page.click('[data-action=skip]');
    await stepShown(page, 6);
    await page.click('[data-action=continue-guest]');
    await stepShown(page, 7);
    await page.check('[data-field=policy-consent]');
    await page.click('[data-action=primary]');
    await stepShown(page, 8);
    await page.getByRole('button', { name: 'Bắt đầu dùng Zolta' }).focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=onboarding]', { state: 'detached' });
    await page.waitForSelector('.nav-btn.active[data-page=runner]');
    // The focus is on the page the wizard handed over, not the body: the next Tab goes on inside it.
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.workspace') !== null), true, `the focus went to ${await focusedAction()}`);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.closest('.workspace') !== null), true, `Tab went to ${await focusedAction()}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('delete_profile', { id: profile.id });
  }
});

for (const locale of ['vi-VN', 'en-US']) {
  test(`in a 400 by 800 window (${locale}) the account step shows both its choices whole, within the card`, async () => {
    const profile = await invoke('create_profile', { name: 'Hẹp', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
    const { context, page, errors } = await openInterface({
      locale,
      viewport: { width: 400, height: 800 },
      // The wizard resumes at the sample run, the profile already set up.
      beforeLoad: (page) =>
        page.addInitScript((id) => {
          if (localStorage.getItem('onboarding_v1') === null) localStorage.setItem('onboarding_v1', JSON.stringify({ state: { completed: false, profileId: id }, version: 0 }));
        }, profile.id),
      worker: {
        '/worker-status': { ok: true },
        '/engine/test-connection': { ok: true },
        '/runner/run-flow/demo-tim-google/sync': { ok: true, output: { title: 'Kết quả tìm kiếm', screenshot_path: '/tmp/shot.png' } },
      },
      answers: {
        get_mcp_enabled: () => true,
        mcp_agent_status: () => ({ agents: [], server_command: ['zolta-mcp'] }),
        mcp_agent_last_seen: () => ({ at: null }),
      },
    });
    try {
      await stepShown(page, 4);
      await page.click('[data-action=run-sample]:not([disabled])');
      await page.waitForSelector('[data-testid=sample-result]');
      await page.click('[data-action=primary]');
      await stepShown(page, 5);
      await page.click('[data-action=skip]');
      await stepShown(page, 6);
      // Each button shows all of its text, inside the wizard's card and the window.
      const cut = await page.$$eval('[data-testid=onboarding] button', (buttons) => {
        const card = document.querySelector('[data-testid=onboarding]').getBoundingClientRect();
        return buttons
          .filter((button) => button.getClientRects().length > 0)
          .filter((button) => {
            const box = button.getBoundingClientRect();
            return button.scrollWidth > button.clientWidth || box.left < Math.max(card.left, 0) || box.right > Math.min(card.right, window.innerWidth);
          })
          .map((button) => button.textContent);
      });
      assert.deepEqual(cut, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await invoke('delete_profile', { id: profile.id });
    }
  });
}
