// The file picker a page shows for a start without a window. It browses the files of the machine that runs
// Zolta (not of the browser's machine: the application reads the chosen path), one folder at a time through
// `list_picker_folder`, which applies the caller's filters and lists only while this picker is open. The
// answer has the desktop picker's shape: a list of paths to open, or one path to save.
import { useEffect, useId, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { errorText, invoke } from '../../bridge';
import { getLocale, useT } from '../../i18n';
import { useModalLayer } from '../../screens/dialogs/modalLayer';
import { answerShown, type PageRequest } from './pageRequests';
import { Icon } from '../Icon';

export interface PickerEntry {
  name: string;
  kind: 'folder' | 'file';
  size: number | null;
  modified: number | null;
  // False for a file outside the filters, listed by a save picker only to ask before it is replaced.
  matches: boolean;
}

export interface PickerListing {
  path: string;
  parent: string | null;
  entries: PickerEntry[];
  truncated: boolean;
}

interface Filter {
  name: string;
  extensions: string[];
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`;
}

export function sizeText(bytes: number | null): string {
  if (bytes === null) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} ${units[0]}` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function timeText(ms: number | null): string {
  if (ms === null) return '';
  return new Date(ms).toLocaleString(getLocale() === 'en' ? 'en-US' : 'vi-VN', { dateStyle: 'short', timeStyle: 'short' });
}

export function filtersText(filters: readonly Filter[]): string {
  return filters.map((filter) => `${filter.name} (${filter.extensions.map((extension) => (extension === '*' ? '*' : `.${extension}`)).join(', ')})`).join('; ');
}

function readFilters(value: unknown): Filter[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((entry): entry is Filter => Boolean(entry) && typeof entry.name === 'string' && Array.isArray(entry.extensions))
    .map((entry) => ({ name: entry.name, extensions: entry.extensions.filter((extension: unknown) => typeof extension === 'string') }));
}

function IconButton({ icon, action, label, disabled, onClick }: { icon: string; action: string; label: string; disabled: boolean; onClick: () => void }) {
  return (
    <button type="button" className="btn btn-ghost btn-icon btn-sm" data-action={action} aria-label={label} title={label} disabled={disabled} onClick={onClick}>
      <Icon name={icon} />
    </button>
  );
}

export function FilePicker({ request }: { request: PageRequest }) {
  const t = useT();
  const params = request.params;
  const saving = request.kind === 'save';
  const directory = !saving && params.directory === true;
  const multiple = !saving && params.multiple === true;
  const filters = readFilters(params.filters);
  const home = text(params.home);

  const [listing, setListing] = useState<PickerListing | null>(null);
  const [typedPath, setTypedPath] = useState(text(params.startFolder));
  const [showHidden, setShowHidden] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [name, setName] = useState(text(params.fileName));
  const [overwrite, setOverwrite] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  // The entry the list's single tab stop stands on; the arrow keys move it.
  const [current, setCurrent] = useState<string | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  // Set when a folder was opened from the keyboard: the focus goes on in the new folder's list.
  const focusListOnLoad = useRef(false);
  const loads = useRef(0);
  // Set when the person edits the path field: a listing that arrives afterwards leaves their text alone.
  const typedSinceLoad = useRef(false);

  // Only the newest listing is shown, whatever order the answers come back in.
  const load = async (path: string | null, hidden: boolean = showHidden) => {
    const load = ++loads.current;
    typedSinceLoad.current = false;
    setLoading(true);
    try {
      const next = await invoke<PickerListing>('list_picker_folder', { id: request.id, path, showHidden: hidden });
      if (load !== loads.current) return;
      setListing(next);
      if (!typedSinceLoad.current) setTypedPath(next.path);
      setSelected([]);
      setCurrent(null);
      setOverwrite(null);
      setError('');
    } catch (failure) {
      if (load === loads.current) setError(errorText(failure));
    } finally {
      if (load === loads.current) setLoading(false);
    }
  };

  useLayoutEffect(() => {
    if (!focusListOnLoad.current || !listing) return;
    focusListOnLoad.current = false;
    // An empty folder has no row to stand on: the path field takes the focus, where the next move starts.
    const target = list.current?.querySelector<HTMLElement>('[role=option]') ?? list.current?.closest('[role=dialog]')?.querySelector<HTMLElement>('[data-field=picker-path]');
    target?.focus();
  }, [listing]);

  useEffect(() => {
    void load(text(params.startFolder) || null);
    // The first listing only; later ones follow the person's moves.
  }, [request.id]);

  const finish = async (value: unknown) => {
    setBusy(true);
    setError('');
    try {
      await answerShown(request.id, { value });
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };
  const cancel = () => void finish(null);
  // Escape cancels, as the cancel button does, unless an answer is on its way.
  const layer = useModalLayer({ onEscape: busy ? null : cancel });
  const titleId = useId();

  const folder = listing?.path ?? '';
  const shownEntries = (listing?.entries ?? []).filter((entry) => entry.matches !== false);

  const select = (entry: PickerEntry) => {
    if (multiple) setSelected((current) => (current.includes(entry.name) ? current.filter((chosen) => chosen !== entry.name) : [...current, entry.name]));
    else setSelected([entry.name]);
  };

  const save = (confirmed: boolean) => {
    const wanted = name.trim();
    if (!wanted) return setError(t('pageRequest.nameNeeded'));
    if (wanted.includes('/')) return setError(t('pageRequest.nameHasSlash'));
    const existing = listing?.entries.find((entry) => entry.name === wanted);
    if (existing?.kind === 'folder') return void load(joinPath(folder, wanted));
    if (existing && !confirmed) return setOverwrite(wanted);
    void finish(joinPath(folder, wanted));
  };

  const onClick = (entry: PickerEntry) => {
    setError('');
    if (entry.kind === 'folder') {
      if (directory) select(entry);
      else void load(joinPath(folder, entry.name));
      return;
    }
    if (saving) {
      setName(entry.name);
      setOverwrite(null);
    } else select(entry);
  };

  const onDoubleClick = (entry: PickerEntry) => {
    if (entry.kind === 'folder') {
      if (directory) void load(joinPath(folder, entry.name));
      return;
    }
    if (!saving && !directory) void finish([joinPath(folder, entry.name)]);
  };

  // The list is one stop for Tab: the arrow keys, Home and End move in it, Space selects as a click does, and
  // Enter opens a folder or takes a file as a double click does.
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const rows = Array.from(list.current?.querySelectorAll<HTMLButtonElement>('[role=option]') ?? []);
    const at = rows.findIndex((row) => row === document.activeElement);
    const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1, PageDown: at + 10, PageUp: at - 10 };
    if (event.key in moves && rows.length > 0) {
      event.preventDefault();
      const row = rows[Math.min(Math.max(moves[event.key], 0), rows.length - 1)];
      row.focus();
      setCurrent(row.dataset.entry ?? null);
      return;
    }
    const entry = at >= 0 ? shownEntries[at] : undefined;
    if (event.key !== 'Enter' || !entry) return;
    event.preventDefault();
    if (entry.kind === 'folder') {
      focusListOnLoad.current = true;
      void load(joinPath(folder, entry.name));
    } else if (saving) onClick(entry);
    else onDoubleClick(entry);
  };
  const stopName = shownEntries.some((entry) => entry.name === current) ? current : (shownEntries.find((entry) => selected.includes(entry.name)) ?? shownEntries[0])?.name;

  const choose = () => {
    if (saving) return save(false);
    if (directory) return void finish(selected.length > 0 ? selected.map((entry) => joinPath(folder, entry)) : [folder]);
    void finish(selected.map((entry) => joinPath(folder, entry)));
  };

  const goTo = (event: FormEvent) => {
    event.preventDefault();
    if (typedPath.trim()) void load(typedPath.trim());
  };

  const title =
    text(params.title) ||
    t(saving ? 'pageRequest.saveTitle' : directory ? 'pageRequest.folderTitle' : multiple ? 'pageRequest.openFilesTitle' : 'pageRequest.openTitle');
  const chooseLabel = saving
    ? t('pageRequest.save')
    : directory
      ? t(selected.length > 0 ? 'pageRequest.chooseSelectedFolder' : 'pageRequest.chooseFolder')
      : t('pageRequest.choose');
  const chooseDisabled = busy || !listing || (!saving && !directory && selected.length === 0);

  return (
    <div className="modal-overlay page-request-overlay" ref={layer}>
      <div
        className="modal-box page-picker"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid="page-picker"
        data-mode={saving ? 'save' : directory ? 'folder' : 'file'}
        data-folder={folder}
        data-loading={loading}
      >
        <div className="modal-header">
          <h2 id={titleId}>{title}</h2>
        </div>
        <div className="modal-body">
          <form className="page-picker-bar" onSubmit={goTo}>
            <IconButton icon="arrow_upward" action="picker-up" label={t('pageRequest.up')} disabled={!listing?.parent} onClick={() => listing?.parent && void load(listing.parent)} />
            <IconButton icon="home" action="picker-home" label={t('pageRequest.home')} disabled={!home} onClick={() => void load(home)} />
            <input
              className="input grow"
              data-field="picker-path"
              aria-label={t('pageRequest.path')}
              value={typedPath}
              spellCheck={false}
              onChange={(event) => {
                typedSinceLoad.current = true;
                setTypedPath(event.target.value);
              }}
            />
            <button type="submit" className="btn btn-secondary btn-sm">
              {t('pageRequest.go')}
            </button>
          </form>
          <div className="page-picker-options">
            <label className="page-picker-hidden">
              <input
                type="checkbox"
                data-field="show-hidden"
                checked={showHidden}
                onChange={(event) => {
                  setShowHidden(event.target.checked);
                  void load(folder || null, event.target.checked);
                }}
              />
              {t('pageRequest.showHidden')}
            </label>
            {filters.length > 0 && !directory && <span className="muted small">{t('pageRequest.filters', { filters: filtersText(filters) })}</span>}
          </div>
          {/* The scrolling box holds the list and, beside it, what is said of an empty or loading folder: a list box
              holds options only. */}
          <div className="page-picker-list">
            <div className="page-picker-entries" role="listbox" aria-multiselectable={multiple} aria-label={folder || title} ref={list} onKeyDown={onListKey}>
              <div className="page-picker-row page-picker-head" aria-hidden="true">
                <span>{t('pageRequest.columnName')}</span>
                <span>{t('pageRequest.columnSize')}</span>
                <span>{t('pageRequest.columnModified')}</span>
              </div>
              {shownEntries.map((entry) => (
                <button
                  type="button"
                  role="option"
                  key={`${entry.kind}:${entry.name}`}
                  className="page-picker-row"
                  aria-selected={selected.includes(entry.name)}
                  tabIndex={entry.name === stopName ? 0 : -1}
                  data-entry={entry.name}
                  data-kind={entry.kind}
                  onFocus={() => setCurrent(entry.name)}
                  onClick={() => onClick(entry)}
                  onDoubleClick={() => onDoubleClick(entry)}
                >
                  <span className="page-picker-name">
                    <Icon name={entry.kind === 'folder' ? 'folder' : 'description'} />
                    {entry.name}
                  </span>
                  <span className="muted small">{sizeText(entry.size)}</span>
                  <span className="muted small">{timeText(entry.modified)}</span>
                </button>
              ))}
            </div>
            {listing && !loading && shownEntries.length === 0 && <p className="muted small page-picker-note">{t('pageRequest.empty')}</p>}
            {loading && <p className="muted small page-picker-note">{t('pageRequest.loading')}</p>}
          </div>
          {listing?.truncated && <p className="muted small">{t('pageRequest.truncated', { count: listing.entries.length })}</p>}
          {saving && (
            <label className="page-picker-name-field">
              <span>{t('pageRequest.fileName')}</span>
              <input
                className="input"
                data-field="picker-name"
                data-autofocus
                value={name}
                spellCheck={false}
                onChange={(event) => {
                  setName(event.target.value);
                  setOverwrite(null);
                }}
                onKeyDown={(event) => {
                  if (event.key === 'Enter') save(false);
                }}
              />
            </label>
          )}
          {overwrite !== null && (
            <div className="page-picker-overwrite" role="alert" data-testid="picker-overwrite">
              <p>{t('pageRequest.overwrite', { name: overwrite })}</p>
              <div className="page-picker-overwrite-actions">
                <button type="button" className="btn btn-secondary btn-sm" onClick={() => setOverwrite(null)}>
                  {t('pageRequest.overwriteBack')}
                </button>
                <button type="button" className="btn btn-primary btn-sm" data-action="confirm-overwrite" disabled={busy} onClick={() => save(true)}>
                  {t('pageRequest.overwriteConfirm')}
                </button>
              </div>
            </div>
          )}
          {error && (
            <p className="error" data-testid="picker-error">
              {error}
            </p>
          )}
        </div>
        <div className="modal-footer">
          {multiple && selected.length > 0 && <span className="muted small grow">{t('pageRequest.selected', { count: selected.length })}</span>}
          <button type="button" className="btn btn-secondary" data-action="picker-cancel" disabled={busy} onClick={cancel}>
            {t('pageRequest.cancel')}
          </button>
          <button type="button" className="btn btn-primary" data-action="choose" disabled={chooseDisabled} onClick={choose}>
            {chooseLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
