// The Browsers page: the user's browser profiles in a table, with renaming, usage notes, proxy and window
// mode per profile, opening and closing its browser, and the dialogs to create, delete and inspect profiles.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import type { OpenBrowserInfo, ProfileEntry, ProxyEntry } from '../../shell/types';
import '../screens.css';
import { Modal } from '../workflows/Modal';
import { ProxyDialog } from '../proxies/ProxiesScreen';
import { TableScroll } from '../TableScroll';
import { useBrowsersStore } from './browsersStore';
import { CreateProfileDialog } from './CreateProfileDialog';
import { ExtensionsPanel } from './ExtensionsPanel';
import { ActionCell, busyCount } from './ProfileRowActions';
import './browsers.css';
import {
  changeProxy,
  cycleHeadless,
  deleteProfile,
  renameProfile,
  saveUsageNotes,
} from './profileActions';
import {
  FILTER_ENGINES,
  LEGACY_PROXY_VALUE,
  NOTES_LIMIT,
  emptyReason,
  engineLabel,
  engineOf,
  headlessIcon,
  headlessStateKey,
  proxySelectValue,
  proxyTooltip,
  rowStatus,
  showsFilterChips,
  visibleProfiles,
} from './profileRows';
import { Icon } from '../../shell/Icon';

const ENGINE_COLOURS: Readonly<Record<string, [string, string]>> = {
  'chrome-cdp': ['#4285f4', 'C'],
  cloak: ['#5b3cc4', 'Z'],
  adspower: ['#1f6feb', 'A'],
  gologin: ['#e8590c', 'G'],
  powerads: ['#0f9d58', 'P'],
  multilogin: ['#212529', 'M'],
  'camoufox-local': ['#4285f4', 'C'],
  'camoufox-remote': ['#4285f4', 'C'],
};

export function EngineIcon({ engine }: { engine: string }) {
  const [colour, letter] = ENGINE_COLOURS[engine] ?? ['#9aa0a6', '?'];
  return (
    <span className="zb-engine-icon" style={{ background: colour }} data-engine={engine} aria-hidden="true">
      {letter}
    </span>
  );
}

