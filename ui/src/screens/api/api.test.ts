import { describe, expect, it } from 'vitest';
import { aiBaseAddress, callAddress, curlExample, pythonExample } from './apiExamples';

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
});
