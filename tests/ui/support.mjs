// What every browser test of the interface shares: the environment it runs in, starting the application and
// Chromium, and calling the application the way its page does.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM
// (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach, beforeEach } from 'node:test';

// A picture of one pixel, which every browser draws.
export const PIXEL_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

export const uiDir = process.env.ZOLTA_UI_DIR;
export const appPath = process.env.ZOLTA_APP;
export const chromiumPath = process.env.ZOLTA_CHROMIUM || '/usr/bin/chromium';
assert.ok(uiDir && appPath, 'ZOLTA_UI_DIR and ZOLTA_APP must be set');

const requireFromUi = createRequire(path.join(uiDir, 'package.json'));
export const { chromium } = requireFromUi('playwright-core');

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
// How long a test waits for something the page or the application owes it (a selector, an answer, a run's end).
// How long a step takes on a slow or busy machine says nothing about whether it is right, so the patience is long:
// with three copies of a program on one core beside a busy loop, while the machine's other cores were busy too,
// the slowest step of any program took about 80 s. But a wait for what never comes has to end well before CTest
// stops the program at ten minutes, which leaves no word of the step it stood in: it fails after five, with
// Playwright's account of what it waited for, and the program's other tests still run.
export const STEP_TIMEOUT = 300_000;

// A port that was free a moment ago, for a server of the application whose port a test fixes (the local API
// takes its port from QUORVEX_API_PORT), so that tests running side by side do not meet on a default port.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves with the first line of the stream that matches, or rejects when the stream ends first.
export function firstMatchingLine(stream, pattern) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const onData = (chunk) => {
      buffer += chunk;
      const lines = buffer.split('\n');
      buffer = lines.pop();
      for (const line of lines) {
        const match = pattern.exec(line);
        if (match) {
          stream.off('data', onData);
          resolve(match);
          return;
        }
      }
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', () => reject(new Error('the application ended before printing its address')));
  });
}

// The onboarding wizard covers the window until it has been completed once. Tests of the other screens open
// their pages in a context where it already was: an init script writes the wizard's persisted store
// ("onboarding_v1", {"state": {...}, "version": 0}) before any page script runs, unless a test's page has
// written its own entry already.
export const ONBOARDING_DONE_ENTRY = JSON.stringify({ state: { completed: true, profileId: null }, version: 0 });

export async function newContext(browser, options = {}) {
  const context = await browser.newContext(options);
  await context.addInitScript((entry) => {
    try {
      if (window.localStorage.getItem('onboarding_v1') === null) window.localStorage.setItem('onboarding_v1', entry);
    } catch {
      // A page without local storage (about:blank) has nothing to preset.
    }
  }, ONBOARDING_DONE_ENTRY);
  return context;
}

// The launch's secret, from the fragment of the printed address ("#token=...").
export function printedToken(printedUrl) {
  return new URLSearchParams(new URL(printedUrl).hash.slice(1)).get('token');
}

// A request on a connection of its own, sent again when the server closes it before any byte of an answer, as a
// browser sends it again: the application and the stand-in worker close a kept-alive connection after five idle
// seconds, which Node's client, whose own limit is four seconds on a coarse timer, can overrun on a busy machine, and
// on a machine that stalls for seconds a connection can be closed with its request unanswered (fetch fails: "other
// side closed"). A client cannot tell a request that the server never read from one that it carried out before
// the connection closed, so every try carries the same mark (REPEAT_MARK_HEADER): a server that received the
// request before refuses it as repeated, and the request fails here rather than being carried out twice.
const REPEAT_MARK_HEADER = 'x-zolta-test-request';
async function fetchOnItsOwnConnection(url, init = {}) {
  const mark = randomUUID();
  for (let attempt = 1; ; attempt += 1) {
    let response;
    try {
      response = await fetch(url, { ...init, headers: { ...init.headers, connection: 'close', [REPEAT_MARK_HEADER]: mark } });
    } catch (failure) {
      const unanswered = failure?.cause?.code === 'UND_ERR_SOCKET' && failure.cause.socket?.bytesRead === 0;
      if (!unanswered || attempt === 3) throw failure;
      continue;
    }
    if (response.status === 409 && response.headers.get(REPEAT_MARK_HEADER) === 'repeated')
      throw new Error(`${init.method ?? 'GET'} ${new URL(url).pathname}: the server had received this request before its connection closed unanswered, and may have carried it out; it is not sent again`);
    return response;
  }
}

