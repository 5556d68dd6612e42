// Which run events open the folder-grant and the sensitive-page dialogs, and what those dialogs send.

export interface FolderGrantRequest {
  folders: string[];
}

export interface SensitivePageRequest {
  url: string;
  host: string;
  group: string;
  flowId: string | null;
}

function asObject(value: unknown): Record<string, unknown> | null {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// An error event naming folders the worker refused to read for the run; an empty list opens nothing.
export function folderGrantRequest(payload: unknown): FolderGrantRequest | null {
  const event = asObject(payload);
  if (!event || event.type !== 'error' || !Array.isArray(event.blocked_folders)) return null;
  const folders = event.blocked_folders.filter((folder): folder is string => typeof folder === 'string' && folder !== '');
  return folders.length > 0 ? { folders } : null;
}

// A run stopped at an account-security page; the flow is the run's, which the application names in the event
// (never the flow a page happens to show: another tab may show another flow).
export function sensitivePageRequest(payload: unknown): SensitivePageRequest | null {
  const event = asObject(payload);
  if (!event || event.error_code !== 'sensitive_page_blocked') return null;
  const host = typeof event.host === 'string' ? event.host : '';
  if (!host) return null;
  const url = typeof event.url === 'string' && event.url ? event.url : host;
  const group = typeof event.group === 'string' ? event.group : '';
  const flowId = typeof event.flow_id === 'string' && event.flow_id ? event.flow_id : null;
  return { url, host, group, flowId };
}

// "/" and the first non-empty segment of the address's path, or null when it has none or does not parse.
export function pathPrefix(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  const first = parsed.pathname.split('/').find((segment) => segment !== '');
  return first ? `/${first}` : null;
}

// Grants the folders in order, stopping at the first refusal; resolves with the refusal text or null.
export async function grantFolders(folders: string[], grant: (path: string) => Promise<unknown>): Promise<string | null> {
  for (const path of folders) {
    try {
      await grant(path);
    } catch (error) {
      return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
    }
  }
  return null;
}
