// End-to-end tests of the interface with the keyboard and of its layers, in Debian's Chromium against the
// application started without a window: the modal layers hold the focus and leave the page behind inert (the
// policy gate, the feedback dialog), the page dialogs lie over the feedback button, toasts leave a dialog's
// buttons free in a small window, the library's thumbnails are buttons, and a flow whose cover cannot be shown
// keeps its letter. Commands go to the real application unless a test answers them in the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { answerCommands, answerWorkerRoutes, invokeCommand, launchChromium, newTestPage, sendApplicationEvent, startApplication, stopApplication } from './support.mjs';

// A picture of one pixel, which every browser draws.
const PIXEL_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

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
// recorded. The worker's engine check answers that the browser is installed, so that no banner moves the page.
async function openInterface({ answers = {}, viewport } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN', ...(viewport ? { viewport } : {}) });
  const calls = await answerCommands(page, answers);
  await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true } }, { only: (pathname) => pathname.startsWith('/engine/') });
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors, calls };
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
    for (const deadline = Date.now() + 30_000; !startupOver(); await page.waitForResponse((response) => response.url().endsWith('/__bridge/invoke'))) {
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
    // Only the shell's own polls may run meanwhile; no key started a command.
    const polls = new Set(['list_open_browsers', 'get_notifications', 'worker_status']);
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

test('a dialog opened from a menu gives the focus back to the menu\'s button', async () => {
  const profile = await invoke('create_profile', { name: 'Cửa hàng', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  const { context, page, errors } = await openInterface();
  try {
    await page.click('.nav-btn[data-page=profiles]');
    const more = page.locator(`[data-profile-id="${profile.id}"] [data-action=more]`);
    await more.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Xoá hồ sơ' }).focus();
    await page.keyboard.press('Enter');
    const confirm = page.locator('[data-testid=delete-profile]');
    await confirm.waitFor();
    // A deletion starts on its cancel button, so that Enter cannot delete unread.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    assert.equal(await more.evaluate((button) => button === document.activeElement), true, `the focus went to ${await focusedText(page)}`);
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
  const settings = await invoke('get_profile_settings');
  const day = path.join(settings.effectiveOutputDir, '2026-03-02');
  mkdirSync(day, { recursive: true });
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
