// The Flow Store page: the catalog with its filters, the update banner and review, the detail of a flow with
// install, update and restore, and the what's-new view.
import { useEffect, useMemo, useState } from 'react';
import { createPortal } from 'react-dom';
import { errorText, invoke } from '../../bridge';
import { formattingTag, useT, type Translate } from '../../i18n';
import { WINDOW_EVENTS, onWindowEvent, openStoreFlowMailbox, sendWindowEvent } from '../../shell/events';
import { toast } from '../../shell/toasts';
import '../screens.css';
import './store.css';
import { useModalLayer } from '../dialogs/modalLayer';
import { Modal } from '../workflows/Modal';
import {
  autoInstallIfDue,
  closeDetail,
  install,
  openDetail,
  saveAsCopy,
  saveCopyThenOverwrite,
  startInstall,
  useStoreDetail,
} from './detailState';
import { applyReview, closeReview, markCopied, openReview, useReview } from './reviewState';
import './storeShell';
import { refreshStore, reloadInstalled, useFlowStore, useUpdateHistory, useUpdateStore } from './storeState';
import {
  cardStatus,
  categoryChips,
  categoryLabel,
  daysSinceFix,
  detailAction,
  inputTypeKey,
  installedCount,
  readPreview,
  securityWarnings,
  shownFlows,
  splitDescription,
  stepIcon,
  stripKind,
  versionHistoryRows,
  versionStep,
  type BackupEntry,
  type EditSummary,
  type FlowWarning,
  type StoreFlowDetail,
  type StoreFlowSummary,
  type StoreMaintenance,
  type UpdateRecord,
  type VersionRow,
} from './storeRules';
import { Icon } from '../../shell/Icon';

function localDateTime(ms: number): string {
  try {
    return new Date(ms).toLocaleString(formattingTag());
  } catch {
    return new Date(ms).toLocaleString();
  }
}

export function maintenanceLine(maintenance: StoreMaintenance | null | undefined, t: Translate, now = Date.now()): string | null {
  const days = daysSinceFix(maintenance, now);
  if (days === null) return null;
  const when = days === 0 ? t('store.maint.today') : t('store.maint.daysAgo', { count: days });
  const fixes = t('store.maint.fixes', { count: Number(maintenance?.fixes_30d ?? 0) });
  return t('store.maint.line', { when, fixes });
}

function Cover({ url }: { url: string | null | undefined }) {
  const [failed, setFailed] = useState(false);
  return (
    <div className="zs-card-cover">
      {url && !failed ? (
        <img loading="lazy" src={url} alt="" onError={() => setFailed(true)} />
      ) : (
        <Icon name="hexagon" className="zst-hexagon" />
      )}
    </div>
  );
}

