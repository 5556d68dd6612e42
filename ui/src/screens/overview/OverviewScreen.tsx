// The Overview page: what the machine ran, from the worker's run history.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { formatDurationMs, formatRelativeTime, formattingTag, useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { useExecutionStream } from '../../worker/stream';
import { workerRoutes, type ExecutionRow } from '../../worker/routes';
import { StatusChip } from '../runs/RunRow';
import { sourceLabel } from '../runs/runList';
import '../screens.css';
import { RANGES, chartColumns, savedTime, successRate, type OverviewReply, type Range } from './overview';

const REFRESH_DEBOUNCE_MS = 400;
const RECENT_LIMIT = 8;

export default function OverviewScreen() {
  const t = useT();
  const workflows = useShellStore((state) => state.workflows.length);
  const flowFiles = useShellStore((state) => state.flowFiles.length);
  const profiles = useShellStore((state) => state.profiles.length);
  const openPage = useShellStore((state) => state.openPage);
  const openRuns = useShellStore((state) => state.openRuns);
  const [range, setRange] = useState<Range>('week');
  const [reply, setReply] = useState<OverviewReply | null>(null);
  const [rows, setRows] = useState<ExecutionRow[]>([]);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [overview, page] = await Promise.all([
        workerRoutes.executionsOverview<OverviewReply>(30),
        workerRoutes.listExecutions({ limit: RECENT_LIMIT }),
      ]);
      setReply(overview ?? {});
      setRows(page.executions.slice(0, RECENT_LIMIT));
      setError('');
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useExecutionStream((event) => {
    if (event.type !== 'run_created' && event.type !== 'run_finished') return;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => void load(), REFRESH_DEBOUNCE_MS);
  });
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  if (error)
    return (
      <div className="zs-screen" data-testid="overview-error">
        <div className="zs-empty">
          <h2>{t('dash.error.title')}</h2>
          <div className="zs-error-line">{error}</div>
          <button type="button" className="zs-btn" onClick={() => void load()}>
            {t('common.retry')}
          </button>
        </div>
      </div>
    );

  const summary = reply?.[range];
  const units = { seconds: t('unit.seconds'), minutes: t('unit.minutes'), hours: t('unit.hours') };
  const saved = savedTime(summary?.saved_ms, units);
  const figures: [string, string | number, boolean?][] = [
    [t('dash.stat.runs'), summary?.total ?? 0],
    [t('dash.stat.successRate'), successRate(summary)],
    [t('dash.stat.errors'), summary?.errors ?? 0, (summary?.errors ?? 0) > 0],
    [t('dash.stat.flows'), workflows || flowFiles],
    [t('dash.stat.profiles'), profiles],
    [t('dash.stat.flowsUsed'), summary?.flows_used ?? 0],
    [t('dash.stat.images'), summary?.images ?? 0],
    [t('dash.stat.videos'), summary?.videos ?? 0],
    [t('dash.stat.files'), summary?.files ?? 0],
  ];
  const columns = chartColumns(reply?.daily);
  const topFlows = reply?.top_flows ?? [];

  return (
    <div className="zs-screen" data-testid="overview">
      <div className="zs-toolbar">
        {RANGES.map((key) => (
          <button key={key} type="button" className={range === key ? 'zs-btn primary' : 'zs-btn'} aria-pressed={range === key} onClick={() => setRange(key)}>
            {t(`dash.range.${key}`)}
          </button>
        ))}
        {(summary?.running ?? 0) > 0 && <span className="zs-pill running">{t('dash.running', { count: summary?.running })}</span>}
      </div>
      <div className="zs-stat" data-testid="saved-time">
        <div className="zs-card-sub">{t('dash.saved.label')}</div>
        <div className="zs-stat-value">
          {loading && !reply ? '—' : saved.value}
          {!(loading && !reply) && saved.unit && ` ${saved.unit}`}
        </div>
        <div className="zs-card-sub">
          {loading && !reply ? t('dash.saved.reading') : t('dash.saved.sub', { count: summary?.total ?? 0, range: t(`dash.range.${range}`).toLowerCase() })}
        </div>
      </div>
      <div className="zs-stat-grid">
        {figures.map(([label, value, failed]) => (
          <div key={label} className="zs-stat">
            <div className="zs-card-sub">{label}</div>
            <div className={failed ? 'zs-stat-value zs-error-line' : 'zs-stat-value'}>{value}</div>
          </div>
        ))}
      </div>
      <div className="zs-section">
        <div className="zs-toolbar">
          <h2>{t('dash.chart.title')}</h2>
          <span className="zs-card-sub">
            <span className="zs-dot" style={{ background: '#28a050' }} /> {t('dash.chart.legendOk')}{' '}
            <span className="zs-dot failed" /> {t('dash.chart.legendErr')}
          </span>
        </div>
        {!reply ? (
          <div className="zs-empty">
            <div>{t('dash.empty.title')}</div>
            <div className="zs-card-sub">{t('dash.empty.hint')}</div>
            <button type="button" className="zs-btn" onClick={() => openPage('runner')}>
              {t('dash.empty.cta')}
            </button>
          </div>
        ) : (
          <div style={{ display: 'grid', gridTemplateColumns: `repeat(${columns.length}, 1fr)`, gap: 3, height: 140, alignItems: 'end' }} data-testid="chart">
            {columns.map((column) => (
              <div
                key={column.day}
                title={t('dash.chart.barTitle', { day: column.day, total: column.total, ok: column.ok, err: column.err })}
                style={{ display: 'flex', flexDirection: 'column', justifyContent: 'flex-end', height: '100%', fontSize: 10 }}
              >
                <div style={{ height: `${column.errShare * 100}%`, background: '#d0382b' }} />
                <div style={{ height: `${column.okShare * 100}%`, background: '#28a050' }} />
                <div className="zs-card-sub" style={{ height: 12 }}>{column.label ?? ''}</div>
              </div>
            ))}
          </div>
        )}
      </div>
      <div className="zs-two-col">
        <div className="zs-section">
          <div className="zs-toolbar">
            <h2>{t('dash.top.title')}</h2>
            <span className="zs-card-sub">{t('dash.range.month')}</span>
          </div>
          {topFlows.length === 0 ? (
            <div className="zs-card-sub">{t('dash.top.empty')}</div>
          ) : (
            topFlows.map((flow) => {
              const time = savedTime(flow.saved_ms, units);
              return (
                <button
                  type="button"
                  key={flow.flow_id}
                  className="zs-banner"
                  data-testid="top-flow"
                  data-flow-id={flow.flow_id}
                  title={t('dash.top.rowTitle')}
                  onClick={() => openRuns(flow.flow_id, null, true)}
                >
                  <span style={{ flex: 1 }}>{flow.flow_name || flow.flow_id}</span>
                  <span className="zs-card-sub">
                    {t('dash.top.runs', { count: flow.runs ?? 0 })} · {time.value}
                    {time.unit && ` ${time.unit}`}
                  </span>
                </button>
              );
            })
          )}
        </div>
        <div className="zs-section">
          <div className="zs-toolbar">
            <h2>{t('dash.recent.title')}</h2>
            <div className="zs-spacer" />
            <button type="button" className="zs-btn" onClick={() => openRuns(null, null, true)}>
              {t('dash.recent.viewAll')}
            </button>
          </div>
          {rows.length === 0 ? (
            <div className="zs-card-sub">{t('dash.empty.title')}</div>
          ) : (
            <table className="zs-table" data-testid="overview-recent">
              <thead>
                <tr>
                  <th>{t('dash.col.status')}</th>
                  <th>{t('dash.col.workflow')}</th>
                  <th>{t('dash.col.source')}</th>
                  <th>{t('dash.col.when')}</th>
                  <th>{t('dash.col.took')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => {
                  const openRun = () => openRuns(row.flow_id ?? null, row.run_id, true);
                  // The row opens on a click anywhere; the flow's name is its button for the keyboard, named with the
                  // run's start as well, since a flow runs many times.
                  return (
                    <tr key={row.run_id} className="clickable" data-run-id={row.run_id} onClick={openRun}>
                      <td>
                        <StatusChip status={String(row.status ?? '')} />
                      </td>
                      <td>
                        <button
                          type="button"
                          className="zs-cell-btn"
                          data-action="open-run"
                          title={t('dash.recent.rowTitle')}
                          aria-label={
                            typeof row.created_at === 'number'
                              ? t('exec.row.openNamed', { name: row.flow_name || row.flow_id || '—', time: new Date(row.created_at * 1000).toLocaleString(formattingTag()) })
                              : undefined
                          }
                          onClick={(event) => {
                            event.stopPropagation();
                            openRun();
                          }}
                        >
                          {row.flow_name || row.flow_id || '—'}
                        </button>
                      </td>
                      <td>{sourceLabel(row.source) || '—'}</td>
                      <td>{typeof row.created_at === 'number' ? formatRelativeTime(row.created_at, { translate: t }) : '—'}</td>
                      <td>{formatDurationMs(row.duration_ms ?? null)}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      </div>
    </div>
  );
}
