// The OpenAI-compatible gateway as standard clients use it: the official `openai` npm client pointed at the
// running application's /v1 (local API and AI API switched on through the application's own commands) with the
// stand-in worker behind it, and the raw server-sent-event framing that any streaming client reads.
//
// Environment: ZOLTA_APP (the built quorvex-app), ZOLTA_UI_DIR (ui/, for its node_modules).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, invokeCommand, startApplication, stopApplication, uiDir, STEP_TIMEOUT } from './support.mjs';

const { OpenAI } = createRequire(path.join(uiDir, 'package.json'))('openai');

let started;
let base;
let client;

// Waits until the local API answers its health check, as a client that follows the API document calls it.
async function waitForHealth() {
  const deadline = Date.now() + STEP_TIMEOUT;
  let last = 'no answer';
  while (Date.now() < deadline) {
    try {
      const reply = await fetch(`${base}/api/health`);
      if (reply.ok) return reply.json();
      last = `status ${reply.status}`;
    } catch (failure) {
      last = String(failure);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`the local API did not answer: ${last}`);
}

// The first gateway request waits for the worker the application starts at launch, which a loaded machine
// running the sanitized programs can take most of the application's own 30 seconds to bring up; the tests'
// requests start once the gateway has answered one.
async function waitForWorker(apiKey) {
  const deadline = Date.now() + STEP_TIMEOUT;
  let last = 'no answer';
  while (Date.now() < deadline) {
    const reply = await fetch(`${base}/v1/models`, { headers: { authorization: `Bearer ${apiKey}` } });
    if (reply.ok) return;
    last = `status ${reply.status}: ${await reply.text()}`;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`the gateway did not reach the worker: ${last}`);
}

before(async () => {
  const port = await freePort();
  started = await startApplication({
    prefix: 'zolta-openai-test-',
    // Calls to the account server fail fast on a closed loopback port instead of leaving the machine.
    env: { QUORVEX_API_PORT: String(port), ZOLTA_ACCOUNT_API_URL: 'http://127.0.0.1:9' },
  });
  base = `http://127.0.0.1:${port}`;
  await invokeCommand(started.printedUrl, 'set_api_enabled', { enabled: true });
  await invokeCommand(started.printedUrl, 'set_ai_api_enabled', { enabled: true });
  const info = await invokeCommand(started.printedUrl, 'get_rest_api_info');
  assert.ok(info.apiKey, 'switching the local API on makes a key');
  assert.deepEqual(await waitForHealth(), { message: 'Quorvex REST API is healthy', ok: true });
  await waitForWorker(info.apiKey);
  client = new OpenAI({ apiKey: info.apiKey, baseURL: `${base}/v1`, maxRetries: 0, timeout: STEP_TIMEOUT });
});

after(() => stopApplication(started));

const ask = (content) => ({ model: 'standin-chat', messages: [{ role: 'user', content }] });

test('models, chat and images answer through the official client', async () => {
  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  assert.deepEqual(models, ['standin-chat', 'standin-image']);

  const completion = await client.chat.completions.create(ask('hello there'));
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.choices[0].message.content, 'Stand-in answer to: hello there');

  const images = await client.images.generate({ model: 'standin-image', prompt: 'a red fox' });
  assert.equal(images.data[0].revised_prompt, 'a red fox');
});

test('a streamed chat yields the whole answer in chunks that end with finish_reason "stop"', async () => {
  const prompt = 'Xin chào — stream this answer please';
  const whole = await client.chat.completions.create(ask(prompt));
  const stream = await client.chat.completions.create({ ...ask(prompt), stream: true });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);

  assert.ok(chunks.length > 3, `only ${chunks.length} chunks`);
  assert.equal(chunks[0].choices[0].delta.role, 'assistant');
  const joined = chunks.map((chunk) => chunk.choices[0]?.delta?.content ?? '').join('');
  assert.equal(joined, whole.choices[0].message.content);
  assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
  for (const chunk of chunks) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    assert.equal(chunk.id, chunks[0].id);
    assert.equal(chunk.model, chunks[0].model);
    assert.equal(chunk.created, chunks[0].created);
  }
});

test('a failure in the middle of a stream is raised by the client', async () => {
  const stream = await client.chat.completions.create({ ...ask('one two three #standin:fail=browser_closed'), stream: true });
  const received = [];
  await assert.rejects(
    async () => {
      for await (const chunk of stream) received.push(chunk.choices[0]?.delta?.content ?? '');
    },
    (error) => error instanceof OpenAI.APIError && /browser_closed/.test(error.message),
  );
  assert.ok(received.join('').startsWith('Stand-in answer to: one'), received.join(''));
});

test('the raw event stream is framed as OpenAI streams are', async () => {
  const info = await invokeCommand(started.printedUrl, 'get_rest_api_info');
  const reply = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${info.apiKey}` },
    body: JSON.stringify({ ...ask('frame me'), stream: true }),
  });
  assert.equal(reply.status, 200);
  assert.match(reply.headers.get('content-type'), /^text\/event-stream/);
  assert.equal(reply.headers.get('x-zolta-flow'), 'standin-chat');
  const text = await reply.text();
  assert.ok(text.endsWith('\n\n'), JSON.stringify(text.slice(-20)));
  const frames = text.slice(0, -2).split('\n\n');
  assert.equal(frames.at(-1), 'data: [DONE]');
  for (const frame of frames.slice(0, -1)) {
    assert.match(frame, /^data: \{.*\}$/, `not one data line: ${JSON.stringify(frame)}`);
    assert.equal(JSON.parse(frame.slice('data: '.length)).object, 'chat.completion.chunk');
  }

  // Asked without a stream, the same route answers one JSON document.
  const plain = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${info.apiKey}` },
    body: JSON.stringify(ask('frame me')),
  });
  assert.match(plain.headers.get('content-type'), /^application\/json/);
  assert.equal((await plain.json()).choices[0].message.content, 'Stand-in answer to: frame me');
});