export default function StoreScreen() {
  const t = useT();
  const catalog = useFlowStore((state) => state.catalog);
  const installed = useFlowStore((state) => state.installed);
  const loading = useFlowStore((state) => state.loading);
  const error = useFlowStore((state) => state.error);
  const updates = useUpdateStore((state) => state.updates);
  const slug = useStoreDetail((state) => state.slug);
  const reviewOpen = useReview((state) => state.open);
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState<string | null>(null);
  const [whatsNew, setWhatsNew] = useState(false);

  useEffect(() => {
    void refreshStore().catch(() => undefined);
    const takePending = () => {
      const pending = openStoreFlowMailbox.take();
      if (pending) void openDetail(pending, { autoInstall: false });
    };
    takePending();
    const end = onWindowEvent(WINDOW_EVENTS.openStoreFlow, takePending);
    return () => {
      end();
      closeDetail();
      closeReview();
    };
  }, []);

  const chips = useMemo(() => categoryChips(catalog, category), [catalog, category]);
  const shown = useMemo(() => shownFlows(catalog, category, query), [catalog, category, query]);
  const filtered = query.trim() !== '' || category !== null;

  return (
    <div className="zs-screen" data-testid="store">
      <div className="zs-toolbar">
        <input className="zs-input zst-search" type="search" placeholder={t('store.searchPlaceholder')} value={query} onChange={(event) => setQuery(event.target.value)} />
        <button type="button" className="zs-btn" disabled={loading} onClick={() => void refreshStore().catch(() => undefined)}>
          <Icon name="refresh" />
          {t('common.refresh')}
        </button>
        <button type="button" className="zs-btn" onClick={() => setWhatsNew(true)}>
          <Icon name="new_releases" />
          {t('store.whatsNew.open')}
        </button>
      </div>
      {updates.length > 0 && (
        <div className="zs-banner zst-banner" data-testid="store-updates-banner">
          <span>{t('store.updatesBanner', { count: updates.length })}</span>
          <div className="zs-spacer" />
          <button type="button" className="zs-btn primary" onClick={() => void openReview(updates)}>
            {t('store.updateAllButton', { count: updates.length })}
          </button>
        </div>
      )}
      <div className="zs-toolbar">
        <span className="zs-card-sub">{t('store.filterCategory')}</span>
        <div className="zs-chips">
          {chips.map((chip) => (
            <button
              key={chip.id ?? 'all'}
              type="button"
              className={chip.id === category ? 'zs-chip selected' : 'zs-chip'}
              onClick={() => setCategory(chip.id)}
            >
              {chip.id === null ? t('common.all') : categoryLabel(chip.id, t)} ({chip.count})
            </button>
          ))}
        </div>
      </div>
      {error && (
        <div className="zs-error-line">
          {error}{' '}
          <button type="button" className="zs-btn" onClick={() => void refreshStore().catch(() => undefined)}>
            {t('common.retry')}
          </button>
        </div>
      )}
      {loading && catalog.length === 0 && <div className="zs-notice-line">{t('common.loading')}</div>}
      {!loading && !error && shown.length === 0 && <div className="zs-empty">{t('store.empty')}</div>}
      {catalog.length > 0 && (
        <div className="zs-card-sub" data-testid="store-summary">
          {filtered
            ? t('store.summaryFiltered', { shown: shown.length, total: catalog.length })
            : t('store.summary', { total: catalog.length, installed: installedCount(catalog, installed) })}
        </div>
      )}
      <div className="zs-gallery">
        {shown.map((flow) => (
          <StoreCard key={flow.slug} flow={flow} />
        ))}
      </div>
      {slug && <DetailView />}
      {reviewOpen && <ReviewDialog />}
      {whatsNew && <WhatsNew onClose={() => setWhatsNew(false)} />}
    </div>
  );
}

function StoreCard({ flow }: { flow: StoreFlowSummary }) {
  const t = useT();
  const installed = useFlowStore((state) => state.installed);
  const status = cardStatus(flow, installed);
  const modified = installed.some((entry) => entry.slug === flow.slug && entry.locally_modified);
  const maintenance = maintenanceLine(flow.maintenance, t);
  const open = (autoInstall: boolean) => void openDetail(flow.slug, { autoInstall });
  // The card opens its detail on a click anywhere; its name is the button the keyboard opens it with, beside
  // the install button rather than around it.
  return (
    <div className="zs-card zs-opens" data-testid="store-card" data-slug={flow.slug} onClick={() => open(false)}>
      <Cover url={flow.cover_image_url} />
      <div className="zs-card-body">
        <button
          type="button"
          className="zs-card-title zs-card-open"
          data-action="open-detail"
          aria-haspopup="dialog"
          onClick={(event) => {
            event.stopPropagation();
            open(false);
          }}
        >
          {flow.name}
        </button>
        {flow.category && <div className="zs-card-sub">{categoryLabel(flow.category, t)}</div>}
        {flow.description && <div>{flow.description}</div>}
        {maintenance && <div className="zs-card-sub">{maintenance}</div>}
        <div className="zs-toolbar">
          {status === 'outdated' && <span className="zs-badge">{t('store.status.outdated')}</span>}
          {modified && <span className="zs-badge">{t('store.status.modified')}</span>}
          <div className="zs-spacer" />
          {status === 'none' || status === 'outdated' ? (
            <button
              type="button"
              className="zs-btn primary"
              aria-label={`${status === 'none' ? t('store.card.install') : t('store.card.update')}: ${flow.name}`}
              onClick={(event) => {
                event.stopPropagation();
                open(true);
              }}
            >
              {status === 'none' ? t('store.card.install') : t('store.card.update')}
            </button>
          ) : (
            <span className="zs-card-sub zst-installed">
              <Icon name="check" />
              {t('store.status.installed')}
            </span>
          )}
        </div>
      </div>
    </div>
  );
}

