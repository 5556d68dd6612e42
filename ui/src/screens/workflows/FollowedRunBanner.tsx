// The banner of the followed run, at the top of the workspace on every page but the run's own view: while the
// run goes on, "Đang chạy: {name}" with the way to its view and a stop; once it has ended, how it ended, the way
// to its result and a close.
import { useT } from '../../i18n';
import { focusSlot } from '../../shell/focusSlot';
import { closeFollowedRun, requestName, showFollowedRun, stopFollowedRun, useFollowedRun } from './followedRun';
import { useRunStore } from './runState';

// "Dừng" gives way to "Đóng" when the run ends, and hands it the focus.
const BANNER_FOCUS_SLOT = 'followed-run';

export function FollowedRunBanner() {
  const t = useT();
  const request = useFollowedRun((state) => state.request);
  const shown = useFollowedRun((state) => state.shown);
  const running = useRunStore((state) => state.running);
  const status = useRunStore((state) => state.status);
  if (!request || shown) return null;
  const name = requestName(request);
  const text = running
    ? t('runner.live.running', { name })
    : status === 'error'
      ? t('runner.live.error', { name })
      : status === 'stopped'
        ? t('runner.live.stopped', { name })
        : t('runner.live.done', { name });
  return (
    <div className="zs-banner" data-testid="background-run">
      <span style={{ flex: 1 }}>{text}</span>
      <button type="button" className="zs-btn" onClick={showFollowedRun}>
        {running ? t('runner.live.view') : t('runner.live.viewResult')}
      </button>
      {running ? (
        <button type="button" className="zs-btn danger" title={t('runner.toolbar.stopTitle')} {...focusSlot(BANNER_FOCUS_SLOT)} onClick={stopFollowedRun}>
          {t('runner.toolbar.stop')}
        </button>
      ) : (
        <button type="button" className="zs-btn" {...focusSlot(BANNER_FOCUS_SLOT)} onClick={closeFollowedRun}>
          {t('runner.live.dismiss')}
        </button>
      )}
    </div>
  );
}
