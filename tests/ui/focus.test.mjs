// End-to-end tests of where the keyboard's focus goes, in Debian's Chromium against the application started without
// a window: the skip link is the first stop of the Tab key and takes the keyboard past the sidebar; a control that
// gives way to another (a profile's "Mở" to "Đóng", a run's "Chạy" to "Dừng", an agent's "Cài" to "Gỡ" after a
// wait) hands the focus to the one shown next, and the focus never falls to the page's body meanwhile; a queued
// task moved up keeps the focus on its card. Commands that would reach a browser, an agent or the queue are
// answered in the page, each held until the test lets it go where the state in between is looked at.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  answerCommands,
  answerWorkerRoutes,
  commandAnswered,
  focusedText,
  focusMovesTo,
  focusOnBody,
  focusReaches,
  invokeCommand,
  launchChromium,
  newTestPage,
  sendApplicationEvent,
  sendApplicationEventUntilShown,
  startApplication,
  stopApplication,
} from './support.mjs';

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startApplication({ prefix: 'zolta-focus-test-' });
  ({ printedUrl } = started);
  // The starter flows run in a browser, which needs a profile to run in.
  await invoke('create_profile', { name: 'Shop', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface (onboarding completed) with `answers` answering commands in the page; the worker's engine
// check answers that the browser is installed, so that no banner moves the page.
async function openInterface({ answers = {}, viewport } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN', ...(viewport ? { viewport } : {}) });
  await answerCommands(page, answers);
  await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true } }, { only: (pathname) => pathname.startsWith('/engine/') });
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors };
}

// A promise with its resolver, for a command the test answers when it chooses.
function held() {
  let release;
  const promise = new Promise((resolve) => (release = resolve));
  return { promise, release };
}

