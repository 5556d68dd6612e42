// The allowed-folder groups of Settings → General → browser: what the folders are for, the folders the user
// added (from the worker, which applies them) with their add and remove buttons, and the default folders.
import { useCallback, useEffect, useRef, useState } from 'react';
import { dialog, errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { workerRoutes } from '../../worker/routes';
import { Group } from './parts';
import { Icon } from '../../shell/Icon';

export interface GrantedFolder {
  path: string;
  // The folder as the user gave it; removing names it so.
  raw: string;
  active: boolean;
  reason?: string | null;
}

export interface AllowedFolderList {
  granted: GrantedFolder[];
  defaults: string[];
}

// The worker's reply with its lists present and their entries readable.
export function readAllowedFolders(reply: unknown): AllowedFolderList {
  const record = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const granted = Array.isArray(record.granted) ? record.granted : [];
  const defaults = Array.isArray(record.defaults) ? record.defaults : [];
  return {
    granted: granted
      .filter((entry): entry is Record<string, unknown> => Boolean(entry) && typeof entry === 'object')
      .map((entry) => {
        const path = typeof entry.path === 'string' ? entry.path : '';
        return {
          path,
          raw: typeof entry.raw === 'string' && entry.raw ? entry.raw : path,
          active: entry.active !== false,
          reason: typeof entry.reason === 'string' && entry.reason ? entry.reason : null,
        };
      })
      .filter((entry) => entry.raw !== ''),
    defaults: defaults.filter((entry): entry is string => typeof entry === 'string'),
  };
}

export interface AllowedFoldersProps {
  load?: () => Promise<unknown>;
}

const loadFromWorker = () => workerRoutes.allowedFolders();

export function AllowedFolderGroups({ load = loadFromWorker }: AllowedFoldersProps) {
  const t = useT();
  const [list, setList] = useState<AllowedFolderList | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [showDefaults, setShowDefaults] = useState(false);
  const shown = useRef(true);

  // A failed read keeps the list read before, so its folders can still be removed.
  const reload = useCallback(async () => {
    try {
      const reply = await load();
      if (!shown.current) return;
      setList(readAllowedFolders(reply));
      setLoadFailed(false);
    } catch {
      if (shown.current) setLoadFailed(true);
    }
  }, [load]);

  useEffect(() => {
    shown.current = true;
    void reload();
    return () => {
      shown.current = false;
    };
  }, [reload]);

  const change = async (call: () => Promise<boolean>) => {
    setBusy(true);
    setError('');
    try {
      if (await call()) await reload();
    } catch (failure) {
      if (shown.current) setError(errorText(failure));
    } finally {
      if (shown.current) setBusy(false);
    }
  };
  const add = () =>
    change(async () => {
      const picked = await dialog.open({ directory: true, multiple: false, title: t('settings.folders.pickTitle') });
      if (typeof picked !== 'string' || !picked) return false;
      await invoke('add_allowed_folder', { path: picked });
      return true;
    });
  const remove = (folder: GrantedFolder) =>
    change(async () => {
      await invoke('remove_allowed_folder', { path: folder.raw });
      return true;
    });

  return (
    <>
      <Group label={t('settings.folders.label')}>
        <p className="small">{t('settings.folders.intro')}</p>
        <ul className="settings-folder-benefits small">
          <li>{t('settings.folders.benefit.safe')}</li>
          <li>{t('settings.folders.benefit.fast')}</li>
          <li>{t('settings.folders.benefit.control')}</li>
        </ul>
      </Group>
      <Group label={t('settings.folders.granted')} hint={t('settings.folders.grantedHint')}>
        <div data-testid="granted-folders">
          {list && list.granted.length === 0 && <p className="small muted">{t('settings.folders.empty')}</p>}
          {list && list.granted.length > 0 && (
            <ul className="settings-folder-list">
              {list.granted.map((folder) => (
                <li
                  key={folder.raw}
                  className={folder.active ? 'settings-folder' : 'settings-folder inactive'}
                  data-folder={folder.raw}
                  data-active={folder.active}
                >
                  <Icon name={folder.active ? 'folder_open' : 'folder_off'} />
                  <span className="settings-folder-text">
                    <code className="mono">{folder.path || folder.raw}</code>
                    {folder.reason && <span className="small error">{folder.reason}</span>}
                  </span>
                  <button
                    type="button"
                    className="btn btn-secondary btn-sm"
                    disabled={busy}
                    aria-label={`${t('settings.folders.remove')}: ${folder.path || folder.raw}`}
                    onClick={() => void remove(folder)}
                  >
                    {t('settings.folders.remove')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void add()}>
          {t('settings.folders.add')}
        </button>
        {error && (
          <p className="small error" data-testid="folder-error">
            {error}
          </p>
        )}
        <p className="tiny muted">{t('settings.folders.neverAllowed')}</p>
      </Group>
      <Group label={t('settings.folders.defaults')} hint={t('settings.folders.defaultsHint')}>
        {loadFailed && <p className="small error">{t('settings.folders.loadError')}</p>}
        {list && (
          <>
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => setShowDefaults((open) => !open)}>
              {showDefaults ? t('settings.folders.hideDefaults') : t('settings.folders.showDefaults', { count: list.defaults.length })}
            </button>
            {showDefaults && (
              <ul className="settings-folder-list" data-testid="default-folders">
                {list.defaults.map((folder) => (
                  <li key={folder} className="settings-folder">
                    <code className="mono">{folder}</code>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </Group>
    </>
  );
}
