// End-to-end tests of the interface with the keyboard and of its layers, in Debian's Chromium against the
// application started without a window: the modal layers hold the focus and leave the page behind inert (the
// policy gate, the feedback dialog), the page dialogs lie over the feedback button, toasts leave a dialog's
// buttons free in a small window, the library's thumbnails are buttons, and a flow whose cover cannot be shown
// keeps its letter. What opens on a click opens from the keyboard too: the flow cards and the recent cards, the
// Overview's rows, the runner's screenshots; and the focus goes on into the view they open. Commands go to the
// real application unless a test answers them in the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  answerCommands,
  answerWorkerRoutes,
  invokeCommand,
  launchChromium,
  libraryFolder,
  newTestPage,
  PIXEL_PNG,
  pastRunDetail,
  sendApplicationEvent,
  sendApplicationEventUntilShown,
  startApplication,
  STEP_TIMEOUT,
  stopApplication,
} from './support.mjs';

let started;
let browser;
let printedUrl;
let flowsDir;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startApplication({
    prefix: 'zolta-keyboard-test-',
    starterFlows: false,
    prepare: (dataHome) => {
      flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface (onboarding completed) with `answers` answering commands in the page; every command is
// recorded. The worker's engine check answers that the browser is installed, so that no banner moves the page;
// the worker's routes named in `workerRoutes` are answered in the page too, and their requests recorded.
// `beforeLoad(page)` runs before the page loads.
async function openInterface({ answers = {}, viewport, workerRoutes = {}, beforeLoad } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN', ...(viewport ? { viewport } : {}) });
  await beforeLoad?.(page);
  const calls = await answerCommands(page, answers);
  const workerRequests = await answerWorkerRoutes(
    page,
    printedUrl,
    { '/engine/test-connection': { ok: true }, ...workerRoutes },
    { only: (pathname) => pathname.startsWith('/engine/') || pathname in workerRoutes },
  );
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors, calls, workerRequests };
}

// Whether the focused element lies inside the element `selector` finds.
const focusInside = (page, selector) => page.evaluate((found) => document.querySelector(found)?.contains(document.activeElement) === true, selector);

// What the focused element is, for messages.
const focusedText = (page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');

// The element drawn at the centre of `locator`, described by whether it lies inside `selector`.
async function drawnInside(page, locator, selector) {
  const box = await locator.boundingBox();
  return page.evaluate(({ x, y, selector }) => document.elementFromPoint(x, y)?.closest(selector) !== null, { x: box.x + box.width / 2, y: box.y + box.height / 2, selector });
}

// Presses Tab (or `key`) until the element `locator` finds has the focus, at most `presses` times; whether it
// got it.
async function tabTo(page, locator, presses = 80, key = 'Tab') {
  const focused = () => locator.evaluate((element) => element === document.activeElement);
  for (let press = 0; press < presses && !(await focused()); press += 1) await page.keyboard.press(key);
  return focused();
}

// The focus ring drawn around an element: its outline's style and width.
const outlineOf = (locator) => locator.evaluate((element) => `${getComputedStyle(element).outlineStyle} ${getComputedStyle(element).outlineWidth}`);

// Lets the page handle what the last keys set going: two frames.
const settle = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

test('from the policy gate the keyboard never reaches the page behind it, and no command runs there', async () => {
  // The gate is held back until the shell's own start-up loads are over (their sequence ends with the proxies,
  // loaded once at start and once more when the finished onboarding hands over its page), so that every
  // command sent while it shows is one a key would have started, or one of the shell's polls.
  let showGate;
  const gateShown = new Promise((resolve) => (showGate = resolve));
  const { context, page, errors, calls } = await openInterface({
    answers: { get_policy_consent_status: () => gateShown.then(() => ({ accepted: false, currentVersion: 'v1.1' })) },
  });
  try {
    const startupOver = () => calls.filter((call) => call.cmd === 'list_proxies').length >= 2;
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=flow-card], .zs-empty').length > 0);
    for (const deadline = Date.now() + STEP_TIMEOUT; !startupOver(); await page.waitForResponse((response) => response.url().endsWith('/__bridge/invoke'))) {
      assert.ok(Date.now() < deadline, 'the start-up loads never ended');
    }
    showGate();
    const gate = page.locator('[data-testid=policy-gate]');
    await gate.waitFor();
    const shownPage = await page.getAttribute('.nav-btn.active', 'data-page');
    // A shortcut of the page listens on the document, as the diagrams' keys do: every key that reaches it is
    // written down, wherever it was pressed.
    await page.evaluate(() => {
      window.__keysBehind = [];
      document.addEventListener('keydown', (event) => window.__keysBehind.push(event.key));
    });
    assert.equal(await focusInside(page, '[data-testid=policy-gate]'), true, `the gate did not take the focus: ${await focusedText(page)}`);
    const commandsBefore = calls.length;

    for (let press = 1; press <= 40; press += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await focusInside(page, '[data-testid=policy-gate]'), true, `Tab ${press} left the gate for ${await focusedText(page)}`);
    }
    for (let press = 1; press <= 10; press += 1) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusInside(page, '[data-testid=policy-gate]'), true, `Shift+Tab ${press} left the gate for ${await focusedText(page)}`);
    }
    // Enter and Space where the Tabs left the focus act on the gate only: the box gets ticked, nothing else.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal(await gate.locator('[data-field=policy-reconsent]').isChecked(), true);

    // A click on the backdrop leaves the focus on the page's body; keys from there reach no handler behind.
    await page.mouse.click(5, 300);
    for (const key of ['Enter', 'Space', 'ArrowDown', 'Delete', 'q']) await page.keyboard.press(key);
    // The sidebar's buttons cannot even take the focus.
    const sidebarFocused = await page.evaluate(() => {
      const queue = document.querySelector('.nav-btn[data-page=settings]');
      queue?.focus();
      return document.activeElement === queue;
    });
    assert.equal(sidebarFocused, false, 'a sidebar button took the focus behind the gate');
    await page.keyboard.press('Tab');
    assert.equal(await focusInside(page, '[data-testid=policy-gate]'), true, 'Tab from the body did not go back into the gate');
    await settle(page);

    assert.deepEqual(await page.evaluate(() => window.__keysBehind), []);
    assert.equal(await page.getAttribute('.nav-btn.active', 'data-page'), shownPage, 'the page behind the gate changed');
    // Only the shell's own polls may run meanwhile; no key started a command. A poll of the worker that a busy
    // machine answers late asks the application for the worker's address again before it retries.
    const polls = new Set(['list_open_browsers', 'get_notifications', 'worker_status', 'get_worker_base_url']);
    assert.deepEqual(
      calls.slice(commandsBefore).map((call) => call.cmd).filter((cmd) => !polls.has(cmd)),
      [],
    );
    assert.equal(await gate.isVisible(), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the feedback dialog takes the focus, keeps it and gives it back to its button', async () => {
  const { context, page, errors } = await openInterface();
  try {
    const fab = page.locator('[data-testid=feedback-fab]');
    const dialog = page.locator('[data-testid=feedback-dialog]');
    // Opened with the keyboard: the focus moves to the description.
    await fab.focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'description');
    for (let press = 1; press <= 15; press += 1) {
      await page.keyboard.press(press % 4 === 0 ? 'Shift+Tab' : 'Tab');
      assert.equal(await focusInside(page, '[data-testid=feedback-dialog]'), true, `Tab ${press} left the dialog for ${await focusedText(page)}`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'feedback-fab');

    // Opened with the mouse, closed with its "Huỷ": the same.
    await fab.click();
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'description');
    await dialog.getByRole('button', { name: 'Huỷ', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'feedback-fab');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a new-profile dialog lies over the feedback button, which is inert under it', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=profiles]');
    await page.click('[data-action=add-profile]');
    const create = page.locator('[data-testid=create-profile]');
    await create.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.field), 'name');
    const fab = page.locator('[data-testid=feedback-fab]');
    assert.equal(await drawnInside(page, fab, '.zs-modal-backdrop'), true, 'the feedback button lies over the new-profile dialog');
    assert.equal(await fab.evaluate((button) => button.closest('[inert]') !== null), true, 'the feedback button stays live under the dialog');
    // Closed again, the dialog leaves the button live and the focus on the button that opened it.
    await page.keyboard.press('Escape');
    await create.waitFor({ state: 'detached' });
    assert.equal(await fab.evaluate((button) => button.closest('[inert]') === null), true);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'add-profile');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('of stacked dialogs only the top one is live, and closing it gives the focus back into the one below', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await sendApplicationEvent(printedUrl, 'zolta-open-login', null);
    const signIn = page.locator('[data-testid=sign-in-dialog]');
    await signIn.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'email');
    await page.keyboard.type('an@example.com');

    // A link opens the feedback dialog over it: the sign-in dialog is inert and out of Tab's reach.
    await sendApplicationEvent(printedUrl, 'zolta-open-feedback', { flow: 'tim-gia', run: null });
    const feedback = page.locator('[data-testid=feedback-dialog]');
    await feedback.waitFor();
    assert.equal(await focusInside(page, '[data-testid=feedback-dialog]'), true);
    assert.equal(await signIn.evaluate((dialog) => dialog.closest('[inert]') !== null), true, 'the sign-in dialog stays live under the feedback dialog');
    for (let press = 0; press < 12; press += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await focusInside(page, '[data-testid=feedback-dialog]'), true, `Tab ${press + 1} left the top dialog for ${await focusedText(page)}`);
    }
    // Enter on the top dialog's close button closes it alone.
    await feedback.getByRole('button', { name: 'Đóng' }).focus();
    await page.keyboard.press('Enter');
    await feedback.waitFor({ state: 'detached' });
    assert.equal(await signIn.isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'email');
    assert.equal(await signIn.locator('input[name=email]').inputValue(), 'an@example.com');
    assert.equal(await signIn.evaluate((dialog) => dialog.closest('[inert]') === null), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Whether the element `locator` finds has the focus.
const hasFocus = (locator) => locator.evaluate((element) => element === document.activeElement);

test("a profile row's menu follows the menu button pattern, and a dialog opened from it gives the focus back to its button", async () => {
  // A profile of a remote engine, whose menu has three items: its id to copy, the connection check, deleting it.
  const profile = await invoke('create_profile', { name: 'Cửa hàng', proxy: null, proxyId: null, browserType: 'chrome-remote', remoteProfileId: 'r1', remoteApiUrl: 'http://127.0.0.1:9', locale: null });
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=profiles]');
    const more = page.locator(`[data-profile-id="${profile.id}"] [data-action=more]`);
    const menu = page.locator('[data-testid=profile-menu]');
    const items = menu.getByRole('menuitem');
    assert.equal(await more.getAttribute('aria-haspopup'), 'menu');
    assert.equal(await more.getAttribute('aria-expanded'), 'false');

    // ArrowDown on the button opens the menu on its first item; the arrows go through the items and wrap around.
    await more.focus();
    await page.keyboard.press('ArrowDown');
    await menu.waitFor();
    assert.equal(await more.getAttribute('aria-expanded'), 'true');
    assert.equal(await more.getAttribute('aria-controls'), await menu.getAttribute('id'));
    const count = await items.count();
    assert.ok(count >= 2, `the menu has ${count} items`);
    const focusedItem = async () => {
      for (let index = 0; index < count; index += 1) if (await hasFocus(items.nth(index))) return index;
      return focusedText(page);
    };
    assert.equal(await focusedItem(), 0);
    const moves = [
      ['ArrowDown', 1],
      ['ArrowUp', 0],
      ['ArrowUp', count - 1],
      ['ArrowDown', 0],
      ['End', count - 1],
      ['Home', 0],
    ];
    for (const [key, expected] of moves) {
      await page.keyboard.press(key);
      assert.equal(await focusedItem(), expected, `after ${key}`);
    }

    // Escape closes it and gives the focus back to the button; Enter opens it on its first item.
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await hasFocus(more), true, `after Escape the focus went to ${await focusedText(page)}`);
    assert.equal(await more.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('Enter');
    await menu.waitFor();
    assert.equal(await focusedItem(), 0);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });

    // Tab and Shift+Tab close it and move on from its button, to where they would have gone from the button.
    const marker = () => page.evaluate(() => {
      const marked = document.activeElement;
      marked?.setAttribute('data-reached', '');
      return marked?.outerHTML.slice(0, 120) ?? 'nothing';
    });
    const reached = page.locator('[data-reached]');
    for (const key of ['Tab', 'Shift+Tab']) {
      await more.focus();
      await page.keyboard.press(key);
      const expected = await marker();
      await more.focus();
      await page.keyboard.press('Enter');
      await menu.waitFor();
      await page.keyboard.press(key);
      await menu.waitFor({ state: 'detached' });
      assert.equal(await hasFocus(reached), true, `after ${key} in the menu the focus went to ${await focusedText(page)}, not to ${expected}`);
      assert.equal(await more.getAttribute('aria-expanded'), 'false');
      await reached.evaluate((element) => element.removeAttribute('data-reached'));
    }
    await more.focus();

    // ArrowUp opens it on its last item, deleting the profile; the dialog it opens gives the focus back to the
    // menu's button, since the item has gone with the menu.
    await page.keyboard.press('ArrowUp');
    await menu.waitFor();
    assert.equal(await focusedItem(), count - 1);
    assert.equal(await items.nth(count - 1).textContent(), 'Xoá hồ sơ');
    await page.keyboard.press('Enter');
    const confirm = page.locator('[data-testid=delete-profile]');
    await confirm.waitFor();
    // A deletion starts on its cancel button, so that Enter cannot delete unread.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    assert.equal(await hasFocus(more), true, `the focus went to ${await focusedText(page)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await invoke('delete_profile', { id: profile.id });
  }
});