test('the first Tab stop is the skip link, shown while it has the focus, and it takes the keyboard to the page shown', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await page.locator('[data-testid=flow-card]').first().waitFor();
    await page.keyboard.press('Tab');
    const skip = page.locator('[data-testid=skip-link]');
    await focusReaches(page, skip, 'the skip link');
    assert.equal(await skip.textContent(), 'Bỏ qua đến nội dung chính');
    // Drawn inside the window while it has the focus, out of sight otherwise.
    const inView = () =>
      skip.evaluate((link) => {
        const box = link.getBoundingClientRect();
        return box.bottom > 0 && box.top >= 0 && box.right > 0 && box.left >= 0;
      });
    assert.equal(await inView(), true, 'the focused skip link is out of sight');

    const address = page.url();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.matches('.workspace'));
    // The link moves the focus itself: the page's address stays as it was.
    assert.equal(page.url(), address);
    assert.equal(await inView(), false, 'the skip link stays in sight without the focus');
    // The next Tab goes to the page's first control, past every button of the sidebar.
    const first = await page.evaluate(() => {
      const stops = [...document.querySelectorAll('.workspace button, .workspace input, .workspace select, .workspace a[href], .workspace [tabindex="0"]')];
      return stops.find((stop) => !stop.disabled && stop.getClientRects().length > 0)?.outerHTML;
    });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.outerHTML), first, `Tab went to ${await focusedText(page)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a profile's \"Mở\" hands the focus to \"Đóng\" once the browser is open, and \"Đóng\" back to \"Mở\"", async () => {
  const profile = await invoke('create_profile', { name: 'Cửa hàng', proxy: null, proxyId: null, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: null });
  let open = false;
  let opening = held();
  let closing = held();
  const { context, page, errors } = await openInterface({
    answers: {
      open_remote_profile_browser: async () => {
        await opening.promise;
        open = true;
        return profile.id;
      },
      close_profile_browser: async () => {
        await closing.promise;
        open = false;
        return null;
      },
      list_open_browsers: () => (open ? [{ profileId: profile.id, headless: false, tabs: 1, busy: 0 }] : []),
    },
  });
  try {
    await page.click('.nav-btn[data-page=profiles]');
    const row = page.locator(`[data-profile-id="${profile.id}"]`);
    const openButton = row.getByRole('button', { name: 'Mở hồ sơ Cửa hàng', exact: true });
    const closeButton = row.getByRole('button', { name: 'Đóng hồ sơ Cửa hàng', exact: true });

    await openButton.focus();
    await page.keyboard.press('Enter');
    // While the browser opens the button waits, disabled: the focus waits in the page, not on its body.
    await row.locator('[data-action=open]:disabled').waitFor();
    await page.waitForFunction(() => document.activeElement !== document.querySelector('[data-action=open]'));
    assert.equal(await focusOnBody(page), false, 'the focus fell to the body while the browser opened');
    opening.release();
    await focusMovesTo(page, closeButton, '"Đóng"');

    await page.keyboard.press('Enter');
    closing.release();
    await focusMovesTo(page, openButton, '"Mở" again');

    // The same with the mouse: a click is a press like any other.
    opening = held();
    closing = held();
    await openButton.click();
    opening.release();
    await focusMovesTo(page, closeButton, '"Đóng" after a click');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('delete_profile', { id: profile.id });
  }
});

test('a run\'s "Chạy" hands the focus to "Dừng", and "Dừng" to "Chạy" when the run ends', async () => {
  // The run is the page's own: only the events the test sends, which name it, move it along.
  let run_id = null;
  const { context, page, errors } = await openInterface({ answers: { run_workflow_json: (args) => { run_id = args.runId; return null; } } });
  try {
    await page.click('[data-testid=flow-card][data-flow-id=chatgpt-ask] .zs-card-body');
    await page.fill('[data-input=prompt]', 'Xin chào');
    const run = page.locator('[data-testid=run-button]:not([disabled])');
    await run.focus();
    await page.keyboard.press('Enter');
    const stop = page.locator('[data-testid=stop-button]');
    await focusMovesTo(page, stop, '"Dừng"');

    await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'node_start', node_id: 'open_browser', run_id }, '[data-step=open_browser][data-state=running]');
    await sendApplicationEvent(printedUrl, 'runner-event', { type: 'flow_done', success: true, run_id });
    const again = page.locator('.runner-toolbar').getByRole('button', { name: 'Chạy', exact: true });
    await focusMovesTo(page, again, 'the toolbar\'s "Chạy"');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an agent\'s "Cài" keeps the focus while it waits, disabled, and hands it to "Gỡ"', async () => {
  let registered = false;
  const setup = held();
  const { context, page, errors } = await openInterface({
    answers: {
      get_mcp_enabled: () => true,
      mcp_agent_status: () => ({
        agents: [
          { name: 'claude', installed: true, registered, registrable: true, method: 'claude mcp add' },
          { name: 'codex', installed: true, registered: false, registrable: true, method: 'codex mcp add' },
        ],
        server_command: ['zolta-mcp'],
      }),
      mcp_agent_last_seen: () => ({ at: null }),
      mcp_agent_setup: async () => {
        await setup.promise;
        registered = true;
        return { ok: true };
      },
    },
  });
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=mcp]');
    const row = page.locator('[data-testid=agent-table] tr[data-agent=claude]');
    const install = row.getByRole('button', { name: 'Cài Claude Code', exact: true });
    await install.focus();
    await page.keyboard.press('Enter');
    // Every row's button waits while one agent is set up.
    await row.locator('button:disabled', { hasText: 'Đang chạy…' }).waitFor();
    await page.waitForFunction(() => !document.activeElement?.closest('tr[data-agent=claude]'));
    assert.equal(await focusOnBody(page), false, 'the focus fell to the body while the agent was set up');
    setup.release();
    await focusMovesTo(page, row.getByRole('button', { name: 'Gỡ Claude Code', exact: true }), '"Gỡ"');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a queued task moved up and down keeps the focus on its card: on the button pressed while it can go on, else on the other', async () => {
  const task = (id) => ({ id, workflowId: 'gemini_generate_image', workflowName: 'Generate with Gemini', inputText: id, status: 'queued', createdAt: Date.now(), updatedAt: Date.now(), profileIds: [], logs: [] });
  let items = ['qt-a', 'qt-b', 'qt-c'].map(task);
  const snapshot = () => ({ items, runningTaskId: null, openBrowserProfileIds: [] });
  const { context, page, errors } = await openInterface({
    answers: {
      get_queue_snapshot: snapshot,
      move_queue_task: ({ id, newIndex }) => {
        const moved = items.find((item) => item.id === id);
        items = items.filter((item) => item !== moved);
        items.splice(newIndex, 0, moved);
        return null;
      },
    },
  });
  try {
    await page.click('.nav-btn[data-page=queue]');
    const order = () => page.$$eval('[data-testid=queue-list] [data-task-id]', (cards) => cards.map((card) => card.dataset.taskId));
    const button = (id, action) => page.locator(`[data-testid=queue-list] [data-task-id=${id}] [data-action=${action}]`);
    // The application tells the page of the new order with its queue event, as it does after a move.
    const pressAndReorder = async (expected) => {
      const moved = commandAnswered(page, 'move_queue_task');
      await page.keyboard.press('Enter');
      await moved;
      await sendApplicationEvent(printedUrl, 'queue-state-changed', snapshot());
      await page.waitForFunction((ids) => [...document.querySelectorAll('[data-testid=queue-list] [data-task-id]')].map((card) => card.dataset.taskId).join() === ids.join(), expected);
    };
    await button('qt-c', 'up').waitFor();
    await button('qt-c', 'up').focus();
    await pressAndReorder(['qt-a', 'qt-c', 'qt-b']);
    await focusReaches(page, button('qt-c', 'up'), '"Up" of the moved task');
    // First in the queue, the task cannot go higher: its "Down" takes the focus.
    await pressAndReorder(['qt-c', 'qt-a', 'qt-b']);
    assert.deepEqual(await order(), ['qt-c', 'qt-a', 'qt-b']);
    await focusReaches(page, button('qt-c', 'down'), '"Down" of the task now first');
    // Moved down again, its card is the one put elsewhere in the list: the focus stays on the button pressed.
    await pressAndReorder(['qt-a', 'qt-c', 'qt-b']);
    await focusReaches(page, button('qt-c', 'down'), '"Down" of the task moved down');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('in a dialog, a button disabled while its work runs leaves the focus in the dialog and gets it back when enabled', async () => {
  let signIn = held();
  const { context, page, errors } = await openInterface({
    answers: {
      login_email: async () => {
        await signIn.promise;
        throw 'Sai mật khẩu.';
      },
    },
  });
  try {
    await sendApplicationEventUntilShown(printedUrl, page, 'zolta-open-login', null, '[data-testid=sign-in-dialog]');
    const dialog = page.locator('[data-testid=sign-in-dialog]');
    await dialog.locator('input[name=email]').fill('an@example.com');
    await dialog.locator('input[name=password]').fill('mat-khau-sai');
    const submit = dialog.locator('.auth-submit');
    await submit.focus();
    await page.keyboard.press('Enter');
    await dialog.locator('.auth-submit:disabled').waitFor();
    await page.waitForFunction(() => !document.activeElement?.matches('.auth-submit'));
    assert.equal(await focusOnBody(page), false, 'the focus fell to the body while the sign-in ran');
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid=sign-in-dialog]').contains(document.activeElement)), true, `the focus left the dialog: ${await focusedText(page)}`);
    signIn.release();
    await focusMovesTo(page, dialog.locator('.auth-submit:not(:disabled)'), 'the enabled sign-in button');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('in a dialog, a button replaced by another hands it the focus: an extension\'s "Gỡ" and its confirmation', async () => {
  const profile = await invoke('create_profile', { name: 'Tiện ích', proxy: null, proxyId: null, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: null });
  const extensions = [
    { key: 'chan-quang-cao', name: 'Chặn quảng cáo', enabled: true },
    { key: 'dich-trang', name: 'Dịch trang', enabled: true },
  ];
  const { context, page, errors } = await openInterface({
    answers: {
      list_profiles: async () => (await invoke('list_profiles')).map((entry) => (entry.id === profile.id ? { ...entry, extensions } : entry)),
    },
  });
  try {
    await page.click('.nav-btn[data-page=profiles]');
    await page.locator(`[data-profile-id="${profile.id}"] [data-action=extensions]`).click();
    const panel = page.locator('[data-testid=extensions-panel]');
    const row = panel.locator('[data-ext-key=dich-trang]');
    const remove = row.getByRole('button', { name: 'Gỡ: Dịch trang', exact: true });
    await remove.focus();
    await page.keyboard.press('Enter');
    // The confirmation starts on its cancel button, so that a second Enter removes nothing.
    await focusMovesTo(page, row.getByRole('button', { name: 'Huỷ: Dịch trang', exact: true }), 'the confirmation\'s "Huỷ"');
    await page.keyboard.press('Enter');
    await focusMovesTo(page, remove, '"Gỡ" again');
    assert.equal(await panel.locator('[data-ext-key=chan-quang-cao]').getByRole('button', { name: 'Gỡ: Chặn quảng cáo', exact: true }).count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('delete_profile', { id: profile.id });
  }
});
