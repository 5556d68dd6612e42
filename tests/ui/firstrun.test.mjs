// A new user's first run, end to end in Debian's Chromium: the real application without a window, with the
// worker and the agent tool that ship with it (the stand-ins of the build tree), and nothing answered inside the
// page. The tests follow one another on one browser context, as one user would: the onboarding wizard with its
// sample run, the starter flows, a run followed live on Runs and counted on Overview, an imported flow that is
// reviewed, approved and run, and a coding agent connected in Settings. No request of the page to the worker may
// fail on the way.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { STEP_TIMEOUT, appPath, invokeCommand, isWorkerAddress, launchChromium, newTestPage, postToApplication, startApplication, stopApplication } from './support.mjs';

const STARTER_FLOWS = ['chatgpt-ask', 'chatgpt-image-v2', 'demo-tim-google', 'dola-ask', 'gemini-ask'];
// The stream of execution events stays open for as long as a screen listens.
const LONG_LIVED = new Set(['/runner/executions/stream']);

let started;
let browser;
let context;
let page;
const errors = [];
const failedWorkerReplies = [];
const pendingWorkerRequests = new Set();

// Watches every request a page of the context sends to the worker: replies of 400 and above are failures of the
// first run, and requests still in flight are waited for before a screen is judged.
function watchWorker(watched) {
  const tracked = (request) => isWorkerAddress(new URL(request.url()), started.printedUrl) && !LONG_LIVED.has(new URL(request.url()).pathname);
  watched.on('request', (request) => {
    if (tracked(request)) pendingWorkerRequests.add(request);
  });
  watched.on('requestfailed', (request) => pendingWorkerRequests.delete(request));
  watched.on('requestfinished', (request) => pendingWorkerRequests.delete(request));
  watched.on('response', (response) => {
    const address = new URL(response.url());
    if (isWorkerAddress(address, started.printedUrl) && response.status() >= 400)
      failedWorkerReplies.push(`${response.request().method()} ${address.pathname} ${response.status()}`);
  });
  watched.on('pageerror', (error) => errors.push(error.message));
}

