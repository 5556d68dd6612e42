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
