// End-to-end tests of what a screen reader and the keyboard meet beside the visible page, in Debian's Chromium
// against the application started without a window: every name and time speaks the interface's language, also
// in a browser set to another one (the dialogs' close buttons, the Runs screen's delete confirmation, the
// diagram's own controls and links, none of the diagram library's English), and the diagram's steps, groups and
// links say what they are and what the keyboard does there in the interface's language, never an editor's moves
// the view does not allow; toggles that show a choice say it
// (the Overview's ranges, the Library's kinds, the settings' sections, the side panel's "Dễ đọc"/"JSON", the
// step picked on a diagram), a step that has not run says so, and the side panel's code samples are regions
// with names of their own; and the focus goes to the control that takes the place of the one pressed (the side
// panels folded by the keyboard, a run deleted, the last page of runs loaded), never to the page. The run
// history and the live run are answered in the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  accessBarriers,
  answerCommands,
  answerWorkerRoutes,
  focusMovesTo,
  launchChromium,
  newTestPage,
  pastRunDetail,
  sendApplicationEventUntilShown,
  startApplication,
  stopApplication,
} from './support.mjs';

const NOW = Math.floor(Date.now() / 1000);
// Runs of one flow, a minute apart, newest first; the history's first page holds three, its last page two.
const RUNS = [1, 2, 3, 4, 5].map((index) => ({
  run_id: `r-${index}`,
  flow_id: 'doc-tin',
  flow_name: 'Đọc tin',
  source: 'canvas',
  status: 'done',
  created_at: NOW - 60 * index,
  duration_ms: 900,
}));
const FIRST_PAGE = { executions: RUNS.slice(0, 3), next_before: 'sau-r-3' };
const LAST_PAGE = { executions: RUNS.slice(3) };
// The flow the first run ran: its first step done, its second failed, its third never reached.
const PAST_FLOW = {
  id: 'doc-tin',
  title: 'Đọc tin',
  nodes: [
    { id: 'a', type: 'open_url', label: 'Mở trang', next: 'b' },
    { id: 'b', type: 'click', label: 'Bấm nút', next: 'c' },
    { id: 'c', type: 'extract', label: 'Đọc kết quả' },
  ],
};
const PAST_RUN_DETAIL = pastRunDetail(RUNS[0], PAST_FLOW, [
  { type: 'node_start', node_id: 'a' },
  { type: 'node_done', node_id: 'a', duration_ms: 12, output: { x: 1 } },
  { type: 'node_start', node_id: 'b' },
  { type: 'node_error', node_id: 'b', message: 'Không thấy nút', error_code: 'E_SEL' },
]);
const OVERVIEW = {
  week: { saved_ms: 60_000, total: 2, completed: 2 },
  month: { saved_ms: 120_000, total: 4, completed: 4 },
  all: { saved_ms: 300_000, total: 5, completed: 5 },
  daily: [],
  top_flows: [],
};
// A flow with a picture among its inputs, so that its API samples show two calls of the same route; run live.
const PICTURE_FLOW = {
  id: 'anh-mau',
  title: 'Ảnh mẫu',
  inputs: [{ name: 'anh', type: 'image', required: false, label: 'Ảnh' }],
  nodes: [
    { id: 'mo', type: 'open_url', label: 'Mở trang', params: { url: 'https://example.com/', timeout: 5000 }, next: 'doc' },
    { id: 'doc', type: 'extract', label: 'Lấy chữ', params: { selector: 'h1' } },
  ],
};

// A flow with a group of two steps and a step of its own, shown in its preview and run live.
const GROUPED_FLOW = {
  id: 'nhom-buoc',
  title: 'Nhóm bước',
  groups: [{ id: 'chuan-bi', label: 'Chuẩn bị', icon: 'upload' }],
  nodes: [
    { id: 'mo', type: 'open_url', label: 'Mở trang', group: 'chuan-bi', next: 'doi' },
    { id: 'doi', type: 'wait', label: 'Chờ tải', group: 'chuan-bi', next: 'doc' },
    { id: 'doc', type: 'extract', label: 'Lấy chữ' },
  ],
};

let started;
let browser;
let printedUrl;

