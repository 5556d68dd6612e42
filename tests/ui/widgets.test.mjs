// End-to-end tests of the interface's widgets against their WAI-ARIA Authoring Practices pattern, in Debian's
// Chromium against the application started without a window, in both languages: the searchable choice of a
// flow's input (a combobox with a listbox: tied to its label, saying whether its list is shown and which option is
// highlighted, the focus back on its button after Enter or Escape); the Browsers screen's rename field (named, the
// focus back on its pencil after Enter or Escape), its engine filter (toggle buttons that say which is pressed)
// and its delete (the focus on a neighbouring row); and the confirmations of a warning (an alert dialog that
// starts on its least destructive choice). axe-core judges each widget open at 400 and 1100 pixels.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  accessBarriers,
  answerWorkerRoutes,
  focusMovesTo,
  focusReaches,
  invokeCommand,
  launchChromium,
  newTestPage,
  sendApplicationEventUntilShown,
  startApplication,
  stopApplication,
} from './support.mjs';

// A flow whose input offers ten colours: enough for the searchable choice.
const COLOURS = ['Đỏ', 'Cam', 'Vàng', 'Lục', 'Lam', 'Chàm', 'Tím', 'Hồng', 'Nâu', 'Xám'];
const CHOICE_FLOW = {
  id: 'chon-mau',
  title: 'Chọn màu',
  inputs: [{ name: 'mau', type: 'select', label: 'Màu nền', options: COLOURS }],
  nodes: [{ id: 'a', type: 'open_url', label: 'Mở trang' }],
};

// The texts each language shows, and what the tests press by name.
const LANGUAGES = {
  vi: {
    locale: 'vi-VN',
    rename: (name) => `Đổi tên hồ sơ ${name}`,
    renameField: (name) => `Tên mới của hồ sơ ${name}`,
    all: 'Tất cả',
    more: (name) => `Thao tác khác với hồ sơ ${name}`,
    delete: 'Xoá hồ sơ',
  },
  en: {
    locale: 'en-US',
    rename: (name) => `Rename profile ${name}`,
    renameField: (name) => `New name for profile ${name}`,
    all: 'All',
    more: (name) => `More actions for profile ${name}`,
    delete: 'Delete profile',
  },
};
// The ids of the boxes this test sends as the application would.
const SENT_BY_TEST = 'hoi-';
const SIZES = [
  { width: 400, height: 800 },
  { width: 1100, height: 800 },
];

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);
const createProfile = (name, browserType = null) =>
  invoke('create_profile', { name, proxy: null, proxyId: null, browserType, remoteProfileId: null, remoteApiUrl: null, locale: null });

before(async () => {
  started = await startApplication({
    prefix: 'zolta-widgets-test-',
    starterFlows: false,
    prepare: (dataHome) => {
      const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(flowsDir, `${CHOICE_FLOW.id}.json`), JSON.stringify(CHOICE_FLOW));
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// The interface in `language` at `viewport`, the engine ready as the stand-in worker says.
async function openInterface(language, viewport = SIZES[1]) {
  const { context, page, errors } = await newTestPage(browser, { locale: LANGUAGES[language].locale, viewport });
  await context.addInitScript((entry) => window.localStorage.setItem('zolta.locale', entry), JSON.stringify({ state: { locale: language }, version: 0 }));
  await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true } });
  // The boxes this test sends as the application would are answered in the page; the application's own go to it.
  await page.route(
    (address) => address.pathname === '/__bridge/invoke',
    (route) => {
      const call = route.request().postDataJSON();
      if (call?.cmd !== 'answer_page_request' || !String(call.args?.id).startsWith(SENT_BY_TEST)) return route.fallback();
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: { accepted: true } }) });
    },
  );
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors };
}

// Every axe barrier found in the states `check` was called in, each with where.
function barrierLog() {
  const found = [];
  return {
    check: async (page, where) => {
      for (const barrier of await accessBarriers(page)) found.push(`${where}: ${barrier}`);
    },
    found,
  };
}

const where = (language, viewport) => `${language} at ${viewport.width} px`;

// Runs `body` on the interface in each language at each size, each time in a page of its own.
async function eachView(body) {
  for (const [language, texts] of Object.entries(LANGUAGES))
    for (const viewport of SIZES) {
      const { context, page, errors } = await openInterface(language, viewport);
      try {
        await body({ language, texts, viewport, page, errors });
      } finally {
        await context.close();
      }
    }
}

