import { useEffect, useState } from 'react';
import { dialog, errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { Group } from './parts';
import { Icon } from '../../shell/Icon';

export interface GuardException {
  flow_id?: string | null;
  host: string;
  path_prefix?: string | null;
}

export interface SensitivePageGuard {
  enabled: boolean;
  exceptions: GuardException[];
}

// The account-protection groups: the guard's switch and its exceptions, saved whole on every change.
export function GuardGroups() {
  const t = useT();
  const [guard, setGuard] = useState<SensitivePageGuard | null>(null);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState('');

  useEffect(() => {
    let shown = true;
    invoke<SensitivePageGuard>('get_sensitive_page_guard').then(
      (answer) => {
        if (!shown) return;
        setGuard(answer);
        setBusy(false);
      },
      (failure) => {
        if (!shown) return;
        setError(errorText(failure));
        setBusy(false);
      },
    );
    return () => {
      shown = false;
    };
  }, []);

  const save = async (next: SensitivePageGuard) => {
    setBusy(true);
    setError('');
    try {
      setGuard(await invoke<SensitivePageGuard>('set_sensitive_page_guard', { cfg: next }));
    } catch (failure) {
      setError(t('settings.guard.saveError', { error: errorText(failure) }));
    } finally {
      setBusy(false);
    }
  };

  const toggle = async (enabled: boolean) => {
    if (!guard) return;
    if (!enabled) {
      const accepted = await dialog
        .confirm(t('settings.guard.confirmOff'), { kind: 'warning', okLabel: 'OK', cancelLabel: 'Cancel' })
        .catch(() => false);
      if (!accepted) return;
    }
    await save({ ...guard, enabled });
  };

  const exceptions = guard?.exceptions ?? [];
  return (
    <>
      <Group label={t('settings.guard.label')} hint={t('settings.guard.intro')}>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={guard ? guard.enabled : true}
            disabled={busy || !guard}
            onChange={(event) => void toggle(event.target.checked)}
          />
          {t('settings.guard.enabled')}
        </label>
        {guard && !guard.enabled && <p className="error">{t('settings.guard.offWarning')}</p>}
        {error && <p className="error">{error}</p>}
      </Group>
      <Group label={t('settings.guard.exceptions')} hint={t('settings.guard.exceptionsHint')}>
        {exceptions.length === 0 ? (
          <p className="muted small">{t('settings.guard.empty')}</p>
        ) : (
          <ul className="settings-list">
            {exceptions.map((entry, index) => (
              <li key={`${entry.flow_id ?? ''}|${entry.host}|${entry.path_prefix ?? ''}|${index}`} className="settings-list-row">
                <Icon name="shield_locked" />
                <code className="mono">
                  {entry.host}
                  {entry.path_prefix ?? ''}
                </code>
                <span className="muted small">
                  {entry.flow_id ? t('settings.guard.scopeFlow', { flow: entry.flow_id }) : t('settings.guard.scopeAll')}
                </span>
                <button
                  type="button"
                  className="btn btn-secondary btn-sm"
                  disabled={busy || !guard}
                  onClick={() => guard && void save({ ...guard, exceptions: exceptions.filter((_, at) => at !== index) })}
                >
                  {t('settings.guard.remove')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Group>
    </>
  );
}