function NameCell({ profile, onNotes, onExtensions }: { profile: ProfileEntry; onNotes: () => void; onExtensions: () => void }) {
  const t = useT();
  const [editing, setEditing] = useState<string | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  const pencil = useRef<HTMLButtonElement | null>(null);
  // Whether the field is still open: its blur as it leaves the page comes after Enter or Escape has closed it,
  // from the render before, and must neither rename again nor save what Escape let go.
  const open = useRef(false);
  // Enter and Escape give the focus back to the pencil, as the field's own trigger; a click elsewhere leaves it
  // where it was sent.
  const refocus = useRef(false);
  useEffect(() => {
    if (editing === null) {
      if (refocus.current) pencil.current?.focus();
      refocus.current = false;
      return;
    }
    const timer = setTimeout(() => field.current?.select(), 30);
    return () => clearTimeout(timer);
  }, [editing === null]);
  const engine = engineOf(profile);
  const start = () => {
    open.current = true;
    setEditing(profile.name);
  };
  const finish = (save: boolean, byKey: boolean) => {
    if (editing === null || !open.current) return;
    open.current = false;
    refocus.current = byKey;
    const text = editing;
    setEditing(null);
    if (save) void renameProfile(profile, text);
  };
  const extensionCount = profile.extensions?.length ?? 0;
  // Every row has these two buttons: their names say whose they are.
  const notesText = profile.usageNotes?.trim() ? profile.usageNotes : t('prof.notes.addShort');
  const extensionsText = extensionCount > 0 ? t('ext.chipCount', { n: extensionCount }) : t('ext.chip');
  return (
    <div className="zb-name-cell">
      <EngineIcon engine={engine} />
      <div>
        {editing === null ? (
          <div className="zb-name">
            <strong>{profile.name}</strong>
            <button
              ref={pencil}
              type="button"
              className="zs-icon-btn"
              data-action="rename"
              title={t('prof.rename')}
              aria-label={t('prof.renameNamed', { name: profile.name })}
              onClick={start}
            >
              <Icon name="edit" />
            </button>
          </div>
        ) : (
          <input
            ref={field}
            className="zs-input"
            data-field="rename"
            aria-label={t('prof.renameField', { name: profile.name })}
            autoFocus
            value={editing}
            onChange={(event) => setEditing(event.target.value)}
            onBlur={() => finish(true, false)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') finish(true, true);
              else if (event.key === 'Escape') finish(false, true);
              else return;
              event.preventDefault();
            }}
          />
        )}
        <div className="zs-card-sub zb-under-name">
          <span>{engineLabel(engine)}</span>
          <span>·</span>
          <button
            type="button"
            className="zb-link"
            data-action="notes"
            title={t('prof.notes.add')}
            aria-label={t('prof.ofProfile', { text: notesText, name: profile.name })}
            onClick={onNotes}
          >
            {notesText}
          </button>
          {profile.browserType === 'cloak' && (
            <button
              type="button"
              className="zs-pill zb-ext-chip"
              data-action="extensions"
              aria-label={t('prof.ofProfile', { text: extensionsText, name: profile.name })}
              onClick={onExtensions}
            >
              {extensionsText}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function ProxyCell({ profile, proxies }: { profile: ProfileEntry; proxies: ProxyEntry[] }) {
  const t = useT();
  const tip = proxyTooltip(profile, proxies);
  const value = proxySelectValue(profile);
  return (
    <select
      className="zs-select"
      data-field="proxy"
      aria-label={`${t('prof.col.proxy')}: ${profile.name}`}
      title={tip.text ?? t(tip.key)}
      value={value}
      onChange={(event) => {
        if (event.target.value !== value) void changeProxy(profile, event.target.value, t);
      }}
    >
      <option value="">{t('prof.proxy.noneOption')}</option>
      {value === LEGACY_PROXY_VALUE && (
        <option value={LEGACY_PROXY_VALUE} disabled>
          {t('prof.proxy.custom')}
        </option>
      )}
      {proxies.map((proxy) => (
        <option key={proxy.id} value={proxy.id}>
          {proxy.name}
        </option>
      ))}
    </select>
  );
}

function StatusChip({ status, info }: { status: ReturnType<typeof rowStatus>; info: OpenBrowserInfo | undefined }) {
  const t = useT();
  const title = info ? t('prof.status.tabs', { tabs: info.tabs ?? 0, busy: busyCount(info) }) : undefined;
  const good = status === 'open' || status === 'hidden';
  return (
    <span className={good ? 'zs-pill good' : 'zs-pill'} data-status={status} title={title}>
      {t(`prof.status.${status}`)}
    </span>
  );
}

function NotesDialog({ profile, onClose }: { profile: ProfileEntry; onClose: () => void }) {
  const t = useT();
  const [text, setText] = useState(profile.usageNotes ?? '');
  const save = () => {
    onClose();
    void saveUsageNotes(profile, text);
  };
  return (
    <Modal
      title={t('prof.notes.modal.title', { name: profile.name })}
      onClose={onClose}
      testId="notes-dialog"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="zs-btn primary" data-action="save-notes" onClick={save}>
            {t('common.save')}
          </button>
        </>
      }
    >
      <label className="zs-field">
        <span>{t('prof.notes.modal.label')}</span>
        <textarea
          className="zs-textarea"
          rows={5}
          maxLength={NOTES_LIMIT}
          data-autofocus
          placeholder={t('prof.notes.placeholder')}
          value={text}
          onChange={(event) => setText(event.target.value.slice(0, NOTES_LIMIT))}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              save();
            }
          }}
        />
      </label>
      <div className="zs-card-sub" data-testid="notes-hint">
        {t('prof.notes.modal.hint', { count: text.length })}
      </div>
    </Modal>
  );
}

