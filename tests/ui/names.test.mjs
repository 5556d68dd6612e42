// End-to-end tests of the names a screen reader gives the buttons of lists, in Debian's Chromium against the
// application started without a window, in Vietnamese and in English: every row of a list (a flow's card, a run,
// a profile, a proxy, an agent, a file of the library, a queued task, a flow of the store, a recent run of the
// Overview) has the same buttons, and each is named with its row's object, so that no two rows' buttons share a
// name; each name holds the button's visible text, so that speech input finds it by what is seen. The run
// history, the queue, the store and the agents are answered in the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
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
  startApplication,
  stopApplication,
} from './support.mjs';

const NOW = Math.floor(Date.now() / 1000);
// Two runs of one flow, a minute apart: their rows show the same flow.
const RUNS = [
  { run_id: 'r-sau', flow_id: 'chatgpt-ask', flow_name: 'ChatGPT', source: 'canvas', status: 'done', created_at: NOW - 60, duration_ms: 900 },
  { run_id: 'r-truoc', flow_id: 'chatgpt-ask', flow_name: 'ChatGPT', source: 'canvas', status: 'error', created_at: NOW - 120, duration_ms: 1200 },
];
const OVERVIEW = {
  week: { saved_ms: 60_000, total: 2, completed: 1 },
  month: { saved_ms: 60_000, total: 2, completed: 1 },
  all: { saved_ms: 60_000, total: 2, completed: 1 },
  daily: [],
  top_flows: [{ flow_id: 'chatgpt-ask', flow_name: 'ChatGPT', runs: 2, saved_ms: 60_000 }],
};
// Two stopped tasks of one workflow, so that every action of a card shows.
const task = (id) => ({ id, workflowId: 'gemini_generate_image', workflowName: 'Generate with Gemini', inputText: 'a fox', status: 'stopped', createdAt: Date.now(), updatedAt: Date.now(), profileIds: [], logs: [] });
const QUEUE = { items: [task('qt-1'), task('qt-2')], runningTaskId: null, openBrowserProfileIds: [] };
const STORE_FLOWS = ['dang-bai', 'tim-gia'].map((slug) => ({ slug, name: slug === 'dang-bai' ? 'Đăng bài' : 'Tìm giá', description: 'Một flow', category: 'social', latest_version: '1.0.0', updated_at: '2026-01-02T00:00:00Z' }));
const AGENTS = {
  agents: [
    { name: 'claude', installed: true, registered: false, registrable: true, method: 'claude mcp add' },
    { name: 'codex', installed: true, registered: true, registrable: true, method: 'codex mcp add' },
    { name: 'gemini', installed: true, registered: false, registrable: true, method: 'gemini mcp add' },
  ],
  server_command: ['zolta-mcp'],
};

let started;
let browser;
let printedUrl;

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

