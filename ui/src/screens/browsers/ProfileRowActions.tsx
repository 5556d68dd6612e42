// A profile row's actions: the buttons that open, show and close its browser, which take one another's place,
// and its menu of further actions, a WAI-ARIA menu button.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useT } from '../../i18n';
import { Icon } from '../../shell/Icon';
import { focusSlot } from '../../shell/focusSlot';
import type { OpenBrowserInfo, ProfileEntry } from '../../shell/types';
import { rovingTarget } from '../roving';
import { useBrowsersStore } from './browsersStore';
import { checkRemoteBrowser, closeBrowser, openBrowser } from './profileActions';
import { engineOf, type rowStatus } from './profileRows';

export function busyCount(info: OpenBrowserInfo | undefined): number {
  if (!info) return 0;
  return typeof info.busy === 'number' ? info.busy : info.busy ? 1 : 0;
}

// Where the focus goes when the menu opens: its first item, or its last one for ArrowUp on its button.
type MenuStart = 'first' | 'last';

// The row's menu, as the WAI-ARIA menu button pattern has it: it opens on its first item (the last one for
// ArrowUp), the arrows move through the items, Escape closes it and gives the focus back to its button, and so
// does an item that ends the menu, before its action opens whatever it opens. Tab (and Shift+Tab) closes it and
// moves on from its button, to the next (or the previous) stop of the page.
function MoreMenu({ id, start, profile, onClose }: { id: string; start: MenuStart; profile: ProfileEntry; onClose: (refocus: boolean) => void }) {
  const t = useT();
  const checkingId = useBrowsersStore((state) => state.checkingId);
  const menu = useRef<HTMLDivElement | null>(null);
  const items = () => [...(menu.current?.querySelectorAll<HTMLElement>('[role=menuitem]:not(:disabled)') ?? [])];
  // The menu stands over the page, under its button (above it near the window's foot): the table scrolls inside
  // its own box in a narrow window, and a menu inside that box would be cut at its edge.
  useLayoutEffect(() => {
    const box = menu.current;
    const button = box?.parentElement?.querySelector('[data-action=more]');
    if (!box || !button) return undefined;
    const place = () => {
      const anchor = button.getBoundingClientRect();
      const below = anchor.bottom + box.offsetHeight <= window.innerHeight;
      box.style.top = `${below ? anchor.bottom : Math.max(0, anchor.top - box.offsetHeight)}px`;
      box.style.right = `${Math.max(0, document.documentElement.clientWidth - anchor.right)}px`;
    };
    place();
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, []);
  // Only on opening: the menu keeps its focus while it stays open.
  useEffect(() => {
    const shown = items();
    shown[start === 'last' ? shown.length - 1 : 0]?.focus();
  }, []);
  useEffect(() => {
    // The anchor holds the menu and its own button, whose click already toggles the menu.
    const onDown = (event: MouseEvent) => {
      const anchor = menu.current?.parentElement;
      if (anchor && !anchor.contains(event.target as Node)) onClose(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [onClose]);
  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onClose(true);
      return;
    }
    if (event.key === 'Tab' && !event.altKey && !event.ctrlKey && !event.metaKey) {
      // The focus goes back to the button first, so that the browser's own move of the Tab key starts there: the
      // items are no stops of their own.
      event.stopPropagation();
      onClose(true);
      return;
    }
    const shown = items();
    const target = rovingTarget(event.key, shown.indexOf(document.activeElement as HTMLElement), shown.length, 'vertical');
    if (target === null) return;
    event.preventDefault();
    shown[target].focus();
  };
  const engine = engineOf(profile);
  return (
    <div className="zb-menu" ref={menu} id={id} role="menu" aria-label={t('prof.moreNamed', { name: profile.name })} data-testid="profile-menu" onKeyDown={onKeyDown}>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        className="zb-menu-item"
        title={profile.id}
        onClick={() => void navigator.clipboard?.writeText(profile.id).catch(() => undefined)}
      >
        <code>{profile.id}</code>
        <Icon name="content_copy" />
      </button>
      {engine !== 'cloak' && engine !== 'chrome-cdp' && (
        <button
          type="button"
          role="menuitem"
          tabIndex={-1}
          className="zb-menu-item"
          disabled={checkingId === profile.id}
          onClick={() => {
            onClose(true);
            void checkRemoteBrowser(profile);
          }}
        >
          {t('prof.check')}
        </button>
      )}
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        className="zb-menu-item danger"
        onClick={() => {
          onClose(true);
          useBrowsersStore.getState().set({ deleting: { id: profile.id, name: profile.name } });
        }}
      >
        {t('prof.delete')}
      </button>
    </div>
  );
}

export function ActionCell({ profile, status, info }: { profile: ProfileEntry; status: ReturnType<typeof rowStatus>; info: OpenBrowserInfo | undefined }) {
  const t = useT();
  const openingId = useBrowsersStore((state) => state.openingId);
  const [menuOpen, setMenuOpen] = useState<MenuStart | null>(null);
  const menuButton = useRef<HTMLButtonElement | null>(null);
  const menuId = useId();
  const closeMenu = useCallback((refocus: boolean) => {
    setMenuOpen(null);
    if (refocus) menuButton.current?.focus();
  }, []);
  const [askReopen, setAskReopen] = useState(false);
  const opening = openingId === profile.id;
  // The buttons that take each other's place as the browser opens, shows and closes share one focus slot, so that
  // the focus follows from one to the next rather than falling to the page's body. Each is named with its profile.
  const slot = focusSlot(`browser-${profile.id}`);
  const named = (key: string) => t(key, { name: profile.name });
  let buttons;
  if (status === 'hidden' && askReopen) {
    buttons = (
      <div className="zb-reopen" data-testid="reopen-warning">
        <span>{t('prof.reopen.warn', { tabs: info?.tabs ?? 0, busy: busyCount(info) })}</span>
        <button
          type="button"
          className="zs-btn primary"
          disabled={opening}
          {...slot}
          onClick={() => {
            setAskReopen(false);
            void openBrowser(profile);
          }}
        >
          {opening ? t('prof.opening') : t('prof.reopen.confirm')}
        </button>
        <button type="button" className="zs-btn" {...slot} onClick={() => setAskReopen(false)}>
          {t('prof.reopen.cancel')}
        </button>
      </div>
    );
  } else if (status === 'open' || status === 'hidden') {
    buttons = (
      <>
        {status === 'hidden' && (
          <button type="button" className="zs-btn" aria-label={named('prof.showNamed')} {...slot} onClick={() => setAskReopen(true)}>
            {t('prof.show')}
          </button>
        )}
        <button type="button" className="zs-btn" data-action="close" aria-label={named('prof.stopNamed')} {...slot} onClick={() => void closeBrowser(profile)}>
          {t('prof.stop')}
        </button>
      </>
    );
  } else {
    buttons = (
      <button
        type="button"
        className="zs-btn primary"
        data-action="open"
        disabled={opening}
        aria-label={named(opening ? 'prof.openingNamed' : 'prof.openNamed')}
        {...slot}
        onClick={() => void openBrowser(profile)}
      >
        {opening ? t('prof.opening') : t('prof.open')}
      </button>
    );
  }
  return (
    <div className="zb-actions">
      {buttons}
      <div className="zb-menu-anchor">
        <button
          ref={menuButton}
          type="button"
          className="zs-icon-btn"
          title={t('prof.more')}
          aria-label={t('prof.moreNamed', { name: profile.name })}
          aria-haspopup="menu"
          aria-expanded={menuOpen !== null}
          aria-controls={menuOpen ? menuId : undefined}
          data-action="more"
          onClick={() => setMenuOpen((open) => (open ? null : 'first'))}
          onKeyDown={(event) => {
            if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
            event.preventDefault();
            setMenuOpen(event.key === 'ArrowUp' ? 'last' : 'first');
          }}
        >
          <Icon name="more_vert" />
        </button>
        {menuOpen && <MoreMenu id={menuId} start={menuOpen} profile={profile} onClose={closeMenu} />}
      </div>
    </div>
  );
}
