// The bell in the sidebar with its panel (list and detail), and the pop-ups of new notifications shown in
// the toast stack.
import { useEffect, useRef, useState } from 'react';
import { opener } from '../../bridge';
import { formattingTag, useLocale, useT } from '../../i18n';
import { WINDOW_EVENTS, requestStoreFlow, sendWindowEvent } from '../../shell/events';
import { openSignIn } from '../account/signIn';
import {
  closePanel,
  dismissPopup,
  isToday,
  kindMark,
  linkActionKey,
  markAllRead,
  markRead,
  openPanel,
  parseNoticeLink,
  relativeTime,
  useNotifications,
  type NotificationItem,
} from './notificationStore';
import { modalLayerOpen } from '../dialogs/modalLayer';
import { Icon } from '../../shell/Icon';
import './notifications.css';

export const POPUP_LIFETIME_MS = 8_000;
export const POPUP_MIN_REST_MS = 1_000;

// Runs what a notification's link asks for.
export function runNoticeLink(link: unknown): void {
  const parsed = parseNoticeLink(link);
  if (!parsed) return;
  if (parsed.kind === 'store') {
    sendWindowEvent(WINDOW_EVENTS.openStoreTab);
    if (parsed.slug) requestStoreFlow(parsed.slug);
  } else if (parsed.kind === 'login') openSignIn();
  else opener.openUrl(parsed.url).catch(() => undefined);
}

function KindMark({ kind, large }: { kind: string; large?: boolean }) {
  const mark = kindMark(kind);
  return (
    <Icon name={mark.icon} className={`notice-mark tone-${mark.tone}${large ? ' large' : ''}`} />
  );
}

function ActionButton({ item, onRun }: { item: NotificationItem; onRun: () => void }) {
  const t = useT();
  const parsed = parseNoticeLink(item.link);
  if (!parsed) return null;
  return (
    <button type="button" className="btn btn-sm btn-secondary" onClick={onRun}>
      {t(linkActionKey(parsed))}
      {parsed.kind === 'external' && (
        <Icon name="open_in_new" />
      )}
    </button>
  );
}

function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

function ItemRow({ item, now }: { item: NotificationItem; now: number }) {
  const t = useT();
  const locale = useLocale();
  const created = new Date(Date.parse(item.created_at));
  return (
    <button
      type="button"
      className="bell-item"
      data-id={item.id}
      data-read={item.read}
      onClick={() => {
        useNotifications.setState({ detailId: item.id });
        void markRead([item.id]);
      }}
    >
      <KindMark kind={item.kind} />
      <span className="bell-item-text">
        <strong>{item.title}</strong>
        <span className="bell-item-body">{item.body}</span>
        <span className="muted small" title={created.toLocaleString(formattingTag(locale))}>
          {relativeTime(item.created_at, now, t, formattingTag(locale))}
        </span>
      </span>
      {!item.read && <span className="bell-dot" aria-label={t('notifications.unread')} title={t('notifications.unread')} />}
    </button>
  );
}

function Panel({ panelRef }: { panelRef: React.RefObject<HTMLDivElement | null> }) {
  const t = useT();
  const locale = useLocale();
  const items = useNotifications((state) => state.items);
  const unread = useNotifications((state) => state.unread);
  const error = useNotifications((state) => state.error);
  const detailId = useNotifications((state) => state.detailId);
  const now = useNow();
  const detail = detailId ? items.find((item) => item.id === detailId) : undefined;

  // Moving between the list and a detail replaces the button that had the focus: the focus follows, to the
  // detail's back button, and back to the item it came from.
  const shownDetail = useRef<string | null>(null);
  useEffect(() => {
    const panel = panelRef.current;
    const previous = shownDetail.current;
    shownDetail.current = detail ? detail.id : null;
    if (!panel || previous === shownDetail.current) return;
    const active = document.activeElement;
    if (active && active !== document.body && !panel.contains(active)) return;
    const target = detail ? panel.querySelector<HTMLElement>('[data-action=notification-back]') : previous ? panel.querySelector<HTMLElement>(`.bell-item[data-id="${CSS.escape(previous)}"]`) : null;
    target?.focus();
  }, [detail, panelRef]);

  let content;
  if (detail) {
    content = (
      <div className="bell-detail" data-testid="notification-detail">
        <button type="button" className="link-btn" data-action="notification-back" onClick={() => useNotifications.setState({ detailId: null })}>
          ← {t('notifications.back')}
        </button>
        <KindMark kind={detail.kind} large />
        <h3>{detail.title}</h3>
        <p className="muted small">{new Date(Date.parse(detail.created_at)).toLocaleString(formattingTag(locale))}</p>
        <p>{detail.body}</p>
        <ActionButton
          item={detail}
          onRun={() => {
            closePanel();
            runNoticeLink(detail.link);
          }}
        />
      </div>
    );
  } else if (items.length === 0) {
    content = (
      <div className="bell-empty">
        <Icon name={error ? 'cloud_off' : 'notifications_none'} />
        {error ? (
          <p>{t('notifications.loadFailed')}</p>
        ) : (
          <>
            <p>{t('notifications.empty')}</p>
            <p className="muted small">{t('notifications.emptyHint')}</p>
          </>
        )}
      </div>
    );
  } else {
    const today = items.filter((item) => isToday(item.created_at, now));
    const earlier = items.filter((item) => !isToday(item.created_at, now));
    content = (
      <>
        {today.length > 0 && <div className="bell-group-label">{t('notifications.group.today')}</div>}
        {today.map((item) => (
          <ItemRow key={item.id} item={item} now={now} />
        ))}
        {earlier.length > 0 && <div className="bell-group-label">{t('notifications.group.earlier')}</div>}
        {earlier.map((item) => (
          <ItemRow key={item.id} item={item} now={now} />
        ))}
      </>
    );
  }

  return (
    <div className="bell-panel card" id="notification-panel" ref={panelRef} role="dialog" aria-label={t('notifications.title')} data-testid="notification-panel">
      {!detail && (
        <div className="bell-panel-head">
          <strong>{t('notifications.title')}</strong>
          {unread > 0 && (
            <button type="button" className="link-btn" onClick={() => void markAllRead()}>
              {t('notifications.markAll')}
            </button>
          )}
        </div>
      )}
      {content}
    </div>
  );
}

