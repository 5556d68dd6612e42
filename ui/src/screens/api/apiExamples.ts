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
