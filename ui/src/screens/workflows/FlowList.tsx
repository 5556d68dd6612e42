// The Workflows screen's gallery of flows: search, sort, tag chips, family groups, the recent strip and the
// per-card actions.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { dialog, errorText, invoke, useBridgeEvent } from '../../bridge';
import { formatRelativeTime, useLocale, useT } from '../../i18n';
import { queueCounts, requestSettingsTabAndOpen, useShellStore } from './shellLink';
import type { FlowFileSummary, ProfileEntry } from '../../shell/types';
import { WINDOW_EVENTS, onWindowEvent } from '../../shell/events';
import { useExecutionStream } from '../../worker/stream';
import { workerRoutes, type FlowActivity } from '../../worker/routes';
import { StoreStrip } from '../store/StoreScreen';
import { openFirstFailedTask } from '../queue/queueStore';
import { openRunCatalog } from '../run/runStore';
import { AiDialog, DeleteDialog, EditInfoDialog } from './FlowDialogs';
import { FlowCover } from './FlowCover';
import {
  OTHER_GROUP,
  RECENT_EXPANDED_STORAGE_KEY,
  SORT_KEYS,
  SORT_STORAGE_KEY,
  displayTitle,
  flowMatches,
  groupFlows,
  importNotice,
  isInternalFlow,
  readSortKey,
  recentColumns,
  recentFlows,
  recentStatus,
  sortFlows,
  tagChips,
  tagStyle,
  visibleChips,
  type SortKey,
} from './flowList';
import { isLocked, useTrustStore } from './trust';
import { readStored, writeStored } from './storage';
import { Icon } from '../../shell/Icon';

const RUN_FINISHED_DEBOUNCE_MS = 400;

export interface FlowListProps {
  onOpen: (flow: FlowFileSummary) => void;
  // The id of the flow shown in the detail form, so deleting it closes the form.
  onDeleted: (flowId: string) => void;
  pendingFlowId: string | null;
  onPendingConsumed: () => void;
  onProfiles: (profiles: ProfileEntry[]) => void;
}

