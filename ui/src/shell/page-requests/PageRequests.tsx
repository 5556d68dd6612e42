// The page's side of a start without a window: message boxes, the file picker and the link, folder and file
// cards that the application asks for (pageRequests.ts). Shown one at a time, oldest first, above everything else,
// each a modal layer: the focus moves in, the page behind is inert (so Enter cannot press the button that asked
// for the card once more), and Escape answers it as its cancel or close button does.
import { useEffect, useId, useState, type ReactNode } from 'react';
import { assetUrl, currentTransport, errorText } from '../../bridge';
import { useT } from '../../i18n';
import { CopyButton } from '../../screens/api/CopyButton';
import { useModalLayer } from '../../screens/dialogs/modalLayer';
import { FilePicker } from './FilePicker';
import { answerShown, dismiss, isWebLink, startPageRequests, usePageRequests, type BrowserPermission, type PageRequest } from './pageRequests';
import { Icon } from '../Icon';
import './pageRequests.css';

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

const KIND_ICONS: Record<string, string> = { info: 'info', warning: 'warning', error: 'error' };

function Overlay({ onEscape, children }: { onEscape: () => void; children: ReactNode }) {
  const layer = useModalLayer({ onEscape });
  return (
    <div className="modal-overlay page-request-overlay" ref={layer}>
      {children}
    </div>
  );
}

function MessageDialog({ request }: { request: PageRequest }) {
  const [error, setError] = useState('');
  const okLabel = text(request.params.okLabel) || 'Ok';
  const cancelLabel = typeof request.params.cancelLabel === 'string' ? request.params.cancelLabel : null;
  const kind = KIND_ICONS[text(request.params.kind)] ? text(request.params.kind) : 'info';
  const press = (label: string) => answerShown(request.id, { value: label }).catch((failure) => setError(errorText(failure)));
  const titleId = useId();
  const textId = useId();
  // A warning or an error that asks to confirm starts on its cancel button, the least destructive choice, as the
  // WAI-ARIA alert dialog pattern has it: Enter pressed out of habit then goes ahead with nothing.
  const startOnCancel = cancelLabel !== null && kind !== 'info';

  // Closing with Escape counts as the cancel button, or as the only button there is, as on the desktop.
  return (
    <Overlay onEscape={() => void press(cancelLabel ?? okLabel)}>
      <div
        className="modal-box page-message"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        data-testid="page-message"
        data-kind={kind}
      >
        <div className="modal-header">
          <h2 id={titleId}>
            <Icon name={KIND_ICONS[kind]} className={`page-message-icon is-${kind}`} />
            {text(request.params.title)}
          </h2>
        </div>
        <div className="modal-body">
          <p className="page-message-text" id={textId}>
            {text(request.params.message)}
          </p>
          {error && <p className="error">{error}</p>}
        </div>
        <div className="modal-footer">
          {cancelLabel !== null && (
            <button type="button" className="btn btn-secondary" data-autofocus={startOnCancel || undefined} onClick={() => void press(cancelLabel)}>
              {cancelLabel}
            </button>
          )}
          <button type="button" className="btn btn-primary" data-autofocus={!startOnCancel || undefined} onClick={() => void press(okLabel)}>
            {okLabel}
          </button>
        </div>
      </div>
    </Overlay>
  );
}

// A card that hands the person a path or a link. Its first action (copying) takes the focus: it is what the card
// is for, and pressing it again does no harm.
function Card({ request, title, testId, children, actions }: { request: PageRequest; title: string; testId: string; children: ReactNode; actions?: ReactNode }) {
  const t = useT();
  const titleId = useId();
  return (
    <Overlay onEscape={() => dismiss(request.id)}>
      <div className="modal-box" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
        <div className="modal-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="btn btn-ghost btn-icon btn-sm" aria-label={t('pageRequest.close')} data-layer-close onClick={() => dismiss(request.id)}>
            x
          </button>
        </div>
        <div className="modal-body">{children}</div>
        <div className="modal-footer">
          {actions && (
            <div className="page-card-actions" data-autofocus>
              {actions}
            </div>
          )}
          <button type="button" className="btn btn-primary" onClick={() => dismiss(request.id)}>
            {t('pageRequest.close')}
          </button>
        </div>
      </div>
    </Overlay>
  );
}

