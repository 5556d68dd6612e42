// One field of a flow's declared inputs, by its type: checkbox, number, file list, choice list or text.
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { assetUrl, dialog, invoke } from '../../bridge';
import { matchesSearch, useT } from '../../i18n';
import type { FlowInputDef, LibraryItem } from '../../shell/types';
import { Modal } from './Modal';
import {
  IMAGE_EXTENSIONS,
  SEARCHABLE_OPTION_COUNT,
  appendFiles,
  fieldKind,
  inputLabel,
  looksLikeImage,
  normalizeOptions,
  numberValue,
  readFileList,
  shortEntry,
  writeFileList,
  type ChoiceOption,
} from './inputs';
import { Icon } from '../../shell/Icon';

export interface InputFieldProps {
  input: FlowInputDef;
  value: unknown;
  onChange: (value: unknown) => void;
  // Command or Control with Enter inside a multi-line field.
  onSubmit?: () => void;
}

export function InputField({ input, value, onChange, onSubmit }: InputFieldProps) {
  const kind = fieldKind(input);
  // The text above a field names it: a label element cannot hold the lists of files and choices.
  const labelId = useId();
  const label = (
    <span id={labelId} title={input.name}>
      {inputLabel(input)}
      {input.required && ' *'}
    </span>
  );
  const description = input.description ? <span className="zs-card-sub" style={{ fontWeight: 400 }}>{input.description}</span> : null;

  if (kind === 'boolean')
    return (
      <label className="zs-field" style={{ flexDirection: 'row', alignItems: 'center', gap: 8 }}>
        <input type="checkbox" data-input={input.name} checked={value === true} onChange={(event) => onChange(event.target.checked)} />
        {label}
        {description}
      </label>
    );
  return (
    <div className="zs-field">
      {label}
      {description}
      {kind === 'number' && (
        <input
          className="zs-input"
          type="number"
          aria-labelledby={labelId}
          data-input={input.name}
          value={typeof value === 'number' ? value : String(value ?? '')}
          onChange={(event) => onChange(numberValue(event.target.value))}
        />
      )}
      {kind === 'files' && <FileListField image={input.typeName === 'image'} value={value} onChange={onChange} name={input.name} />}
      {kind === 'select' && <ChoiceField options={normalizeOptions(input.options)} value={String(value ?? '')} onChange={onChange} name={input.name} labelId={labelId} />}
      {kind === 'text' && (
        <textarea
          className="zs-textarea"
          rows={3}
          aria-labelledby={labelId}
          data-input={input.name}
          value={typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value)}
          onChange={(event) => onChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
              event.preventDefault();
              onSubmit?.();
            }
          }}
        />
      )}
    </div>
  );
}

function ChoiceField({ options, value, onChange, name, labelId }: { options: ChoiceOption[]; value: string; onChange: (value: unknown) => void; name: string; labelId: string }) {
  const t = useT();
  if (options.length < SEARCHABLE_OPTION_COUNT)
    return (
      <select className="zs-select" aria-labelledby={labelId} data-input={name} value={value} onChange={(event) => onChange(event.target.value)}>
        <option value="">{t('wf.detail.defaultOption')}</option>
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    );
  return <SearchableChoice options={options} value={value} onChange={onChange} name={name} labelId={labelId} />;
}

