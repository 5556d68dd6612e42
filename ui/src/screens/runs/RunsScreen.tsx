// The Runs page: every run the worker recorded, with filters, paging, live updates and deletion, and a
// read-only replay of one run from which it can be opened or run again.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, opener } from '../../bridge';
import { formatDateTime, useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { useExecutionStream, type ExecutionEvent } from '../../worker/stream';
import { workerClient, segment } from '../../worker/client';
import { workerRoutes, type ExecutionRow } from '../../worker/routes';
import '../screens.css';
import { Modal } from '../workflows/Modal';
import { nodeKey, useRunStore } from '../workflows/runState';
import { Lightbox, LightboxOpener } from '../workflows/Lightbox';
import { DiagramCanvas } from '../diagram/DiagramCanvas';
import { buildDiagramItems, buildDiagramLayout } from '../diagram/diagramItems';
import { applySavedPositions } from '../diagram/savedPositions';
import type { NodeState } from '../diagram/edgeStyle';
import './runs.css';
import { RunRow, StatusChip } from './RunRow';
import { placeOfDeleted, placeOfLoadMore, useFocusAfterChange } from './listFocus';
import { focusSlot } from '../../shell/focusSlot';
import { SOURCE_FILTERS, STATUS_FILTERS, applyRunMessage, rowName, shotName, sourceLabel, valueRows, viewValue } from './runList';
import { Icon } from '../../shell/Icon';

export default function RunsScreen() {
  const initialFlowId = useShellStore((state) => state.runsInitialFlowId);
  const initialRunId = useShellStore((state) => state.runsInitialRunId);
  const [runId, setRunId] = useState<string | null>(initialRunId);
  return runId ? <Replay runId={runId} onBack={() => setRunId(null)} /> : <RunList flowId={initialFlowId} onOpen={setRunId} />;
}

function RunList({ flowId, onOpen }: { flowId: string | null; onOpen: (runId: string) => void }) {
  const t = useT();
  const [rows, setRows] = useState<ExecutionRow[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [cursor, setCursor] = useState<number | string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [deleting, setDeleting] = useState<ExecutionRow | null>(null);
  const [busy, setBusy] = useState(false);
  const filters = useRef({ flowId, status, source });
  filters.current = { flowId, status, source };
  const screen = useRef<HTMLDivElement>(null);
  const statusFilter = useRef<HTMLSelectElement>(null);
  const more = useRef<HTMLButtonElement>(null);
  const shown = useRef(rows);
  shown.current = rows;
  const focusAfterChange = useFocusAfterChange();

  const loadPage = useCallback(
    async (before: number | string | null, fromButton = false) => {
      setLoading(true);
      try {
        const page = await workerRoutes.listExecutions({ flow_id: flowId, status, source, limit: 50, before });
        if (fromButton && !page.next_before) focusAfterChange(placeOfLoadMore(screen, shown.current, page.executions));
        setRows((current) => (before === null ? page.executions : [...current, ...page.executions]));
        setCursor(page.next_before ?? null);
        setError('');
      } catch (failure) {
        setError(errorText(failure) || t('exec.error.load'));
      } finally {
        setLoading(false);
      }
    },
    [flowId, status, source, t, focusAfterChange],
  );
  useEffect(() => void loadPage(null), [loadPage]);

  const connection = useExecutionStream((event: ExecutionEvent) => setRows((current) => applyRunMessage(current, event, filters.current)));

  const remove = async (row: ExecutionRow) => {
    setBusy(true);
    try {
      await workerRoutes.deleteExecution(row.run_id);
      focusAfterChange(placeOfDeleted(screen, shown.current, row.run_id, { loadMore: more, first: statusFilter }));
      setRows((current) => current.filter((item) => item.run_id !== row.run_id));
      setError('');
    } catch (failure) {
      setError(errorText(failure) || t('exec.error.delete'));
    } finally {
      setBusy(false);
      setDeleting(null);
    }
  };

  return (
    <div className="zs-screen" data-testid="runs" ref={screen}>
      <div className="zs-toolbar">
        <select
          ref={statusFilter}
          className="zs-select"
          aria-label={t('exec.filter.status')}
          value={status ?? ''}
          onChange={(event) => setStatus(event.target.value || null)}
          data-testid="runs-status"
        >
          <option value="">{t('exec.filter.allStatuses')}</option>
          {STATUS_FILTERS.map((key) => (
            <option key={key} value={key}>
              {t(`status.${key}`)}
            </option>
          ))}
        </select>
        <select className="zs-select" aria-label={t('exec.filter.source')} value={source ?? ''} onChange={(event) => setSource(event.target.value || null)}>
          <option value="">{t('exec.filter.allSources')}</option>
          {SOURCE_FILTERS.map((key) => (
            <option key={key} value={key}>
              {sourceLabel(key)}
            </option>
          ))}
        </select>
        <span className="zs-card-sub" data-testid="runs-connection">
          {t(`exec.conn.${connection}`)}
        </span>
      </div>
      {error && <div className="zs-error-line">{error}</div>}
      {rows.map((row) => (
        <RunRow key={row.run_id} run={row} onOpen={() => onOpen(row.run_id)} onDelete={() => setDeleting(row)} />
      ))}
      {rows.length === 0 && !error && !loading && <div className="zs-empty">{t('exec.empty')}</div>}
      {cursor !== null && (
        <button type="button" className="zs-btn" ref={more} disabled={loading} onClick={() => void loadPage(cursor, true)}>
          {loading ? t('common.loading') : t('exec.loadMore')}
        </button>
      )}
      {deleting && (
        <Modal level="screen"
          title={t('delRun.title')}
          onClose={() => setDeleting(null)}
          busy={busy}
          footer={
            <>
              <button type="button" className="zs-btn" disabled={busy} onClick={() => setDeleting(null)}>
                {t('common.cancel')}
              </button>
              <button type="button" className="zs-btn primary danger" disabled={busy} onClick={() => void remove(deleting)}>
                {busy ? t('delRun.deleting') : t('common.delete')}
              </button>
            </>
          }
        >
          <div>
            “{rowName(deleting, t('exec.row.adhoc'))}” — {typeof deleting.created_at === 'number' ? formatDateTime(deleting.created_at) : ''}
          </div>
          <div>{t('delRun.removes')}</div>
          <div>
            <strong>{t('delRun.keepsStrong')}</strong> {t('delRun.keeps')}
          </div>
        </Modal>
      )}
    </div>
  );
}

interface RunDetail extends ExecutionRow {
  events?: { type: string; node_id?: string; iter?: number; output?: unknown; duration_ms?: number; message?: string; error?: string; error_code?: string; path?: string }[];
  flow_snapshot?: unknown;
  flow_changed?: boolean;
  flow_exists?: boolean;
  vars_json?: Record<string, unknown> | null;
  vars_complete?: boolean;
  output_paths?: string[];
  output_json?: unknown;
}

interface NodeReplay {
  state: string;
  output?: unknown;
  duration?: number;
  error?: string;
  errorCode?: string;
  shot?: string;
}

// The recorded events as node states, details and screenshot names; later events overwrite earlier ones.
export function replayNodes(events: RunDetail['events']): Record<string, NodeReplay> {
  const nodes: Record<string, NodeReplay> = {};
  for (const event of events ?? []) {
    if (!event.node_id) continue;
    const key = nodeKey(event.node_id, typeof event.iter === 'number' ? event.iter : null);
    const node = (nodes[key] ??= { state: 'idle' });
    if (event.type === 'node_start') node.state = 'running';
    else if (event.type === 'node_done') Object.assign(node, { state: 'done', output: event.output, duration: event.duration_ms });
    else if (event.type === 'node_error') Object.assign(node, { state: 'error', error: event.message ?? event.error, errorCode: event.error_code });
    else if (event.type === 'screenshot' && event.path) node.shot = shotName(event.path);
  }
  return nodes;
}

// The replay's side panel's fold and unfold buttons take each other's place, and the focus with it.
const PANEL_FOCUS_SLOT = 'replay-panel-toggle';

function Replay({ runId, onBack }: { runId: string; onBack: () => void }) {
  const t = useT();
  const rerun = useShellStore((state) => state.rerun);
  const openFlowById = useShellStore((state) => state.openFlowById);
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [error, setError] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [shots, setShots] = useState<Record<string, string>>({});
  const [rerunOpen, setRerunOpen] = useState(false);
  const [rerunError, setRerunError] = useState('');
  const [panelOpen, setPanelOpen] = useState(true);

  useEffect(() => {
    let current = true;
    setDetail(null);
    setError('');
    setSelected(null);
    workerRoutes.getExecution<RunDetail>(runId).then(
      (reply) => current && setDetail(reply),
      (failure) => current && setError(errorText(failure) || t('exec.loadFailed')),
    );
    return () => {
      current = false;
    };
  }, [runId, t]);

  const nodes = useMemo(() => replayNodes(detail?.events), [detail]);

  // Screenshots are fetched one by one with the worker token; their local addresses are released on leave.
  useEffect(() => {
    setShots({});
    const names = Object.entries(replayNodes(detail?.events)).filter(([, node]) => node.shot);
    if (!names.length) return;
    let current = true;
    const made: string[] = [];
    void (async () => {
      for (const [key, node] of names) {
        if (!current) return;
        try {
          const response = await workerClient.raw(`/runner/executions/${segment(runId)}/shots/${segment(node.shot!)}`);
          if (!response.ok) continue;
          const address = URL.createObjectURL(await response.blob());
          made.push(address);
          if (current) setShots((shown) => ({ ...shown, [key]: address }));
        } catch {
          // A screenshot that cannot be fetched is left out.
        }
      }
    })();
    return () => {
      current = false;
      made.forEach((address) => URL.revokeObjectURL(address));
    };
  }, [detail, runId]);

  const back = (
    <button type="button" className="zs-btn" onClick={onBack}>
      {'← '}
      {t('exec.back')}
    </button>
  );
  if (error)
    return (
      <div className="zs-screen" data-testid="replay">
        {back}
        <div className="zs-error-line">{error}</div>
      </div>
    );
  if (!detail)
    return (
      <div className="zs-screen" data-testid="replay">
        {back}
        <div>{t('common.loading')}</div>
      </div>
    );

  const node = selected ? nodes[selected] : null;
  return (
    <div className="zs-screen" data-testid="replay" data-run-id={runId}>
      <div className="zs-toolbar">
        {back}
        <StatusChip status={String(detail.status ?? '')} />
        <strong>{rowName(detail, t('exec.adhoc'))}</strong>
        <span className="zs-card-sub">{sourceLabel(detail.source)}</span>
        {detail.profile_id && (
          <span className="zs-card-sub">
            {t('exec.replay.profile')}: {detail.profile_id}
          </span>
        )}
        <span className="zs-card-sub">{t('exec.replay.readOnly')}</span>
        <div className="zs-spacer" />
        {detail.flow_id && detail.flow_exists && (
          <button type="button" className="zs-btn" title={t('exec.replay.openFlowTitle')} onClick={() => openFlowById(detail.flow_id)}>
            {t('exec.replay.openFlow')}
          </button>
        )}
        <button type="button" className="zs-btn primary" onClick={() => setRerunOpen(true)}>
          {t('exec.replay.rerun')}
        </button>
      </div>
      {detail.error && <div className="zs-error-line">{detail.error}</div>}
      {rerunError && <div className="zs-error-line">{rerunError}</div>}
      {detail.flow_changed && <div className="zs-notice-line">{t('exec.replay.flowChanged')}</div>}
      <div className="replay-body">
        <div className="replay-diagram">
          <ReplayDiagram detail={detail} nodes={nodes} shots={shots} selected={selected} onSelect={setSelected} />
        </div>
        {panelOpen ? (
          <div className="replay-panel zs-section" data-testid="replay-panel">
            <div className="zs-toolbar">
              <div className="zs-spacer" />
              <button type="button" className="zs-icon-btn" title={t('exec.replay.collapsePanel')} aria-label={t('exec.replay.collapsePanel')} {...focusSlot(PANEL_FOCUS_SLOT)} onClick={() => setPanelOpen(false)}>
                <Icon name="right_panel_close" />
              </button>
            </div>
            <h2>{t('exec.replay.inputs')}</h2>
            <ValueTable value={detail.vars_json ?? undefined} empty={t('exec.replay.noInputs')} />
            {(detail.output_paths ?? []).length > 0 && (
              <>
                <h2>{t('exec.replay.outputFiles', { count: detail.output_paths!.length })}</h2>
                <OutputFiles paths={detail.output_paths!} />
              </>
            )}
            <h2>{t('exec.replay.result')}</h2>
            <ValueTable value={detail.output_json ?? undefined} empty={detail.status === 'error' ? t('exec.replay.noResultError') : t('exec.replay.noResult')} />
            <h2>{selected ? t('exec.replay.nodeTitle', { name: selected }) : t('exec.replay.nodeDetail')}</h2>
            {!node ? (
              <div className="zs-card-sub">{t('exec.replay.pickNode')}</div>
            ) : (
              <div data-testid="replay-node" data-node-key={selected ?? ''}>
                {node.error && (
                  <div className="zs-error-line">
                    {node.errorCode && node.errorCode !== 'unknown' && `${node.errorCode}: `}
                    {node.error}
                  </div>
                )}
                {typeof node.duration === 'number' && <div>{t('exec.replay.ranIn', { ms: node.duration })}</div>}
                {selected && shots[selected] && (
                  <LightboxOpener src={shots[selected]} label={t('common.viewImage', { name: t('exec.replay.shotTitle') })} title={t('exec.replay.shotTitle')}>
                    <img className="replay-shot" src={shots[selected]} alt={t('exec.replay.shotAlt')} />
                  </LightboxOpener>
                )}
                {node.output !== undefined && (
                  <>
                    <strong>{t('exec.replay.nodeWrote')}</strong>
                    <ValueTable value={node.output} empty={t('vv.empty')} />
                  </>
                )}
              </div>
            )}
          </div>
        ) : (
          <div className="replay-panel collapsed">
            <button type="button" className="zs-icon-btn" title={t('exec.replay.expandPanel')} aria-label={t('exec.replay.expandPanel')} {...focusSlot(PANEL_FOCUS_SLOT)} onClick={() => setPanelOpen(true)}>
              <Icon name="left_panel_open" />
            </button>
          </div>
        )}
      </div>
      <Lightbox />
      {rerunOpen && (
        <RerunDialog
          detail={detail}
          onClose={() => setRerunOpen(false)}
          onRun={async (choice) => {
            try {
              if (detail.vars_complete === false)
                throw 'Input của lần chạy này không lưu được nguyên vẹn (có file/ảnh hoặc nội dung quá dài). Chạy lại sẽ dùng input đã bị cắt — hãy mở flow và nhập lại input để chạy.';
              let flowJson: unknown = null;
              if (choice === 'current') {
                if (detail.flow_id) flowJson = await invoke('load_flow_file', { flowId: detail.flow_id }).catch(() => null);
                if (!flowJson) throw 'Không đọc được flow hiện tại — thử chạy lại bản đã lưu.';
              } else {
                flowJson = detail.flow_snapshot ?? null;
                if (!flowJson) throw 'Lần chạy này không có bản flow đã lưu.';
              }
              setRerunOpen(false);
              rerun({ flowJson, vars: detail.vars_json ?? {}, profileId: detail.profile_id ?? null });
            } catch (failure) {
              setRerunOpen(false);
              setRerunError(errorText(failure) || t('exec.replay.rerunFailed'));
            }
          }}
        />
      )}
    </div>
  );
}

function RerunDialog({ detail, onClose, onRun }: { detail: RunDetail; onClose: () => void; onRun: (choice: 'current' | 'original') => void }) {
  const t = useT();
  const currentDisabled = !detail.flow_id || detail.flow_exists === false;
  const [choice, setChoice] = useState<'current' | 'original'>(currentDisabled ? 'original' : 'current');
  const varsLost = detail.vars_complete === false;
  const option = (key: 'current' | 'original', title: string, hint: string, disabled: boolean, note?: string) => (
    <label className="zs-banner" style={{ opacity: disabled ? 0.55 : 1, alignItems: 'flex-start' }}>
      <input type="radio" name="rerun" disabled={disabled} checked={choice === key} onChange={() => setChoice(key)} />
      <span>
        <strong>{title}</strong>
        <div className="zs-card-sub">{hint}</div>
        {note && <div className="zs-card-sub">{note}</div>}
      </span>
    </label>
  );
  return (
    <Modal level="screen"
      title={t('rerun.title')}
      onClose={onClose}
      testId="rerun-dialog"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="zs-btn primary" disabled={varsLost} onClick={() => onRun(choice)}>
            {t('rerun.confirm')}
          </button>
        </>
      }
    >
      <div>{t('rerun.sub')}</div>
      {option(
        'current',
        t('rerun.currentTitle'),
        t('rerun.currentHint', { flow: detail.flow_name || detail.flow_id || t('rerun.adhocLabel') }),
        currentDisabled,
        currentDisabled ? (detail.flow_id ? t('rerun.currentGoneFlow') : t('rerun.currentGoneAdhoc')) : undefined,
      )}
      {option('original', t('rerun.originalTitle'), t('rerun.originalHint'), false)}
      {detail.flow_changed && choice === 'current' && !varsLost && <div className="zs-notice-line">{t('rerun.changedWarn')}</div>}
      {varsLost && <div className="zs-error-line">{t('rerun.varsLost')}</div>}
    </Modal>
  );
}

function OutputFiles({ paths }: { paths: string[] }) {
  const t = useT();
  const [error, setError] = useState('');
  const [copied, setCopied] = useState<string | null>(null);
  const run = (work: Promise<unknown>) => work.catch((failure) => setError(t('exec.path.openFailed', { error: errorText(failure) })));
  return (
    <div className="zs-section">
      {paths.map((path) => (
        <div key={path} className="zs-toolbar">
          <button type="button" className="zs-btn" title={`${path}\n${t('exec.path.openFile')}`} onClick={() => void run(invoke('open_output_file', { path }))}>
            {path.split(/[\\/]/).pop()}
          </button>
          <button type="button" className="zs-icon-btn" title={t('exec.path.openFolder')} aria-label={t('exec.path.openFolder')} onClick={() => void run(invoke('open_folder_path', { path }))}>
            <Icon name="folder_open" />
          </button>
          <button
            type="button"
            className="zs-icon-btn"
            title={copied === path ? t('common.copied') : t('exec.path.copy')}
            aria-label={copied === path ? t('common.copied') : t('exec.path.copy')}
            onClick={() =>
              void run(
                navigator.clipboard.writeText(path).then(() => {
                  setCopied(path);
                  setTimeout(() => setCopied(null), 1500);
                }),
              )
            }
          >
            <Icon name={copied === path ? 'check' : 'content_copy'} />
          </button>
        </div>
      ))}
      {error && <div className="zs-error-line">{error}</div>}
    </div>
  );
}

function ValueTable({ value, empty }: { value: unknown; empty: string }) {
  const rows = valueRows(value);
  if (!rows) return <div className="zs-card-sub">{empty}</div>;
  return (
    <table className="zs-table">
      <tbody>
        {rows.map((row, index) => (
          <tr key={row.key ?? index}>
            {row.key !== null && <td className="mono">{row.key}</td>}
            <td>
              <SingleValue value={row.value} name={row.key ?? String(index + 1)} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// `name`, the value's key, names a value that scrolls in its own box.
function SingleValue({ value, name }: { value: unknown; name: string }) {
  const t = useT();
  const [expanded, setExpanded] = useState(false);
  const view = viewValue(value);
  switch (view.kind) {
    case 'empty':
      return <span>{t('vv.empty')}</span>;
    case 'binary':
      return <span>{t('vv.binary', { size: view.size })}</span>;
    case 'list':
      return <span>{t('vv.listTruncated', { total: view.total, shown: view.shown })}</span>;
    case 'truncated':
      return (
        <span>
          {view.text}
          {t('vv.truncated', { total: view.total })}
        </span>
      );
    case 'plain':
      return <span>{view.text}</span>;
    case 'link':
      return (
        <a
          href={view.url}
          title={t('exec.link.open')}
          onClick={(event) => {
            event.preventDefault();
            void opener.openUrl(view.url).catch(() => undefined);
          }}
        >
          {view.url}
        </a>
      );
    case 'text':
      if (view.text.length <= 220) return <span style={{ whiteSpace: 'pre-wrap' }}>{view.text}</span>;
      return (
        <span style={{ whiteSpace: 'pre-wrap' }}>
          {expanded ? view.text : `${view.text.slice(0, 220)}…`}{' '}
          <button type="button" className="zs-chip" onClick={() => setExpanded((shown) => !shown)}>
            {expanded ? t('vv.collapse') : t('vv.expand', { n: view.text.length })}
          </button>
        </span>
      );
    case 'json':
      return (
        <pre className="zs-log" role="region" aria-label={name} tabIndex={0}>
          {view.text}
        </pre>
      );
  }
}

const NO_COLLAPSED: ReadonlySet<string> = new Set();

// The run's flow as it ran, coloured by its recorded events, with the screenshots it took and the positions
// the user gave the flow's preview. Read-only: a click only picks the node shown in the side panel.
function ReplayDiagram({
  detail,
  nodes,
  shots,
  selected,
  onSelect,
}: {
  detail: RunDetail;
  nodes: Record<string, NodeReplay>;
  shots: Record<string, string>;
  selected: string | null;
  onSelect: (key: string) => void;
}) {
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(NO_COLLAPSED);
  const shotIds = useMemo(() => new Set(Object.keys(shots)), [shots]);
  const diagram = useMemo(() => buildDiagramLayout(detail.flow_snapshot ?? null, collapsed, true, shotIds), [detail.flow_snapshot, collapsed, shotIds]);
  const states = useMemo(() => {
    const map: Record<string, NodeState> = {};
    for (const [key, node] of Object.entries(nodes)) map[key] = node.state;
    return map;
  }, [nodes]);
  const toggle = useCallback(
    (groupId: string) =>
      setCollapsed((current) => {
        const next = new Set(current);
        if (next.has(groupId)) next.delete(groupId);
        else next.add(groupId);
        return next;
      }),
    [],
  );
  const { items, edges } = useMemo(() => {
    const built = buildDiagramItems({ diagram, runTo: null, runToText: () => '', runTargetId: null, runTargetIter: null, states, onToggleGroup: toggle });
    return { items: detail.flow_id ? applySavedPositions(built.items, detail.flow_id) : built.items, edges: built.edges };
  }, [diagram, states, toggle, detail.flow_id]);
  const select = useCallback((nodeId: string, iter: number | null) => onSelect(nodeKey(nodeId, iter)), [onSelect]);
  const openImage = useCallback((src: string) => useRunStore.getState().patch({ lightboxSrc: src }), []);
  if (!detail.flow_snapshot) return <div className="zs-empty" data-testid="replay-canvas" />;
  return (
    <DiagramCanvas
      items={items}
      edges={edges}
      preview={false}
      replay
      draggable={false}
      selectedKey={selected}
      onSelect={select}
      thumbnails={shots}
      onOpenImage={openImage}
      testId="replay-canvas"
    />
  );
}
