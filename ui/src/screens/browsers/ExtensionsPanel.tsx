// The Chrome extensions of one profile: switch on or off, remove, and add from a Web Store link, a file or a
// folder through a preview that shows the permissions before installing.
import { useEffect, useRef, useState } from 'react';
import { Subscriptions, dialog, errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { toast } from '../../shell/toasts';
import type { ProfileEntry, ProfileExtension } from '../../shell/types';
import { Modal } from '../workflows/Modal';
import { CommandGuard, confirmTarget, installedMeta, permissionLines, type ExtensionPreview } from './extensionLines';
import { replaceProfile } from './profileActions';
import { Icon } from '../../shell/Icon';
import { focusSlot } from '../../shell/focusSlot';

// The window's drag-and-drop event as the desktop shell sends it.
export const DRAG_DROP_EVENT = 'drag-drop';
interface DragDropPayload {
  type?: 'enter' | 'over' | 'leave' | 'drop' | string;
  paths?: string[];
}

const FILE_FILTER = { name: 'Chrome Extension', extensions: ['crx', 'zip'] };

function firstPath(chosen: string | string[] | null): string | null {
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen || null;
}

function ExtensionRow({ extension, busy, onToggle, onRemove }: { extension: ProfileExtension; busy: boolean; onToggle: () => void; onRemove: () => void }) {
  const t = useT();
  const [confirming, setConfirming] = useState(false);
  const enabled = extension.enabled !== false;
  const name = String(extension.name ?? extension.key);
  // "Gỡ" and its confirmation take each other's place; every row has them, each named with its extension. The
  // confirmation's buttons are elements of their own (their keys), so that the focus goes to its "Huỷ" rather
  // than staying on a reused "Gỡ" that would remove the extension on a second Enter.
  const slot = focusSlot(`extension-${extension.key}`);
  return (
    <div className={enabled ? 'zb-ext-row' : 'zb-ext-row off'} data-ext-key={extension.key}>
      <Icon name="extension" />
      <div className="zb-ext-text">
        <div className="zb-ext-name" title={name}>
          {name}
          {extension.allSites === true && <span className="zs-pill warn">{t('ext.readsAll')}</span>}
        </div>
        <div className="zs-card-sub">{installedMeta(extension, t)}</div>
      </div>
      {confirming ? (
        <>
          <button key="cancel" type="button" className="zs-btn" disabled={busy} aria-label={`${t('common.cancel')}: ${name}`} {...slot} onClick={() => setConfirming(false)}>
            {t('common.cancel')}
          </button>
          <button
            key="confirm"
            type="button"
            className="zs-btn primary danger"
            data-action="confirm-remove"
            disabled={busy}
            aria-label={`${t('ext.remove')}: ${name}`}
            {...slot}
            onClick={onRemove}
          >
            {t('ext.remove')}
          </button>
        </>
      ) : (
        <>
          <label className="zb-switch" title={enabled ? t('ext.turnOff') : t('ext.turnOn')}>
            <input type="checkbox" role="switch" aria-label={`${enabled ? t('ext.turnOff') : t('ext.turnOn')}: ${name}`} checked={enabled} disabled={busy} onChange={onToggle} />
          </label>
          <button key="remove" type="button" className="zs-btn" data-action="remove" disabled={busy} aria-label={`${t('ext.remove')}: ${name}`} {...slot} onClick={() => setConfirming(true)}>
            {t('ext.remove')}
          </button>
        </>
      )}
    </div>
  );
}

export function ExtensionsPanel({ profile, browserOpen, onClose }: { profile: ProfileEntry; browserOpen: boolean; onClose: () => void }) {
  const t = useT();
  const [link, setLink] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [preview, setPreview] = useState<ExtensionPreview | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const guard = useRef(new CommandGuard()).current;

  const run = <T,>(command: () => Promise<T>) => guard.run(command, setBusy, setError, errorText);

  const changed = async (updated: ProfileEntry | undefined) => {
    if (!updated) return;
    replaceProfile(updated);
    void useShellStore.getState().loadProfilesAndCompanions();
  };

  const previewFile = async (path: string) => {
    const made = await run(() => invoke<ExtensionPreview>('extension_preview_file', { profileId: profile.id, path }));
    if (made) setPreview(made);
  };

  const addLink = async () => {
    const url = link.trim();
    if (!url) {
      setError(t('ext.error.emptyLink'));
      return;
    }
    const made = await run(() => invoke<ExtensionPreview>('extension_preview_store', { profileId: profile.id, url }));
    if (made) setPreview(made);
  };

  const pick = async (directory: boolean) => {
    let chosen: string | null;
    try {
      chosen = firstPath(await dialog.open({ directory, title: t('ext.pickTitle'), filters: directory ? [] : [FILE_FILTER] }));
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (chosen) await previewFile(chosen);
  };

  const install = async () => {
    if (!preview) return;
    const shown = preview;
    const updated = await run(() => invoke<ProfileEntry>('extension_install', { profileId: profile.id, preview: shown }));
    if (!updated) return;
    await changed(updated);
    setPreview(null);
    setLink('');
    toast.ok(t('ext.added', { name: shown.name }), browserOpen ? t('ext.reopenHint') : undefined);
  };

  // The listener follows the panel's profile and whether a preview is open, so a drop while the
  // confirmation shows is never taken as a new extension.
  const previewOpen = preview !== null;
  useEffect(() => {
    const subscriptions = new Subscriptions();
    void subscriptions.listen<DragDropPayload>(DRAG_DROP_EVENT, (record) => {
      const payload = record.payload ?? {};
      if (payload.type === 'enter' || payload.type === 'over') setDragOver(true);
      else if (payload.type === 'leave') setDragOver(false);
      else if (payload.type === 'drop') {
        setDragOver(false);
        const path = payload.paths?.[0];
        if (!previewOpen && path) void previewFile(path);
      }
    });
    return () => subscriptions.dispose();
    // previewFile reads only the profile id, which the dependencies cover.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profile.id, previewOpen]);

  if (preview) {
    const lines = permissionLines(preview);
    const discard = () => {
      setPreview(null);
      setError('');
    };
    return (
      <Modal
        title={t(preview.replaces ? 'ext.confirm.updateTitle' : 'ext.confirm.title', { name: preview.name })}
        onClose={discard}
        busy={busy}
        testId="extension-confirm"
        footer={
          <>
            <button type="button" className="zs-btn" disabled={busy} onClick={discard}>
              {t('common.cancel')}
            </button>
            <button type="button" className="zs-btn primary" data-action="install" disabled={busy} onClick={() => void install()}>
              {busy ? t('ext.installing') : t(preview.replaces ? 'ext.confirm.update' : 'ext.confirm.add')}
            </button>
          </>
        }
      >
        <div className="zs-card-sub">{confirmTarget(preview, profile.name, t)}</div>
        {lines.length > 0 ? (
          <>
            <div>{t('ext.confirm.permsLead')}</div>
            <ul className="zb-perm-list" data-testid="permission-lines">
              {lines.map((line) => (
                <li key={line.key}>
                  <Icon name={line.icon} /> {t(line.key)}
                </li>
              ))}
            </ul>
          </>
        ) : (
          <div data-testid="no-permissions">{t('ext.confirm.noPerms')}</div>
        )}
        {preview.source === 'file' && <div className="zs-notice warn">{t('ext.confirm.fileWarn')}</div>}
        <div className="zs-card-sub">{t('ext.confirm.trust')}</div>
        {error && <div className="zs-error-line">{error}</div>}
      </Modal>
    );
  }

  const extensions = profile.extensions ?? [];
  return (
    <Modal title={t('ext.title', { name: profile.name })} onClose={onClose} busy={busy} testId="extensions-panel">
      {extensions.length > 0 && (
        <div className="zb-ext-list">
          {extensions.map((extension) => (
            <ExtensionRow
              key={extension.key}
              extension={extension}
              busy={busy}
              onToggle={() =>
                void run(() =>
                  invoke<ProfileEntry>('extension_set_enabled', { profileId: profile.id, key: extension.key, enabled: extension.enabled === false }),
                ).then(changed)
              }
              onRemove={() => void run(() => invoke<ProfileEntry>('extension_remove', { profileId: profile.id, key: extension.key })).then(changed)}
            />
          ))}
        </div>
      )}
      <div className="zs-toolbar">
        <input
          className="zs-input"
          data-field="link"
          placeholder={t('ext.linkPlaceholder')}
          value={link}
          onChange={(event) => {
            setLink(event.target.value);
            setError('');
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void addLink();
          }}
        />
        <button type="button" className="zs-btn primary" data-action="add-link" disabled={busy} onClick={() => void addLink()}>
          {busy ? t('ext.loading') : t('ext.add')}
        </button>
      </div>
      <div className="zs-card-sub zb-or">{t('ext.or')}</div>
      <div className={dragOver ? 'zb-drop active' : 'zb-drop'} data-testid="drop-zone" data-active={dragOver}>
        <div>{t('ext.dropHint')}</div>
        <div className="zs-toolbar">
          <button type="button" className="zs-btn" disabled={busy} onClick={() => void pick(false)}>
            {t('ext.pickFile')}
          </button>
          <button type="button" className="zs-btn" disabled={busy} onClick={() => void pick(true)}>
            {t('ext.pickFolder')}
          </button>
        </div>
      </div>
      {error && (
        <div className="zs-error-line" data-testid="extension-error">
          {error}
        </div>
      )}
      <div className="zs-card-sub">{browserOpen ? t('ext.footOpen') : t('ext.foot')}</div>
    </Modal>
  );
}
