// End-to-end test of the way a newcomer finds the image workflows, the step builder and the task queue, in
// Debian's Chromium against the application started without a window on the stand-in worker: from a fresh
// start, by clicking through the interface only, an image-generation batch runs and its picture shows, a task
// added on the queue page runs and its log shows there, and a failed task counted on the Workflows screen opens
// on the queue page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { STEP_TIMEOUT, invokeCommand, launchChromium, newTestPage, pictureLoaded, startApplication, stopApplication } from './support.mjs';

let started;
let browser;
let printedUrl;

before(async () => {
  started = await startApplication({ prefix: 'zolta-reach-test-' });
  ({ printedUrl } = started);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// The queue runs its tasks on the worker, which the application starts in the background; a newcomer's first
// task comes after it answers.
async function workerReady() {
  for (const deadline = Date.now() + STEP_TIMEOUT; Date.now() < deadline; ) {
    const status = await invokeCommand(printedUrl, 'worker_status').catch(() => null);
    if (status?.ok) return;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.fail('the worker did not start');
}

// Waits for what `waiting` waits for; a failure carries the queue as the application holds it, so that a task
// whose end never showed tells how far it came.
async function showingQueueOnFailure(waiting) {
  try {
    return await waiting;
  } catch (error) {
    const queue = await invokeCommand(printedUrl, 'get_queue_snapshot').catch((cause) => `unreadable: ${cause.message}`);
    throw new Error(`${error.message}\nthe application's queue: ${JSON.stringify(queue)}`, { cause: error });
  }
}

test('from a fresh start the image workflows, the step builder and the queue are reached by clicking', async () => {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  try {
    await page.goto(printedUrl);
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await workerReady();

    // The Workflows screen leads to the image workflows; a batch of two prompts is queued and runs.
    await page.click('[data-testid=flow-list] [data-action=image-workflows]');
    await page.click('[data-testid=run-catalog] [data-service-id=gemini_generate_image]');
    await page.waitForSelector('[data-testid=run-form][data-service-id=gemini_generate_image]');
    await page.fill('[data-field=prompt]', 'a red fox in the snow\na blue bird on a wire');
    await page.click('[data-action=run]:text("Run 2 Prompts")');
    const runtime = page.locator('[data-testid=queue-runtime]');
    await showingQueueOnFailure(runtime.locator('.zs-pill[data-status=completed]').waitFor({ timeout: STEP_TIMEOUT }));
    const result = JSON.parse(await page.textContent('[data-testid=queue-result] pre'));
    assert.equal(result.prompt, 'a red fox in the snow\na blue bird on a wire');
    assert.equal(result.images.length, 1);
    assert.match(result.images[0], /\.png$/);

    // The session view holds the batch's picture; it opens in the preview.
    await runtime.getByRole('button', { name: '✕ Deselect' }).click();
    const item = page.locator('[data-testid=run-session] .zs-media-item');
    await item.waitFor();
    assert.equal(await page.textContent('[data-testid=run-session-count]'), '1 items');
    assert.equal(await pictureLoaded(item.locator('img')), true);
    await item.click();
    await page.locator('.zs-modal', { hasText: 'Preview' }).getByText('Close', { exact: true }).click();

    // The Workflows screen leads to the step builder too.
    await page.click('.nav-btn[data-page=runner]');
    await page.click('[data-testid=flow-list] [data-action=step-builder]');
    await page.waitForSelector('[data-testid=builder-page] [data-testid=builder-toolbox]');

    // The sidebar leads to the queue; a task added there runs and its log shows there.
    await page.click('.nav-btn[data-page=queue]');
    await page.waitForSelector('.workspace[data-page=queue] [data-testid=queue-list]');
    await page.click('[data-testid=queue-list] [data-action=add-task]');
    await page.fill('[data-field=input]', 'a green frog');
    await page.click('[data-action=save-task]');
    await showingQueueOnFailure(
      page.waitForSelector('[data-testid=queue-runtime] [data-testid=queue-log] .zq-stage:text("✓ completed")', { timeout: STEP_TIMEOUT }),
    );
    assert.match(await page.textContent('[data-testid=queue-runtime]'), /a green frog/);

    // A task that fails is counted on the Workflows screen, whose count opens it on the queue page.
    await page.click('[data-testid=queue-list] [data-action=add-task]');
    await page.selectOption('[data-field=workflow]', 'browser_automation');
    await page.click('[data-action=save-task]');
    await showingQueueOnFailure(page.waitForSelector('[data-testid=queue-list] .zs-pill[data-status=error]', { timeout: STEP_TIMEOUT }));
    const failedId = await page.getAttribute('[data-testid=queue-list] [data-task-id]:has(.zs-pill[data-status=error])', 'data-task-id');
    // Another task is selected before going away, so the count has to choose the failed one.
    await page.click('[data-testid=queue-list] [data-task-id]:has(.zs-pill[data-status=completed]) >> nth=0');
    await page.click('.nav-btn[data-page=runner]');
    await page.click('[data-testid=failed-tasks-link]:text("1 lỗi")');
    await page.waitForSelector('.workspace[data-page=queue]');
    await page.waitForSelector(`[data-testid=queue-list] [data-task-id="${failedId}"].selected`);
    await page.locator('[data-testid=queue-runtime] .zs-pill[data-status=error]').waitFor();
    assert.match(await page.textContent('[data-testid=queue-runtime]'), /Flow not found: browser_automation/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
