// End-to-end tests of how the interface holds together in both themes and in small windows, in Debian's
// Chromium against the application started without a window: colours that stay readable in the dark theme,
// and dialogs and screens whose parts keep their size when the window is short or the page is wide. The
// commands that would reach the account server are answered by the page's request interception.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { answerCommands, launchChromium, newTestPage, sendApplicationEventUntilShown, startApplication, stopApplication } from './support.mjs';

let started;
let browser;
let printedUrl;

before(async () => {
  started = await startApplication({
    prefix: 'zolta-layout-test-',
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

const SIGNED_OUT = () => {
  throw 'Chưa đăng nhập.';
};
const EMPTY_FEED = () => ({ account: false, items: [], unread_count: 0 });

// Opens the interface in Vietnamese with the given theme and window size; `answers` answers commands in the
// page (name -> function of the arguments).
async function openInterface({ theme = 'light', width = 1280, height = 800, answers = {} } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN', viewport: { width, height } });
  await context.addInitScript((mode) => {
    window.localStorage.setItem('zolta.theme', JSON.stringify({ state: { mode }, version: 0 }));
  }, theme);
  await answerCommands(page, { get_account_profile: SIGNED_OUT, get_notifications: EMPTY_FEED, ...answers });
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors };
}

// The contrast ratio (WCAG) between an element's text colour and the colour behind it, with every translucent
// background on the way to the page composited in.
function contrastOf(page, selector) {
  return page.$eval(selector, (element) => {
    const parse = (text) => {
      const srgb = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
      if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, srgb[4] === undefined ? 1 : Number(srgb[4])];
      const rgb = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
      if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Number(rgb[4])];
      throw new Error(`unreadable colour ${text}`);
    };
    const over = (top, bottom) => [0, 1, 2].map((index) => top[index] * top[3] + bottom[index] * (1 - top[3])).concat(1);
    const layers = [];
    for (let node = element; node; node = node.parentElement) layers.push(parse(getComputedStyle(node).backgroundColor));
    let behind = [255, 255, 255, 1];
    for (const layer of layers.reverse()) behind = over(layer, behind);
    const text = over(parse(getComputedStyle(element).color), behind);
    const luminance = (colour) =>
      colour
        .slice(0, 3)
        .map((channel) => channel / 255)
        .map((channel) => (channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4))
        .reduce((sum, channel, index) => sum + channel * [0.2126, 0.7152, 0.0722][index], 0);
    const [light, dark] = [luminance(text), luminance(behind)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  });
}

test('the flow cards\' action icons stay readable in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const { context, page, errors } = await openInterface({ theme });
    try {
      await page.waitForSelector('[data-testid=flow-card] .zs-card-actions .zs-icon-btn');
      const ratio = await contrastOf(page, '[data-testid=flow-card] .zs-card-actions .zs-icon-btn');
      assert.ok(ratio >= 4.5, `${theme}: contrast ${ratio.toFixed(2)}:1`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

test('the sign-in dialog keeps its buttons whole in a short window', async () => {
  const { context, page, errors } = await openInterface({ width: 800, height: 520 });
  try {
    await sendApplicationEventUntilShown(printedUrl, page, 'zolta-open-login', null, '[data-testid=sign-in-dialog]');
    await page.getByRole('button', { name: 'Chưa có tài khoản? Đăng ký' }).click();
    await page.waitForSelector('[data-testid=sign-in-dialog][data-mode=register]');
    const buttons = await page.$$eval('[data-testid=sign-in-dialog] .modal-body .btn', (nodes) =>
      nodes.map((node) => ({ text: node.textContent, height: node.getBoundingClientRect().height, fits: node.scrollHeight <= node.clientHeight })),
    );
    assert.ok(buttons.length >= 2, JSON.stringify(buttons));
    for (const button of buttons) assert.ok(button.height >= 28 && button.fits, JSON.stringify(button));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the account screen shows a round avatar and buttons as wide as their labels', async () => {
  const { context, page, errors } = await openInterface({
    answers: {
      get_account_profile: () => ({ id: 'u1', email: 'an@example.com', name: 'Nguyễn Văn An Một Cái Tên Rất Dài Để Thử' }),
      get_session_expired: () => false,
      get_secret_storage: () => 'keychain',
    },
  });
  try {
    await page.click('.account-card');
    await page.waitForSelector('[data-testid=account-signed-in]');
    const avatar = await page.locator('.account-avatar-lg').boundingBox();
    assert.deepEqual([Math.round(avatar.width), Math.round(avatar.height)], [56, 56]);
    const widths = await page.$$eval('[data-testid=account-signed-in] .account-row > .btn', (nodes) => nodes.map((node) => node.getBoundingClientRect().width));
    assert.ok(widths.length >= 2, JSON.stringify(widths));
    for (const width of widths) assert.ok(width < 320, `a button ${width}px wide`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the licences dialog keeps the component index whole when the full text opens below it', async () => {
  const { context, page, errors } = await openInterface({ height: 700 });
  try {
    await page.click('.nav-btn[data-page=settings]');
    await page.click('.settings-vtab-btn[data-tab=licenses]');
    await page.getByRole('button', { name: 'Xem giấy phép bên thứ ba →' }).click();
    const index = page.locator('.licenses-modal .licenses-text').first();
    await index.waitFor();
    const before = (await index.boundingBox()).height;
    await page.getByRole('button', { name: 'Xem toàn văn giấy phép' }).click();
    await page.locator('.licenses-modal .licenses-text').nth(1).waitFor();
    const heights = await page.$$eval('.licenses-modal .licenses-text', (nodes) => nodes.map((node) => ({ shown: node.clientHeight, whole: Math.min(node.scrollHeight, 420) })));
    assert.equal(Math.round((await index.boundingBox()).height), Math.round(before));
    for (const height of heights) assert.ok(height.shown >= height.whole - 1, JSON.stringify(heights));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
