// The proxy dialog's rules: the server shown as host and port, the typing rules of both, and which edits
// change a proxy's address.
import type { ProxyEntry } from '../../shell/types';

export function splitServer(server: string): { host: string; port: string } {
  const trimmed = server.trim();
  const match = /^(.*):(\d{1,5})$/.exec(trimmed);
  return match ? { host: match[1], port: match[2] } : { host: trimmed, port: '' };
}

export function joinServer(host: string, port: string): string {
  const trimmed = host.trim();
  return port ? `${trimmed}:${port}` : trimmed;
}

// Digits only, at most five.
export function cleanPort(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 5);
}

// What typing in the host field does: a trailing ":" is dropped and moves the focus to the port; a pasted
// "host:port" fills both.
export function typeHost(typed: string, port: string): { host: string; port: string; focusPort: boolean } {
  if (typed.endsWith(':')) return { host: typed.slice(0, -1), port, focusPort: true };
  const match = /^(.*):(\d{1,5})$/.exec(typed.trim());
  if (match) return { host: match[1], port: match[2], focusPort: false };
  return { host: typed, port, focusPort: false };
}

export interface ProxyForm {
  name: string;
  server: string;
  username: string;
  password: string;
  protocol: string;
  notes: string;
}

export const EMPTY_FORM: ProxyForm = { name: '', server: '', username: '', password: '', protocol: 'http', notes: '' };

export function formOf(proxy: ProxyEntry): ProxyForm {
  return {
    name: proxy.name ?? '',
    server: proxy.server ?? '',
    username: proxy.username ?? '',
    password: proxy.password ?? '',
    protocol: proxy.protocol || 'http',
    notes: proxy.notes ?? '',
  };
}

// Whether saving changes the address the proxy's profiles go out through (absent counted as empty).
export function changesAddress(stored: ProxyEntry, form: ProxyForm): boolean {
  return (
    form.server.trim() !== (stored.server ?? '') ||
    form.protocol !== (stored.protocol ?? '') ||
    form.username !== (stored.username ?? '') ||
    form.password !== (stored.password ?? '')
  );
}

export function filterProxies(proxies: readonly ProxyEntry[], query: string): ProxyEntry[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [...proxies];
  return proxies.filter((proxy) => (proxy.name ?? '').toLowerCase().includes(needle) || (proxy.server ?? '').toLowerCase().includes(needle));
}

export const TEST_ERROR_CODES = ['auth_failed', 'timeout', 'connect_failed', 'bad_input'];
