// End-to-end tests of the run page and the step editor in Debian's Chromium against the application started
// without a window. Commands go to the real application, whose queue runs the added tasks on the stand-in
// worker; file dialogs are answered through the application's test hooks. The worker's direct routes are
// answered by the page's request interception, because the interface calls them straight from the page.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { STEP_TIMEOUT, commandAnswered, invokeCommand, landedClick, landedDrag, postToApplication, recordShown, startApplication, stopApplication, launchChromium, newTestPage, answerWorkerRoutes, recordCommands, steadyBox } from './support.mjs';

// The id the application gives a custom workflow named "Shop check", and a flow file under that id so the
// queue's run of it completes on the stand-in worker.
const SHOP_CHECK_ID = 'custom-shop-check';

let started;
let dataHome;
let browser;
let printedUrl;

const post = (route, body) => postToApplication(printedUrl, route, body);

const invoke = (cmd, args = {}) => invokeCommand(printedUrl, cmd, args);

// The next file dialogs answer with these paths (null: cancelled).
async function answerDialogs(...answers) {
  const response = await post('/__test/dialog-answers', { answers });
  assert.equal(response.status, 200, await response.text());
}

before(async () => {
  started = await startApplication({
    prefix: 'zolta-pages-test-',
    prepare: (dataHome) => {
      const flowsDir = path.join(dataHome, 'com.quorvex.app', 'flows');
      mkdirSync(flowsDir, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(flowsDir, `${SHOP_CHECK_ID}.json`), JSON.stringify({ id: SHOP_CHECK_ID, title: 'Shop check', nodes: [{ id: 'open', type: 'goto' }] }));
    },
  });
  ({ printedUrl, dataHome } = started);
  await invoke('create_profile', { name: 'Shop', proxy: null, proxyId: null, browserType: null, remoteProfileId: null, remoteApiUrl: null, locale: null });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  stopApplication(started);
});

// Opens the interface at the run catalog. Every command the page sends is recorded. The built-in browser engine
// is ready, as the stand-in worker says: a missing engine's banner would come in above the page once its check is
// answered, and could move the page between the press and the release of a click.
async function openRunPage() {
  const { context, page, errors } = await newTestPage(browser, { locale: 'vi-VN' });
  const invokes = recordCommands(page);
  await answerWorkerRoutes(page, printedUrl, { '/engine/test-connection': { ok: true } });
  await page.goto(printedUrl);
  // The shell has loaded the workflow records once the built-in image workflows are listed.
  await page.waitForSelector('.quorvex-shell[data-listening=true]');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('zolta-open-run-catalog')));
  await page.waitForSelector('[data-testid=run-catalog] [data-service-id=whisk_generate_image]');
  return { context, page, errors, invokes };
}

const called = (invokes, cmd) => invokes.filter((call) => call.cmd === cmd).map((call) => call.args);
// Waits for a toast with the text; on a timeout the toasts shown instead are part of the failure.
async function errorToast(page, text) {
  try {
    await page.waitForSelector(`.toast-stack :text("${text}")`);
  } catch (error) {
    const shown = await page.$$eval('.toast-stack', (stacks) => stacks.map((stack) => stack.textContent)).catch(() => []);
    throw new Error(`${error.message}\ntoasts shown: ${JSON.stringify(shown)}`);
  }
}


// Whether every element `locators` find lies at least `margin` pixels inside the box of `container`, each taken
// where it stays.
async function clearOfEdges(container, locators, margin) {
  const outer = await steadyBox(container);
  for (const locator of locators) {
    const box = await steadyBox(locator);
    if (box.x - outer.x < margin || box.y - outer.y < margin) return false;
    if (outer.x + outer.width - (box.x + box.width) < margin || outer.y + outer.height - (box.y + box.height) < margin) return false;
  }
  return true;
}