function WarningList({ warnings, full = false }: { warnings: readonly FlowWarning[]; full?: boolean }) {
  const t = useT();
  return (
    <ul className="zst-warnings">
      {warnings.map((warning, index) => (
        <li key={`${warning.code}-${index}`}>
          <strong>{warning.message}</strong>
          {full && warning.hint && <div>{warning.hint}</div>}
          {full && warning.node_id && <div className="zs-card-sub">{t('store.security.node', { node: warning.node_id })}</div>}
        </li>
      ))}
    </ul>
  );
}

// The store line on a Workflows card whose id is a catalog slug; its button opens the flow's detail over the
// whole window, and an install made there reloads the Workflows list (`onChanged`) and the shell's flow files.
// `name` is the flow's as its card shows it: the strip's button is named with it, since every card may have one.
export function StoreStrip({ flowId, name, onChanged }: { flowId: string; name: string; onChanged?: () => void }) {
  const t = useT();
  const catalog = useFlowStore((state) => state.catalog);
  const installed = useFlowStore((state) => state.installed);
  const openSlug = useStoreDetail((state) => state.slug);
  const [open, setOpen] = useState(false);
  const strip = stripKind(flowId, catalog, installed);
  const versionWhenOpened = useMemo(() => installed.find((entry) => entry.slug === flowId)?.version ?? null, [open]);
  const installedVersion = installed.find((entry) => entry.slug === flowId)?.version ?? null;

  useEffect(() => {
    if (open && openSlug === null) {
      setOpen(false);
      if (installedVersion !== versionWhenOpened) {
        sendWindowEvent(WINDOW_EVENTS.flowsChanged);
        onChanged?.();
      }
    }
  }, [open, openSlug, installedVersion, versionWhenOpened, onChanged]);

  if (strip.kind === 'none') return null;
  const show = (event: { stopPropagation: () => void }) => {
    event.stopPropagation();
    setOpen(true);
    void openDetail(flowId, { force: true, autoInstall: false });
  };
  return (
    <div className="zs-toolbar zst-strip" data-testid="store-strip" onClick={(event) => event.stopPropagation()}>
      {strip.kind === 'unlinked' && (
        <>
          <span className="zs-card-sub">{t('store.strip.unlinked')}</span>
          <button type="button" className="zs-btn" aria-label={`${t('store.adopt.confirm')}: ${name}`} onClick={show}>
            {t('store.adopt.confirm')}
          </button>
        </>
      )}
      {strip.kind === 'outdated' && (
        <>
          <span className="zs-badge">{t('store.strip.newVersion', { version: strip.version })}</span>
          <button type="button" className="zs-btn primary" aria-label={`${t('store.update')}: ${name}`} onClick={show}>
            {t('store.update')}
          </button>
        </>
      )}
      {strip.kind === 'upToDate' && (
        <button type="button" className="zs-btn zst-quiet" aria-label={`${t('store.strip.upToDate', { version: strip.version })}: ${name}`} onClick={show}>
          {t('store.strip.upToDate', { version: strip.version })}
        </button>
      )}
      {/* Over the whole window, outside the card that holds the strip. */}
      {open && openSlug === flowId && createPortal(<DetailView />, document.body)}
    </div>
  );
}