// A POST to the application's own routes with the launch's secret in its header, as the page sends it.
export async function postToApplication(printedUrl, route, body) {
  return fetchOnItsOwnConnection(`${new URL(printedUrl).origin}${route}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': printedToken(printedUrl) },
    body: JSON.stringify(body),
  });
}

// Runs an application command over the browser transport and answers its value; a refusal fails the test.
export async function invokeCommand(printedUrl, cmd, args = {}) {
  const reply = await (await postToApplication(printedUrl, '/__bridge/invoke', { cmd, args })).json();
  assert.ok(reply.ok, `${cmd}: ${reply.error}`);
  return reply.value;
}

// A dated folder of the library, inside the output folder the application reports, made if need be.
export async function libraryFolder(printedUrl, day) {
  const settings = await invokeCommand(printedUrl, 'get_profile_settings');
  const folder = path.join(settings.effectiveOutputDir, day);
  mkdirSync(folder, { recursive: true });
  return folder;
}

// Sends an application event as the application would (the test hooks' route).
export async function sendApplicationEvent(printedUrl, event, payload) {
  const response = await postToApplication(printedUrl, '/__test/events', { event, payload });
  assert.equal(response.status, 200, await response.text());
}

// Sends the event again until `selector` shows on the page: a page that has just loaded may not listen yet,
// and an event sent before it does reaches nobody.
export async function sendApplicationEventUntilShown(printedUrl, page, event, payload, selector) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    await sendApplicationEvent(printedUrl, event, payload);
    try {
      await page.waitForSelector(selector, { timeout: 1_000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

// The usage policy is asked for again over every page of an application that has no recorded consent. Tests
// of the other screens record it right after the application printed its address, through the application's
// own commands over the browser transport, the way the policy step of the onboarding wizard does.
export async function recordPolicyConsent(printedUrl) {
  const status = await invokeCommand(printedUrl, 'get_policy_consent_status');
  if (!status.accepted) await invokeCommand(printedUrl, 'record_policy_consent', { version: status.currentVersion });
}

// Starts the application without a window, with its test hooks, in a fresh data folder (named after `prefix`;
// `prepare(dataHome)` may fill it first), and resolves once it printed its address. `env` adds variables and
// `args` command-line arguments; `consent` records the usage policy at once. stopApplication ends it and
// removes the folder.
//
// With `starterFlows` false the application finds its worker in a folder without the starter flows that ship
// beside the worker, so tests that count flows see only their own.
export async function startApplication({ prefix, env = {}, args = [], prepare, consent = true, starterFlows = true }) {
  const dataHome = mkdtempSync(path.join(os.tmpdir(), prefix));
  if (prepare) prepare(dataHome);
  if (!starterFlows) {
    const folder = path.join(dataHome, 'worker-without-flows');
    mkdirSync(folder);
    symlinkSync(path.join(path.dirname(appPath), 'worker-bin', 'quorvex-worker'), path.join(folder, 'quorvex-worker'));
    env = { QUORVEX_WORKER_ENTRY: path.join(folder, 'quorvex-worker'), ...env };
  }
  const app = spawn(appPath, ['--headless', ...args], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome, ZOLTA_UI_PORT: '0', ZOLTA_TEST_HOOKS: '1', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  const [, printedUrl] = await firstMatchingLine(app.stdout, /^Zolta UI: (\S+)$/);
  if (consent) await recordPolicyConsent(printedUrl);
  const address = new URL(printedUrl);
  const started = { app, exited, dataHome, printedUrl, origin: address.origin, token: printedToken(printedUrl) };
  applications.add(started);
  app.on('exit', () => applications.delete(started));
  return started;
}

export function stopApplication(started) {
  if (!started) return;
  if (started.app.exitCode === null && started.app.signalCode === null) started.app.kill('SIGKILL');
  rmSync(started.dataHome, { recursive: true, force: true });
}

export async function launchChromium() {
  const calls = [];
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: STEP_TIMEOUT,
    logger: callsInFlight(calls),
  });
  callsOf.set(browser, calls);
  browsers.add(browser);
  browser.on('disconnected', () => browsers.delete(browser));
  return browser;
}

// A test still running after STILL_RUNNING_REPORT says where it stands, and again at each such interval: which
// test, whether each application started here still answers a command, which calls each browser is still in
// (the step the test waits in), and each open page's address, the test ids it shows, whether its animation
// frames still come, when it was loaded, where its focus is, its current tabs and the toasts it shows. Nothing
// fails for it (the waits keep their patience); a test that never ends is then told apart from a slow one in the
// log that CTest keeps when it stops the program.
const STILL_RUNNING_REPORT = 180_000;
const REPORT_PROBE_PATIENCE = 10_000;
const browsers = new Set();
const callsOf = new WeakMap();
const applications = new Set();
let running = null;

// A logger that keeps in `calls` the browser's API calls that have started and not yet ended, each with its start.
function callsInFlight(calls) {
  return {
    isEnabled: (name) => name === 'api',
    log: (name, severity, message) => {
      const text = String(message);
      const started = /^=> (\S+) started$/.exec(text);
      if (started) {
        calls.push({ call: started[1], since: Date.now() });
        return;
      }
      const ended = /^<= (\S+) (?:succeeded|failed)$/.exec(text);
      const index = ended ? calls.findIndex(({ call }) => call === ended[1]) : -1;
      if (index >= 0) calls.splice(index, 1);
    },
  };
}

function withinProbePatience(promise) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(`no answer within ${REPORT_PROBE_PATIENCE / 1000} s`), REPORT_PROBE_PATIENCE);
  });
  return Promise.race([promise.catch((failure) => `failed: ${failure?.message ?? failure}`), late]).finally(() => clearTimeout(timer));
}

async function reportStillRunning(name, since) {
  const lines = [`"${name}" is still running after ${Math.round((Date.now() - since) / 1000)} s`];
  for (const started of applications) {
    const answer = await withinProbePatience(invokeCommand(started.printedUrl, 'get_platform').then(() => 'answers'));
    lines.push(`  application ${started.origin} (pid ${started.app.pid}): ${answer}`);
  }
  for (const browser of browsers) {
    // Taken before the probes below, which are calls of their own.
    const waiting = (callsOf.get(browser) ?? []).map(({ call, since }) => `${call} for ${Math.round((Date.now() - since) / 1000)} s`);
    lines.push(`  browser calls in flight: ${waiting.join(', ') || 'none'}`);
    for (const context of browser.contexts()) {
      for (const page of context.pages()) {
        const shown = await withinProbePatience(
          page.evaluate(() =>
            [...document.querySelectorAll('[data-testid]')]
              .filter((element) => element.getClientRects().length > 0)
              .map((element) => element.dataset.testid)
              .join(' '),
          ),
        );
        // Waits for a function and an element's steadiness run on the page's animation frames: whether frames
        // still come tells a page that stopped drawing from one whose state is not the awaited one.
        const frames = await withinProbePatience(
          page.evaluate(
            () => new Promise((resolve) => requestAnimationFrame(() => resolve(`frames come, ${document.visibilityState}`))),
          ),
        );
        // Since when the page stands and how it came (a reload starts it over), where keys and typed text go, which
        // entries of its menus and tabs are current, and the toasts shown (a failure's toast stays until closed).
        const focusAndToasts = await withinProbePatience(
          page.evaluate(() => {
            const name = (element) =>
              `${element.tagName.toLowerCase()}${element.dataset?.testid ? `[data-testid=${element.dataset.testid}]` : ''}` +
              ` "${(element.getAttribute('aria-label') ?? element.textContent ?? '').trim().slice(0, 60)}"`;
            const loaded = `loaded ${Math.round(performance.now() / 1000)} s ago by ${performance.getEntriesByType('navigation')[0]?.type ?? '?'}`;
            const active = document.activeElement;
            const focus = !active || active === document.body ? 'the body' : name(active);
            const current = [...document.querySelectorAll('[aria-current]:not([aria-current=false]), [aria-selected=true]')].map(name);
            const toasts = [...document.querySelectorAll('.toast')].map((toast) => `"${toast.innerText.replace(/\s+/g, ' ').trim().slice(0, 120)}"`);
            return `${loaded}; focus on ${focus}; current: ${current.join(', ') || 'none'}; toasts: ${toasts.join(', ') || 'none'}`;
          }),
        );
        // The page's latest calls and the latest events it read, which tell a call never sent from an answer
        // never come and an event that never reached the page.
        const calls = (keptCalls.get(page) ?? []).map(
          ({ what, since, outcome, times }) => `${what}${times > 1 ? ` (${times} times, the last)` : ''} ${Math.round((Date.now() - since) / 1000)} s ago, ${outcome ?? 'not answered yet'}`,
        );
        const events = await withinProbePatience(
          page.evaluate(() => (window.__zoltaEvents ?? []).map(({ at, text }) => `${Math.round((Date.now() - at) / 1000)} s ago ${text}`)),
        );
        lines.push(`  page ${page.url().replace(/#token=[^&]*/, '#token=…')}: ${shown}`);
        lines.push(`    ${frames}; ${focusAndToasts}`);
        lines.push(`    latest calls: ${calls.join('; ') || 'none'}`);
        lines.push(`    latest events: ${Array.isArray(events) ? events.join('; ') || 'none' : events}`);
      }
    }
  }
  console.log(lines.join('\n'));
}

