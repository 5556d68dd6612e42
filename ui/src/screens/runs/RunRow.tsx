// One row of the run history, used by the Runs screen and by a flow's recent runs.
import { useEffect, useState } from 'react';
import { formatDateTime, formatRelativeTime, useT } from '../../i18n';
import type { ExecutionRow } from '../../worker/routes';
import { activateOnKeys } from '../keyActivation';
import { KNOWN_STATUSES, isLive, rowDuration, rowName, sourceLabel } from './runList';
import { Icon } from '../../shell/Icon';

export function StatusChip({ status }: { status: string }) {
  const t = useT();
  return (
    <span className={`zs-pill ${status}`} data-status={status}>
      {KNOWN_STATUSES.includes(status) ? t(`status.${status}`) : status}
      {isLive(status) && ' •'}
    </span>
  );
}

// A running row's duration counts up every second.
function useTicking(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export interface RunRowProps {
  run: ExecutionRow;
  selected?: boolean;
  onOpen: () => void;
  onDelete?: () => void;
}

export function RunRow({ run, selected = false, onOpen, onDelete }: RunRowProps) {
  const t = useT();
  const now = useTicking(isLive(run.status));
  const name = rowName(run, t('exec.row.adhoc'));
  // A flow runs many times: the row's two buttons are named with the run's flow and its start, so that a screen
  // reader tells one run's buttons from another's.
  const started = typeof run.created_at === 'number' ? formatDateTime(run.created_at) : '';
  // A click anywhere on the row opens the run; the keyboard opens it through the run's name, a button of its own
  // beside the row's delete button (a button inside a button is one no screen reader can reach).
  return (
    <div
      className={selected ? 'zs-banner selected' : 'zs-banner'}
      data-testid="run-row"
      data-run-id={run.run_id}
      title={run.error ?? undefined}
      style={{ cursor: 'pointer' }}
      onClick={onOpen}
    >
      <StatusChip status={String(run.status ?? '')} />
      <span
        className="zs-card-title zs-banner-open"
        data-action="open-run"
        role="button"
        tabIndex={0}
        aria-label={started ? t('exec.row.openNamed', { name, time: started }) : undefined}
        onKeyDown={activateOnKeys(onOpen)}
      >
        {name}
      </span>
      <span className="zs-card-sub">{sourceLabel(run.source)}</span>
      <span className="zs-card-sub">
        {typeof run.created_at === 'number' ? formatRelativeTime(run.created_at, { dateAfterWeek: true, translate: t }) : ''}
      </span>
      <span className="zs-card-sub">{rowDuration(run, now)}</span>
      <span className="zs-card-sub mono">{run.run_id}</span>
      {onDelete && (
        <button
          type="button"
          className="zs-icon-btn"
          data-action="delete-run"
          title={t('exec.row.deleteTitle')}
          aria-label={started ? t('exec.row.deleteNamed', { name, time: started }) : t('exec.row.deleteNamedUndated', { name })}
          onClick={(event) => {
            event.stopPropagation();
            onDelete();
          }}
        >
          <Icon name="delete" />
        </button>
      )}
    </div>
  );
}
