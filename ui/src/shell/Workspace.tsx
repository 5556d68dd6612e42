import type { ReactNode } from 'react';
import { useT } from '../i18n';
import { useFocusKeeper } from './focusKeeper';
import { PAGES } from './pages';
import { queueCounts, useShellStore, type PageKey } from './store';

// Pages that fill the workspace with their own screen instead of the column layout.
const FULL_PAGES: ReadonlySet<PageKey> = new Set(['dashboard', 'runner']);
// Pages that show a right-hand column beside the main one.
const TWO_COLUMN_PAGES: ReadonlySet<PageKey> = new Set(['library', 'queue']);

function LibraryCounters() {
  const items = useShellStore((state) => state.libraryItems);
  const count = (type: string) => items.filter((item) => item.mediaType === type).length;
  return (
    <div className="header-counters" data-testid="library-counters">
      <span>{items.length} file</span>
      <span>{count('image')} ảnh</span>
      <span>{count('video')} video</span>
      <span>{count('file')} tài liệu</span>
    </div>
  );
}

function QueueCounters() {
  const counts = queueCounts(useShellStore((state) => state.queueSnapshot));
  return (
    <div className="header-counters" data-testid="queue-counters">
      <span>{counts.waiting} đang chờ</span>
      <span>{counts.running} đang chạy</span>
      <span>{counts.done} xong</span>
      {counts.failed > 0 && <span>{counts.failed} lỗi</span>}
    </div>
  );
}

function PageHeader({ page }: { page: PageKey }) {
  const t = useT();
  return (
    <header className="workspace-header">
      <div className="workspace-heading">
        <h1 className="workspace-title">{t(`page.${page}.title`)}</h1>
        <p className="workspace-subtitle">{t(`page.${page}.subtitle`)}</p>
      </div>
      {page === 'library' && <LibraryCounters />}
      {page === 'queue' && <QueueCounters />}
    </header>
  );
}

// The workspace: the banner slot on every page, then the active page's header (every page but the
// Workflows screen, which draws its own) and its screen.
export function Workspace({ banner }: { banner?: ReactNode }) {
  const t = useT();
  const page = useShellStore((state) => state.activePage);
  const area = useFocusKeeper<HTMLElement>();
  const runsRemount = useShellStore((state) => state.runsRemount);
  const Screen = PAGES[page];
  // The Runs screen starts afresh whenever its remount counter moves.
  const screen = Screen ? <Screen key={page === 'execution' ? `execution-${runsRemount}` : page} /> : null;
  return (
    <section ref={area} id="workspace" className="workspace" data-page={page} data-focus-home aria-label={t(`page.${page}.title`)}>
      {banner}
      {page !== 'runner' && <PageHeader page={page} />}
      {FULL_PAGES.has(page) ? (
        <div className="workspace-full">{screen}</div>
      ) : (
        <>
          <div className={TWO_COLUMN_PAGES.has(page) ? 'content-layout' : 'content-layout content-layout-single'}>
            {page === 'account' ? <div className="content-card">{screen}</div> : screen}
          </div>
        </>
      )}
    </section>
  );
}