beforeEach((t) => {
  const test = { name: t.name, since: Date.now(), timer: null };
  running = test;
  const schedule = () => {
    test.timer = setTimeout(async () => {
      await reportStillRunning(test.name, test.since);
      if (running === test) schedule();
    }, STILL_RUNNING_REPORT);
    test.timer.unref();
  };
  schedule();
});

afterEach(() => {
  if (running) clearTimeout(running.timer);
  running = null;
});

// Whether a request of the page goes to the worker rather than to the application that serves the page. The
// worker listens on the loopback interface too, and on another port after the application restarted it (a
// status probe that a loaded machine answers late counts as a dead worker), so tests that answer the worker's
// routes recognise it by being any loopback address other than the application's own.
export function isWorkerAddress(address, printedUrl) {
  const application = new URL(printedUrl);
  return ['127.0.0.1', 'localhost', '[::1]'].includes(address.hostname) && address.host !== application.host;
}

// Whether an image shows its picture, waiting while it still loads: a picture can finish loading well after its
// element is in the page on a busy machine. A picture that failed to load answers false.
export function pictureLoaded(image) {
  return image.evaluate((element) =>
    element.complete
      ? element.naturalWidth > 0
      : new Promise((resolve) => {
          element.addEventListener('load', () => resolve(element.naturalWidth > 0), { once: true });
          element.addEventListener('error', () => resolve(false), { once: true });
        }),
  );
}