function PathCard({ request }: { request: PageRequest }) {
  const t = useT();
  const path = text(request.params.path);
  const title = request.params.action === 'reveal' ? t('pageRequest.revealTitle') : t('pageRequest.openFolderTitle');
  return (
    <Card request={request} title={title} testId="page-path" actions={<CopyButton text={path} label={t('pageRequest.copyPath')} copiedLabel={t('pageRequest.copied')} />}>
      <p>{t('pageRequest.pathBody')}</p>
      <code className="page-request-path" data-field="path">
        {path}
      </code>
    </Card>
  );
}

// A file the application would have opened with its application: its path to copy, and a new tab for one the page
// may read.
function FileCard({ request }: { request: PageRequest }) {
  const t = useT();
  const path = text(request.params.path);
  const viewable = request.params.viewable === true;
  return (
    <Card
      request={request}
      title={t('pageRequest.openFileTitle')}
      testId="page-file"
      actions={
        <>
          <CopyButton text={path} label={t('pageRequest.copyPath')} copiedLabel={t('pageRequest.copied')} />
          {viewable && (
            <a className="btn btn-secondary" href={assetUrl(path)} target="_blank" rel="noopener noreferrer" onClick={() => dismiss(request.id)}>
              {t('pageRequest.openFileInTab')}
            </a>
          )}
        </>
      }
    >
      <p>{t(viewable ? 'pageRequest.fileViewableBody' : 'pageRequest.fileBody')}</p>
      <code className="page-request-path" data-field="path">
        {path}
      </code>
    </Card>
  );
}

function permissionNow(): BrowserPermission | null {
  const api = (globalThis as { Notification?: { permission?: BrowserPermission } }).Notification;
  return api?.permission ?? null;
}

function LinkCard({ request }: { request: PageRequest }) {
  const t = useT();
  const url = text(request.params.url);
  if (!isWebLink(url)) {
    const permission = permissionNow();
    return (
      <Card request={request} title={t('pageRequest.settingsTitle')} testId="page-settings">
        <p>{t('pageRequest.settingsBody')}</p>
        {permission && <p className="muted small">{t(`pageRequest.permission.${permission}`)}</p>}
      </Card>
    );
  }
  return (
    <Card
      request={request}
      title={t('pageRequest.linkTitle')}
      testId="page-link"
      actions={
        <>
          <CopyButton text={url} label={t('pageRequest.copyLink')} copiedLabel={t('pageRequest.copied')} />
          <a className="btn btn-secondary" href={url} target="_blank" rel="noopener noreferrer" onClick={() => dismiss(request.id)}>
            {t('pageRequest.openLink')}
          </a>
        </>
      }
    >
      <p>{t('pageRequest.linkBody')}</p>
      <code className="page-request-path">{url}</code>
    </Card>
  );
}

function ShownRequest({ request }: { request: PageRequest }) {
  switch (request.kind) {
    case 'message':
      return <MessageDialog request={request} />;
    case 'open':
    case 'save':
      return <FilePicker request={request} />;
    case 'show-path':
      return <PathCard request={request} />;
    case 'open-url':
      return <LinkCard request={request} />;
    case 'open-file':
      return <FileCard request={request} />;
    default:
      return null;
  }
}

// Mounted by the shell. Only a page served over the browser transport is asked anything; the desktop's window
// has the desktop's own dialogs.
export function PageRequests() {
  const served = currentTransport().kind === 'http';
  useEffect(() => (served ? startPageRequests() : undefined), [served]);
  const first = usePageRequests((state) => state.shown[0]);
  if (!served || !first) return null;
  return <ShownRequest key={first.request.id} request={first.request} />;
}