test("a flow's searchable choice is a combobox with a listbox: tied to its label, its highlight announced, the focus back on its button", async () => {
  const barriers = barrierLog();
  await eachView(async ({ language, viewport, page, errors }) => {
    await page.click(`[data-testid=flow-card][data-flow-id=${CHOICE_FLOW.id}] .zs-card-body`);
    const field = page.locator('[data-input=mau]');
    const trigger = field.getByRole('button', { name: /^Màu nền/ });
    await trigger.waitFor();
    assert.equal(await trigger.getAttribute('aria-haspopup'), 'listbox');
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false');

    // Opened from the keyboard: the search field is the combobox, named by the input's label.
    await trigger.focus();
    await page.keyboard.press('Enter');
    const combobox = page.getByRole('combobox', { name: 'Màu nền', exact: true });
    await focusMovesTo(page, combobox, 'the combobox');
    assert.equal(await trigger.getAttribute('aria-expanded'), 'true');
    assert.equal(await combobox.getAttribute('aria-expanded'), 'true');
    const list = page.locator(`#${await combobox.getAttribute('aria-controls')}`);
    assert.equal(await list.getAttribute('role'), 'listbox');
    assert.equal(await list.getByRole('option').count(), COLOURS.length);

    // The highlight moves with the arrows, and the combobox names the highlighted option for a screen reader.
    const highlighted = async () => {
      const id = await combobox.getAttribute('aria-activedescendant');
      const option = page.locator(`[id="${id}"]`);
      return { text: await option.textContent(), selected: await option.getAttribute('aria-selected'), all: await list.locator('[aria-selected=true]').count() };
    };
    assert.deepEqual(await highlighted(), { text: COLOURS[0], selected: 'true', all: 1 });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await highlighted(), { text: COLOURS[2], selected: 'true', all: 1 });
    await barriers.check(page, `the choice open, ${where(language, viewport)}`);

    // Escape puts the list away, keeps the value and gives the focus back to the button.
    await page.keyboard.press('Escape');
    await focusReaches(page, trigger, 'the choice\'s button after Escape');
    assert.equal(await combobox.count(), 0);
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false');

    // A search narrows the options; Enter chooses the highlighted one and gives the focus back to the button.
    await page.keyboard.press('ArrowDown');
    await focusMovesTo(page, combobox, 'the combobox, opened with ArrowDown');
    await page.keyboard.type('tim');
    assert.deepEqual(await highlighted(), { text: 'Tím', selected: 'true', all: 1 });
    await page.keyboard.press('Enter');
    await focusReaches(page, trigger, 'the choice\'s button after Enter');
    assert.match(await trigger.textContent(), /^Tím$/);
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false');

    // A search that matches nothing says so, outside the list, and the combobox names no option.
    await page.keyboard.press('Enter');
    await focusMovesTo(page, combobox, 'the combobox, opened again');
    await page.keyboard.type('không có màu này');
    assert.equal(await combobox.getAttribute('aria-expanded'), 'false');
    assert.equal(await combobox.getAttribute('aria-activedescendant'), null);
    await page.getByRole('status').filter({ hasText: /.+/ }).first().waitFor();
    await barriers.check(page, `the choice with no match, ${where(language, viewport)}`);
    await page.keyboard.press('Escape');
    await focusReaches(page, trigger, 'the choice\'s button after Escape from no match');
    assert.deepEqual(errors, []);
  });
  assert.deepEqual(barriers.found, []);
});

// The Browsers screen, shown once its table has the profiles named.
async function showBrowsers(page, names) {
  await page.click('.nav-btn[data-page=profiles]');
  for (const name of names) await page.locator('[data-testid=profile-table] tbody tr', { hasText: name }).first().waitFor();
}

const rowOf = (page, id) => page.locator(`[data-testid=profile-table] tr[data-profile-id="${id}"]`);

test("the Browsers screen's rename field is named and gives the focus back to its pencil; its engine filter says which is pressed", async () => {
  const chrome = await createProfile('Cửa hàng');
  await createProfile('Bán sỉ', 'cloak');
  const barriers = barrierLog();
  await eachView(async ({ language, texts, viewport, page, errors }) => {
    await showBrowsers(page, ['Cửa hàng', 'Bán sỉ']);
    const row = rowOf(page, chrome.id);
    const name = (await invoke('list_profiles')).find((profile) => profile.id === chrome.id).name;
    const pencil = row.getByRole('button', { name: texts.rename(name), exact: true });

    // Escape leaves the name as it was and gives the focus back to the pencil.
    await pencil.focus();
    await page.keyboard.press('Enter');
    const field = row.getByRole('textbox', { name: texts.renameField(name), exact: true });
    await focusMovesTo(page, field, 'the rename field');
    await barriers.check(page, `the rename field, ${where(language, viewport)}`);
    await page.keyboard.type(' bị bỏ');
    await page.keyboard.press('Escape');
    await focusReaches(page, pencil, 'the pencil after Escape');
    assert.equal((await invoke('list_profiles')).find((profile) => profile.id === chrome.id).name, name);

    // Enter saves the new name and gives the focus back to the pencil.
    const renamed = `${name.split(' ·')[0]} · ${language} ${viewport.width}`;
    await page.keyboard.press('Enter');
    const fieldAgain = row.getByRole('textbox', { name: texts.renameField(name), exact: true });
    await focusMovesTo(page, fieldAgain, 'the rename field again');
    // The whole new name at once: keys typed into a field that a busy page has just shown can land before it
    // takes them, and the test is about where the focus goes, not about typing.
    await fieldAgain.fill(renamed);
    await page.keyboard.press('Enter');
    await focusReaches(page, row.getByRole('button', { name: texts.rename(renamed), exact: true }), 'the pencil after Enter');
    await row.locator('strong', { hasText: renamed }).waitFor();
    assert.equal((await invoke('list_profiles')).find((profile) => profile.id === chrome.id).name, renamed);

    // The engine filter: one toggle button pressed at a time, "all" when none of the engines is.
    const chips = page.locator('[data-testid=engine-chips]');
    const pressed = () => chips.getByRole('button').evaluateAll((buttons) => Object.fromEntries(buttons.map((button) => [button.textContent.trim(), button.getAttribute('aria-pressed')])));
    const only = (chosen) => Object.fromEntries([texts.all, 'Chrome', 'ZizezUrarodo', 'AdsPower', 'GoLogin', 'Multilogin'].map((label) => [label, String(label === chosen)]));
    assert.deepEqual(await pressed(), only(texts.all));
    await chips.getByRole('button', { name: 'ZizezUrarodo', exact: true }).click();
    assert.deepEqual(await pressed(), only('ZizezUrarodo'));
    await barriers.check(page, `the engine filter, ${where(language, viewport)}`);
    await chips.getByRole('button', { name: 'ZizezUrarodo', exact: true }).click();
    assert.deepEqual(await pressed(), only(texts.all));
    assert.deepEqual(errors, []);
  });
  assert.deepEqual(barriers.found, []);
});