// A page of a fresh context (with the onboarding preset as completed unless `preset` is false), with the test's
// patience and the page's uncaught errors collected in `errors`. The page's calls and the application's events
// it reads are kept for the still-running report.
export async function newTestPage(browser, contextOptions = {}, { preset = true } = {}) {
  const context = preset ? await newContext(browser, contextOptions) : await browser.newContext(contextOptions);
  await context.addInitScript(keepApplicationEvents, EVENTS_KEPT);
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT);
  keepCalls(page);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return { context, page, errors };
}

// How many of a page's latest calls and events the still-running report names.
const CALLS_KEPT = 20;
const EVENTS_KEPT = 20;
const keptCalls = new WeakMap();

// Keeps the page's latest calls to the application and the worker: each command (or the worker's path) with
// when it was sent and how it ended, or that it has not.
function keepCalls(page) {
  const calls = [];
  keptCalls.set(page, calls);
  const entries = new WeakMap();
  page.on('request', (request) => {
    const address = new URL(request.url());
    if (!['fetch', 'xhr'].includes(request.resourceType()) || address.pathname === '/__bridge/events') return;
    let what = `${request.method()} ${address.pathname}`;
    if (address.pathname === '/__bridge/invoke') {
      try {
        what = request.postDataJSON()?.cmd ?? what;
      } catch {
        // A body that is not JSON keeps the path as the call's name.
      }
    }
    // A poll repeated with the same outcome counts on the one entry, so that the polls leave room for other calls.
    const last = calls.at(-1);
    const repeated = last && last.what === what && last.outcome?.startsWith('answered');
    const entry = { what, since: Date.now(), outcome: null, times: repeated ? last.times + 1 : 1 };
    entries.set(request, entry);
    if (repeated) calls.pop();
    calls.push(entry);
    if (calls.length > CALLS_KEPT) calls.shift();
  });
  page.on('requestfinished', async (request) => {
    const entry = entries.get(request);
    if (entry) entry.outcome = `answered ${(await request.response().catch(() => null))?.status() ?? ''}`.trim();
  });
  page.on('requestfailed', (request) => {
    const entry = entries.get(request);
    if (entry) entry.outcome = `failed: ${request.failure()?.errorText ?? ''}`;
  });
}

