// The Library page: files the runs produced under the output folder, with tabs, search and a preview.
import { useEffect, useMemo, useState } from 'react';
import { assetUrl, errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import type { LibraryItem } from '../../shell/types';
import '../screens.css';
import { Modal } from '../workflows/Modal';
import { MarkdownPreview } from './MarkdownPreview';
import { TABS, documentIcon, parentFolder, previewKind, previewText, searchItems, selectedItem, tabItems } from './library';
import { Icon } from '../../shell/Icon';

// Opens the folder that holds `path`, or the output folder. The output folder comes with the settings, which the
// page loads as it starts: a press before they have arrived waits for them instead of finding no folder.
export async function openContainingFolder(path: string | null) {
  let folder = path ? parentFolder(path) : null;
  if (!folder) {
    if (!useShellStore.getState().profileSettings) await useShellStore.getState().loadProfileSettings();
    folder = useShellStore.getState().profileSettings?.effectiveOutputDir ?? null;
  }
  if (!folder) {
    useToastStore.getState().push('error', 'No image folder available to open yet.');
    return;
  }
  try {
    await invoke('open_folder_path', { path: folder });
  } catch (failure) {
    useToastStore.getState().push('error', `Cannot open folder: ${errorText(failure)}`);
  }
}

function copy(text: string) {
  void navigator.clipboard?.writeText(text).catch(() => undefined);
}

export default function LibraryScreen() {
  const t = useT();
  const items = useShellStore((state) => state.libraryItems);
  const tab = useShellStore((state) => state.libraryFilter);
  const selectedPath = useShellStore((state) => state.selectedLibraryPath);
  const restBase = useShellStore((state) => state.restApiInfo?.baseUrl ?? '');
  const [query, setQuery] = useState('');
  const [previewOpen, setPreviewOpen] = useState(false);

  const inTab = useMemo(() => tabItems(items, tab), [items, tab]);
  const shown = useMemo(() => searchItems(inTab, query), [inTab, query]);
  const selected = selectedItem(inTab, selectedPath);

  return (
    <div className="zs-screen" data-testid="library">
      <div className="zs-toolbar">
        <input className="zs-input" type="search" placeholder={t('library.searchPlaceholder')} value={query} onChange={(event) => setQuery(event.target.value)} />
        {TABS.map(({ id, icon }) => (
          <button key={id} type="button" className={tab === id ? 'zs-btn primary' : 'zs-btn'} aria-pressed={tab === id} onClick={() => useShellStore.getState().setLibraryFilter(id)}>
            <Icon name={icon} />
            {t(`library.tab.${id}`)}
          </button>
        ))}
        <span className="zs-card-sub" data-testid="library-count">
          {t('library.fileCount', { count: query.trim() ? `${shown.length}/${inTab.length}` : inTab.length })}
        </span>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" onClick={() => void openContainingFolder(null)}>
          {t('common.openFolder')}
        </button>
        <button type="button" className="zs-icon-btn" title={t('library.refreshTitle')} aria-label={t('library.refreshTitle')} onClick={() => void useShellStore.getState().loadLibraryItems()}>
          <Icon name="refresh" />
        </button>
      </div>
      {shown.length === 0 ? (
        <div className="zs-empty">
          {query.trim() ? (
            <>
              <div>{t('library.empty.noMatch')}</div>
              <div className="zs-card-sub">{t('library.empty.noMatchHint', { query: query.trim() })}</div>
              <button type="button" className="zs-btn" onClick={() => setQuery('')}>
                {t('common.clearSearch')}
              </button>
            </>
          ) : (
            <>
              <div>{t('library.empty.title')}</div>
              <div className="zs-card-sub">{t('library.empty.hint')}</div>
            </>
          )}
        </div>
      ) : (
        <div className="zs-media-grid">
          {shown.map((entry) => (
            <div key={entry.path} className={selected?.path === entry.path ? 'zs-media-item selected' : 'zs-media-item'} data-testid="library-item">
              {/* The thumbnail is the card's button: Tab reaches it, Enter or Space previews the file. */}
              <button
                type="button"
                className="zs-media-thumb"
                data-action="preview"
                aria-label={`${t('library.preview.title')}: ${entry.fileName}`}
                aria-haspopup="dialog"
                onClick={() => {
                  useShellStore.getState().selectLibraryPath(entry.path);
                  setPreviewOpen(true);
                }}
              >
                {entry.mediaType === 'image' ? (
                  <img loading="lazy" src={assetUrl(entry.path)} alt="" />
                ) : (
                  <Icon name={documentIcon(entry)} style={{ fontSize: 40 }} />
                )}
              </button>
              <div className="zs-media-name" title={entry.fileName}>
                {entry.fileName}
              </div>
              <div className="zs-toolbar" style={{ padding: '0 6px 6px' }}>
                <span className="zs-card-sub" style={{ flex: 1 }}>{entry.dateFolder || '—'}</span>
                {/* Every file has these three: their names say whose they are, as the preview's does. */}
                <button
                  type="button"
                  className="zs-icon-btn"
                  title={t('library.openContainingFolder')}
                  aria-label={`${t('library.openContainingFolder')}: ${entry.fileName}`}
                  onClick={() => void openContainingFolder(entry.path)}
                >
                  <Icon name="folder_open" />
                </button>
                <button type="button" className="zs-icon-btn" title={t('library.copyPath')} aria-label={`${t('library.copyPath')}: ${entry.fileName}`} onClick={() => copy(entry.path)}>
                  <Icon name="content_copy" />
                </button>
                <button
                  type="button"
                  className="zs-icon-btn"
                  title={t('library.copyLink')}
                  aria-label={`${t('library.copyLink')}: ${entry.fileName}`}
                  onClick={() => copy(`${restBase}${entry.url}`)}
                >
                  <Icon name="link" />
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
      {previewOpen && selected && <Preview item={selected} onClose={() => setPreviewOpen(false)} />}
    </div>
  );
}

function Preview({ item, onClose }: { item: LibraryItem; onClose: () => void }) {
  const t = useT();
  const kind = previewKind(item);
  const [text, setText] = useState<{ text: string; truncated: boolean } | null>(null);
  const [readError, setReadError] = useState('');
  const [openError, setOpenError] = useState('');
  const textual = kind === 'markdown' || kind === 'json' || kind === 'text';

  useEffect(() => {
    if (!textual) return;
    let current = true;
    setText(null);
    setReadError('');
    fetch(assetUrl(item.path))
      .then(async (response) => {
        if (!response.ok) throw `HTTP ${response.status}`;
        const body = await response.text();
        if (current) setText(previewText(body, kind));
      })
      .catch((failure) => current && setReadError(errorText(failure)));
    return () => {
      current = false;
    };
  }, [item.path, kind, textual]);

  const openWithApp = async () => {
    setOpenError('');
    try {
      await invoke('open_output_file', { path: item.path });
    } catch (failure) {
      setOpenError(errorText(failure));
    }
  };

  return (
    <Modal title={t('library.preview.title')} onClose={onClose} wide testId="library-preview">
      {kind === 'image' && <img src={assetUrl(item.path)} alt="" style={{ maxWidth: '100%', maxHeight: '60vh', objectFit: 'contain' }} />}
      {kind === 'video' && <video src={assetUrl(item.path)} controls style={{ maxWidth: '100%', maxHeight: '60vh' }} />}
      {textual && !text && !readError && <div>{t('common.loading')}</div>}
      {readError && <div className="zs-error-line">{t('library.preview.readFailed', { error: readError })}</div>}
      {text && (
        <>
          {text.truncated && <div className="zs-card-sub">{t('library.preview.truncated')}</div>}
          {kind === 'markdown' ? (
            <MarkdownPreview text={text.text} label={item.fileName} />
          ) : (
            <pre className="zs-log" style={{ maxHeight: '50vh' }} role="region" aria-label={item.fileName} tabIndex={0}>
              {text.text}
            </pre>
          )}
        </>
      )}
      {kind === 'other' && (
        <button type="button" className="zs-btn primary" style={{ fontSize: 16, padding: 14 }} onClick={() => void openWithApp()}>
          {t('library.preview.openWithApp')}
        </button>
      )}
      <div className="zs-card-sub">
        {t('library.preview.file')} {item.fileName}
      </div>
      <div className="zs-card-sub">
        {t('library.preview.dateFolder')} {item.dateFolder || '-'}
      </div>
      {/* The preview starts on its actions, not on a link inside a document it shows. */}
      <div className="zs-toolbar" data-autofocus>
        {kind !== 'other' && (
          <button type="button" className="zs-btn" onClick={() => void openWithApp()}>
            {t('library.preview.openWithApp')}
          </button>
        )}
        <button type="button" className="zs-btn" onClick={() => void openContainingFolder(item.path)}>
          {t('common.openFolder')}
        </button>
      </div>
      {openError && <div className="zs-error-line">{openError}</div>}
    </Modal>
  );
}