function RemoteStatusDialog() {
  const check = useBrowsersStore((state) => state.remoteCheck);
  if (!check) return null;
  const close = () => useBrowsersStore.getState().set({ remoteCheck: null });
  return (
    <Modal
      title="Remote Browser Status"
      onClose={close}
      testId="remote-status"
      footer={
        <button type="button" className="zs-btn" onClick={close}>
          Close
        </button>
      }
    >
      <div className={check.ok ? 'zb-remote-ok' : 'zs-error-line'}>
        <Icon name={check.ok ? 'check_circle' : 'error'} /> {check.ok ? 'Connected' : 'Failed'}
      </div>
      {check.url && (
        <div>
          <strong>URL</strong> <code>{check.url}</code>
        </div>
      )}
      {check.title && (
        <div>
          <strong>Title</strong> {check.title}
        </div>
      )}
      {check.error && <div className="zb-error-box">{check.error}</div>}
      {check.screenshot && (
        <div>
          <strong>Screenshot</strong>
          <img className="zb-screenshot" alt="Screenshot" src={`data:image/jpeg;base64,${check.screenshot}`} />
        </div>
      )}
    </Modal>
  );
}

function DeleteDialog({ rowIds }: { rowIds: readonly string[] }) {
  const deleting = useBrowsersStore((state) => state.deleting);
  if (!deleting) return null;
  const close = () => useBrowsersStore.getState().set({ deleting: null });
  return (
    <Modal
      title="Delete Profile"
      onClose={close}
      testId="delete-profile"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={close}>
            Cancel
          </button>
          <button type="button" className="zs-btn primary danger" data-action="confirm-delete" onClick={() => void deleteProfile(deleting.id, rowIds)}>
            Delete permanently
          </button>
        </>
      }
    >
      <div>Are you sure you want to delete profile “{deleting.name}”?</div>
      <div className="zs-card-sub">All data in this profile folder will be permanently deleted from disk and cannot be restored.</div>
    </Modal>
  );
}

