// End-to-end tests of the account, notification, feedback and agent parts of the interface in Debian's
// Chromium against the application started without a window. The commands that would reach the account
// server or the agent tool are answered by the page's request interception (so nothing leaves the machine);
// every other command and every event goes to the real application.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { sendApplicationEvent, sendApplicationEventUntilShown, startApplication, stopApplication, launchChromium, newTestPage, answerCommands, callsMade, recordShown } from './support.mjs';

let started;
let browser;
let printedUrl;

const sendEvent = (event, payload) => sendApplicationEvent(printedUrl, event, payload);

before(async () => {
  started = await startApplication({
    prefix: 'zolta-account-test-',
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

// Opens the interface with the commands named in `answers` (name -> function of the arguments giving the
// value, or throwing a text for a failure) answered by the page; every call is recorded. `beforeLoad(page)`
// prepares the page before the interface loads.
async function openInterface(answers, { beforeLoad } = {}) {
  // The interface's texts are checked in Vietnamese, the language it picks for a Vietnamese browser.
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  const calls = await answerCommands(page, answers);
  await beforeLoad?.(page);
  await page.goto(printedUrl);
  return { context, page, errors, calls };
}

const NOT_SIGNED_IN = () => {
  throw 'Chưa đăng nhập.';
};
const EMPTY_FEED = () => ({ account: false, items: [], unread_count: 0 });

test('the sign-in dialog checks its fields, signs in and the account screen shows the profile', async () => {
  let profile = null;
  const { context, page, errors, calls } = await openInterface({
    get_account_profile: () => profile ?? NOT_SIGNED_IN(),
    get_session_expired: () => false,
    get_secret_storage: () => 'file',
    get_notifications: EMPTY_FEED,
    login_email: (args) => {
      if (args.password !== ' long pass ') throw 'Sai mật khẩu';
      profile = { id: 'u1', email: args.email, name: 'Nguyễn An' };
    },
    register_email: () => undefined,
    logout: () => {
      profile = null;
    },
  });
  try {
    await page.click('.account-card');
    await page.waitForSelector('[data-testid=account-signed-out]');

    // The shell's "zolta-open-login" opens the dialog; register refuses a nine-character password locally.
    await sendApplicationEventUntilShown(printedUrl, page, 'zolta-open-login', null, '[data-testid=sign-in-dialog]');
    const dialog = page.locator('[data-testid=sign-in-dialog]');
    await page.getByRole('button', { name: 'Chưa có tài khoản? Đăng ký' }).click();
    await page.waitForSelector('[data-testid=sign-in-dialog][data-mode=register]');
    await dialog.locator('input[name=email]').fill('an@example.com');
    await dialog.locator('input[name=password]').fill('123456789');
    await dialog.locator('input[name=confirmPassword]').fill('123456789');
    await dialog.locator('input[name=confirmPassword]').press('Enter');
    assert.equal(await page.textContent('[data-testid=auth-error]'), 'Mật khẩu phải có ít nhất 10 ký tự.');
    assert.equal(calls.filter((call) => call.cmd === 'register_email').length, 0);

    // Switching back keeps the e-mail and clears the password; a failure shows the message in the template.
    await page.getByRole('button', { name: 'Đã có tài khoản? Đăng nhập' }).click();
    assert.equal(await dialog.locator('input[name=email]').inputValue(), 'an@example.com');
    assert.equal(await dialog.locator('input[name=password]').inputValue(), '');
    await dialog.locator('input[name=email]').fill('  an@example.com ');
    await dialog.locator('input[name=password]').fill('wrong');
    await dialog.locator('input[name=password]').press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-testid=auth-error]')?.textContent === 'Đăng nhập thất bại: Sai mật khẩu');

    await dialog.locator('input[name=password]').fill(' long pass ');
    await page.getByRole('button', { name: 'Đăng nhập', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual((await callsMade(calls, 'login_email', 2)).at(-1), { email: 'an@example.com', password: ' long pass ' });

    // The screen reloads on the sign-in event and the sidebar card shows the account.
    await page.waitForSelector('[data-testid=account-signed-in]');
    assert.equal(await page.textContent('[data-testid=account-email]'), 'an@example.com');
    await page.waitForSelector('.account-card[data-signed-in=true]');
    assert.equal(await page.textContent('.account-card .account-avatar'), 'NA');
    // Without a Secret Service the session sits in a file, and the screen says so.
    assert.match(await page.textContent('[data-testid=secrets-in-file]'), /^Máy này không có Secret Service/);

    // A name typed back to the saved one hides the save buttons.
    const name = page.locator('input[name=displayName]');
    await name.fill('Nguyễn Bình');
    await page.getByRole('button', { name: 'Lưu', exact: true }).waitFor();
    await name.fill('Nguyễn An');
    assert.equal(await page.getByRole('button', { name: 'Lưu', exact: true }).count(), 0);

    await page.getByRole('button', { name: 'Đăng xuất' }).click();
    await page.waitForSelector('[data-testid=account-signed-out]');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a press on the account card while the version still loads opens the account screen', async () => {
  // The version arrives while the button is held: the card must not move from under the pointer.
  let answerVersion;
  const version = new Promise((resolve) => (answerVersion = resolve));
  const { context, page, errors } = await openInterface({
    get_account_profile: NOT_SIGNED_IN,
    get_notifications: EMPTY_FEED,
    'plugin:app|version': () => version,
  });
  try {
    const card = page.locator('.account-card');
    const box = await card.boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    answerVersion('9.9.9');
    await page.waitForSelector('button.version-btn');
    const now = await card.boundingBox();
    assert.ok(y >= now.y && y <= now.y + now.height, `the card moved from under the pointer: ${JSON.stringify(box)} to ${JSON.stringify(now)}`);
    await page.mouse.up();
    await page.waitForSelector('[data-testid=account-signed-out]');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the sign-in dialog opens clean every time', async () => {
  const { context, page, errors } = await openInterface({
    get_account_profile: NOT_SIGNED_IN,
    get_notifications: EMPTY_FEED,
    register_email: () => {
      throw 'Email đã được dùng';
    },
  });
  try {
    await sendApplicationEventUntilShown(printedUrl, page, 'zolta-open-login', null, '[data-testid=sign-in-dialog]');
    const dialog = page.locator('[data-testid=sign-in-dialog]');
    await page.getByRole('button', { name: 'Chưa có tài khoản? Đăng ký' }).click();
    await dialog.locator('input[name=name]').fill('Nguyễn An');
    await dialog.locator('input[name=email]').fill('an@example.com');
    await dialog.locator('input[name=password]').fill('mật khẩu dài');
    await dialog.locator('input[name=confirmPassword]').fill('mật khẩu dài');
    await dialog.locator('input[name=confirmPassword]').press('Enter');
    await dialog.locator('[data-testid=auth-error]', { hasText: 'Đăng ký thất bại: Email đã được dùng' }).waitFor();
    await dialog.getByRole('button', { name: 'Đóng' }).click();
    await dialog.waitFor({ state: 'detached' });

    // Opened again: no old error and nothing typed but the e-mail.
    await sendEvent('zolta-open-login', null);
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('data-mode'), 'login');
    assert.equal(await dialog.locator('[data-testid=auth-error]').count(), 0);
    assert.deepEqual(
      await dialog.locator('input').evaluateAll((inputs) => inputs.map((input) => [input.name, input.value])),
      [['email', 'an@example.com'], ['password', '']],
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the bell shows the feed, opens an item and marks it read', async () => {
  const items = [
    { id: 'n1', kind: 'new_flow', title: 'Flow mới: Tìm giá', body: 'Đã có trên Kho flow', link: 'zolta://store/tim-gia', created_at: new Date().toISOString(), read: false },
    { id: 'n2', kind: 'announcement', title: 'Bảo trì', body: 'Tối nay', link: null, created_at: '2025-01-02T03:04:05Z', read: true },
  ];
  const { context, page, errors, calls } = await openInterface({
    get_account_profile: () => ({ id: 'u1', email: 'an@example.com', name: 'An' }),
    get_session_expired: () => false,
    get_notifications: () => ({ account: true, items, unread_count: 1 }),
    mark_notifications_read: () => 0,
  });
  try {
    const bell = page.locator('[data-testid=notification-bell]');
    await page.waitForFunction(() => document.querySelector('[data-testid=notification-bell] .nav-badge')?.textContent === '1');
    await bell.click();
    const panel = page.locator('[data-testid=notification-panel]');
    await panel.waitFor();
    assert.match(await panel.textContent(), /Hôm nay.*Flow mới: Tìm giá.*Vừa xong.*Trước đó.*Bảo trì/);
    await panel.locator('.bell-item[data-id=n1]').click();
    await page.waitForSelector('[data-testid=notification-detail]');
    await page.waitForFunction(() => !document.querySelector('[data-testid=notification-bell] .nav-badge'));
    assert.deepEqual((await callsMade(calls, 'mark_notifications_read'))[0], { ids: ['n1'], all: false });
    await page.getByRole('button', { name: 'Xem flow' }).waitFor();

    // Escape leaves the detail first, then closes the panel.
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Đánh dấu đã đọc hết' }).count();
    await panel.locator('.bell-item[data-id=n2]').waitFor();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the feedback dialog sends the trimmed description with the context', async () => {
  const { context, page, errors, calls } = await openInterface({
    get_account_profile: NOT_SIGNED_IN,
    get_notifications: EMPTY_FEED,
    get_feedback_context: () => ({ appVersion: '1.2.3', os: 'linux', workerLogTail: 'line 1\nline 2' }),
    submit_feedback: () => undefined,
  });
  try {
    // Error toasts of the stand-in-free start may lie over the corner button; the button itself is what is tested.
    await page.locator('[data-testid=feedback-fab]').dispatchEvent('click');
    const dialog = page.locator('[data-testid=feedback-dialog]');
    await dialog.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=feedback-dialog] textarea[name=logTail]')?.value === 'line 1\nline 2');
    const send = page.getByRole('button', { name: 'Gửi', exact: true });
    // Without a description, or with spaces only, there is nothing to send.
    assert.equal(await send.isDisabled(), true);
    await dialog.locator('textarea[name=description]').fill('   ');
    assert.equal(await send.isDisabled(), true);
    await dialog.locator('textarea[name=description]').fill('  Nút chạy không phản hồi  ');
    assert.equal(await send.isDisabled(), false);
    await dialog.locator('textarea[name=logTail]').fill('edited');
    // The thanks come as a toast that closes by itself: recorded from before the send.
    const toasts = await recordShown(page, '.toast-stack');
    await send.click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual((await callsMade(calls, 'submit_feedback'))[0], {
      description: 'Nút chạy không phản hồi',
      screenshotBase64: null,
      appVersion: '1.2.3',
      os: 'linux',
      workerLogTail: 'edited',
    });
    await toasts.waitFor(/Đã gửi báo cáo, cảm ơn bạn!/);

    // The deep link's event with an unsafe flow id opens the dialog without a prefill.
    await sendEvent('zolta-open-feedback', { flow: 'bad id', run: 'r1' });
    await dialog.waitFor();
    assert.equal(await dialog.locator('textarea[name=description]').inputValue(), '');
    await page.getByRole('button', { name: 'Huỷ', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await sendEvent('zolta-open-feedback', { flow: 'tim-gia', run: 'r1' });
    await dialog.waitFor();
    assert.match(await dialog.locator('textarea[name=description]').inputValue(), /^Flow: tim-gia\nLần chạy: r1\n\nMô tả thêm/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Writes into the page's `storeCalls`, in the order the page saw them, when each Flow Store command was sent and
// when its answer came.
function followStoreCalls(page) {
  return page.addInitScript(() => {
    window.storeCalls = [];
    const send = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const cmd = String(input).endsWith('/__bridge/invoke') && typeof init?.body === 'string' ? JSON.parse(init.body).cmd : '';
      const watched = cmd.startsWith('store_');
      if (watched) window.storeCalls.push(`sent ${cmd}`);
      try {
        return await send(input, init);
      } finally {
        if (watched) window.storeCalls.push(`answered ${cmd}`);
      }
    };
  });
}

test('a sign-in refreshes the store catalog and then checks for updates; failed refreshes are told in the console', async () => {
  const warned = (text) => (message) => message.type() === 'warning' && message.text().startsWith(text);
  let warnedAtStart;
  const { context, page, errors } = await openInterface(
    {
      get_account_profile: NOT_SIGNED_IN,
      get_notifications: EMPTY_FEED,
      store_cached_catalog: () => [],
      store_list_catalog: () => {
        throw 'Mất mạng';
      },
      store_installed: () => [],
      store_check_updates: () => [],
    },
    {
      beforeLoad: (page) => {
        warnedAtStart = page.waitForEvent('console', warned('store refresh (silent) failed'));
        return followStoreCalls(page);
      },
    },
  );
  try {
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await warnedAtStart;
    await page.waitForFunction(() => window.storeCalls.includes('answered store_check_updates'));
    const atStart = await page.evaluate(() => window.storeCalls.length);

    const warnedAfterSignIn = page.waitForEvent('console', warned('store refresh after login failed'));
    await sendEvent('zolta-login-complete', null);
    await warnedAfterSignIn;
    await page.waitForFunction((from) => window.storeCalls.slice(from).includes('answered store_check_updates'), atStart);
    const afterSignIn = await page.evaluate((from) => window.storeCalls.slice(from), atStart);
    assert.ok(
      afterSignIn.indexOf('sent store_check_updates') > afterSignIn.indexOf('answered store_list_catalog'),
      `the check did not wait for the refresh: ${afterSignIn.join(', ')}`,
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the settings tabs connect agents and switch desktop notices', async () => {
  let registered = false;
  const { context, page, errors, calls } = await openInterface({
    get_account_profile: NOT_SIGNED_IN,
    get_notifications: EMPTY_FEED,
    get_mcp_enabled: () => true,
    mcp_agent_status: () => ({
      agents: [
        { name: 'claude', installed: true, registered, registrable: true, method: 'claude mcp add' },
        { name: 'codex', installed: false, registered: false, registrable: true, method: '' },
        { name: 'kiro', installed: true, registered: false, registrable: false, method: '' },
      ],
      server_command: ['/opt/Zolta App/zolta-mcp', '--stdio'],
    }),
    mcp_agent_setup: () => {
      registered = true;
      return { ok: true, results: [{ ok: true }] };
    },
  });
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=mcp]');
    await page.waitForSelector('[data-testid=agent-table]');
    assert.deepEqual(await page.$$eval('[data-testid=agent-table] tbody tr', (rows) => rows.map((row) => row.getAttribute('data-agent'))), ['claude', 'kiro']);
    assert.equal(await page.locator('tr[data-agent=kiro] button').isDisabled(), true);
    const prompt = await page.locator('[data-testid=agent-prompt] textarea').inputValue();
    assert.ok(prompt.includes("claude mcp add zolta -- '/opt/Zolta App/zolta-mcp' --stdio"));
    assert.ok(prompt.includes('command = "/opt/Zolta App/zolta-mcp"'));

    await page.locator('tr[data-agent=claude] button').click();
    await page.waitForFunction(() => document.querySelector('[data-testid=agent-note]')?.textContent.startsWith('Đã cắm vào Claude Code.'));
    assert.deepEqual((await callsMade(calls, 'mcp_agent_setup'))[0], { agent: 'claude' });
    await page.waitForFunction(() => document.querySelector('tr[data-agent=claude] button')?.textContent === 'Gỡ');
    await page.getByText('Thử xem chạy chưa').waitFor();

    // Desktop notices: off dims the categories and survives a reload.
    await page.click('.settings-vtab-btn[data-tab=notifications]');
    const tab = page.locator('[data-testid=desktop-notify-tab]');
    await tab.waitFor();
    await tab.getByRole('switch', { name: 'Thông báo trên màn hình' }).click();
    await page.waitForSelector('[data-testid=desktop-notify-tab] [data-dimmed=true]');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('zolta.desktop-notifications')));
    assert.equal(stored.state.consent, 'off');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Records, from before the page's first script, every toast added to the page and whether the live region that
// holds it was already in the page: a screen reader speaks only of changes inside a region it knew before.
function recordToastRegions(page) {
  return page.addInitScript(() => {
    window.toastsSeen = [];
    const known = new WeakSet();
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (!(node instanceof Element)) continue;
          for (const toast of [node, ...node.querySelectorAll('.toast')].filter((element) => element.matches('.toast'))) {
            const region = toast.closest('[aria-live]');
            window.toastsSeen.push({ text: toast.querySelector('.toast-title')?.textContent ?? '', regionBefore: region !== null && known.has(region) });
          }
        }
      }
      for (const region of document.querySelectorAll('[aria-live]')) known.add(region);
    }).observe(document, { childList: true, subtree: true });
  });
}

test("the sidebar's account card shows the name just saved, without a reload", async () => {
  const saved = { id: 'u1', email: 'an@example.com', name: 'Nguyễn An' };
  // The profile call keeps answering the old name: only the save itself can tell the card.
  const { context, page, errors, calls } = await openInterface({
    get_account_profile: () => saved,
    get_session_expired: () => false,
    get_secret_storage: () => 'keyring',
    get_notifications: EMPTY_FEED,
    update_account_name: (args) => ({ ...saved, name: args.name }),
  });
  try {
    await page.waitForSelector('.account-card[data-signed-in=true]');
    assert.equal(await page.textContent('.account-card .account-name'), 'Nguyễn An');
    await page.click('.account-card');
    await page.waitForSelector('[data-testid=account-signed-in]');
    await page.locator('input[name=displayName]').fill('Trần Bình Minh');
    await page.getByRole('button', { name: 'Lưu', exact: true }).click();
    assert.deepEqual(await callsMade(calls, 'update_account_name'), [{ name: 'Trần Bình Minh' }]);
    // The screen says the name was saved; the card has it by then.
    await page.waitForSelector('.account-ok');
    assert.equal(await page.textContent('.account-card .account-name'), 'Trần Bình Minh');
    assert.equal(await page.textContent('.account-card .account-avatar'), 'TM');
    assert.equal(await page.getAttribute('.account-card', 'title'), 'Trần Bình Minh');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("an update installed from a store flow's detail leaves the banner and the badge, and the first toast is announced", async () => {
  const FLOW = { slug: 'dang-bai', name: 'Đăng bài', description: 'Đăng một bài viết', category: 'social', latest_version: '2.0.0', updated_at: '2026-02-01T00:00:00Z' };
  const DETAIL = { ...FLOW, versions: [{ version: '2.0.0', changelog: 'Sửa nút Đăng', published_at: '2026-02-01T00:00:00Z' }, { version: '1.0.0', changelog: 'Bản đầu', published_at: '2026-01-01T00:00:00Z' }] };
  const entry = (version) => ({ slug: FLOW.slug, flow_id: FLOW.slug, version, installed_at: 1, locally_modified: false, warnings: [] });
  let installed = entry('1.0.0');
  const { context, page, errors, calls } = await openInterface(
    {
      get_account_profile: NOT_SIGNED_IN,
      get_notifications: EMPTY_FEED,
      store_cached_catalog: () => ({ flows: [FLOW] }),
      store_list_catalog: () => ({ flows: [FLOW] }),
      store_cached_flow: () => null,
      store_get_flow: () => DETAIL,
      store_installed: () => [installed],
      // The check knows of the new version until the end of this test: only the install may clear it.
      store_check_updates: () => [{ slug: FLOW.slug, latest_version: '2.0.0', changelog: 'Sửa nút Đăng', published_at: '2026-02-01T00:00:00Z', can_update: true }],
      store_preview_update: () => [],
      store_list_edits: () => [],
      store_list_backups: () => [],
      store_install_flow: (args) => {
        installed = entry(args.version);
        return installed;
      },
    },
    {
      beforeLoad: async (page) => {
        await recordToastRegions(page);
        // Updates wait for the user: automatic updates are off.
        await page.addInitScript(() => localStorage.setItem('zolta.flow-auto-update', JSON.stringify({ state: { enabled: false }, version: 0 })));
      },
    },
  );
  try {
    const badge = page.locator('.nav-btn[data-page=store] .nav-badge');
    await badge.waitFor();
    assert.equal(await badge.textContent(), '1');
    // The update check's notice is the page's first toast; its region stood before it.
    await page.locator('.toast', { hasText: '1 workflow có bản mới cần bạn xem' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.toastsSeen), [{ text: '1 workflow có bản mới cần bạn xem', regionBefore: true }]);

    await page.click('.nav-btn[data-page=store]');
    await page.waitForSelector('[data-testid=store-updates-banner]');
    await page.click('[data-testid=store-card][data-slug=dang-bai]');
    await page.click('[data-testid=store-detail] [data-testid=store-install]');
    assert.deepEqual(await callsMade(calls, 'store_install_flow'), [{ slug: FLOW.slug, version: '2.0.0', overwrite: true }]);
    await page.locator('[data-testid=store-detail] .zst-done').waitFor();
    assert.equal(await page.locator('[data-testid=store-updates-banner]').count(), 0);
    assert.equal(await badge.count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
