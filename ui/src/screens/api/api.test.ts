import { describe, expect, it } from 'vitest';
import { aiBaseAddress, aiPythonExample, callAddress, curlExample, pythonExample, readModels } from './apiExamples';

describe('API addresses and examples', () => {
  it.each([
    [{ publicUrl: ' https://api.example.com ', baseUrl: 'http://127.0.0.1:3890' }, 'https://api.example.com'],
    [{ publicUrl: '   ', baseUrl: 'http://127.0.0.1:3890' }, 'http://127.0.0.1:3890'],
    [{ publicUrl: null, baseUrl: '' }, ''],
    [null, ''],
  ])('%j is called at %s', (info, expected) => {
    expect(callAddress(info)).toBe(expected);
  });

  it('adds /v1 to a known base address only', () => {
    expect(aiBaseAddress('http://127.0.0.1:3890')).toBe('http://127.0.0.1:3890/v1');
    expect(aiBaseAddress('')).toBe('');
  });

  it('fills the examples with the address and key, or their stand-ins', () => {
    expect(curlExample('', null).split('\n')).toEqual([
      'curl -X POST http://127.0.0.1:3890/v1/chat/completions \\',
      '  -H "Authorization: Bearer <api-key>" \\',
      '  -H "Content-Type: application/json" \\',
      `  -d '{"model":"chatgpt-ask","messages":[{"role":"user","content":"Hello"}]}'`,
    ]);
    const python = pythonExample('https://api.example.com', 'k1').split('\n');
    expect(python).toHaveLength(3);
    expect(python[1]).toBe('client = OpenAI(base_url="https://api.example.com/v1", api_key="k1")');
  });

  it('writes the AI API example in twelve lines, with the first model or gpt-4o', () => {
    const lines = aiPythonExample('http://127.0.0.1:3890/v1', 'chatgpt-ask').split('\n');
    expect(lines).toHaveLength(12);
    expect(lines[0]).toBe('from openai import OpenAI');
    expect(lines[3]).toBe('    base_url="http://127.0.0.1:3890/v1",');
    expect(lines[4]).toBe('    api_key="<API key ở tab API Keys>",');
    expect(lines[8]).toBe('    model="chatgpt-ask",');
    expect(lines[9]).toBe('    messages=[{"role": "user", "content": "Xin chào"}],');
    expect(lines[11]).toBe('print(resp.choices[0].message.content)');
    const fallback = aiPythonExample('', null).split('\n');
    expect([fallback[3], fallback[8]]).toEqual(['    base_url="http://127.0.0.1:3890/v1",', '    model="gpt-4o",']);
  });

  it.each([
    [{ data: [{ id: 'chatgpt-ask', surface: 'chat', zolta_flow: 'chatgpt-ask-flow' }] }, [{ id: 'chatgpt-ask', surface: 'chat', flow: 'chatgpt-ask-flow' }]],
    [{ data: [{ id: 'm', object: 'model' }, { surface: 'chat' }, null, 'x'] }, [{ id: 'm', surface: null, flow: null }]],
    [{ object: 'list' }, []],
    [{ data: 'nope' }, []],
    [null, []],
  ])('reads the model list %j', (reply, models) => {
    expect(readModels(reply)).toEqual(models);
  });
});