export function NotificationBell() {
  const t = useT();
  const unread = useNotifications((state) => state.unread);
  const panelOpen = useNotifications((state) => state.panelOpen);
  const wrapRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const bellRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!panelOpen) return;
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (!target) return;
      if (wrapRef.current?.contains(target) || panelRef.current?.contains(target)) return;
      // The toasts beside the panel are used with it open: closing one leaves the panel where it is.
      if ((target as Element).closest?.('.toast-stack')) return;
      closePanel();
    };
    const onKey = (event: KeyboardEvent) => {
      // A dialog over the panel takes the key.
      if (event.key !== 'Escape' || event.defaultPrevented || modalLayerOpen()) return;
      if (useNotifications.getState().detailId) useNotifications.setState({ detailId: null });
      else {
        // The panel is not modal; a keyboard user who was in it goes back to the bell that opened it.
        const inPanel = panelRef.current?.contains(document.activeElement) === true;
        closePanel();
        if (inPanel) bellRef.current?.focus();
      }
    };
    document.addEventListener('mousedown', onPress);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      window.removeEventListener('keydown', onKey);
    };
  }, [panelOpen]);

  const badge = unread > 99 ? '99+' : unread > 0 ? String(unread) : null;
  return (
    <div className="bell-wrap" ref={wrapRef}>
      <button
        ref={bellRef}
        type="button"
        className={panelOpen ? 'nav-btn active' : 'nav-btn'}
        aria-expanded={panelOpen}
        aria-controls={panelOpen ? 'notification-panel' : undefined}
        title={t('notifications.title')}
        data-testid="notification-bell"
        onClick={() => (panelOpen ? closePanel() : openPanel())}
      >
        <span className="nav-icon">
          <Icon name="notifications" />
          {badge && <span className="nav-badge">{badge}</span>}
        </span>
        <span className="nav-label">{t('notifications.title')}</span>
      </button>
      {panelOpen && <Panel panelRef={panelRef} />}
    </div>
  );
}

// Counts down only while the window has the focus and the pointer is elsewhere.
function usePopupLifetime(onEnd: () => void): { onEnter: () => void; onLeave: () => void } {
  const left = useRef(POPUP_LIFETIME_MS);
  const started = useRef<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hovered = useRef(false);
  const end = useRef(onEnd);
  end.current = onEnd;

  const pause = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (started.current !== null) left.current -= Date.now() - started.current;
    started.current = null;
  };
  const resume = () => {
    if (timer.current || hovered.current || !document.hasFocus()) return;
    left.current = Math.max(POPUP_MIN_REST_MS, left.current);
    started.current = Date.now();
    timer.current = setTimeout(() => end.current(), left.current);
  };

  useEffect(() => {
    resume();
    window.addEventListener('focus', resume);
    window.addEventListener('blur', pause);
    return () => {
      pause();
      window.removeEventListener('focus', resume);
      window.removeEventListener('blur', pause);
    };
    // The countdown belongs to the pop-up's whole life.
  }, []);

  return {
    onEnter: () => {
      hovered.current = true;
      pause();
    },
    onLeave: () => {
      hovered.current = false;
      resume();
    },
  };
}

function NoticePopup({ item }: { item: NotificationItem }) {
  const t = useT();
  const lifetime = usePopupLifetime(() => dismissPopup(item.id));
  return (
    <div className="toast toast-info notice-popup" data-id={item.id} onMouseEnter={lifetime.onEnter} onMouseLeave={lifetime.onLeave}>
      <KindMark kind={item.kind} />
      <div className="toast-body">
        <button type="button" className="link-btn" title={t('notifications.viewDetail')} onClick={() => openPanel(item.id)}>
          <div className="toast-title">{item.title}</div>
          <div className="toast-detail">{item.body}</div>
        </button>
        <ActionButton
          item={item}
          onRun={() => {
            dismissPopup(item.id);
            void markRead([item.id]);
            runNoticeLink(item.link);
          }}
        />
      </div>
      <button
        type="button"
        className="btn btn-ghost btn-icon btn-sm toast-close"
        title={t('notifications.dismiss')}
        aria-label={t('notifications.dismiss')}
        onClick={() => dismissPopup(item.id)}
      >
        <Icon name="close" />
      </button>
    </div>
  );
}

export function NotificationPopups() {
  const popups = useNotifications((state) => state.popups);
  return (
    <>
      {popups.map((item) => (
        <NoticePopup key={item.id} item={item} />
      ))}
    </>
  );
}