test('in a 1000 by 700 window an error toast leaves the feedback dialog\'s buttons free', async () => {
  const failure = 'Không đọc được thư mục kết quả.\nKiểm tra quyền của thư mục rồi thử lại.\nChi tiết: EACCES';
  const { context, page, errors } = await openInterface({
    viewport: { width: 1000, height: 700 },
    answers: {
      list_library_items: () => {
        throw failure;
      },
      get_queue_snapshot: () => {
        throw 'Hàng đợi không đọc được.';
      },
    },
  });
  try {
    await page.waitForFunction(() => document.querySelectorAll('.toast-error').length === 2);
    // The toasts lie over the corner button; the keyboard still opens the dialog.
    await page.locator('[data-testid=feedback-fab]').focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('[data-testid=feedback-dialog]');
    await dialog.waitFor();
    for (const name of ['Gửi', 'Huỷ', 'Đóng', 'Đính ảnh chụp màn hình']) {
      const button = dialog.getByRole('button', { name, exact: true });
      // A button of the scrolling body is brought into its view first, as a user would scroll to it.
      await button.scrollIntoViewIfNeeded();
      const box = await button.boundingBox();
      const hit = await page.evaluate(
        ({ x, y, name }) => {
          const found = document.elementFromPoint(x, y)?.closest('button');
          return found?.textContent?.trim() === name || found?.getAttribute('aria-label') === name;
        },
        { x: box.x + box.width / 2, y: box.y + box.height / 2, name },
      );
      assert.equal(hit, true, `"${name}" lies under a toast`);
    }
    await dialog.locator('textarea[name=description]').fill('Nút Gửi vẫn bấm được');
    await dialog.getByRole('button', { name: 'Huỷ', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.toast-error').count(), 2, 'the error toasts stay until they are closed');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a library picture is reached with Tab, previewed with Enter or Space, and takes the focus back', async () => {
  const day = await libraryFolder(printedUrl, '2026-03-02');
  writeFileSync(path.join(day, 'chup-man-hinh.png'), PIXEL_PNG);
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=library]');
    const thumbnail = page.locator('[data-testid=library-item]', { hasText: 'chup-man-hinh.png' }).locator('.zs-media-thumb');
    await thumbnail.waitFor();
    assert.equal(await thumbnail.getAttribute('aria-label'), 'Xem trước: chup-man-hinh.png');
    await page.locator('[data-testid=library] input[type=search]').focus();
    const onThumbnail = () => thumbnail.evaluate((element) => element === document.activeElement);
    for (let press = 0; press < 12 && !(await onThumbnail()); press += 1) await page.keyboard.press('Tab');
    assert.equal(await onThumbnail(), true, `Tab never reached the picture: ${await focusedText(page)}`);

    const preview = page.locator('[data-testid=library-preview]');
    for (const key of ['Enter', 'Space']) {
      await page.keyboard.press(key);
      await preview.locator('img').waitFor();
      assert.equal(await focusInside(page, '[data-testid=library-preview]'), true, `the preview did not take the focus: ${await focusedText(page)}`);
      await page.keyboard.press('Escape');
      await preview.waitFor({ state: 'detached' });
      assert.equal(await onThumbnail(), true, `the focus did not come back to the picture: ${await focusedText(page)}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a flow whose cover cannot be shown keeps its letter; a readable cover is drawn', async () => {
  const settings = await invoke('get_profile_settings');
  mkdirSync(settings.effectiveOutputDir, { recursive: true });
  const notPicture = path.join(settings.effectiveOutputDir, 'khong-phai-anh.png');
  writeFileSync(notPicture, 'this is no picture');
  const picture = path.join(settings.effectiveOutputDir, 'bia.png');
  writeFileSync(picture, PIXEL_PNG);
  const covers = {
    'bia-mat': { title: 'Mất ảnh bìa', cover: path.join(started.dataHome, 'khong-co.png'), letter: 'M' },
    'bia-hong': { title: 'Hỏng ảnh bìa', cover: notPicture, letter: 'H' },
    'bia-tot': { title: 'Tốt', cover: picture, letter: null },
  };
  for (const [id, { title, cover }] of Object.entries(covers)) {
    writeFileSync(path.join(flowsDir, `${id}.json`), JSON.stringify({ id, title, cover_image: cover, nodes: [] }));
  }
  const { context, page, errors } = await openInterface();
  try {
    for (const [id, { letter }] of Object.entries(covers)) {
      const cover = page.locator(`[data-testid=flow-card][data-flow-id=${id}] .zs-card-cover`);
      if (letter) {
        await cover.locator('[data-cover=letter]').waitFor();
        assert.equal(await cover.innerText(), letter);
        assert.equal(await cover.locator('img').count(), 0, `${id} still shows a broken picture`);
      } else {
        const image = cover.locator('img');
        await image.waitFor();
        assert.equal(await image.evaluate((element) => (element.complete ? element.naturalWidth : new Promise((resolve) => element.addEventListener('load', () => resolve(element.naturalWidth))))), 1);
      }
    }

    // The edit dialog's preview of a cover that cannot be shown is the letter too.
    await page.locator('[data-testid=flow-card][data-flow-id=bia-hong]').getByRole('button', { name: 'Sửa thông tin workflow' }).click();
    const edit = page.locator('[data-testid=edit-info-dialog]');
    await edit.locator('.zs-cover-preview [data-cover=letter]').waitFor();
    assert.equal(await edit.locator('.zs-cover-preview').innerText(), 'H');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// Flows the keyboard tests open; the first has run lately, so it stands in the recent strip too.
const KEYBOARD_FLOWS = {
  'dich-thuat': { id: 'dich-thuat', title: 'Dịch thuật', nodes: [{ id: 'dich', type: 'llm' }] },
  'viet-bai': { id: 'viet-bai', title: 'Viết bài', description: 'Viết một bài ngắn', nodes: [{ id: 'viet', type: 'llm' }] },
};
const addKeyboardFlows = () => {
  for (const [id, flow] of Object.entries(KEYBOARD_FLOWS)) writeFileSync(path.join(flowsDir, `${id}.json`), JSON.stringify(flow));
};

test('a flow opens from its card with Tab and Enter, a recent card with Space, and Tab goes on into the flow', async () => {
  addKeyboardFlows();
  const { context, page, errors } = await openInterface({
    workerRoutes: {
      '/runner/executions/flow-activity': { flows: [{ flow_id: 'dich-thuat', last_run_at: Math.floor(Date.now() / 1000) - 300, runs: 2, last_status: 'done' }] },
    },
  });
  try {
    const card = page.locator('[data-testid=flow-card][data-flow-id=viet-bai]');
    const open = card.getByRole('button', { name: 'Viết bài', exact: true });
    await open.waitFor();
    await page.locator('[data-testid=flow-search]').focus();
    assert.equal(await tabTo(page, open), true, `Tab never reached the flow card: ${await focusedText(page)}`);
    // The card draws the focus of its button as its own ring.
    assert.equal(await outlineOf(card), 'solid 2px');

    // The card's own buttons keep their keys: Enter on "edit" edits, and does not open the flow.
    const edit = card.getByRole('button', { name: 'Sửa thông tin workflow' });
    assert.equal(await tabTo(page, edit, 8), true, `Tab never reached the card's edit button: ${await focusedText(page)}`);
    await page.keyboard.press('Enter');
    const editDialog = page.locator('[data-testid=edit-info-dialog]');
    await editDialog.waitFor();
    await page.keyboard.press('Escape');
    await editDialog.waitFor({ state: 'detached' });
    assert.equal(await edit.evaluate((button) => button === document.activeElement), true, `the focus went to ${await focusedText(page)}`);
    assert.equal(await page.locator('[data-testid=flow-detail]').count(), 0, 'the edit button opened the flow');

    assert.equal(await tabTo(page, open, 4, 'Shift+Tab'), true, `Shift+Tab did not lead back to the flow: ${await focusedText(page)}`);
    await page.keyboard.press('Enter');
    await page.locator('[data-testid=flow-detail][data-flow-id=viet-bai]').waitFor();
    // The card went away with the list; the next Tab goes into the flow, not back to the top of the sidebar.
    await page.keyboard.press('Tab');
    assert.equal(await focusInside(page, '[data-testid=flow-detail]'), true, `Tab after opening went to ${await focusedText(page)}`);
    const back = page.locator('[data-testid=flow-detail]').getByRole('button', { name: 'Danh sách' });
    assert.equal(await tabTo(page, back, 4), true, `Tab never reached the back button: ${await focusedText(page)}`);
    await page.keyboard.press('Enter');

    const recent = page.locator('[data-testid=recent-card][data-flow-id=dich-thuat]');
    await recent.waitFor();
    assert.match(await recent.evaluate((button) => button.tagName), /^BUTTON$/);
    assert.equal(await tabTo(page, recent), true, `Tab never reached the recent card: ${await focusedText(page)}`);
    assert.equal(await outlineOf(recent), 'solid 2px');
    await page.keyboard.press('Space');
    await page.locator('[data-testid=flow-detail][data-flow-id=dich-thuat]').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the Overview\'s rows open their runs from the keyboard', async () => {
  addKeyboardFlows();
  const row = { run_id: 'r-phim', flow_id: 'viet-bai', flow_name: 'Viết bài', source: 'canvas', status: 'done', created_at: Math.floor(Date.now() / 1000) - 90, duration_ms: 1500 };
  const { context, page, errors, workerRequests } = await openInterface({
    workerRoutes: {
      '/runner/executions/overview': {
        week: { saved_ms: 60_000, total: 1, completed: 1 },
        month: { saved_ms: 60_000, total: 1, completed: 1 },
        all: { saved_ms: 60_000, total: 1, completed: 1 },
        daily: [],
        top_flows: [{ flow_id: 'viet-bai', flow_name: 'Viết bài', runs: 1, saved_ms: 60_000 }],
      },
      '/runner/executions': { executions: [row] },
      '/runner/executions/r-phim': pastRunDetail(row, KEYBOARD_FLOWS['viet-bai'], [
        { type: 'node_start', node_id: 'viet' },
        { type: 'node_done', node_id: 'viet', duration_ms: 20 },
      ]),
    },
  });
  const openOverview = async () => {
    await page.locator('.nav-btn[data-page=dashboard]').focus();
    await page.keyboard.press('Enter');
    await page.locator('[data-testid=overview-recent]').waitFor();
  };
  try {
    await openOverview();
    // The recent run's row holds a button, its flow's name, that opens the run.
    const runButton = page.locator('[data-testid=overview-recent] tr[data-run-id=r-phim]').getByRole('button', { name: 'Viết bài' });
    assert.equal(await runButton.getAttribute('title'), 'Xem lần chạy này');
    assert.equal(await tabTo(page, runButton), true, `Tab never reached the recent run: ${await focusedText(page)}`);
    assert.equal(await outlineOf(runButton), 'solid 2px');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid=replay][data-run-id=r-phim]').waitFor();
    assert.equal(await page.getAttribute('.nav-btn.active', 'data-page'), 'execution');
    await page.keyboard.press('Tab');
    assert.equal(await focusInside(page, '.workspace'), true, `Tab after opening the run went to ${await focusedText(page)}`);

    // The busiest flow's row opens the runs of that flow.
    await openOverview();
    const topFlow = page.locator('[data-testid=top-flow][data-flow-id=viet-bai]');
    assert.equal(await topFlow.evaluate((element) => element.tagName), 'BUTTON');
    await page.locator('.nav-btn[data-page=dashboard]').focus();
    assert.equal(await tabTo(page, topFlow), true, `Tab never reached the busiest flow: ${await focusedText(page)}`);
    const listsBefore = workerRequests.length;
    await page.keyboard.press('Space');
    await page.locator('[data-testid=run-row][data-run-id=r-phim]').waitFor();
    assert.ok(
      workerRequests.slice(listsBefore).some((request) => request.path.startsWith('/runner/executions?') && new URLSearchParams(request.path.split('?')[1]).get('flow_id') === 'viet-bai'),
      'the runs were not asked for the flow',
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a runner screenshot opens its full view with Enter, and Escape gives the focus back to it', async () => {
  addKeyboardFlows();
  // The run is started in the page, so that only the events sent below, which name it, move the runner along.
  let run_id = null;
  const { context, page, errors } = await openInterface({ answers: { run_workflow_json: (args) => { run_id = args.runId; return null; } } });
  try {
    await page.locator('[data-testid=flow-card][data-flow-id=viet-bai]').getByRole('button', { name: 'Viết bài', exact: true }).click();
    const run = page.locator('[data-testid=run-button]');
    await page.waitForFunction(() => document.querySelector('[data-testid=run-button]')?.disabled === false);
    await run.click();
    await page.locator('[data-testid=runner-view]').waitFor();
    await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'node_start', node_id: 'viet', run_id }, '[data-step=viet][data-state=running]');
    await sendApplicationEvent(printedUrl, 'runner-event', { type: 'screenshot', node_id: 'viet', data: PIXEL_PNG.toString('base64'), url: 'https://example.com/', run_id });
    const shot = page.locator('[data-testid=step-details] button[data-action=open-image]');
    await shot.waitFor();
    assert.equal(await shot.getAttribute('aria-label'), 'Xem ảnh lớn: Ảnh chụp lúc chạy');
    await page.locator('.runner-tab[data-tab=detail]').focus();
    assert.equal(await tabTo(page, shot, 20), true, `Tab never reached the screenshot: ${await focusedText(page)}`);
    assert.equal(await outlineOf(shot), 'solid 2px');

    await page.keyboard.press('Enter');
    const lightbox = page.locator('[data-testid=lightbox]');
    await lightbox.waitFor();
    assert.equal(await focusInside(page, '[data-testid=lightbox]'), true, `the full view did not take the focus: ${await focusedText(page)}`);
    assert.equal(await lightbox.locator('img').getAttribute('src'), `data:image/jpeg;base64,${PIXEL_PNG.toString('base64')}`);
    await page.keyboard.press('Escape');
    await lightbox.waitFor({ state: 'detached' });
    assert.equal(await shot.evaluate((button) => button === document.activeElement), true, `the focus went to ${await focusedText(page)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the tab lists select with the arrow keys, only the selected tab is a stop of the Tab key, and each controls its panel', async () => {
  addKeyboardFlows();
  await invoke('set_api_enabled', { enabled: true });
  const { context, page, errors } = await openInterface({ answers: { run_workflow_json: () => null } });
  try {
    const tabLists = [
      {
        where: "the API's tabs",
        open: async () => {
          await page.click('.nav-btn[data-page=settings]');
          await page.click('.settings-vtab-btn[data-tab=api]');
        },
        list: '.api-vtabs [role=tablist]',
        keys: ['ArrowDown', 'ArrowUp'],
      },
      {
        where: "the runner's side panel",
        open: async () => {
          await page.click('.nav-btn[data-page=runner]');
          await page.locator('[data-testid=flow-card][data-flow-id=viet-bai]').getByRole('button', { name: 'Viết bài', exact: true }).click();
          await page.waitForFunction(() => document.querySelector('[data-testid=run-button]')?.disabled === false);
          await page.click('[data-testid=run-button]');
          await page.locator('[data-testid=runner-view]').waitFor();
        },
        list: '.runner-panel-tablist',
        keys: ['ArrowRight', 'ArrowLeft'],
      },
    ];
    for (const { where, open, list, keys } of tabLists) {
      await open();
      const tabs = page.locator(`${list} [role=tab]`);
      await tabs.first().waitFor();
      const count = await tabs.count();
      // The tabs' state as a screen reader gets it: which is selected, which one Tab stops at, which has the
      // focus, and whether the panel is the selected tab's.
      const state = () =>
        page.$$eval(`${list} [role=tab]`, (found) => {
          const selected = found.findIndex((tab) => tab.getAttribute('aria-selected') === 'true');
          const panel = document.getElementById(found[selected]?.getAttribute('aria-controls') ?? '');
          return {
            selected,
            stops: found.filter((tab) => tab.tabIndex === 0).length,
            focused: found.indexOf(document.activeElement),
            panel: panel?.getAttribute('role') === 'tabpanel' && panel.getAttribute('aria-labelledby') === found[selected].id,
          };
        });
      assert.deepEqual({ ...(await state()), focused: 0 }, { selected: 0, stops: 1, focused: 0, panel: true }, where);
      await tabs.first().focus();
      const [next, previous] = keys;
      const moves = [
        [next, 1 % count],
        [previous, 0],
        [previous, count - 1],
        ['Home', 0],
        ['End', count - 1],
        [next, 0],
      ];
      for (const [key, expected] of moves) {
        await page.keyboard.press(key);
        await settle(page);
        assert.deepEqual(await state(), { selected: expected, stops: 1, focused: expected, panel: true }, `${where}: after ${key}`);
      }
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the notification panel's items follow its bell with Tab, and a panel opened by a notice's pop-up takes the focus", async () => {
  const item = { id: 'n1', kind: 'info', title: 'Bản cập nhật', body: 'Có phiên bản mới', created_at: new Date().toISOString(), read: false, link: null };
  const fresh = { ...item, id: 'n2', title: 'Tin mới' };
  let items = [item];
  // The page's clock is the test's, so that the next load of the notices comes when the test moves it on.
  const { context, page, errors } = await openInterface({
    beforeLoad: (page) => page.clock.install(),
    answers: { get_notifications: () => ({ account: true, unread_count: items.length, items }) },
  });
  try {
    const bell = page.locator('[data-testid=notification-bell]');
    const panel = page.locator('[data-testid=notification-panel]');
    const firstItem = panel.locator('.bell-item[data-id=n1]');
    await bell.focus();
    await page.keyboard.press('Enter');
    await firstItem.waitFor();
    assert.equal(await tabTo(page, firstItem, 3), true, `Tab from the bell went to ${await focusedText(page)}`);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await hasFocus(bell), true);

    // A notice that came meanwhile shows its pop-up; opening its item from there puts the pop-ups away as the
    // panel opens, and the panel's detail takes the focus instead of the page's body.
    items = [fresh, item];
    await page.clock.fastForward('05:01');
    const popup = page.locator('.notice-popup[data-id=n2]');
    await popup.waitFor();
    await popup.getByRole('button', { name: /Tin mới/ }).focus();
    await page.keyboard.press('Enter');
    await panel.locator('[data-testid=notification-detail]').waitFor();
    await settle(page);
    assert.equal(await focusInside(page, '[data-testid=notification-panel]'), true, `the focus went to ${await focusedText(page)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