test('deleting a profile gives the focus to the row that takes its place, or to the one before the last row', async () => {
  for (const profile of await invoke('list_profiles')) await invoke('delete_profile', { id: profile.id });
  // Made one after another: the table shows the newest first.
  const [last, middle, first] = [await createProfile('Hồ sơ C'), await createProfile('Hồ sơ B'), await createProfile('Hồ sơ A')];
  const texts = LANGUAGES.vi;
  const { context, page, errors } = await openInterface('vi');
  try {
    await showBrowsers(page, ['Hồ sơ A', 'Hồ sơ B', 'Hồ sơ C']);
    const deleteByKeyboard = async (profile) => {
      await rowOf(page, profile.id).getByRole('button', { name: texts.more(profile.name), exact: true }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('menuitem', { name: texts.delete, exact: true }).focus();
      await page.keyboard.press('Enter');
      const dialog = page.locator('[data-testid=delete-profile]');
      await dialog.locator('[data-action=confirm-delete]').focus();
      await page.keyboard.press('Enter');
      await rowOf(page, profile.id).waitFor({ state: 'detached' });
    };
    const menuButton = (profile) => rowOf(page, profile.id).locator('[data-action=more]');
    for (const [gone, next, what] of [
      [middle, last, 'the row after the deleted one'],
      [last, first, 'the row before the deleted last one'],
    ]) {
      await deleteByKeyboard(gone);
      await focusReaches(page, menuButton(next), what);
    }
    await deleteByKeyboard(first);
    await focusReaches(page, page.locator('[data-action=add-profile]'), 'the button that adds a profile, once no row is left');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The application's boxes as it sends them to the page without a window: the confirmations of a proxy change and
// of an exception for an account-security page, as the interface asks them, and boxes of each kind.
const ASKS = [
  ['the confirmation of a proxy change', { kind: 'warning', okLabel: 'Vẫn đổi', cancelLabel: 'Huỷ' }, 'Huỷ'],
  ["the confirmation of an account-security page's exception", { kind: 'warning', okLabel: 'Cho phép trang này với flow này', cancelLabel: 'Giữ nguyên chặn' }, 'Giữ nguyên chặn'],
  ['an error that asks to go on', { kind: 'error', okLabel: 'Tiếp tục', cancelLabel: 'Huỷ' }, 'Huỷ'],
  ['a question that only informs', { kind: 'info', okLabel: 'Tiếp tục', cancelLabel: 'Huỷ' }, 'Tiếp tục'],
  ['a warning with one button', { kind: 'warning', okLabel: 'Đã hiểu', cancelLabel: null }, 'Đã hiểu'],
];

test('a confirmation of a warning starts on its least destructive choice, as an alert dialog does', async () => {
  const barriers = barrierLog();
  await eachView(async ({ language, viewport, page, errors }) => {
    const message = page.getByRole('alertdialog');
    for (const [index, [what, params, first]] of ASKS.entries()) {
      const id = `${SENT_BY_TEST}${language}-${viewport.width}-${index}`;
      await sendApplicationEventUntilShown(printedUrl, page, 'page-request', { id, kind: 'message', params: { message: 'Tiếp tục chứ?', title: 'Hỏi', ...params } }, '[data-testid=page-message]');
      await focusReaches(page, message.getByRole('button', { name: first, exact: true }), `${first} in ${what}`);
      if (index === 0) await barriers.check(page, `${what}, ${where(language, viewport)}`);
      await page.keyboard.press('Escape');
      await message.waitFor({ state: 'detached' });
    }
    assert.deepEqual(errors, []);
  });
  assert.deepEqual(barriers.found, []);
});