// Runs first, while the queue is empty, so the page's session view (and not a selected task) is shown.
test('prompts load from a text file, and a folder that cannot be opened is reported', async () => {
  const { context, page, errors } = await openRunPage();
  try {
    const promptFile = path.join(dataHome, 'prompts.txt');
    writeFileSync(promptFile, 'first prompt\n\nsecond prompt\n');
    await page.click('[data-service-id=gemini_generate_image]');
    await answerDialogs(promptFile);
    await page.click('[data-action=load-txt]');
    await page.waitForSelector(`[data-testid=run-prompt-source]:text("Loaded from file: ${promptFile}")`);
    assert.equal(await page.inputValue('[data-field=prompt]'), 'first prompt\nsecond prompt');
    assert.equal(await page.textContent('[data-testid=run-session-count]'), '2 items');
    await page.waitForSelector('[data-action=run]:text("Run 2 Prompts")');
    // Typing makes the text the user's own again.
    await page.fill('[data-field=prompt]', 'typed');
    await page.waitForSelector('[data-testid=run-prompt-source]:text("You can paste prompts here")');

    await invoke('set_output_dir', { outputDir: path.join(dataHome, 'out') });
    rmSync(path.join(dataHome, 'out'), { recursive: true, force: true });
    // Until the reloaded page has the settings it has no output folder and says so instead.
    const settingsLoaded = commandAnswered(page, 'get_profile_settings');
    await page.reload();
    await page.waitForSelector('.quorvex-shell[data-listening=true]');
    await settingsLoaded;
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('zolta-open-run-catalog')));
    await page.waitForSelector(`[data-testid=run-catalog]`);
    await page.click('[data-testid=run-catalog] [data-action=open-folder]');
    await errorToast(page, 'Cannot open folder: Folder does not exist');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the catalog lists the workflows by group and the run form queues five prompts as one task', async () => {
  const { context, page, errors, invokes } = await openRunPage();
  try {
    const groups = await page.$$eval('[data-testid=run-catalog] .zr-group', (nodes) =>
      nodes.map((node) => [node.getAttribute('data-group'), [...node.querySelectorAll('[data-service-id]')].map((card) => card.getAttribute('data-service-id'))]),
    );
    assert.deepEqual(groups, [
      ['Built-in Image Workflows', ['whisk_generate_image', 'gemini_generate_image', 'flow_generate_image']],
      ['Video Workflows', ['whisk_generate_video', 'studio_generate_video', 'grok_generate_video']],
      ['Built-in Browser Workflows', ['browser_automation']],
      ['Custom Browser Automations', []],
    ]);
    assert.equal(await page.textContent('[data-group="Custom Browser Automations"] .zs-card-sub'), 'No workflow in this group yet.');

    await page.click('[data-service-id=whisk_generate_image]');
    await page.waitForSelector('[data-testid=run-form][data-service-id=whisk_generate_image]');
    await page.waitForSelector('[data-testid=run-references]');
    assert.equal(await page.isDisabled('[data-action=run]'), true);

    // One profile chosen: the single run uses it.
    await page.click('[data-testid=run-profiles] .zs-chip');
    await page.waitForSelector('[data-testid=run-profile-summary]:text("1 selected")');
    assert.equal(await page.textContent('[data-testid=run-single-profile]'), 'Shop');

    await page.fill('[data-field=prompt]', 'a cat\na dog\n\na bird\na fish\na frog');
    await page.waitForSelector('[data-action=run]:text("Run 5 Prompts"):not([disabled])');
    // The status message stands until the next status replaces it, which the running task's worker checks do
    // at once: it is recorded from before the click.
    const status = await recordShown(page, '.brand-btn', { attribute: 'title' });
    await page.click('[data-action=run]');
    // The new task is selected: the right column shows its runtime panel.
    await page.waitForSelector('[data-testid=queue-runtime] .zq-values');
    await page.waitForSelector('[data-testid=queue-list] .zq-card');
    await status.waitFor('Queued 5 prompts. Continue adding the next task.');
    assert.equal(await page.inputValue('[data-field=prompt]'), '');
    const added = called(invokes, 'add_queue_task');
    assert.equal(added.length, 1);
    assert.equal(added[0].request.workflowId, 'whisk_generate_image');
    assert.equal(added[0].request.inputText, 'a cat\na dog\na bird\na fish\na frog');
    const [profile] = await invoke('list_profiles');
    assert.deepEqual(added[0].request.profileIds, [profile.id]);
    const snapshot = await invoke('get_queue_snapshot');
    assert.ok(snapshot.items.some((item) => item.inputText === 'a cat\na dog\na bird\na fish\na frog'));

    // Back to the session view: the runtime log of the page tells the task was created.
    await page.click('[data-testid=queue-runtime] button[title="Back to session view"]');
    await page.waitForSelector('[data-testid=run-log] [data-stage=queued]');
    assert.match(await page.textContent('[data-testid=run-progress-detail]'), /^Queue task qt-\S+ created\. Ready for the next input\.$/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the step editor saves a graph, refuses a cycle, and follows the task of "Save + Run"', async () => {
  const { context, page, errors, invokes } = await openRunPage();
  try {
    await page.click('[data-action=new-automation]');
    await page.waitForSelector('[data-testid=builder-page]');
    await page.waitForSelector('[data-testid=builder-node][data-step-type=open_browser]');
    assert.equal(await page.isDisabled('[data-action=save-workflow]'), true);

    await page.click('[data-palette=goto]');
    await page.waitForSelector('[data-testid=builder-node][data-step-type=goto]');
    await page.fill('[data-testid=builder-node-editor] [data-field=value]', 'https://shop.example/cart');
    await page.waitForSelector('[data-step-type=goto] [data-testid=builder-node-preview]:text("shop.example/cart")');
    await page.click('[data-palette=click]');
    await page.selectOption('[data-field=click-mode]', 'random');
    await page.waitForSelector('[data-step-type=click] [data-testid=builder-node-preview]:text("Random clickable")');
    await page.fill('[data-field=name]', 'Shop check');
    await page.click('[data-action=save-workflow]');
    await page.waitForSelector(`[data-testid=builder-editor][data-editing-id=${SHOP_CHECK_ID}]`);
    const saved = (await invoke('list_workflows')).find((record) => record.id === SHOP_CHECK_ID);
    assert.deepEqual(
      saved.steps.filter((step) => step.stepType !== 'set_engine').map((step) => [step.stepType, step.value]),
      [
        ['open_browser', null],
        ['goto', 'https://shop.example/cart'],
        ['click', 'random'],
      ],
    );

    // Joining the last node back to the first makes a loop, which cannot be saved. A drag that comes within 40
    // pixels of the canvas's edge pans the canvas under the pointer (the diagram's auto-pan), and the release then
    // misses the handle it was aimed at. The fitted view leaves a twentieth of the graph's width on either side,
    // which puts the first and last handles in that strip; one step out from it, in a window as wide as a desk's,
    // leaves them well clear.
    await page.setViewportSize({ width: 1920, height: 1080 });
    await landedClick(page.locator('.react-flow__controls-fitview'));
    await landedClick(page.locator('.react-flow__controls-zoomout'));
    const from = page.locator('[data-step-type=click] [data-handle=out]');
    const to = page.locator('[data-step-type=open_browser] [data-handle=in]');
    assert.ok(await clearOfEdges(page.locator('[data-testid=builder-canvas] .react-flow'), [from, to], 48), 'a handle lies where a drag pans the canvas');
    await landedDrag(from, to);
    await page.waitForSelector('.react-flow__edge >> nth=2', { state: 'attached' });
    await page.click('[data-action=save-workflow]');
    await errorToast(page, 'Workflow graph contains a cycle. Remove loop edges before saving.');
    assert.equal(called(invokes, 'save_workflow').length, 1);

    // Removing the click node removes its edges; the graph saves and runs.
    await landedClick(page.locator('[data-testid=builder-node][data-step-type=click]'));
    await page.waitForSelector('[data-testid=builder-node-editor] [data-field=click-mode]');
    await page.click('[data-action=node-delete]');
    await page.waitForSelector('[data-testid=builder-node][data-step-type=click]', { state: 'detached' });
    await page.click('[data-action=save-and-run]');
    // The task's log arrives with the application's task events until its run on the stand-in worker ends.
    await page.waitForSelector('[data-testid=builder-log] [data-stage=completed]', { timeout: STEP_TIMEOUT });
    const [request] = called(invokes, 'add_queue_task').map((args) => args.request);
    assert.equal(request.workflowId, SHOP_CHECK_ID);
    assert.equal(request.inputText, '');
    assert.equal(request.manualLoginTimeoutSec, 0);

    // Back on the run page the saved workflow is the selected custom automation.
    await page.click('[data-testid=builder-editor] [data-action=back-to-run]');
    await page.waitForSelector(`[data-testid=run-form][data-service-id=${SHOP_CHECK_ID}]`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the step editor is worked with the keyboard alone: a node is chosen on the canvas, and steps are joined, unjoined and put in another order from the node settings', async () => {
  const { context, page, errors } = await openRunPage();
  try {
    await page.click('[data-action=new-automation]');
    await page.waitForSelector('[data-testid=builder-node][data-step-type=open_browser]');
    // Two steps from the toolbox, each joined after the one selected: open browser, go to, click.
    for (const type of ['goto', 'click']) {
      await page.locator(`[data-palette=${type}]`).focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector(`[data-testid=builder-node][data-step-type=${type}]`);
    }
    // The links as the canvas names them to a screen reader.
    const links = () => page.$$eval('[data-testid=builder-canvas] .react-flow__edge', (edges) => edges.map((edge) => edge.getAttribute('aria-label')).sort());
    assert.deepEqual(await links(), ['Link from Go to URL to Click element', 'Link from Open browser to Go to URL']);

    // A node is chosen with Enter on the canvas; its settings follow.
    const choose = async (type) => {
      const id = await page.getAttribute(`[data-testid=builder-node][data-step-type=${type}]`, 'data-step-id');
      await page.locator(`.react-flow__node[data-id="${id}"]`).focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector(`[data-testid=builder-node-editor][data-step-id="${id}"]`);
    };
    const nextStep = page.locator('[data-testid=builder-node-links] [data-field=next-step]');

    // Open browser, click, go to: the first step leads to the click, the click to the page, and the old link
    // from the page to the click is taken away with its own button.
    await choose('open_browser');
    await nextStep.focus();
    await nextStep.selectOption({ label: 'Click element' });
    await choose('click');
    await nextStep.focus();
    await nextStep.selectOption({ label: 'Go to URL' });
    await choose('goto');
    const remove = page.getByRole('button', { name: 'Remove link from Go to URL to Click element', exact: true });
    await remove.focus();
    await page.keyboard.press('Enter');
    await remove.waitFor({ state: 'detached' });
    assert.deepEqual(await links(), ['Link from Click element to Go to URL', 'Link from Open browser to Click element']);
    // The focus goes on to the link left, not to the page's body.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Remove link from Click element to Go to URL');

    await page.locator('[data-field=name]').focus();
    await page.keyboard.type('Keyboard order');
    await page.locator('[data-action=save-workflow]').first().focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=builder-editor]:not([data-editing-id=""])');
    const saved = (await invoke('list_workflows')).find((record) => record.name === 'Keyboard order');
    assert.deepEqual(
      saved.steps.filter((step) => step.stepType !== 'set_engine').map((step) => step.stepType),
      ['open_browser', 'click', 'goto'],
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a custom workflow is exported, imported again and deleted from the run page', async () => {
  await invoke('save_workflow', {
    request: { id: null, name: 'Mail sweep', workflowId: 'browser_automation', provider: null, mediaType: 'browser', enabled: true, steps: [{ stepType: 'goto', value: 'https://mail.example' }] },
  });
  const { context, page, errors } = await openRunPage();
  try {
    await page.click('[data-service-id=custom-mail-sweep]');
    await page.waitForSelector('[data-testid=run-form][data-service-id=custom-mail-sweep]');

    const exportPath = path.join(dataHome, 'mail.quorvex-workflow.json');
    // Each outcome stands as the status message until another status replaces it.
    const status = await recordShown(page, '.brand-btn', { attribute: 'title' });
    await answerDialogs(exportPath);
    await page.click('[data-action=export-workflow]');
    await status.waitFor(`Workflow exported: ${exportPath}`);
    assert.ok(existsSync(exportPath));
    assert.equal(JSON.parse(readFileSync(exportPath, 'utf8')).workflow.name, 'Mail sweep');

    await answerDialogs(exportPath);
    await page.click('[data-testid=run-form] [data-action=import-workflow]');
    await status.waitFor('Workflow imported: Mail sweep');
    const imported = (await invoke('list_workflows')).filter((record) => record.name === 'Mail sweep').map((record) => record.id);
    assert.equal(imported.length, 2);
    const copy = imported.find((id) => id !== 'custom-mail-sweep');
    await page.waitForSelector(`[data-testid=run-form][data-service-id=${copy}]`);

    await page.click('[data-testid=run-form] [data-action=delete-workflow]');
    await page.waitForSelector('[data-testid=workflow-delete] :text("Xoá workflow “Mail sweep”?")');
    await page.click('[data-action=confirm-delete-workflow]');
    await page.waitForSelector(`[data-service-id=${copy}]`, { state: 'detached' });
    assert.ok(!(await invoke('list_workflows')).some((record) => record.id === copy));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the queued task's message is not replaced by a status answer that was asked for before it", async () => {
  const { context, page, errors } = await openRunPage();
  try {
    // The task is added only once the page has asked for the worker's status, and that answer is held until the
    // page shows the task's message: the answer then comes after the message, as on a busy machine.
    let statusAsked;
    const asked = new Promise((resolve) => (statusAsked = resolve));
    let releaseStatus;
    const statusHeld = new Promise((resolve) => (releaseStatus = resolve));
    const heldAnswers = [];
    await page.route(
      (address) => address.pathname === '/__bridge/invoke',
      async (route) => {
        const cmd = route.request().postDataJSON()?.cmd;
        if (cmd === 'add_queue_task') await asked;
        if (cmd === 'worker_status') {
          heldAnswers.push(route.request());
          statusAsked();
          await statusHeld;
        }
        return route.fallback();
      },
    );
    await page.click('[data-service-id=whisk_generate_image]');
    await page.waitForSelector('[data-testid=run-form][data-service-id=whisk_generate_image]');
    await page.click('[data-testid=run-profiles] .zs-chip');
    await page.fill('[data-field=prompt]', 'a heron');
    await page.click('[data-action=run]:not([disabled])');
    const message = 'Task added to queue. Continue adding the next prompt.';
    await page.waitForSelector(`.brand-btn[title="${message}"]`);
    releaseStatus();
    await Promise.all(heldAnswers.map((request) => request.response()));
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.ok(heldAnswers.length > 0);
    assert.equal(await page.getAttribute('.brand-btn', 'title'), message);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