function DetailView() {
  const t = useT();
  const state = useStoreDetail();
  const catalog = useFlowStore((store) => store.catalog);
  const installedEntries = useFlowStore((store) => store.installed);
  const slug = state.slug as string;
  const entry = installedEntries.find((item) => item.slug === slug);
  const summary = catalog.find((flow) => flow.slug === slug);
  const detail = state.detail;
  const busy = state.installing || state.previewing;
  const layer = useModalLayer({ onEscape: closeDetail });

  useEffect(() => {
    autoInstallIfDue();
  }, [state.detail, state.loading, state.autoInstall]);

  const action = detailAction(detail, entry);
  const description = splitDescription(detail?.description);
  const preview = readPreview(detail?.preview);
  const maintenance = maintenanceLine(detail?.maintenance ?? summary?.maintenance, t);

  return (
    <div
      ref={layer}
      className="zs-modal-backdrop zs-level-store"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) closeDetail();
      }}
    >
      <div className="zs-modal zs-modal-wide" role="dialog" aria-modal="true" aria-labelledby="store-detail-title" data-testid="store-detail">
        <div className="zs-modal-head">
          <button type="button" className="zs-btn" data-layer-close onClick={closeDetail}>
            <Icon name="arrow_back" />
            {t('common.back')}
          </button>
          <h2 className="zst-detail-title" id="store-detail-title">
            {detail?.name || slug}
          </h2>
        </div>
        <div className="zs-modal-body">
          {state.loading && <div className="zs-notice-line">{t('common.loading')}</div>}
          {state.error && (
            <div className="zs-error-line">
              {state.error}{' '}
              <button type="button" className="zs-btn" onClick={() => void openDetail(slug, { force: true })}>
                {t('common.retry')}
              </button>
            </div>
          )}
          {detail && (
            <>
              <Cover url={detail.cover_image_url ?? summary?.cover_image_url} />
              {description.lead && <p className="zst-lead">{description.lead}</p>}
              {description.rest && <p>{description.rest}</p>}
              {preview && <PreviewSections preview={preview} />}
              {maintenance && <div className="zs-card-sub">{maintenance}</div>}
              {state.installWarnings.length > 0 && (
                <div className="zst-security" data-testid="store-security">
                  <strong>{t('store.security.title')}</strong>
                  <div>{t('store.security.body')}</div>
                  <WarningList warnings={state.installWarnings} full />
                </div>
              )}
              {action === 'done' && entry ? (
                <div className="zst-done">
                  <strong>{t('store.done.title')}</strong>
                  <span>{t('store.installedVersion', { version: entry.version })}</span>
                  <div className="zs-toolbar">
                    <button type="button" className="zs-btn primary" onClick={() => sendWindowEvent(WINDOW_EVENTS.openFlowToRun, slug)}>
                      {t('store.done.tryRun')}
                    </button>
                    <button type="button" className="zs-btn" onClick={closeDetail}>
                      {t('store.done.other')}
                    </button>
                  </div>
                </div>
              ) : (
                <div className="zs-toolbar">
                  <button type="button" className="zs-btn primary" disabled={busy} data-testid="store-install" onClick={() => void startInstall()}>
                    {busy ? t('store.installing') : action === 'update' ? t('store.update') : t('store.install')}
                  </button>
                  {entry && <span className="zs-card-sub">{t('store.installedVersion', { version: entry.version })}</span>}
                </div>
              )}
              {state.installError && <div className="zs-error-line">{state.installError}</div>}
              <MoreSection detail={detail} />
            </>
          )}
        </div>
      </div>
      {state.overwriteOpen && <OverwriteDialog />}
      {state.adoptOpen && (
        <Modal level="store"
          title={t('store.adopt.title')}
          busy={state.installing}
          onClose={() => useStoreDetail.setState({ adoptOpen: false })}
          testId="store-adopt"
          footer={
            <>
              <button type="button" className="zs-btn" disabled={state.installing} onClick={() => useStoreDetail.setState({ adoptOpen: false })}>
                {t('common.cancel')}
              </button>
              <button type="button" className="zs-btn primary" disabled={state.installing} onClick={() => void install(true)}>
                {state.installing ? t('store.installing') : t('store.adopt.confirm')}
              </button>
            </>
          }
        >
          <div>{t('store.adopt.body')}</div>
        </Modal>
      )}
      {state.securityConfirm && (
        <Modal level="store"
          title={t('store.secConfirm.title')}
          busy={state.installing}
          onClose={() => useStoreDetail.setState({ securityConfirm: null })}
          testId="store-sec-confirm"
          footer={
            <>
              <button type="button" className="zs-btn" disabled={state.installing} onClick={() => useStoreDetail.setState({ securityConfirm: null })}>
                {t('common.cancel')}
              </button>
              <button type="button" className="zs-btn primary" disabled={state.installing} onClick={() => void install(true)}>
                {state.installing ? t('store.installing') : t('store.update')}
              </button>
            </>
          }
        >
          <WarningList warnings={state.securityConfirm} />
        </Modal>
      )}
    </div>
  );
}