// A choice among many options, as the WAI-ARIA combobox pattern has it with a listbox popup: the button shows the
// choice and opens the popup, whose search field is the combobox (tied to the field's label, saying whether its
// list is shown and which option is highlighted, which a screen reader then reads out); the arrows move the
// highlight, Enter chooses it, and Enter, Escape or a click on an option give the focus back to the button.
function SearchableChoice({ options, value, onChange, name, labelId }: { options: ChoiceOption[]; value: string; onChange: (value: unknown) => void; name: string; labelId: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement | null>(null);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const ids = useId();
  const buttonId = `${ids}-button`;
  const listId = `${ids}-list`;
  const optionId = (index: number) => `${ids}-option-${index}`;
  const filtered = useMemo(() => options.filter((option) => matchesSearch(query, [option.label, option.value])), [options, query]);
  const chosen = options.find((option) => option.value === value);
  const active = filtered[highlight] ? highlight : -1;

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  // The highlighted option is kept in view inside the list as the arrows move it.
  useEffect(() => {
    if (open && active >= 0) document.getElementById(optionId(active))?.scrollIntoView({ block: 'nearest' });
  }, [open, active]);

  const close = (refocus: boolean) => {
    setOpen(false);
    setQuery('');
    setHighlight(0);
    if (refocus) trigger.current?.focus();
  };
  const choose = (option: ChoiceOption) => {
    onChange(option.value);
    close(true);
  };
  return (
    <div
      ref={root}
      style={{ position: 'relative' }}
      data-input={name}
      onBlur={(event) => {
        // Tab out of the search field, or a click elsewhere, puts the list away; the focus goes where it was sent.
        if (open && !(event.relatedTarget instanceof Node && root.current?.contains(event.relatedTarget))) close(false);
      }}
    >
      <button
        ref={trigger}
        type="button"
        id={buttonId}
        className="zs-select"
        style={{ width: '100%', textAlign: 'left' }}
        aria-labelledby={`${labelId} ${buttonId}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => (open ? close(false) : setOpen(true))}
        onKeyDown={(event) => {
          if (open || (event.key !== 'ArrowDown' && event.key !== 'ArrowUp')) return;
          event.preventDefault();
          setOpen(true);
        }}
      >
        {chosen ? chosen.label : t('wf.detail.defaultOption')}
      </button>
      {open && (
        <div className="zs-modal" style={{ position: 'absolute', zIndex: 20, width: '100%', padding: 8, gap: 6 }}>
          <input
            className="zs-input"
            autoFocus
            role="combobox"
            aria-labelledby={labelId}
            aria-expanded={filtered.length > 0}
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={active >= 0 ? optionId(active) : undefined}
            placeholder={t('wf.input.searchPlaceholder')}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setHighlight(0);
            }}
            onKeyDown={(event) => {
              if (event.key === 'ArrowDown') setHighlight((index) => Math.min(index + 1, filtered.length - 1));
              else if (event.key === 'ArrowUp') setHighlight((index) => Math.max(index - 1, 0));
              else if (event.key === 'Home' && filtered.length > 0) setHighlight(0);
              else if (event.key === 'End' && filtered.length > 0) setHighlight(filtered.length - 1);
              else if (event.key === 'Enter') {
                if (active >= 0) choose(filtered[active]);
              } else if (event.key === 'Escape') close(true);
              else return;
              // The keys of the list go no further: Escape closes the list, not the dialog or page around it.
              event.preventDefault();
              event.stopPropagation();
            }}
          />
          {filtered.length === 0 && (
            <div className="zs-card-sub" role="status">
              {t('wf.input.noMatch')}
            </div>
          )}
          <div id={listId} style={{ maxHeight: 220, overflow: 'auto' }} role="listbox" aria-labelledby={labelId} hidden={filtered.length === 0}>
            {filtered.map((option, index) => (
              <div
                key={option.value}
                id={optionId(index)}
                role="option"
                aria-selected={index === active}
                data-value={option.value}
                style={{ padding: '4px 6px', borderRadius: 6, cursor: 'pointer', background: index === active ? 'rgba(47,111,237,0.14)' : undefined }}
                onMouseDown={(event) => {
                  event.preventDefault();
                  choose(option);
                }}
              >
                {option.label}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function entryAddress(entry: string): string {
  return /^https?:\/\//i.test(entry) ? entry : assetUrl(entry);
}

function FileListField({ image, value, onChange, name }: { image: boolean; value: unknown; onChange: (value: unknown) => void; name: string }) {
  const entries = readFileList(value);
  const [picking, setPicking] = useState(false);
  const noun = image ? 'image' : 'file';
  return (
    <div className="zs-section" data-input={name}>
      {entries.map((entry) => (
        <div key={entry} className="zs-toolbar">
          {(image || looksLikeImage(entry)) && <img src={entryAddress(entry)} alt="" style={{ width: 36, height: 36, objectFit: 'cover', borderRadius: 6 }} />}
          <span className="mono" title={entry}>
            {shortEntry(entry)}
          </span>
          <button type="button" className="zs-icon-btn" aria-label={`Remove ${shortEntry(entry)}`} onClick={() => onChange(writeFileList(entries.filter((item) => item !== entry)))}>
            <Icon name="close" />
          </button>
        </div>
      ))}
      <button type="button" className="zs-btn" style={{ alignSelf: 'flex-start' }} onClick={() => setPicking(true)}>
        Add {noun}
      </button>
      {picking && (
        <FilePicker
          image={image}
          multiple
          onCancel={() => setPicking(false)}
          onPicked={(picked) => {
            setPicking(false);
            onChange(writeFileList(appendFiles(entries, picked)));
          }}
        />
      )}
    </div>
  );
}

type PickerTab = 'library' | 'upload' | 'url';

// The picker of files for image and file inputs: the output library, the system's file dialog, or an address.
export function FilePicker({ image, multiple, onCancel, onPicked }: { image: boolean; multiple: boolean; onCancel: () => void; onPicked: (paths: string[]) => void }) {
  const [tab, setTab] = useState<PickerTab>('library');
  const [items, setItems] = useState<LibraryItem[] | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [url, setUrl] = useState('');
  const noun = image ? 'image' : 'file';

  useEffect(() => {
    let shown = true;
    invoke<LibraryItem[]>('list_library_items').then(
      (list) => shown && setItems((Array.isArray(list) ? list : []).filter((item) => !image || item.mediaType === 'image')),
      () => shown && setItems([]),
    );
    return () => {
      shown = false;
    };
  }, [image]);

  const toggle = (path: string) =>
    setChosen((current) => (current.includes(path) ? current.filter((item) => item !== path) : multiple ? [...current, path] : [path]));

  const browse = async () => {
    const picked = await dialog.open({
      title: 'Choose file',
      multiple,
      filters: image ? [{ name: 'Images', extensions: IMAGE_EXTENSIONS }] : [{ name: 'All files', extensions: ['*'] }],
    });
    const list = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    if (list.length) onPicked(list);
  };

  const addUrl = () => {
    const trimmed = url.trim();
    if (trimmed) onPicked([trimmed]);
  };

  return (
    <Modal level="screen" title={`Choose ${noun}${multiple ? '(s)' : ''}`} onClose={onCancel} wide testId="file-picker">
      <div className="zs-toolbar">
        {(['library', 'upload', 'url'] as const).map((key) => (
          <button key={key} type="button" className={tab === key ? 'zs-btn primary' : 'zs-btn'} aria-pressed={tab === key} onClick={() => setTab(key)}>
            {key === 'library' ? ' Library' : key === 'upload' ? ' Upload' : ' URL'}
          </button>
        ))}
      </div>
      {tab === 'library' && (
        <>
          {items === null && <div>Loading…</div>}
          {items !== null && items.length === 0 && <div>Library is empty. Run a workflow to generate files.</div>}
          <div className="zs-media-grid">
            {(items ?? []).map((item) => (
              <button
                type="button"
                key={item.path}
                className={chosen.includes(item.path) ? 'zs-media-item selected' : 'zs-media-item'}
                aria-pressed={chosen.includes(item.path)}
                onClick={() => toggle(item.path)}
              >
                <div className="zs-media-thumb">{item.mediaType === 'image' ? <img src={assetUrl(item.path)} alt="" /> : item.fileName}</div>
                <div className="zs-media-name">{item.fileName}</div>
              </button>
            ))}
          </div>
          <div className="zs-toolbar">
            <span>{chosen.length} selected</span>
            <div className="zs-spacer" />
            <button type="button" className="zs-btn primary" disabled={chosen.length === 0} onClick={() => onPicked(chosen)}>
              Use selected
            </button>
          </div>
        </>
      )}
      {tab === 'upload' && (
        <>
          <div>Select {multiple ? 'one or more files' : 'a file'} from your computer. The file path is used directly.</div>
          <button type="button" className="zs-btn" style={{ alignSelf: 'flex-start' }} onClick={() => void browse()}>
            {' Browse files…'}
          </button>
        </>
      )}
      {tab === 'url' && (
        <>
          <input
            className="zs-input"
            value={url}
            onChange={(event) => setUrl(event.target.value)}
            onKeyDown={(event) => {
              if (event.key !== 'Enter') return;
              // The picker closes on this key and the focus goes back to its "Add" button: the key's own action
              // would press that button and open the picker again.
              event.preventDefault();
              addUrl();
            }}
          />
          <div className="zs-card-sub">Paste a direct file URL (used by fetch / download nodes).</div>
          <button type="button" className="zs-btn" style={{ alignSelf: 'flex-start' }} onClick={addUrl}>
            Add
          </button>
        </>
      )}
    </Modal>
  );
}