before(async () => {
  started = await startApplication({
    prefix: 'zolta-assistive-test-',
    starterFlows: false,
    prepare: (dataHome) => {
      const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
      for (const flow of [PICTURE_FLOW, GROUPED_FLOW]) writeFileSync(path.join(flowsDir, `${flow.id}.json`), JSON.stringify(flow));
    },
  });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface in a browser set to `locale`, in the interface language `language` when one is given
// (as a user who chose it in the settings), with the run history and a live run answered in the page. The
// deleted runs leave the history.
async function openInterface({ locale = 'vi-VN', language = null } = {}) {
  const { context, page, errors } = await newTestPage(browser, { locale });
  if (language) await context.addInitScript((entry) => window.localStorage.setItem('zolta.locale', entry), JSON.stringify({ state: { locale: language }, version: 0 }));
  const live = { runId: null };
  await answerCommands(page, { run_workflow_json: (args) => void (live.runId = args.runId) });
  const deleted = new Set();
  const kept = (list) => ({ ...list, executions: list.executions.filter((run) => !deleted.has(run.run_id)) });
  const routes = {
    '/engine/test-connection': { ok: true },
    '/runner/executions': (body, { query }) => kept(query.get('before') === FIRST_PAGE.next_before ? LAST_PAGE : FIRST_PAGE),
    '/runner/executions/overview': OVERVIEW,
    [`/runner/executions/${RUNS[0].run_id}`]: PAST_RUN_DETAIL,
  };
  for (const run of RUNS.slice(1)) {
    routes[`/runner/executions/${run.run_id}`] = (body, { method }) => {
      if (method !== 'DELETE') return pastRunDetail(run, PAST_FLOW, []);
      deleted.add(run.run_id);
      return {};
    };
  }
  await answerWorkerRoutes(page, printedUrl, routes);
  await page.goto(printedUrl);
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  return { context, page, errors, live };
}

const showRuns = async (page) => {
  await page.click('.nav-btn[data-page=execution]');
  await page.locator('[data-testid=run-row]').nth(2).waitFor();
};

// Opens the replay of the first run, once its diagram has drawn its steps and links.
const showReplay = async (page) => {
  await page.locator(`[data-testid=run-row][data-run-id=${RUNS[0].run_id}] [data-action=open-run]`).click();
  await page.locator('[data-testid=replay-canvas] .react-flow__edge').nth(1).waitFor();
};

// Runs the picture flow from its detail form and shows its first step done, its second not yet reached.
async function runPictureFlow(page, live) {
  await page.click(`[data-testid=flow-card][data-flow-id=${PICTURE_FLOW.id}] .zs-card-body`);
  await page.click('[data-testid=run-button]:not([disabled])');
  await page.waitForSelector('[data-testid=runner-view]');
  const event = (payload) => sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { ...payload, run_id: live.runId }, `[data-testid=live-canvas] [data-step=mo][data-state=${payload.type === 'node_start' ? 'running' : 'done'}]`);
  await event({ type: 'node_start', node_id: 'mo' });
  await event({ type: 'node_done', node_id: 'mo', duration_ms: 40, output: { title: 'Example' } });
}

// Every text the page gives a reader beside its visible words (names, tooltips, the titles of pictures), with
// the visible words of its links and dialogs, where a text of the browser's own language or of a library
// would show.
const textsMet = (page) =>
  page.evaluate(() => {
    const texts = [];
    for (const element of document.querySelectorAll('*')) {
      for (const attribute of ['aria-label', 'title', 'alt', 'placeholder', 'aria-roledescription']) {
        const value = element.getAttribute(attribute);
        if (value) texts.push(value);
      }
      if (element.matches('svg title, a, [role=dialog]')) texts.push(element.textContent.replace(/\s+/g, ' ').trim());
    }
    return texts;
  });

// What a Vietnamese interface must never say, each with what it is.
const ENGLISH = [
  ['a close button named in English', /^Close$/],
  ["the diagram library's English names of its controls", /^(Zoom In|Zoom Out|Fit View|Control Panel|Mini Map|Toggle Interactivity)$/],
  ["the diagram library's English names of the links", /^Edge from /],
  ["the diagram library's attribution", /React Flow/],
  ["a time in an English browser's own form", /\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}\s?[AP]M/],
];

