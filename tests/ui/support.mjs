// What every browser test of the interface shares: the environment it runs in, Chromium's launch settings, and
// reading the application's printed address.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules), ZOLTA_CHROMIUM
// (default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

export const uiDir = process.env.ZOLTA_UI_DIR;
export const appPath = process.env.ZOLTA_APP;
export const chromiumPath = process.env.ZOLTA_CHROMIUM || '/usr/bin/chromium';
assert.ok(uiDir && appPath, 'ZOLTA_UI_DIR and ZOLTA_APP must be set');

export const { chromium } = createRequire(path.join(uiDir, 'package.json'))('playwright-core');

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
// Generous: a CI machine with two cores runs the sanitized application several times slower than a desk.
export const STEP_TIMEOUT = 30_000;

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

// The usage policy is asked for again over every page of an application that has no recorded consent. Tests
// of the other screens record it right after the application printed its address, through the application's
// own commands over the browser transport, the way the policy step of the onboarding wizard does.
export async function recordPolicyConsent(printedUrl) {
  const address = new URL(printedUrl);
  const invoke = async (cmd, args = {}) => {
    const response = await fetch(`${address.origin}/__bridge/invoke`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-zolta-bridge-token': address.searchParams.get('token') },
      body: JSON.stringify({ cmd, args }),
    });
    const reply = await response.json();
    assert.ok(reply.ok, `${cmd}: ${reply.error}`);
    return reply.value;
  };
  const status = await invoke('get_policy_consent_status');
  if (!status.accepted) await invoke('record_policy_consent', { version: status.currentVersion });
}

// Whether a request of the page goes to the worker rather than to the application that serves the page. The
// worker listens on the loopback interface too, and on another port after the application restarted it (a
// status probe that a loaded machine answers late counts as a dead worker), so tests that answer the worker's
// routes recognise it by being any loopback address other than the application's own.
export function isWorkerAddress(address, printedUrl) {
  const application = new URL(printedUrl);
  return ['127.0.0.1', 'localhost', '[::1]'].includes(address.hostname) && address.host !== application.host;
}
