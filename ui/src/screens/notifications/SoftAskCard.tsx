// The in-window request to switch desktop notices on, shown while a long run is going.
import { useT } from '../../i18n';
import { notifyAfterAsking, useDesktopNotify } from './desktopNotify';
import { Icon } from '../../shell/Icon';

export function SoftAskCard() {
  const t = useT();
  const softAsk = useDesktopNotify((state) => state.softAsk);
  if (softAsk === null) return null;
  const enable = () => {
    useDesktopNotify.getState().enable();
    void notifyAfterAsking(t('softAsk.confirmTitle'), t('softAsk.confirmBody'));
  };
  return (
    <div className="toast toast-info soft-ask" role="dialog" aria-labelledby="soft-ask-title" data-testid="soft-ask">
      <Icon name="hourglass_top" className="toast-icon" />
      <div className="toast-body">
        <div className="toast-title" id="soft-ask-title">
          {t(`softAsk.${softAsk}.title`)}
        </div>
        <div className="toast-detail">{t(`softAsk.${softAsk}.body`)}</div>
        <div className="soft-ask-actions">
          <button type="button" className="btn btn-sm btn-primary" onClick={enable}>
            <Icon name="notifications_active" />
            {t('softAsk.enable')}
          </button>
          <button type="button" className="btn btn-sm btn-ghost" onClick={() => useDesktopNotify.getState().dismissSoftAsk()}>
            {t('softAsk.later')}
          </button>
        </div>
      </div>
    </div>
  );
}