// Runs in every page before its own scripts: keeps the latest application events the page reads from its
// event stream, with their time, by reading a copy of the stream beside the page.
function keepApplicationEvents(kept) {
  const events = (window.__zoltaEvents = []);
  const send = window.fetch;
  window.fetch = async (input, init) => {
    const response = await send(input, init);
    if (!String(input).endsWith('/__bridge/events') || !response.body) return response;
    const [forPage, forRecord] = response.body.tee();
    void (async () => {
      const reader = forRecord.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        const lines = buffer.split('\n');
        buffer = lines.pop();
        for (const line of lines) {
          if (!line.startsWith('data:')) continue;
          events.push({ at: Date.now(), text: line.slice(5).trim().slice(0, 160) });
          if (events.length > kept) events.shift();
        }
      }
      events.push({ at: Date.now(), text: '(the event stream ended)' });
    })();
    return new Response(forPage, { status: response.status, statusText: response.statusText, headers: response.headers });
  };
}

// Answers the commands named in `answers` (name -> function of the arguments giving the value, or throwing a
// text for a failure) in the page; the others go to the application. Every call is recorded in the list
// returned.
export async function answerCommands(page, answers) {
  const calls = [];
  await page.route(
    (address) => address.pathname === '/__bridge/invoke',
    async (route) => {
      const call = route.request().postDataJSON();
      calls.push(call);
      const answer = answers[call.cmd];
      if (!answer) return route.continue();
      let reply;
      try {
        reply = { ok: true, value: (await answer(call.args)) ?? null };
      } catch (failure) {
        reply = { ok: false, error: String(failure) };
      }
      return route.fulfill({ status: 200, headers: { 'content-type': 'application/json' }, body: JSON.stringify(reply) });
    },
  );
  return calls;
}

// What the page's calls to the worker get back from a test that answers them itself.
export const WORKER_CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'content-type, x-quorvex-worker-token',
  'access-control-allow-methods': 'GET, POST, DELETE',
};

// Answers the page's calls to the worker (those whose path `only` accepts) from `routes`: path -> the reply, or a
// function of the request's JSON body and of {method, query} giving it (or a promise of it). A reply is a JSON
// value, a Buffer (sent as a PNG image) or {status, body} (sent as it is); a path without a reply gets 404, and
// the live run stream stays open without events. Every answered request is recorded in the list returned:
// {path, token, body}.
export async function answerWorkerRoutes(page, printedUrl, routes = {}, { only = () => true } = {}) {
  const requests = [];
  await page.route(
    (address) => isWorkerAddress(address, printedUrl) && only(address.pathname),
    async (route) => {
      const request = route.request();
      const address = new URL(request.url());
      if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: WORKER_CORS });
      let body = null;
      if (request.postData()) {
        try {
          body = JSON.parse(request.postData());
        } catch {
          body = request.postData();
        }
      }
      requests.push({ path: address.pathname + address.search, token: request.headers()['x-quorvex-worker-token'], body });
      if (address.pathname === '/runner/executions/stream')
        return route.fulfill({ status: 200, headers: { ...WORKER_CORS, 'content-type': 'text/event-stream' }, body: ': open\n\n' });
      const answer = routes[address.pathname];
      const reply = typeof answer === 'function' ? await answer(body, { method: request.method(), query: address.searchParams }) : answer;
      if (reply === undefined) return route.fulfill({ status: 404, headers: WORKER_CORS, body: 'not here' });
      if (Buffer.isBuffer(reply)) return route.fulfill({ status: 200, headers: { ...WORKER_CORS, 'content-type': 'image/png' }, body: reply });
      if (reply && typeof reply.status === 'number') return route.fulfill({ status: reply.status, headers: WORKER_CORS, body: reply.body ?? '' });
      return route.fulfill({ status: 200, headers: { ...WORKER_CORS, 'content-type': 'application/json' }, body: JSON.stringify(reply) });
    },
  );
  return requests;
}

// A past run as the worker's history details it (`/runner/executions/<id>`): its row, the recorded `events` and
// the flow it ran, unchanged since, with no inputs, files or result.
export function pastRunDetail(row, flow, events) {
  return {
    ...row,
    events,
    flow_snapshot: flow,
    flow_exists: true,
    flow_changed: false,
    vars_json: {},
    vars_complete: true,
    output_paths: [],
    output_json: null,
  };
}

