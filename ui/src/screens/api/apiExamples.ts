// Derived addresses and the usage examples of the API screens.
import type { RestApiInfo } from '../../shell/types';

export const FALLBACK_ADDRESS = 'http://127.0.0.1:3890';

// The address clients call: the user's own public address when set, else the loopback one.
export function callAddress(info: Pick<RestApiInfo, 'publicUrl' | 'baseUrl'> | null): string {
  const publicUrl = (info?.publicUrl ?? '').trim();
  return publicUrl || (info?.baseUrl ?? '');
}

export function aiBaseAddress(baseUrl: string | null | undefined): string {
  return baseUrl ? `${baseUrl}/v1` : '';
}

export function curlExample(address: string, key: string | null | undefined): string {
  const base = address || FALLBACK_ADDRESS;
  return [
    `curl -X POST ${base}/v1/chat/completions \\`,
    `  -H "Authorization: Bearer ${key || '<api-key>'}" \\`,
    `  -H "Content-Type: application/json" \\`,
    `  -d '{"model":"chatgpt-ask","messages":[{"role":"user","content":"Hello"}]}'`,
  ].join('\n');
}

export function pythonExample(address: string, key: string | null | undefined): string {
  const base = address || FALLBACK_ADDRESS;
  return [
    'from openai import OpenAI',
    `client = OpenAI(base_url="${base}/v1", api_key="${key || '<api-key>'}")`,
    'client.chat.completions.create(model="chatgpt-ask", messages=[{"role": "user", "content": "Hello"}])',
  ].join('\n');
}

// The address of the AI API's example while the loopback address is unknown, and its model without a list.
export const FALLBACK_AI_BASE = 'http://127.0.0.1:3890/v1';
export const FALLBACK_MODEL = 'gpt-4o';

// One model of the AI API as the worker lists it.
export interface AiModel {
  id: string;
  // "chat" and the like; null when the worker gives none.
  surface: string | null;
  // The flow that answers for the model; null when the worker gives none.
  flow: string | null;
}

// The worker's model list: the entries of its `data` that carry an id.
export function readModels(reply: unknown): AiModel[] {
  const data = (reply && typeof reply === 'object' ? (reply as { data?: unknown }).data : null) ?? [];
  if (!Array.isArray(data)) return [];
  const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
  return data
    .filter((entry): entry is Record<string, unknown> => Boolean(entry) && typeof entry === 'object')
    .map((entry) => ({ id: text(entry.id) ?? '', surface: text(entry.surface), flow: text(entry.zolta_flow) }))
    .filter((model) => model.id !== '');
}

// The AI API tab's Python example: twelve lines, the key left for the user to fill in.
export function aiPythonExample(aiBase: string, model: string | null | undefined): string {
  return [
    'from openai import OpenAI',
    '',
    'client = OpenAI(',
    `    base_url="${aiBase || FALLBACK_AI_BASE}",`,
    '    api_key="<API key ở tab API Keys>",',
    ')',
    '',
    'resp = client.chat.completions.create(',
    `    model="${model || FALLBACK_MODEL}",`,
    '    messages=[{"role": "user", "content": "Xin chào"}],',
    ')',
    'print(resp.choices[0].message.content)',
  ].join('\n');
}