function OverwriteDialog() {
  const t = useT();
  const { installing, copying, overwriteWarnings } = useStoreDetail();
  const working = installing || copying;
  const close = () => useStoreDetail.setState({ overwriteOpen: false });
  const layer = useModalLayer({ onEscape: working ? null : close });
  return (
    <div
      ref={layer}
      className="zs-modal-backdrop zs-level-store"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !working) close();
      }}
    >
      <div className="zs-modal" role="dialog" aria-modal="true" aria-labelledby="store-overwrite-title" data-testid="store-overwrite">
        <div className="zs-modal-head">
          <h2 id="store-overwrite-title">{t('store.overwrite.title')}</h2>
        </div>
        <div className="zs-modal-body">
          <div>{t('store.overwrite.body')}</div>
          <div className="zs-card-sub">{t('store.overwrite.note')}</div>
          {overwriteWarnings.length > 0 && <WarningList warnings={overwriteWarnings} />}
        </div>
        <div className="zs-modal-foot">
          <button type="button" className="zs-btn" disabled={working} onClick={close}>
            {t('common.cancel')}
          </button>
          <button type="button" className="zs-btn" disabled={working} onClick={() => void saveCopyThenOverwrite()}>
            {working ? t('store.installing') : t('store.saveAsCopy.action')}
          </button>
          <button type="button" className="zs-btn primary" disabled={working} onClick={() => void install(true)}>
            {working ? t('store.installing') : t('store.overwrite.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}

function PreviewSections({ preview }: { preview: NonNullable<ReturnType<typeof readPreview>> }) {
  const t = useT();
  const [showOptional, setShowOptional] = useState(false);
  const required = preview.inputs.filter((input) => input.required);
  const optional = preview.inputs.filter((input) => !input.required);
  const inputLine = (input: (typeof preview.inputs)[number]) => {
    const key = inputTypeKey(input.type);
    return (
      <li key={input.name}>
        {input.label ?? input.name} <span className="zs-card-sub">{key ? t(key) : input.type}</span>
      </li>
    );
  };
  return (
    <>
      {preview.steps.length > 0 && (
        <section>
          <h3 className="zs-group-head">{t('store.detail.steps')}</h3>
          {preview.site && <div className="zs-card-sub">{t('store.detail.onSite', { site: preview.site })}</div>}
          <ol className="zst-steps">
            {preview.steps.map((step, index) => (
              <li key={index}>
                <Icon name={stepIcon(step.kind)} /> {step.label}
                {step.count !== null && step.count > 1 && <span className="zs-card-sub"> ×{step.count}</span>}
              </li>
            ))}
          </ol>
        </section>
      )}
      <section>
        <h3 className="zs-group-head">{t('store.detail.needs')}</h3>
        {preview.inputs.length === 0 ? (
          <div className="zs-card-sub">{t('store.detail.noInputs')}</div>
        ) : (
          <>
            <ul>
              {required.map(inputLine)}
              {showOptional && optional.map(inputLine)}
            </ul>
            {optional.length > 0 && (
              <button type="button" className="zs-btn" onClick={() => setShowOptional(!showOptional)}>
                {showOptional ? t('store.detail.optionalHide') : t('store.detail.optionalMore', { count: optional.length })}
              </button>
            )}
          </>
        )}
      </section>
      {preview.outputs.length > 0 && (
        <section>
          <h3 className="zs-group-head">{t('store.detail.gets')}</h3>
          <ul>
            {preview.outputs.map((output, index) => (
              <li key={index}>{output}</li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

function HistoryRows({ records, withName }: { records: readonly UpdateRecord[]; withName: boolean }) {
  const t = useT();
  return (
    <ul className="zst-history">
      {records.map((record, index) => (
        <li key={`${record.slug}-${record.at}-${index}`}>
          {withName && <strong>{record.name} </strong>}
          {versionStep(record)} · {record.auto ? t('store.whatsNew.auto') : t('store.whatsNew.manual')} · {localDateTime(record.at)}
        </li>
      ))}
    </ul>
  );
}

function MoreSection({ detail }: { detail: StoreFlowDetail }) {
  const t = useT();
  const slug = detail.slug;
  const entry = useFlowStore((state) => state.installed.find((item) => item.slug === slug));
  const records = useUpdateHistory((state) => state.records);
  const [open, setOpen] = useState(false);
  const [edits, setEdits] = useState<EditSummary[]>([]);
  const [backups, setBackups] = useState<BackupEntry[]>([]);
  const [restoring, setRestoring] = useState<string | null>(null);
  const isInstalled = entry !== undefined;
  const versions = detail.versions ?? [];
  const own = records.filter((record) => record.slug === slug);

  const loadEdits = () =>
    invoke('store_list_edits', { slug })
      .then((value) => setEdits(Array.isArray(value) ? (value as EditSummary[]) : []))
      .catch(() => setEdits([]));
  const loadBackups = () =>
    invoke('store_list_backups', { slug })
      .then((value) => setBackups(Array.isArray(value) ? (value as BackupEntry[]) : []))
      .catch(() => setBackups([]));

  useEffect(() => {
    setEdits([]);
    setBackups([]);
    if (!isInstalled) return;
    void loadEdits();
    void loadBackups();
    // The lists follow the flow and whether it is installed.
  }, [slug, isInstalled]);

  const restoreEdit = async (edit: EditSummary) => {
    try {
      await invoke('store_restore_edit', { slug, editHash: edit.edit_hash });
      toast.ok(t('store.edit.section.restored'));
      await reloadInstalled();
      sendWindowEvent(WINDOW_EVENTS.flowEditsChanged);
      await loadEdits();
    } catch (failure) {
      toast.error(t('store.edit.section.restoreFailed'), errorText(failure));
    }
  };
  const restoreBackup = async (backup: BackupEntry) => {
    setRestoring(backup.path);
    try {
      await invoke('store_restore_backup', { slug, backupPath: backup.path });
      await reloadInstalled();
      toast.ok(t('store.backup.restored'));
    } catch (failure) {
      toast.error(t('store.backup.restoreFailed'), errorText(failure));
    } finally {
      setRestoring(null);
    }
  };

  return (
    <details className="zst-more" open={open} onToggle={(event) => setOpen((event.target as HTMLDetailsElement).open)}>
      <summary>{t('store.detail.more')}</summary>
      <h3 className="zs-group-head">
        {t('store.versions')} ({versions.length})
      </h3>
      <ul className="zst-versions">
        {versions.map((version, index) => (
          <li key={version.version}>
            <strong>{version.version}</strong>
            {index === 0 && <span className="zs-badge">{t('store.version.latest')}</span>}
            {entry?.version === version.version && <span className="zs-badge">{t('store.version.current')}</span>}
            {version.published_at && <span className="zs-card-sub"> {version.published_at}</span>}
            <div>{version.changelog || t('store.version.noNotes')}</div>
          </li>
        ))}
      </ul>
      {own.length > 0 && (
        <>
          <h3 className="zs-group-head">{t('store.whatsNew.appliedTitle')}</h3>
          <HistoryRows records={own} withName={false} />
        </>
      )}
      {isInstalled && edits.length > 0 && (
        <>
          <h3 className="zs-group-head">{t('store.edit.section.title')}</h3>
          <ul>
            {edits.map((edit) => (
              <li key={edit.edit_hash}>
                {t('store.edit.section.basedOn', { version: edit.base_version })} · {localDateTime(edit.captured_at * 1000)}{' '}
                {edit.is_current ? (
                  <span className="zs-card-sub">{t('store.edit.section.current')}</span>
                ) : (
                  <button
                    type="button"
                    className="zs-btn"
                    aria-label={`${t('store.edit.section.restore')}: ${t('store.edit.section.basedOn', { version: edit.base_version })} · ${localDateTime(edit.captured_at * 1000)}`}
                    onClick={() => void restoreEdit(edit)}
                  >
                    {t('store.edit.section.restore')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      {isInstalled && backups.length > 0 && (
        <>
          <h3 className="zs-group-head">{t('store.backup.title')}</h3>
          <ul>
            {backups.map((backup) => (
              <li key={backup.path}>
                {backup.version} · {localDateTime(backup.backed_up_at * 1000)}{' '}
                <button
                  type="button"
                  className="zs-btn"
                  disabled={restoring !== null}
                  aria-label={`${restoring === backup.path ? t('store.installing') : t('store.backup.restore')}: ${backup.version} · ${localDateTime(backup.backed_up_at * 1000)}`}
                  onClick={() => void restoreBackup(backup)}
                >
                  {restoring === backup.path ? t('store.installing') : t('store.backup.restore')}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </details>
  );
}

function ReviewDialog() {
  const t = useT();
  const { rows, warnings, results, copied, applying } = useReview();
  const catalog = useFlowStore((state) => state.catalog);
  const installed = useFlowStore((state) => state.installed);
  const copying = useStoreDetail((state) => state.copying);
  return (
    <Modal level="store"
      title={t('store.reviewDialog.title')}
      busy={applying}
      onClose={closeReview}
      wide
      testId="store-review"
      footer={
        <>
          <button type="button" className="zs-btn" disabled={applying} onClick={closeReview}>
            {t('common.close')}
          </button>
          <button type="button" className="zs-btn primary" disabled={applying} onClick={() => void applyReview()}>
            {applying ? t('store.reviewDialog.applying') : t('store.updateAllButton', { count: rows.length })}
          </button>
        </>
      }
    >
      {rows.map((row) => {
        const result = results[row.slug];
        const rowWarnings = warnings[row.slug];
        const modified = installed.some((entry) => entry.slug === row.slug && entry.locally_modified);
        return (
          <div key={row.slug} className="zst-review-row" data-testid="store-review-row">
            <strong>{catalog.find((flow) => flow.slug === row.slug)?.name || row.slug}</strong> → {row.latest_version}
            {row.changelog && <div className="zs-card-sub">{row.changelog}</div>}
            {modified && !copied[row.slug] && !result && (
              <button
                type="button"
                className="zs-btn"
                disabled={applying || copying}
                onClick={() => void saveAsCopy(row.slug).then((saved) => saved && markCopied(row.slug))}
              >
                {t('store.saveAsCopy.action')}
              </button>
            )}
            {rowWarnings === undefined ? <div className="zs-notice-line">{t('common.loading')}</div> : <WarningList warnings={securityWarnings(rowWarnings)} />}
            {result?.kind === 'done' && <div className="zs-notice-line">{t('store.reviewDialog.done')}</div>}
            {result?.kind === 'deferred' && <div className="zs-notice-line">{t('store.reviewDialog.deferred')}</div>}
            {result?.kind === 'failed' && <div className="zs-error-line">{t('store.reviewDialog.failed', { error: result.error })}</div>}
          </div>
        );
      })}
    </Modal>
  );
}

function WhatsNew({ onClose }: { onClose: () => void }) {
  const t = useT();
  const records = useUpdateHistory((state) => state.records);
  const catalog = useFlowStore((state) => state.catalog);
  const installed = useFlowStore((state) => state.installed);
  const layer = useModalLayer({ onEscape: onClose });
  const [rows, setRows] = useState<VersionRow[] | null>(null);

  useEffect(() => {
    let current = true;
    const slugs = [...new Set(installed.map((entry) => entry.slug))];
    void Promise.all(
      slugs.map((slug) =>
        invoke('store_get_flow', { slug }).then(
          (value) => value as StoreFlowDetail,
          () => null,
        ),
      ),
    ).then((details) => {
      if (current) setRows(versionHistoryRows(details.filter((detail): detail is StoreFlowDetail => detail !== null), catalog));
    });
    return () => {
      current = false;
    };
  }, [installed, catalog]);

  return (
    <div className="zs-modal-backdrop zs-level-store" ref={layer}>
      <div className="zs-modal zs-modal-wide" role="dialog" aria-modal="true" aria-labelledby="store-whats-new-title" data-testid="store-whats-new">
        <div className="zs-modal-head">
          <button type="button" className="zs-btn" data-layer-close onClick={onClose}>
            <Icon name="arrow_back" />
            {t('common.back')}
          </button>
          <h2 id="store-whats-new-title">{t('store.whatsNew.title')}</h2>
        </div>
        <div className="zs-modal-body">
          <h3 className="zs-group-head">{t('store.whatsNew.appliedTitle')}</h3>
          {records.length === 0 ? <div className="zs-card-sub">{t('store.whatsNew.appliedEmpty')}</div> : <HistoryRows records={records} withName />}
          <h3 className="zs-group-head">{t('store.whatsNew.allTitle')}</h3>
          {rows === null ? (
            <div className="zs-notice-line">{t('store.whatsNew.loading')}</div>
          ) : rows.length === 0 ? (
            <div className="zs-card-sub">{t('store.whatsNew.empty')}</div>
          ) : (
            <ul>
              {rows.map((row) => (
                <li key={`${row.slug}@${row.version}`}>
                  <strong>{row.name}</strong> {row.version} <span className="zs-card-sub">{row.published_at}</span>
                  {row.changelog && <div>{row.changelog}</div>}
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
    </div>
  );
}