export default function BrowsersScreen() {
  const t = useT();
  const profiles = useShellStore((state) => state.profiles);
  const proxies = useShellStore((state) => state.proxies);
  const openIds = useShellStore((state) => state.openBrowserProfileIds);
  const browsers = useShellStore((state) => state.openBrowsers);
  const activeProfileId = useShellStore((state) => state.activeProfileId);
  const createOpen = useBrowsersStore((state) => state.createOpen);
  const [filter, setFilter] = useState('');
  const [search, setSearch] = useState('');
  const [notesFor, setNotesFor] = useState<string | null>(null);
  const [extensionsFor, setExtensionsFor] = useState<string | null>(null);
  const [proxyDialog, setProxyDialog] = useState(false);
  const rows = visibleProfiles(profiles, filter, search);
  const notesProfile = profiles.find((profile) => profile.id === notesFor);
  const extensionsProfile = profiles.find((profile) => profile.id === extensionsFor);
  const empty = emptyReason(profiles, search);
  const deleting = useBrowsersStore((state) => state.deleting);
  const focusAfterDelete = useBrowsersStore((state) => state.focusAfterDelete);
  const screen = useRef<HTMLDivElement | null>(null);
  // A deleted profile's row goes with the menu button its confirmation was opened from: the focus goes to the
  // menu button of the row that took its place (or of the one before it), or to "add" when no row is left,
  // once the confirmation has closed.
  useLayoutEffect(() => {
    if (!focusAfterDelete || deleting) return;
    useBrowsersStore.getState().set({ focusAfterDelete: null });
    const { row } = focusAfterDelete;
    const target = row === null ? '[data-action=add-profile]' : `tr[data-profile-id="${CSS.escape(row)}"] [data-action=more]`;
    screen.current?.querySelector<HTMLElement>(target)?.focus();
  }, [focusAfterDelete, deleting]);

  return (
    <div className="zs-screen" data-testid="browsers" ref={screen}>
      <div className="zs-head">
        <div className="zs-spacer" />
        {/* The navigation has no item for the engines page; it is reached from here. */}
        <button type="button" className="zs-btn" data-action="open-engines" onClick={() => useShellStore.getState().openPage('engines')}>
          {t('nav.engines')}
        </button>
        <button type="button" className="zs-btn primary" data-action="add-profile" onClick={() => useBrowsersStore.getState().set({ createOpen: true })}>
          {t('prof.add')}
        </button>
      </div>
      <div className="zs-toolbar">
        <input className="zs-input" type="search" placeholder={t('prof.searchPlaceholder')} value={search} onChange={(event) => setSearch(event.target.value)} />
        {showsFilterChips(profiles) && (
          <div className="zs-chips" data-testid="engine-chips" role="group" aria-label={t('prof.filter.label')}>
            <button type="button" className={filter === '' ? 'zs-chip active' : 'zs-chip'} aria-pressed={filter === ''} onClick={() => setFilter('')}>
              {t('prof.filter.all')}
            </button>
            {FILTER_ENGINES.map((engine) => (
              <button
                key={engine.id}
                type="button"
                data-engine={engine.id}
                aria-pressed={filter === engine.id}
                className={filter === engine.id ? 'zs-chip active' : 'zs-chip'}
                onClick={() => setFilter((current) => (current === engine.id ? '' : engine.id))}
              >
                {engine.label}
              </button>
            ))}
          </div>
        )}
        <div className="zs-spacer" />
        <span className="zs-card-sub" data-testid="profile-count">
          {rows.length}
        </span>
      </div>
      {rows.length === 0 ? (
        <div className="zs-empty" data-testid="profiles-empty">
          {empty === 'none' ? t('prof.empty') : empty === 'search' ? t('prof.empty.search', { query: search.trim() }) : t('prof.empty.filtered')}
        </div>
      ) : (
        <TableScroll label={t('prof.table')}>
        <table className="zs-table" data-testid="profile-table">
          <thead>
            <tr>
              <th>{t('prof.col.name')}</th>
              <th>{t('prof.col.proxy')}</th>
              <th>{t('prof.col.headless')}</th>
              <th>{t('prof.col.status')}</th>
              <th>
                <span className="visually-hidden">{t('common.actions')}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((profile) => {
              const status = rowStatus(profile, openIds, browsers, activeProfileId);
              const info = browsers.find((browser) => browser.profileId === profile.id);
              return (
                <tr key={profile.id} data-profile-id={profile.id}>
                  <td>
                    <NameCell profile={profile} onNotes={() => setNotesFor(profile.id)} onExtensions={() => setExtensionsFor(profile.id)} />
                  </td>
                  <td>
                    <ProxyCell profile={profile} proxies={proxies} />
                  </td>
                  <td>
                    <button
                      type="button"
                      className="zs-icon-btn"
                      data-action="headless"
                      title={t('prof.headless.cycleTitle', { state: t(headlessStateKey(profile.headlessOverride)) })}
                      aria-label={t('prof.ofProfile', { text: t('prof.headless.cycleTitle', { state: t(headlessStateKey(profile.headlessOverride)) }), name: profile.name })}
                      onClick={() => void cycleHeadless(profile)}
                    >
                      <Icon name={headlessIcon(profile.headlessOverride)} />
                    </button>
                  </td>
                  <td>
                    <StatusChip status={status} info={info} />
                  </td>
                  <td>
                    <ActionCell profile={profile} status={status} info={info} />
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        </TableScroll>
      )}
      {notesProfile && <NotesDialog profile={notesProfile} onClose={() => setNotesFor(null)} />}
      {extensionsProfile && (
        <ExtensionsPanel profile={extensionsProfile} browserOpen={openIds.has(extensionsProfile.id)} onClose={() => setExtensionsFor(null)} />
      )}
      {createOpen && <CreateProfileDialog onNewProxy={() => setProxyDialog(true)} />}
      {proxyDialog && (
        <ProxyDialog
          proxy={null}
          profiles={profiles}
          onClose={() => setProxyDialog(false)}
          onCreated={(created) => {
            if (useBrowsersStore.getState().createOpen) useBrowsersStore.getState().updatePending({ proxyId: created.id });
          }}
        />
      )}
      <RemoteStatusDialog />
      <DeleteDialog rowIds={rows.map((profile) => profile.id)} />
    </div>
  );
}