// Resolves once no request to the worker is in flight (the live streams aside).
async function workerSettled() {
  const deadline = Date.now() + STEP_TIMEOUT;
  while (pendingWorkerRequests.size > 0) {
    assert.ok(Date.now() < deadline, `worker requests still open: ${[...pendingWorkerRequests].map((request) => request.url()).join(', ')}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const stepShown = (step) => page.waitForSelector(`[data-testid=onboarding][data-step="${step}"]`);

// The agent tool that ships beside the application calls the worker the way a connected agent does.
async function agentCallsZolta() {
  const tool = path.join(path.dirname(appPath), 'mcp-bin', 'zolta-mcp');
  const { stdout } = await promisify(execFile)(tool, ['ping'], { env: { ...process.env, HOME: started.dataHome } });
  assert.equal(JSON.parse(stdout).ok, true, stdout);
}

before(async () => {
  // The policy is left for the wizard to record, as on a machine that never ran Zolta.
  started = await startApplication({ prefix: 'zolta-first-run-test-', consent: false });
  browser = await launchChromium();
  ({ context, page } = await newTestPage(browser, { locale: 'vi-VN' }, { preset: false }));
  watchWorker(page);
  await page.goto(started.printedUrl);
});

after(async () => {
  await context?.close();
  await browser?.close();
  stopApplication(started);
});

test('the onboarding wizard runs its sample flow and connects an agent on the stand-ins', async () => {
  // Step 1: the worker the application started answers its status probe.
  await stepShown(1);
  await page.waitForSelector('[data-testid=worker-status][data-state=ready]');
  await page.click('[data-action=primary]');

  // Step 2: the built-in browser engine reports ready, so the wizard goes on without installing.
  await stepShown(2);
  await page.waitForSelector('[data-testid=engine-card][data-status=ready]');
  await page.click('[data-action=primary]');

  // Step 3: the first profile.
  await stepShown(3);
  await page.fill('[data-field=profile-name]', 'Cá nhân');
  await page.press('[data-field=profile-name]', 'Enter');

  // Step 4: the demo starter flow runs on the worker and hands back its page title and screenshot.
  await stepShown(4);
  await page.click('[data-action=run-sample]');
  await page.waitForSelector('[data-testid=sample-result]');
  assert.match(await page.textContent('[data-testid=sample-result]'), /Stand-in page: https:\/\/www\.google\.com\/.*demo-tim-google-.*\.png/);
  assert.equal(await page.locator('[data-testid=ob-error]').count(), 0);
  await page.click('[data-action=primary]:not([disabled])');

  // Step 5: the agent tool lists the agents by id; connecting one waits until that agent calls Zolta.
  await stepShown(5);
  await page.waitForSelector('[data-testid=agents] li[data-agent=claude]');
  await page.click('[data-agent=claude] [data-action=connect]');
  await page.getByText('Đang chờ agent gọi tới Zolta…').waitFor();
  assert.equal(await page.locator('[data-testid=ob-error]').count(), 0);
  await agentCallsZolta();
  await page.waitForSelector('[data-testid=agent-verified]');
  await page.click('[data-action=primary]');

  // Steps 6 to 8: no account, the policy, done.
  await stepShown(6);
  await page.click('[data-action=continue-guest]');
  await stepShown(7);
  await page.check('[data-field=policy-consent]');
  await page.click('[data-action=primary]');
  await stepShown(8);
  assert.match(await page.textContent('[data-testid=done-text]'), /^Bạn vừa chạy workflow đầu tiên/);
  await page.getByRole('button', { name: 'Bắt đầu dùng Zolta' }).click();
  await page.waitForSelector('[data-testid=onboarding]', { state: 'detached' });
  await page.waitForSelector('.nav-btn.active[data-page=runner]');
});

test('the starter flows are listed, and a run started from the interface streams to Runs and counts on Overview', async () => {
  await page.waitForSelector('[data-testid=flow-list]:not([data-state=loading])');
  for (const id of STARTER_FLOWS) await page.waitForSelector(`[data-testid=flow-card][data-flow-id=${id}]`);
  assert.equal(await page.locator('[data-testid=flow-card] [data-testid=trust-badge]').count(), 0, 'the starter flows run without a review');

  // A second window follows the Runs screen while the first one runs a flow. It has a browser context of its
  // own, as the live streams of two windows in one context would share its six connections to the worker.
  const { context: watcherContext, page: watcher } = await newTestPage(browser, { locale: 'vi-VN' });
  watchWorker(watcher);
  await watcher.goto(started.printedUrl);
  await watcher.click('.nav-btn[data-page=execution]');
  await watcher.waitForFunction(() => document.querySelector('[data-testid=runs-connection]')?.textContent.includes('Đang theo dõi'));
  // The onboarding's sample run is listed once the first page has loaded.
  await watcher.waitForSelector('[data-testid=run-row]');
  const rowsBefore = await watcher.$$eval('[data-testid=run-row]', (rows) => rows.map((row) => row.getAttribute('data-run-id')));

  // The Workflows screen was shown under the wizard since the start, before the first profile existed; it
  // follows the profile the wizard created without a reload.
  await page.click('[data-testid=flow-card][data-flow-id=gemini-ask] .zs-card-body');
  await page.waitForSelector('[data-testid=flow-detail][data-flow-id=gemini-ask]');
  assert.equal(await page.textContent('[data-testid=chosen-profile]'), 'Cá nhân');
  await page.fill('[data-input=prompt]', 'Thời tiết hôm nay thế nào?');
  await page.waitForFunction(() => !document.querySelector('[data-testid=run-button]').disabled);
  await page.click('[data-testid=run-button]');
  await page.waitForSelector('[data-testid=run-status][data-status=done]');

  // The new run arrived on the open Runs screen through the live stream, and finished there.
  const newRow = await watcher.waitForFunction(
    (known) => [...document.querySelectorAll('[data-testid=run-row]')].find((row) => !known.includes(row.getAttribute('data-run-id'))),
    rowsBefore,
  );
  const runId = await newRow.evaluate((row) => row.getAttribute('data-run-id'));
  const row = watcher.locator(`[data-testid=run-row][data-run-id="${runId}"]`);
  assert.match(await row.textContent(), /Hỏi Gemini.*Canvas/);
  await watcher.waitForFunction((id) => /Xong/.test(document.querySelector(`[data-testid=run-row][data-run-id="${id}"]`)?.textContent ?? ''), runId);

  // The flow's first good run gave it its cover, which changes none of its steps: the replay and its rerun say
  // nothing of a changed flow.
  for (const deadline = Date.now() + STEP_TIMEOUT; !(await invokeCommand(started.printedUrl, 'list_flow_files')).find((flow) => flow.id === 'gemini-ask')?.coverImage; ) {
    assert.ok(Date.now() < deadline, 'the first run gave the flow no cover');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  await row.click();
  const replay = watcher.locator(`[data-testid=replay][data-run-id="${runId}"]`);
  await replay.waitFor();
  await replay.getByRole('button', { name: 'Chạy lại…' }).click();
  await watcher.locator('[data-testid=rerun-dialog]').waitFor();
  assert.doesNotMatch(await replay.textContent(), /Flow đã đổi kể từ lần chạy này/);
  await watcher.locator('[data-testid=rerun-dialog]').getByRole('button', { name: 'Huỷ' }).click();

  await watcher.click('.nav-btn[data-page=dashboard]');
  await watcher.waitForSelector('[data-testid=overview]');
  await watcher.waitForFunction(() => /qua [1-9]\d* lần chạy/.test(document.querySelector('[data-testid=saved-time]')?.textContent ?? ''));
  assert.match(await watcher.textContent('[data-testid=overview-recent]'), /Hỏi Gemini.*Tìm trên Google/);
  await workerSettled();
  await watcherContext.close();
});

test('an imported flow must be reviewed, and runs once approved', async () => {
  const file = path.join(started.dataHome, 'nhap-thu.json');
  writeFileSync(
    file,
    JSON.stringify({
      id: 'nhap-thu',
      title: 'Flow nhập thử',
      nodes: [
        { id: 'open', type: 'browser_session', next: 'visit' },
        { id: 'visit', type: 'goto', params: { url: 'https://example.com/' }, next: 'shot' },
        { id: 'shot', type: 'screenshot', next: 'done' },
        { id: 'done', type: 'return', params: { output: { shot: '{{vars.screenshot_path}}' } } },
      ],
    }),
  );
  await page.click('.nav-btn[data-page=runner]');
  await page.waitForSelector('[data-testid=flow-list]:not([data-state=loading])');
  const queued = await postToApplication(started.printedUrl, '/__test/dialog-answers', { answers: [file] });
  assert.equal(queued.status, 200, await queued.text());
  await page.getByRole('button', { name: /Nhập$/ }).click();
  await page.waitForSelector('[data-testid=flow-notice], [data-testid=flow-error]');
  // The error's text is read only when there is one: a read of an element that is not there waits for it.
  const importErrors = await page.locator('[data-testid=flow-error]').count();
  assert.equal(importErrors, 0, importErrors ? await page.textContent('[data-testid=flow-error]') : '');
  assert.equal(await page.textContent('[data-testid=flow-notice]'), 'Đã nhập "nhap-thu".');
  await page.waitForSelector('[data-testid=flow-card][data-flow-id=nhap-thu] [data-testid=trust-badge]');

  await page.click('[data-testid=flow-card][data-flow-id=nhap-thu] .zs-card-body');
  await page.waitForSelector('[data-testid=flow-detail][data-flow-id=nhap-thu]');
  const run = page.locator('[data-testid=run-button]');
  await page.waitForFunction(() => document.querySelector('[data-testid=run-button]')?.textContent.includes('Xem và duyệt'));
  await run.click();

  // The worker's summary of the flow names the site it opens; approving binds to the file's hash.
  const dialog = page.locator('[data-testid=review-dialog]');
  await dialog.waitFor();
  await dialog.getByText('example.com').waitFor();
  await page.click('[data-testid=review-approve]:not([disabled])');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => !document.querySelector('[data-testid=run-button]')?.textContent.includes('Xem và duyệt'));

  await run.click();
  await page.waitForSelector('[data-testid=run-status][data-status=done]');
  await workerSettled();
});

test('a coding agent is connected and removed in Settings', async () => {
  await page.click('.nav-btn[data-page=settings]');
  await page.click('.settings-vtab-btn[data-tab=mcp]');
  await page.waitForSelector('[data-testid=agent-table]');
  // The agent connected during onboarding is registered.
  await page.waitForFunction(() => document.querySelector('tr[data-agent=claude] button')?.textContent === 'Gỡ');
  assert.ok((await page.locator('[data-testid=agent-prompt] textarea').inputValue()).includes('zolta-mcp serve'));

  await page.locator('tr[data-agent=codex] button').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=agent-note]')?.textContent.startsWith('Đã cắm vào Codex.'));
  await page.waitForFunction(() => document.querySelector('tr[data-agent=codex] button')?.textContent === 'Gỡ');
  await page.locator('tr[data-agent=codex] button').click();
  await page.waitForFunction(() => document.querySelector('tr[data-agent=codex] button')?.textContent === 'Cài');
});

test('no screen gets a failed answer from the worker', async () => {
  const pages = await page.$$eval('.nav-btn[data-page]', (buttons) => buttons.map((button) => button.getAttribute('data-page')));
  assert.ok(pages.length >= 5, `pages: ${pages}`);
  for (const key of pages) {
    await page.click(`.nav-btn[data-page=${key}]`);
    await page.waitForSelector(`.nav-btn.active[data-page=${key}]`);
    await workerSettled();
    assert.doesNotMatch(await page.textContent('body'), /HTTP 4\d\d/, `page ${key}`);
  }
  assert.deepEqual(failedWorkerReplies, []);
  assert.deepEqual(errors, []);
});