test('in an English browser the Vietnamese interface names its dialogs, times and diagram in Vietnamese', async () => {
  const { context, page, errors } = await openInterface({ locale: 'en-US', language: 'vi' });
  const problems = [];
  const scan = async (where) => {
    for (const text of await textsMet(page)) for (const [what, pattern] of ENGLISH) if (pattern.test(text)) problems.push(`${where}: ${what}: "${text.slice(0, 120)}"`);
  };
  try {
    await showRuns(page);
    const row = page.locator(`[data-testid=run-row][data-run-id=${RUNS[1].run_id}]`);
    await row.locator('[data-action=delete-run]').click();
    const dialog = page.getByRole('dialog', { name: 'Xoá lần chạy này?' });
    await dialog.waitFor();
    await scan("the Runs screen's delete confirmation");
    // The confirmation writes the run's time as the row writes it for a screen reader.
    const rowName = await row.locator('[data-action=open-run]').getAttribute('aria-label');
    const time = rowName.slice(rowName.indexOf('chạy lúc ') + 'chạy lúc '.length);
    const confirmation = await dialog.textContent();
    if (!confirmation.includes(`— ${time}`)) problems.push(`the delete confirmation does not write the time as its row does (${time}): "${confirmation}"`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await showReplay(page);
    await scan('the replay of a run');
    const controls = page.locator('[data-testid=replay-canvas] .react-flow__controls');
    const names = [await controls.getAttribute('aria-label'), ...(await controls.getByRole('button').evaluateAll((buttons) => buttons.map((button) => button.getAttribute('aria-label'))))];
    const links = await page.locator('[data-testid=replay-canvas] .react-flow__edge').evaluateAll((edges) => edges.map((edge) => edge.getAttribute('aria-label')));
    // The builder's canvas shows no attribution; neither does this one.
    const attributions = await page.locator('.react-flow__attribution').count();
    assert.deepEqual(
      { names, links, attributions },
      { names: ['Điều khiển sơ đồ', 'Phóng to', 'Thu nhỏ', 'Vừa khung nhìn'], links: ['Nối từ Mở trang đến Bấm nút', 'Nối từ Bấm nút đến Đọc kết quả'], attributions: 0 },
      problems.join('\n'),
    );

    await page.click('.nav-btn[data-page=profiles]');
    await page.click('[data-action=open-engines]');
    await page.locator('[data-testid=engines] [data-action=configure]').first().click();
    await page.waitForSelector('[data-testid=engine-panel]');
    await scan("an engine's settings");
    assert.deepEqual(problems, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The value of `attribute` on each element `locator` finds, by its visible text (the icons' glyph words left out).
const statesOf = (locator, attribute) =>
  locator.evaluateAll(
    (elements, name) =>
      Object.fromEntries(
        elements.map((element) => {
          const copy = element.cloneNode(true);
          copy.querySelectorAll('[aria-hidden=true]').forEach((hidden) => hidden.remove());
          return [copy.textContent.trim(), element.getAttribute(name)];
        }),
      ),
    attribute,
  );

// Groups of buttons of which one is chosen: where they are, their texts (the first chosen at first) and another
// to choose.
const CHOICES = [
  { what: "the Overview's ranges", page: 'dashboard', group: '[data-testid=overview] > .zs-toolbar', options: ['Tuần này', 'Tháng này', 'Tất cả'], then: 'Tháng này' },
  { what: "the Library's kinds of file", page: 'library', group: '[data-testid=library] > .zs-toolbar', options: ['Tất cả', 'Ảnh', 'Video', 'Tài liệu'], then: 'Ảnh' },
  { what: "the general settings' sections", page: 'settings', group: '.settings-subtabs', options: ['Ứng dụng', 'Trình duyệt & thư mục', 'Bảo mật & riêng tư'], then: 'Bảo mật & riêng tư' },
];

test('groups of buttons of which one is chosen say which one it is', async () => {
  const { context, page, errors } = await openInterface();
  try {
    for (const { what, page: key, group, options, then } of CHOICES) {
      await page.click(`.nav-btn[data-page=${key}]`);
      const buttons = page.locator(group).first().getByRole('button');
      await buttons.first().waitFor();
      const pressed = async () => {
        const states = await statesOf(buttons, 'aria-pressed');
        return options.map((option) => states[option]);
      };
      const expected = (choice) => options.map((option) => String(option === choice));
      assert.deepEqual(await pressed(), expected(options[0]), what);
      await buttons.filter({ hasText: then }).click();
      assert.deepEqual(await pressed(), expected(then), what);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The button of a diagram's step that selects it, and whether it is the one picked.
const stepButton = (canvas, id) => canvas.locator(`[data-step=${id}] .wf-node-text`);
const pickedSteps = (canvas) => canvas.locator('.wf-node-text[aria-current=true]').evaluateAll((buttons) => buttons.map((button) => button.closest('[data-step]').dataset.step));

test('the Runs screen hands the focus on after a delete and the last page, and its replay says which step is picked and which never ran', async () => {
  const { context, page, errors } = await openInterface();
  try {
    await showRuns(page);
    // The second run's delete, confirmed by the keyboard: the focus goes to the delete button of the run that
    // now stands in its place.
    await page.getByRole('button', { name: /^Xoá lần chạy Đọc tin lúc .* khỏi lịch sử$/ }).nth(1).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Xoá lần chạy này?' });
    await dialog.getByRole('button', { name: 'Xoá', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.locator(`[data-testid=run-row][data-run-id=${RUNS[1].run_id}]`).waitFor({ state: 'detached' });
    await focusMovesTo(page, page.locator(`[data-testid=run-row][data-run-id=${RUNS[2].run_id}] [data-action=delete-run]`), 'the delete button of the run after the deleted one');

    // "Tải thêm" brings the last page and goes: the focus goes to the first run it brought.
    await page.getByRole('button', { name: 'Tải thêm', exact: true }).focus();
    await page.keyboard.press('Enter');
    await focusMovesTo(page, page.locator(`[data-testid=run-row][data-run-id=${RUNS[3].run_id}] [data-action=open-run]`), 'the first run of the last page');
    assert.equal(await page.getByRole('button', { name: 'Tải thêm', exact: true }).count(), 0);

    await showReplay(page);
    const canvas = page.locator('[data-testid=replay-canvas]');
    assert.match(await stepButton(canvas, 'c').textContent(), /Chưa chạy$/);
    assert.match(await stepButton(canvas, 'a').textContent(), /Đã xong$/);
    assert.deepEqual(await pickedSteps(canvas), []);
    await stepButton(canvas, 'b').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=replay-node][data-node-key=b]');
    assert.deepEqual(await pickedSteps(canvas), ['b']);
    const barriers = await accessBarriers(page);

    // The side panel folded and unfolded by the keyboard: each button hands the focus to the other.
    await page.getByRole('button', { name: 'Thu gọn bảng bên phải', exact: true }).focus();
    await page.keyboard.press('Enter');
    await focusMovesTo(page, page.getByRole('button', { name: 'Mở lại bảng bên phải', exact: true }), 'the button that opens the panel again');
    await page.keyboard.press('Enter');
    await focusMovesTo(page, page.getByRole('button', { name: 'Thu gọn bảng bên phải', exact: true }), 'the button that folds the panel');
    assert.deepEqual(barriers, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the live view says which step is picked, which never ran and how its settings are shown; its code samples are told apart; its panels hand the focus on', async () => {
  const { context, page, errors, live } = await openInterface();
  try {
    await runPictureFlow(page, live);
    const canvas = page.locator('[data-testid=live-canvas]');
    assert.match(await stepButton(canvas, 'doc').textContent(), /Chưa chạy$/);
    await stepButton(canvas, 'mo').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=step-details][data-step-id=mo]');
    assert.deepEqual(await pickedSteps(canvas), ['mo']);

    const views = page.locator('[data-testid=step-details] .runner-switch button');
    assert.deepEqual(await statesOf(views, 'aria-pressed'), { 'Dễ đọc': 'true', JSON: 'false' });
    await views.filter({ hasText: 'JSON' }).click();
    assert.deepEqual(await statesOf(views, 'aria-pressed'), { 'Dễ đọc': 'false', JSON: 'true' });
    const barriers = await accessBarriers(page);

    await page.click('.runner-tab[data-tab=api]');
    const regions = await page.locator('[data-testid=api-tab] [role=region]').evaluateAll((found) => found.map((region) => region.getAttribute('aria-label')));
    assert.equal(regions.filter((name) => name.startsWith(`POST /run/${PICTURE_FLOW.id}`)).length, 2, JSON.stringify(regions));
    assert.equal(new Set(regions).size, regions.length, `the code samples share names: ${JSON.stringify(regions)}`);

    await page.getByRole('button', { name: 'Thu gọn bảng bên', exact: true }).focus();
    await page.keyboard.press('Enter');
    await focusMovesTo(page, page.getByRole('button', { name: 'Mở bảng bên', exact: true }), 'the button that opens the panel again');
    await page.keyboard.press('Enter');
    await focusMovesTo(page, page.getByRole('button', { name: 'Thu gọn bảng bên', exact: true }), 'the button that folds the panel');

    // Once the run has ended, "Chạy" opens the inputs panel and says so; the panel's close button hands the focus
    // back to it.
    await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'flow_done', success: true, run_id: live.runId }, '[data-testid=run-status][data-status=done]');
    const again = page.locator('.runner-toolbar').getByRole('button', { name: 'Chạy', exact: true });
    assert.equal(await again.getAttribute('aria-expanded'), 'false');
    await again.focus();
    await page.keyboard.press('Enter');
    const inputs = page.locator('[data-testid=runner-inputs]');
    await inputs.waitFor();
    assert.equal(await again.getAttribute('aria-expanded'), 'true');
    await inputs.getByRole('button', { name: 'Đóng', exact: true }).focus();
    await page.keyboard.press('Enter');
    await focusMovesTo(page, again, 'the toolbar\'s "Chạy"');
    assert.equal(await again.getAttribute('aria-expanded'), 'false');
    assert.deepEqual(barriers, []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// What a screen reader is told of each item of a diagram: what it is, its name and what its description says
// the keyboard does there; and whatever the diagram holds in its own words for assistive technology.
const diagramSpeech = (canvas) =>
  canvas.evaluate((root) => ({
    items: [...root.querySelectorAll('.react-flow__node, .react-flow__edge')].map((item) => ({
      kind: item.matches('.react-flow__edge') ? 'link' : item.matches('.react-flow__node-workflowGroup') ? 'group' : item.matches('.react-flow__node-groupBox') ? 'box' : 'step',
      role: item.getAttribute('role'),
      said: item.getAttribute('aria-roledescription'),
      name: item.getAttribute('aria-label'),
      help: (item.getAttribute('aria-describedby') ?? '')
        .split(' ')
        .filter(Boolean)
        .map((id) => document.getElementById(id)?.textContent ?? `(no element ${id})`)
        .join(' '),
    })),
    text: root.textContent,
  }));

const DIAGRAM_WORDS = {
  vi: {
    step: 'bước',
    group: 'nhóm bước',
    link: 'đường nối',
    stepHelp: 'Bấm Enter trên tên bước để xem bước này ở bảng bên.',
    groupHelp: 'Bấm Enter trên nhóm để mở rộng hoặc thu gọn nhóm.',
    linkName: /^Nối từ .+ đến .+$/,
  },
  en: {
    step: 'step',
    group: 'step group',
    link: 'link',
    stepHelp: "Press Enter on a step's name to see the step in the side panel.",
    groupHelp: 'Press Enter on a group to expand or collapse it.',
    linkName: /^Link from .+ to .+$/,
  },
};

// What the diagram library would say in English of an editor's moves: selecting, moving and deleting items.
const EDITOR_WORDS = /Press enter or space|arrow keys|Press delete|Moved selected node|\bnode\b|\bedge\b/i;

for (const [language, words] of Object.entries(DIAGRAM_WORDS)) {
  test(`in ${language === 'vi' ? 'Vietnamese' : 'English'} the diagram's steps, groups and links are told in that language, with only what the view allows`, async () => {
    const { context, page, errors, live } = await openInterface({ locale: language === 'vi' ? 'vi-VN' : 'en-US', language });
    const problems = [];
    // Each item of the diagram `canvas` is checked against what it should say in the view, where a step is
    // picked with Enter unless the view is the preview.
    const check = async (where, canvas, picks) => {
      const { items, text } = await diagramSpeech(page.locator(canvas));
      if (!items.some((item) => item.kind === 'step') || !items.some((item) => item.kind === 'link')) problems.push(`${where}: no step or no link drawn`);
      for (const item of items) {
        const expected = {
          step: { role: 'group', said: words.step, help: picks ? words.stepHelp : '' },
          group: { role: 'group', said: words.group, help: words.groupHelp },
          box: { role: 'presentation', said: null, help: '' },
          link: { role: 'img', said: words.link, help: '' },
        }[item.kind];
        const { name, kind, ...told } = item;
        if (JSON.stringify(told) !== JSON.stringify(expected)) problems.push(`${where}: a ${kind} "${name}" is told as ${JSON.stringify(told)}`);
        if (kind === 'link' && !words.linkName.test(name ?? '')) problems.push(`${where}: a link is named "${name}"`);
        if ((kind === 'step' || kind === 'group') && !name) problems.push(`${where}: a ${kind} has no name`);
      }
      const editor = EDITOR_WORDS.exec(text);
      if (editor) problems.push(`${where}: the diagram holds the library's "${editor[0]}"`);
    };
    try {
      await page.click(`[data-testid=flow-card][data-flow-id=${GROUPED_FLOW.id}] .zs-card-body`);
      await page.locator('[data-testid=preview-canvas] .react-flow__edge').first().waitFor();
      await check('the preview', '[data-testid=preview-canvas]', false);
      await page.click('[data-testid=run-button]:not([disabled])');
      await page.locator('[data-testid=live-canvas] .react-flow__edge').first().waitFor();
      await sendApplicationEventUntilShown(printedUrl, page, 'runner-event', { type: 'node_start', node_id: 'mo', run_id: live.runId }, '[data-testid=live-canvas] [data-step=mo][data-state=running]');
      await check('the live view', '[data-testid=live-canvas]', true);
      await page.click('.nav-btn[data-page=execution]');
      await showReplay(page);
      await check('the replay of a run', '[data-testid=replay-canvas]', true);
      assert.deepEqual(problems, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