export function FlowList({ onOpen, onDeleted, pendingFlowId, onPendingConsumed, onProfiles }: FlowListProps) {
  const t = useT();
  const locale = useLocale();
  const tag = locale === 'vi' ? 'vi-VN' : 'en-US';
  const shellProfiles = useShellStore((state) => state.profiles.length);
  const snapshot = useShellStore((state) => state.queueSnapshot);
  const counts = queueCounts(snapshot);
  const trustMap = useTrustStore((state) => state.map);
  const trustError = useTrustStore((state) => state.error);

  const [flows, setFlows] = useState<FlowFileSummary[]>([]);
  const [profiles, setProfiles] = useState<ProfileEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [activity, setActivity] = useState<Map<string, FlowActivity>>(new Map());
  const [query, setQuery] = useState('');
  const [selectedTag, setSelectedTag] = useState<string | null>(null);
  const [sort, setSort] = useState<SortKey>(() => readSortKey(readStored(SORT_STORAGE_KEY)));
  const [showInternal, setShowInternal] = useState(false);
  const [tagsExpanded, setTagsExpanded] = useState(false);
  const [recentExpanded, setRecentExpanded] = useState(() => readStored(RECENT_EXPANDED_STORAGE_KEY) === '1');
  const [columns, setColumns] = useState(1);
  const [editing, setEditing] = useState<FlowFileSummary | null>(null);
  const [deleting, setDeleting] = useState<FlowFileSummary | null>(null);
  const [importing, setImporting] = useState(false);
  const [aiOpen, setAiOpen] = useState(false);
  const stripRef = useRef<HTMLDivElement | null>(null);

  const publishFlows = (list: FlowFileSummary[]) => {
    setFlows(list);
    useShellStore.setState({ flowFiles: list });
  };

  // An imported or duplicated flow comes with its trust entry, so the trust map is read again with the list.
  const reloadList = useCallback(async () => {
    const list = await invoke<FlowFileSummary[]>('list_flow_files');
    await useTrustStore.getState().refresh();
    publishFlows(Array.isArray(list) ? list : []);
  }, []);

  // The store strip of a card reloads the list after it installed or updated its flow.
  const reloadStoreFlow = useCallback(() => void reloadList().catch((failure) => setError(errorText(failure))), [reloadList]);

  const fetchActivity = useCallback(async () => {
    const entries = await workerRoutes.flowActivity();
    setActivity(new Map(entries.map((entry) => [entry.flow_id, entry])));
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const [list, profileList] = await Promise.all([
        invoke<FlowFileSummary[]>('list_flow_files'),
        invoke<ProfileEntry[]>('list_profiles'),
      ]);
      await useTrustStore.getState().refresh();
      publishFlows(Array.isArray(list) ? list : []);
      const profilesLoaded = Array.isArray(profileList) ? profileList : [];
      setProfiles(profilesLoaded);
      onProfiles(profilesLoaded);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
      setLoaded(true);
    }
  }, [onProfiles]);

  useEffect(() => {
    void load();
    fetchActivity().catch(() => undefined);
  }, [load, fetchActivity]);

  // A pending flow from the shell is opened once the list has loaded; it is consumed in any case.
  useEffect(() => {
    if (!loaded || !pendingFlowId) return;
    const flow = flows.find((item) => item.id === pendingFlowId);
    onPendingConsumed();
    if (flow) onOpen(flow);
  }, [loaded, pendingFlowId, flows, onOpen, onPendingConsumed]);

  const finishedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useExecutionStream((event) => {
    if (event.type !== 'run_finished') return;
    if (finishedTimer.current) clearTimeout(finishedTimer.current);
    finishedTimer.current = setTimeout(() => {
      finishedTimer.current = null;
      reloadList().catch(() => undefined);
      fetchActivity().catch(() => undefined);
    }, RUN_FINISHED_DEBOUNCE_MS);
  });
  useEffect(() => () => void (finishedTimer.current && clearTimeout(finishedTimer.current)), []);
  useBridgeEvent('flow-covers-updated', () => void reloadList().catch(() => undefined));
  // Flows added or changed behind the screen's back (the store's automatic sync and updates, an agent's
  // install) show at once, with their trust entries.
  useEffect(() => onWindowEvent(WINDOW_EVENTS.flowsChanged, () => void reloadList().catch(() => undefined)), [reloadList]);

  const internalCount = useMemo(() => flows.filter((flow) => isInternalFlow(flow.id)).length, [flows]);
  const visible = useMemo(() => flows.filter((flow) => showInternal || !isInternalFlow(flow.id)), [flows, showInternal]);
  const chips = useMemo(() => tagChips(visible), [visible]);
  const filtered = useMemo(
    () => visible.filter((flow) => flowMatches(flow, query) && (selectedTag === null || (flow.tags ?? []).includes(selectedTag))),
    [visible, query, selectedTag],
  );
  const groups = useMemo(
    () => groupFlows(sortFlows(filtered, sort, activity, tag), { query, tag: selectedTag, sort }, tag),
    [filtered, sort, activity, tag, query, selectedTag],
  );
  const recent = useMemo(() => recentFlows(visible, activity), [visible, activity]);

  useLayoutEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const measure = () => setColumns(recentColumns(strip.clientWidth));
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(strip);
    return () => observer.disconnect();
    // The strip is drawn anew after the loading view, so it is measured again then.
  }, [recent.length > 0, loading]);

  const changeSort = (value: SortKey) => {
    setSort(value);
    writeStored(SORT_STORAGE_KEY, value);
  };
  const toggleRecent = () => {
    setRecentExpanded((expanded) => {
      writeStored(RECENT_EXPANDED_STORAGE_KEY, expanded ? '0' : '1');
      return !expanded;
    });
  };

  const startAction = () => {
    setError('');
    setNotice('');
  };

  const duplicate = async (flow: FlowFileSummary) => {
    startAction();
    try {
      await invoke('duplicate_flow_file', { flowId: flow.id });
      await reloadList();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const exportFlow = async (flow: FlowFileSummary) => {
    startAction();
    try {
      const path = await dialog.save({ title: 'Xuất workflow', defaultPath: `${flow.id}.json`, filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      const written = await invoke<string>('export_flow_file', { flowId: flow.id, path });
      setNotice(t('wf.export.success', { path: written }));
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const importFlow = async () => {
    if (importing) return;
    startAction();
    setImporting(true);
    try {
      const path = await dialog.open({ title: t('wf.header.import'), multiple: false, directory: false, filters: [{ name: 'JSON', extensions: ['json'] }] });
      const chosen = Array.isArray(path) ? path[0] : path;
      if (!chosen) return;
      const result = await invoke<{ flowId: string; renamed: boolean; warnings: number }>('import_flow_file', { path: chosen });
      setNotice(importNotice(result, t));
      await reloadList();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setImporting(false);
    }
  };

  const confirmDelete = async (flow: FlowFileSummary) => {
    startAction();
    try {
      const result = await invoke<{ deleted: boolean; revertedToBundled: boolean }>('delete_flow_file', { flowId: flow.id });
      if (result?.revertedToBundled)
        setNotice(`Đã xoá bản chỉnh sửa của "${displayTitle(flow)}". Flow gốc đi kèm app vẫn còn.`);
      onDeleted(flow.id);
      await reloadList();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setDeleting(null);
    }
  };

  const saved = (updated: FlowFileSummary) => publishFlows(flows.map((flow) => (flow.id === updated.id ? updated : flow)));

  const filtering = query.trim() !== '' || selectedTag !== null;
  const profileCount = shellProfiles || profiles.length;
  const { shown: shownChips, hidden: hiddenChips } = visibleChips(chips, tagsExpanded, selectedTag);
  const recentShown = recentExpanded ? recent : recent.slice(0, columns);

  // The loading view stands whenever the list is read, the refresh button's reads included.
  if (loading)
    return (
      <div className="zs-screen" data-testid="flow-list" data-state="loading">
        <div className="zs-head">
          <h1>{t('wf.title')}</h1>
        </div>
        <div className="zs-notice-line">{t('common.loading')}</div>
        <div className="zs-gallery">
          <div className="zs-placeholder" />
          <div className="zs-placeholder" />
          <div className="zs-placeholder" />
        </div>
      </div>
    );

  return (
    <div className="zs-screen" data-testid="flow-list">
      <div className="zs-head">
        <h1>{t('wf.title')}</h1>
        <div className="zs-meta">
          <span data-testid="flow-count">
            {filtering ? t('wf.countFiltered', { shown: filtered.length, total: visible.length }) : t('wf.countFlows', { count: visible.length })}
          </span>
          <span>{t('wf.countProfiles', { count: profileCount })}</span>
          {counts.running > 0 && <span>{t('dash.running', { count: counts.running })}</span>}
          {counts.failed > 0 && (
            <button type="button" className="zs-meta-link" data-testid="failed-tasks-link" title={t('wf.header.failedHint')} onClick={openFirstFailedTask}>
              {counts.failed} {t('status.error').toLowerCase()}
            </button>
          )}
        </div>
        <div className="zs-spacer" />
        <button type="button" className="zs-icon-btn" title={t('common.refresh')} aria-label={t('common.refresh')} onClick={() => void load()}>
          <Icon name="refresh" />
        </button>
        <button type="button" className="zs-btn" data-action="image-workflows" title={t('wf.header.imageWorkflowsHint')} onClick={openRunCatalog}>
          <Icon name="imagesmode" />
          {t('wf.header.imageWorkflows')}
        </button>
        <button
          type="button"
          className="zs-btn"
          data-action="step-builder"
          title={t('wf.header.builderHint')}
          onClick={() => useShellStore.getState().openPage('builder')}
        >
          <Icon name="schema" />
          {t('wf.header.builder')}
        </button>
        <button type="button" className="zs-btn" disabled={importing} onClick={() => void importFlow()}>
          <Icon name="upload_file" />
          {t('wf.header.import')}
        </button>
        <button type="button" className="zs-btn primary" onClick={() => setAiOpen(true)}>
          <Icon name="auto_awesome" />
          {t('wf.header.createAi')}
        </button>
      </div>
      <div className="zs-toolbar">
        <input
          className="zs-input"
          type="search"
          data-testid="flow-search"
          placeholder={t('wf.searchPlaceholder')}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        {query && (
          <button type="button" className="zs-icon-btn" aria-label={t('common.clearSearch')} onClick={() => setQuery('')}>
            <Icon name="close" />
          </button>
        )}
        <label className="zs-meta">
          {t('wf.sort.label')}
          <select className="zs-select" data-testid="flow-sort" value={sort} onChange={(event) => changeSort(readSortKey(event.target.value))}>
            {SORT_KEYS.map((key) => (
              <option key={key} value={key}>
                {t(`wf.sort.${key}`)}
              </option>
            ))}
          </select>
        </label>
        {internalCount > 0 && (
          <button type="button" className="zs-btn" title={t('wf.internal.hint')} onClick={() => setShowInternal((shown) => !shown)}>
            {showInternal ? t('wf.internal.hide') : t('wf.internal.show', { count: internalCount })}
          </button>
        )}
      </div>
      {chips.length > 0 && (
        <div className="zs-chips" data-testid="tag-chips">
          <button type="button" className={selectedTag === null ? 'zs-chip selected' : 'zs-chip'} onClick={() => setSelectedTag(null)}>
            {t('common.all')} {visible.length}
          </button>
          {shownChips.map((chip) => (
            <button
              type="button"
              key={chip.tag}
              className={selectedTag === chip.tag ? 'zs-chip selected' : 'zs-chip'}
              style={tagStyle(chip.tag)}
              onClick={() => setSelectedTag((current) => (current === chip.tag ? null : chip.tag))}
            >
              {chip.tag} {chip.count}
            </button>
          ))}
          {hiddenChips > 0 && (
            <button type="button" className="zs-chip" onClick={() => setTagsExpanded(true)}>
              +{hiddenChips}
            </button>
          )}
          {tagsExpanded && chips.length > 8 && (
            <button type="button" className="zs-chip" onClick={() => setTagsExpanded(false)}>
              {t('common.collapse')}
            </button>
          )}
        </div>
      )}
      {error && <div className="zs-error-line" data-testid="flow-error">{error}</div>}
      {notice && <div className="zs-notice-line" data-testid="flow-notice">{notice}</div>}
      {trustError && (
        <div className="zs-notice-line" data-testid="flow-trust-notice">
          {t('wf.trustUnreadable', { error: trustError })}
        </div>
      )}
      {recent.length > 0 && (
        <div className="zs-section">
          <div className="zs-toolbar">
            <h2>{t('wf.recent.title')}</h2>
            {recent.length > columns && (
              <button type="button" className="zs-btn" onClick={toggleRecent}>
                {recentExpanded ? t('common.collapse') : t('wf.recent.showAll', { count: recent.length })}
              </button>
            )}
          </div>
          <div ref={stripRef} className="zs-strip" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
            {recentShown.map((flow) => {
              const entry = activity.get(flow.id);
              const status = recentStatus(entry?.last_status);
              return (
                <button type="button" key={flow.id} className="zs-recent-card" data-testid="recent-card" data-flow-id={flow.id} onClick={() => onOpen(flow)}>
                  <span className="zs-thumb">
                    <FlowCover flow={flow} image={flow.coverImage} version={flow.coverVersion} />
                  </span>
                  <span className="zs-recent-text">
                    <span className="zs-card-title">{displayTitle(flow)}</span>
                    <span className="zs-card-sub">
                      {status && (
                        <span
                          className={`zs-dot ${status}`}
                          role="img"
                          title={status === 'failed' ? t('wf.recent.lastFailed') : t('wf.recent.running')}
                          aria-label={status === 'failed' ? t('wf.recent.lastFailed') : t('wf.recent.running')}
                        />
                      )}{' '}
                      {formatRelativeTime(entry?.last_run_at ?? 0, { translate: t })}
                    </span>
                  </span>
                </button>
              );
            })}
          </div>
        </div>
      )}
      {flows.length === 0 || visible.length === 0 ? (
        <div className="zs-empty">
          <div>{t('wf.empty.title')}</div>
          <div className="zs-card-sub">{t('wf.empty.hint')}</div>
        </div>
      ) : filtered.length === 0 ? (
        <div className="zs-empty">{t('wf.empty.noMatch')}</div>
      ) : (
        groups.map((group) => (
          <div key={group.key ?? 'all'} className="zs-section" data-testid="flow-group" data-group={group.key ?? ''}>
            {group.key !== null && (
              <div className="zs-group-head">
                {group.key === OTHER_GROUP ? t('wf.group.other') : `${group.key} (${group.flows.length})`}
              </div>
            )}
            <div className="zs-gallery">
              {group.flows.map((flow) => (
                <FlowCard
                  key={flow.id}
                  flow={flow}
                  locked={isLocked(trustMap[flow.id])}
                  modified={trustMap[flow.id]?.modified === true}
                  onOpen={() => onOpen(flow)}
                  onDuplicate={() => void duplicate(flow)}
                  onEdit={() => {
                    startAction();
                    setEditing(flow);
                  }}
                  onExport={() => void exportFlow(flow)}
                  onDelete={() => {
                    startAction();
                    setDeleting(flow);
                  }}
                  onStoreChanged={reloadStoreFlow}
                />
              ))}
            </div>
          </div>
        ))
      )}
      {editing && <EditInfoDialog flow={editing} onClose={() => setEditing(null)} onSaved={(flow) => { saved(flow); setEditing(null); }} />}
      {deleting && <DeleteDialog flow={deleting} onCancel={() => setDeleting(null)} onConfirm={() => void confirmDelete(deleting)} />}
      {aiOpen && <AiDialog onClose={() => setAiOpen(false)} onOpenSettings={() => { setAiOpen(false); requestSettingsTabAndOpen('mcp'); }} />}
    </div>
  );
}

interface FlowCardProps {
  flow: FlowFileSummary;
  locked: boolean;
  modified: boolean;
  onOpen: () => void;
  onDuplicate: () => void;
  onEdit: () => void;
  onExport: () => void;
  onDelete: () => void;
  // A Flow Store install made from the card's store strip.
  onStoreChanged: () => void;
}

function FlowCard({ flow, locked, modified, onOpen, onDuplicate, onEdit, onExport, onDelete, onStoreChanged }: FlowCardProps) {
  const t = useT();
  const inputs = flow.inputs?.length ?? 0;
  const title = displayTitle(flow);
  // Every card has the same four actions: each is named with its flow, so that a screen reader tells them apart;
  // the tooltip keeps the short label.
  const action = (icon: string, label: string, name: string, run: () => void) => (
    <button
      type="button"
      className="zs-icon-btn"
      title={label}
      aria-label={name}
      onClick={(event) => {
        event.stopPropagation();
        run();
      }}
    >
      <Icon name={icon} />
    </button>
  );
  // The card opens on a click anywhere; its title is the button the keyboard opens it with. The actions come
  // after the body in the document, so that Tab reaches the flow before its actions; they are drawn over the
  // cover all the same.
  return (
    <div className="zs-card zs-opens" data-testid="flow-card" data-flow-id={flow.id} onClick={onOpen}>
      <div className="zs-card-cover">
        <FlowCover flow={flow} image={flow.coverImage} version={flow.coverVersion} />
      </div>
      <div className="zs-card-body">
        {locked && (
          <span className="zs-badge" data-testid="trust-badge" title={modified ? t('flowTrust.badge.modifiedHint') : t('flowTrust.badge.hint')}>
            <Icon name="lock" style={{ fontSize: 14 }} />
            {modified ? t('flowTrust.badge.modified') : t('flowTrust.badge')}
          </span>
        )}
        <button
          type="button"
          className="zs-card-title zs-card-open"
          data-action="open-flow"
          onClick={(event) => {
            event.stopPropagation();
            onOpen();
          }}
        >
          {title}
        </button>
        {flow.title && flow.title !== flow.id && <div className="zs-card-sub">{flow.id}</div>}
        {flow.description && <div className="zs-card-sub">{flow.description}</div>}
        <div className="zs-card-sub">{inputs > 0 ? t('wf.card.inputs', { count: inputs }) : t('wf.card.noInputs')}</div>
        {(flow.tags ?? []).length > 0 && (
          <div className="zs-chips">
            {(flow.tags ?? []).slice(0, 3).map((tagName) => (
              <span key={tagName} className="zs-chip" style={tagStyle(tagName)}>
                {tagName}
              </span>
            ))}
          </div>
        )}
        <StoreStrip flowId={flow.id} name={title} onChanged={onStoreChanged} />
      </div>
      <div className="zs-card-actions">
        {action('content_copy', t('wf.card.duplicate'), t('wf.card.duplicateNamed', { name: title }), onDuplicate)}
        {action('edit', t('wf.card.editInfo'), t('wf.card.editInfoNamed', { name: title }), onEdit)}
        {action('download', t('wf.card.export'), t('wf.card.exportNamed', { name: title }), onExport)}
        {action('delete', t('wf.card.delete'), t('wf.card.deleteNamed', { name: title }), onDelete)}
      </div>
    </div>
  );
}
