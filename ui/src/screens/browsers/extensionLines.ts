// What the extensions panel says about an extension: the plain-language permission lines of a preview and the
// meta line of an installed one.
import type { ProfileExtension } from '../../shell/types';

export interface ExtensionPreview {
  token: string;
  key: string;
  name: string;
  version?: string | null;
  source: 'store' | 'file' | string;
  storeId?: string | null;
  fileName?: string | null;
  permissions?: string[];
  allSites?: boolean;
  replaces?: boolean;
  [field: string]: unknown;
}

const PERMISSION_KEYS: Readonly<Record<string, string>> = {
  proxy: 'ext.perm.proxy',
  cookies: 'ext.perm.cookies',
  history: 'ext.perm.history',
  tabs: 'ext.perm.tabs',
  downloads: 'ext.perm.downloads',
  management: 'ext.perm.management',
  webRequest: 'ext.perm.network',
  webRequestBlocking: 'ext.perm.network',
  declarativeNetRequest: 'ext.perm.network',
  clipboardRead: 'ext.perm.clipboard',
  nativeMessaging: 'ext.perm.native',
  debugger: 'ext.perm.debugger',
};

export interface PermissionLine {
  key: string;
  icon: 'visibility' | 'shield';
}

// The all-sites line first, then one line per listed permission in the preview's order, each line once.
export function permissionLines(preview: Pick<ExtensionPreview, 'allSites' | 'permissions'>): PermissionLine[] {
  const lines: PermissionLine[] = [];
  if (preview.allSites) lines.push({ key: 'ext.perm.allSites', icon: 'visibility' });
  const seen = new Set<string>();
  for (const permission of preview.permissions ?? []) {
    const key = Object.prototype.hasOwnProperty.call(PERMISSION_KEYS, permission) ? PERMISSION_KEYS[permission] : undefined;
    if (!key || seen.has(key)) continue;
    seen.add(key);
    lines.push({ key, icon: 'shield' });
  }
  return lines;
}

export type Translate = (key: string, params?: Record<string, unknown>) => string;

export function installedMeta(extension: ProfileExtension, t: Translate): string {
  const parts: string[] = [];
  const version = typeof extension.version === 'string' ? extension.version : '';
  if (extension.enabled !== false && version) parts.push(t('ext.version', { v: version }));
  if (extension.enabled === false) parts.push(t('ext.off'));
  parts.push(extension.source === 'store' ? 'Web Store' : t('ext.fromFile'));
  return parts.filter(Boolean).join(' · ');
}

export function confirmTarget(preview: ExtensionPreview, profileName: string, t: Translate): string {
  const parts = [t('ext.confirm.target', { profile: profileName })];
  parts.push(preview.source === 'file' ? t('ext.confirm.fromFile', { file: preview.fileName ?? '' }) : 'Chrome Web Store');
  if (preview.version) parts.push(t('ext.version', { v: preview.version }));
  return parts.join(' · ');
}

// Runs one command at a time: a second call while one runs is ignored and resolves with undefined.
export class CommandGuard {
  private running = false;

  async run<T>(command: () => Promise<T>, onBusy: (busy: boolean) => void, onError: (message: string) => void, describe: (error: unknown) => string): Promise<T | undefined> {
    if (this.running) return undefined;
    this.running = true;
    onBusy(true);
    onError('');
    try {
      return await command();
    } catch (error) {
      onError(describe(error));
      return undefined;
    } finally {
      this.running = false;
      onBusy(false);
    }
  }
}