// The arguments of the page's calls of `cmd`, once it has made at least `times` of them. A call reaches the list a
// moment after the page has sent it, and the page can show what a call does before that (a notice marked read
// loses its badge at once), so a test waits for the call instead of looking once.
export async function callsMade(calls, cmd, times = 1) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const made = calls.filter((call) => call.cmd === cmd);
    if (made.length >= times) return made.map((call) => call.args);
    assert.ok(Date.now() < deadline, `the page did not call ${cmd} ${times} time(s)`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Resolves with the page's answer to its next command named `cmd`.
export function commandAnswered(page, cmd) {
  return page.waitForResponse((response) => new URL(response.url()).pathname === '/__bridge/invoke' && response.request().postDataJSON()?.cmd === cmd);
}

// Records every command the page sends to the application, in order: {cmd, args}.
export function recordCommands(page) {
  const calls = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/__bridge/invoke') calls.push(request.postDataJSON());
  });
  return calls;
}

// Records every value the page shows in the element `selector` finds, from now on: its attribute `attribute`, or
// its text. Many a message stands only a moment (a status that a later answer replaces, a toast that closes by
// itself), and a busy machine can let that moment pass before a test looks; a test installs the record before
// the action and waits until the record holds the message. `waitFor(expected)` takes the exact text, or a
// regular expression; `values()` answers the record.
export async function recordShown(page, selector, { attribute = null } = {}) {
  const key = await page.evaluate(
    ({ selector, attribute }) => {
      const records = (window.__zoltaShown ??= []);
      const values = [];
      const read = () => {
        const element = document.querySelector(selector);
        if (!element) return;
        const value = attribute ? element.getAttribute(attribute) : element.textContent;
        if (value !== null && values.at(-1) !== value) values.push(value);
      };
      read();
      // Attribute changes carry the value they replaced, so a value replaced again before the observer's turn
      // is kept too.
      new MutationObserver((changes) => {
        for (const change of changes) {
          if (change.type !== 'attributes' || change.attributeName !== attribute || !change.target.matches?.(selector)) continue;
          if (change.oldValue !== null && values.at(-1) !== change.oldValue) values.push(change.oldValue);
        }
        read();
      }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeOldValue: true });
      records.push(values);
      return records.length - 1;
    },
    { selector, attribute },
  );
  const matches = (expected) => (expected instanceof RegExp ? { source: expected.source, flags: expected.flags } : { text: expected });
  return {
    values: () => page.evaluate((key) => [...window.__zoltaShown[key]], key),
    waitFor: async (expected) => {
      try {
        await page.waitForFunction(
          ({ key, wanted }) =>
            window.__zoltaShown[key].some((value) => ('text' in wanted ? value === wanted.text : new RegExp(wanted.source, wanted.flags).test(value))),
          { key, wanted: matches(expected) },
        );
      } catch (error) {
        const shown = await page.evaluate((key) => window.__zoltaShown[key], key).catch(() => '(the page is gone)');
        throw new Error(`${selector} never showed ${expected}; it showed ${JSON.stringify(shown)}\n${error.message}`);
      }
    },
  };
}

// Clicks the element `locator` finds and fails at once, saying where the press and the release went, when the
// click did not reach it: a page can take a press and release for the start and end of a drag (a diagram's
// canvas does), or move another element under the pointer between them, and a test that then waits for what
// the click does would wait for ever. An element replaced while it was clicked is looked up and clicked again.
export async function landedClick(locator, options = {}) {
  for (;;) {
    const element = await locator.elementHandle();
    await element.evaluate((target) => {
      const name = (node) =>
        node instanceof Element
          ? `${node.tagName.toLowerCase()}${node.dataset?.testid ? `[data-testid=${node.dataset.testid}]` : ''}${node.className && typeof node.className === 'string' ? `.${node.className.trim().split(/\s+/).join('.')}` : ''}`
          : String(node);
      // Kept by the window, which a click that takes its element away leaves in place.
      const landing = (window.__zoltaLanding = { pressed: 'nowhere', released: 'nowhere', clicked: false });
      window.addEventListener('pointerdown', (event) => (landing.pressed = name(event.target)), { capture: true, once: true });
      window.addEventListener('pointerup', (event) => (landing.released = name(event.target)), { capture: true, once: true });
      target.addEventListener('click', () => (landing.clicked = true), { once: true });
    });
    try {
      await element.click(options);
    } catch (error) {
      if (/not attached/i.test(error.message)) continue;
      throw error;
    }
    const landing = await locator.page().evaluate(() => window.__zoltaLanding);
    assert.ok(landing.clicked, `the click on ${locator} did not reach it: pressed on ${landing.pressed}, released on ${landing.released}`);
    return;
  }
}