before(async () => {
  started = await startApplication({ prefix: 'zolta-names-test-' });
  ({ printedUrl } = started);
  for (const name of ['Văn phòng', 'Nhà riêng']) {
    const proxy = await invoke('create_proxy', { name, server: '10.0.0.5:3128', username: null, password: null, protocol: 'http', notes: null });
    await invoke('create_profile', { name: `Shop ${name}`, proxy: null, proxyId: proxy.id, browserType: 'cloak', remoteProfileId: null, remoteApiUrl: null, locale: null });
  }
  const day = await libraryFolder(printedUrl, '2026-01-05');
  writeFileSync(path.join(day, 'a.png'), PIXEL_PNG);
  writeFileSync(path.join(day, 'b.png'), PIXEL_PNG);
  await invoke('set_api_enabled', { enabled: true });
  await invoke('set_ai_api_enabled', { enabled: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// The buttons of `locator`'s element as a screen reader has them, each with its name and its visible text.
async function buttonsOf(locator) {
  const snapshot = await locator.ariaSnapshot();
  // A line of the snapshot is YAML: `- button "name"`, quoted as a whole (`- 'button "name" [disabled]': text`) when
  // it carries a text after it.
  const names = [...snapshot.matchAll(/^\s*- '?button "((?:[^"\\]|\\.)*)"/gm)].map((match) => JSON.parse(`"${match[1].replace(/''/g, "'")}"`));
  // The visible text leaves out the icons' glyph words, which are hidden from the name.
  const texts = await locator.getByRole('button').evaluateAll((buttons) =>
    buttons.map((button) => {
      const copy = button.cloneNode(true);
      copy.querySelectorAll('[aria-hidden=true]').forEach((hidden) => hidden.remove());
      return copy.textContent.replace(/\s+/g, ' ').trim();
    }),
  );
  return { names, texts };
}

// Every list and how to show it: the page, what to wait for, the rows.
const LISTS = [
  { what: "the flows' cards", page: 'runner', rows: '[data-testid=flow-card]', least: 2 },
  { what: 'the runs', page: 'execution', rows: '[data-testid=run-row]', least: 2 },
  { what: "the Overview's recent runs", page: 'dashboard', rows: '[data-testid=overview-recent] tbody tr', least: 2 },
  { what: 'the profiles', page: 'profiles', rows: '[data-testid=profile-table] tbody tr', least: 2 },
  { what: 'the proxies', page: 'proxies', rows: '[data-testid=proxy-table] tbody tr', least: 2 },
  { what: "the library's files", page: 'library', rows: '[data-testid=library-item]', least: 2 },
  { what: 'the queued tasks', page: 'queue', rows: '[data-testid=queue-list] .zq-card', least: 2 },
  { what: "the store's flows", page: 'store', rows: '[data-testid=store-card]', least: 2 },
  { what: 'the agents', page: 'settings', tab: 'mcp', rows: '[data-testid=agent-table] tbody tr', least: 3 },
];

for (const locale of ['vi-VN', 'en-US']) {
  test(`in ${locale} the rows of every list name their buttons with their own object, and each name holds its visible text`, async () => {
    const { context, page, errors } = await newTestPage(browser, { locale });
    await answerCommands(page, {
      get_queue_snapshot: () => QUEUE,
      store_list_catalog: () => ({ flows: STORE_FLOWS }),
      store_cached_catalog: () => ({ flows: STORE_FLOWS }),
      store_installed: () => [],
      store_preview_update: () => [],
      get_mcp_enabled: () => true,
      mcp_agent_status: () => AGENTS,
      mcp_agent_last_seen: () => ({ at: null }),
    });
    await answerWorkerRoutes(page, printedUrl, {
      '/engine/test-connection': { ok: true },
      '/runner/executions': { executions: RUNS },
      '/runner/executions/overview': OVERVIEW,
    });
    const problems = [];
    try {
      await page.goto(printedUrl);
      await page.waitForSelector('.quorvex-shell[data-listening=true]');
      for (const { what, page: key, tab, rows, least } of LISTS) {
        await page.click(`.nav-btn[data-page=${key}]`);
        if (tab) await page.click(`.settings-vtab-btn[data-tab=${tab}]`);
        const found = page.locator(rows);
        await found.nth(least - 1).waitFor();
        const seen = new Map();
        for (let index = 0; index < (await found.count()); index += 1) {
          const { names, texts } = await buttonsOf(found.nth(index));
          for (const name of names) {
            if (seen.has(name) && seen.get(name) !== index) problems.push(`${what}: rows ${seen.get(name) + 1} and ${index + 1} both have a button "${name}"`);
            seen.set(name, index);
          }
          for (const text of texts.filter(Boolean)) {
            if (!names.some((name) => name.includes(text))) problems.push(`${what}: row ${index + 1} shows "${text}" on a button that no name holds (${JSON.stringify(names)})`);
          }
        }
      }
      // The API screen's copy buttons each copy something else.
      await page.click('.settings-vtab-btn[data-tab=api]');
      await page.waitForSelector('.api-vtabs[data-tab=keys] .api-code');
      const { names } = await buttonsOf(page.locator('.settings-vtabs-content').first());
      const copies = names.filter((name) => /^(Chép|Copy)\b/.test(name));
      assert.ok(copies.length >= 3, JSON.stringify(copies));
      if (new Set(copies).size !== copies.length) problems.push(`the API screen's copy buttons share names: ${JSON.stringify(copies)}`);
      assert.deepEqual(problems, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
