// The Settings tab for desktop notices: the master switch, one switch per category and the way to the
// system's own notification settings.
import { useT } from '../../i18n';
import { Toggle } from '../settings/parts';
import {
  NOTICE_CATEGORIES,
  isMac,
  masterOn,
  notifyAfterAsking,
  openSystemSettings,
  useDesktopNotify,
  type NoticeCategory,
} from './desktopNotify';
import { Icon } from '../../shell/Icon';

const CATEGORY_ICONS: Record<NoticeCategory, string> = { runs: 'task_alt', flows: 'update', news: 'campaign' };

export function DesktopNotifyTab() {
  const t = useT();
  const consent = useDesktopNotify((state) => state.consent);
  const categories = useDesktopNotify((state) => state.categories);
  const mac = isMac();
  const master = masterOn(consent, mac);

  const setMaster = (on: boolean) => {
    useDesktopNotify.getState().setMaster(on);
    if (on) void notifyAfterAsking(t('softAsk.confirmTitle'), t('softAsk.confirmBody'));
  };

  return (
    <section className="settings-group" data-testid="desktop-notify-tab">
      <div className="settings-row">
        <div>
          <h2 className="settings-group-label">{t('desktopNotify.title')}</h2>
          <p className="muted small settings-hint">{t(mac ? 'desktopNotify.hintMac' : 'desktopNotify.hintOther')}</p>
        </div>
        <Toggle on={master} onChange={setMaster} label={t('desktopNotify.title')} />
      </div>
      <div className={master ? 'settings-list' : 'settings-list dimmed'} data-dimmed={!master}>
        {NOTICE_CATEGORIES.map((category) => (
          <div className="settings-list-row" key={category} data-category={category}>
            <Icon name={CATEGORY_ICONS[category]} />
            <div className="grow">
              <div>{t(`desktopNotify.cat.${category}`)}</div>
              <div className="muted small">{t(`desktopNotify.cat.${category}Hint`)}</div>
            </div>
            <Toggle
              on={categories[category] !== false}
              onChange={(on) => useDesktopNotify.getState().setCategory(category, on)}
              label={t(`desktopNotify.cat.${category}`)}
            />
          </div>
        ))}
      </div>
      <div className="settings-row">
        <p className="muted small">{t('desktopNotify.systemHint')}</p>
        <button type="button" className="btn btn-secondary btn-sm" onClick={openSystemSettings}>
          {t('desktopNotify.openSystem')}
        </button>
      </div>
    </section>
  );
}