// Drags with the mouse from the middle of the element `from` finds to the middle of the one `to` finds, each taken
// where it stays, and fails at once, saying where they went, when the press did not land on `from` or the release
// was not over `to` (measured as the release came: a page may lay other layers over it while it drags). A test
// that then waits for what the drag makes would wait for ever.
export async function landedDrag(from, to) {
  const [start, end] = [await steadyBox(from), await steadyBox(to)];
  const page = from.page();
  await from.evaluate((element) => {
    const name = (node) => (node instanceof Element ? `${node.tagName.toLowerCase()}.${String(node.className?.baseVal ?? node.className).trim().split(/\s+/).join('.')}` : 'nothing');
    window.__zoltaDrag = { pressed: 'nothing', released: 'nothing' };
    window.addEventListener('pointerdown', (event) => (window.__zoltaDrag.pressed = element.contains(event.target) || name(event.target)), { capture: true, once: true });
  });
  await to.evaluate((element) => {
    window.addEventListener(
      'pointerup',
      (event) => {
        const box = element.getBoundingClientRect();
        const over = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
        window.__zoltaDrag.released = over || `(${event.clientX}, ${event.clientY}) beside its box ${JSON.stringify(box)}`;
      },
      { capture: true, once: true },
    );
  });
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(end.x + end.width / 2, end.y + end.height / 2, { steps: 8 });
  await page.mouse.up();
  const { pressed, released } = await page.evaluate(() => window.__zoltaDrag);
  assert.ok(pressed === true && released === true, `the drag from ${from} to ${to} went astray: pressed on ${pressed === true ? 'it' : pressed}, released ${released === true ? 'over it' : `at ${released}`}`);
}

// axe-core, the accessibility engine of the browsers' own audit tools, from the interface's development packages:
// its script is put into the page as it is, with nothing fetched while the tests run.
const AXE_SOURCE = readFileSync(requireFromUi.resolve('axe-core/axe.min.js'), 'utf8');

// What fails the accessibility check: every barrier axe rates serious or critical, and the page's structure that
// a screen reader finds its way by (named landmarks, headings in order, table headers with a text), whatever
// rating those get. The colours are left out: the accent colour with white text is fixed by the design.
const STRUCTURE_RULES = new Set(['landmark-unique', 'heading-order', 'empty-table-header']);
const AXE_OPTIONS = { rules: { 'color-contrast': { enabled: false } }, resultTypes: ['violations'] };

// The barriers axe finds in the page as it is shown now, one line each (rule, rating, the elements), together with
// the icon glyphs that assistive technology would read out as words. Empty when there are none.
export async function accessBarriers(page) {
  if (!(await page.evaluate(() => typeof window.axe?.run === 'function'))) await page.evaluate(AXE_SOURCE);
  const { violations, spokenIcons } = await page.evaluate(async (options) => {
    // axe tells an icon's word from visible text by drawing it with the element's font: before the icon font has
    // come in, "bug_report" is drawn as letters and taken for a label that the button's name leaves out. A user
    // sees the glyph once the font is there, so the page is judged as it is then.
    await document.fonts.load('24px "Material Symbols Outlined"', 'bug_report');
    await document.fonts.ready;
    const result = await window.axe.run(document, options);
    return {
      violations: result.violations.map((violation) => ({
        id: violation.id,
        impact: violation.impact,
        help: violation.help,
        nodes: violation.nodes.map((node) => `${node.target.join(' ')} ${node.html.slice(0, 160)}`),
      })),
      spokenIcons: [...document.querySelectorAll('.material-symbols-outlined')]
        .filter((icon) => !icon.closest('[aria-hidden=true]'))
        .map((icon) => icon.outerHTML.slice(0, 160)),
    };
  }, AXE_OPTIONS);
  const failing = violations.filter((violation) => ['serious', 'critical'].includes(violation.impact) || STRUCTURE_RULES.has(violation.id));
  return [
    ...failing.map((violation) => `${violation.id} (${violation.impact}: ${violation.help})\n    ${violation.nodes.join('\n    ')}`),
    ...spokenIcons.map((icon) => `an icon read out as a word: ${icon}`),
  ];
}

// What the focused element is, for messages.
export const focusedText = (page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 160) ?? 'nothing');

// Whether the focus is on the page's body (or nowhere): where a screen reader loses its place.
export const focusOnBody = (page) => page.evaluate(() => document.activeElement === null || document.activeElement === document.body);

// Waits until the element `locator` finds has the focus, looking once a frame; fails with where the focus is
// instead when that does not come within the tests' patience.
export async function focusReaches(page, locator, what) {
  const deadline = Date.now() + STEP_TIMEOUT;
  const focused = () => locator.evaluate((element) => element === document.activeElement, null, { timeout: STEP_TIMEOUT }).catch(() => false);
  while (!(await focused())) {
    if (Date.now() > deadline) assert.fail(`the focus never reached ${what}: it is on ${await focusedText(page)}`);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  }
}

// Waits until `locator` finds an element, then until it has the focus.
export async function focusMovesTo(page, locator, what) {
  await locator.waitFor();
  await focusReaches(page, locator, what);
}

// The box of an element once two readings a tenth of a second and two drawn frames apart agree, so that a press
// lands where the element stays rather than where a view still moving showed it. A busy page may draw no frame
// in a tenth of a second, and an animation only moves when a frame is drawn.
export async function steadyBox(locator) {
  const deadline = Date.now() + STEP_TIMEOUT;
  let box = await locator.boundingBox();
  for (;;) {
    assert.ok(Date.now() < deadline, `${locator} never stood still where it could be seen: last at ${JSON.stringify(box)}`);
    await Promise.all([
      new Promise((resolve) => setTimeout(resolve, 100)),
      locator.page().evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))),
    ]);
    const now = await locator.boundingBox();
    if (box && now && ['x', 'y', 'width', 'height'].every((key) => Math.abs(box[key] - now[key]) < 0.5)) return now;
    box = now;
  }
}

// The stand-in worker's address and token, as the application reports them.
async function workerAccess(printedUrl) {
  return { base: await invokeCommand(printedUrl, 'get_worker_base_url'), token: await invokeCommand(printedUrl, 'get_worker_token') };
}

// Sends an event on the worker's live stream, as the worker forwards an outside agent's request (the stand-in's
// test hook); the application relays it to its pages.
export async function sendToWorkerStream(printedUrl, event) {
  const { base, token } = await workerAccess(printedUrl);
  const reply = await fetchOnItsOwnConnection(`${base}/__standin/execution-events`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-quorvex-worker-token': token },
    body: JSON.stringify({ event }),
  });
  assert.equal(reply.status, 200, await reply.text());
}

// Sends it again until `shown()` resolves true: the application subscribes to the worker's stream a moment after
// the worker starts, and the worker sends what no subscriber hears to nobody. A copy of an agent's request that
// reaches the application after the first is not passed on.
export async function sendToWorkerStreamUntil(printedUrl, event, shown) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    await sendToWorkerStream(printedUrl, event);
    const patience = Date.now() + 1_000;
    while (Date.now() < patience) {
      if (await shown()) return;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.ok(Date.now() < deadline, 'the event never reached the pages');
  }
}

// Resolves once the stand-in worker has ended the run `runId` (its test hook answers 408 while the run goes on).
export async function workerRunEnded(printedUrl, runId) {
  const { base, token } = await workerAccess(printedUrl);
  for (;;) {
    const reply = await fetchOnItsOwnConnection(`${base}/__standin/runs/${encodeURIComponent(runId)}/wait?timeout_ms=5000`, { headers: { 'x-quorvex-worker-token': token } });
    if (reply.status !== 408) {
      assert.equal(reply.status, 200, await reply.text());
      return;
    }
  }
}

// The outcomes of outside agents' requests that the worker received, oldest first: {path, body}.
export async function workerOutcomes(printedUrl) {
  const { base, token } = await workerAccess(printedUrl);
  const reply = await fetchOnItsOwnConnection(`${base}/__standin/agent-outcomes`, { headers: { 'x-quorvex-worker-token': token } });
  assert.equal(reply.status, 200);
  return (await reply.json()).outcomes;
}
