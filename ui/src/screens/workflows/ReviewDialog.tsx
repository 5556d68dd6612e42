// The flow review: watches runs refused for review, shows the worker's summary of what a flow will do, and
// approves it or hands a one-time code to the user's agent.
import { useEffect, useId, useState } from 'react';
import { create } from 'zustand';
import { errorText, invoke, useBridgeEvent } from '../../bridge';
import { t as translateNow, useT } from '../../i18n';
import { LEASE_EVENT, carryOutOnce, fromAnotherPage, leaseOf, leaseWord } from '../../shell/pageLeases';
import { useToastStore } from '../../shell/toasts';
import { workerRoutes } from '../../worker/routes';
import { Modal } from './Modal';
import { reviewRequestText, useTrustStore, type TrustView } from './trust';

export interface ReviewSummary {
  name?: string | null;
  trust?: { source?: string | null } | null;
  file_hash?: string | null;
  sites?: { host: string }[] | null;
  dynamic_urls?: { node_id: string; url: string }[] | null;
  js?: { count?: number } | null;
  files?: { reads?: unknown[]; writes?: unknown[]; uploads?: unknown[]; downloads?: unknown[] } | null;
  cookies?: boolean | null;
  sensitive_hits?: { node_id?: string; url: string; group?: string }[] | null;
  sec_warnings?: string[] | null;
}

type Translate = (key: string, params?: Record<string, unknown>) => string;

// The introduction and the source line of the dialog, by the trust entry and the summary.
export function reviewIntro(flowId: string, summary: ReviewSummary | null, view: TrustView | undefined, t: Translate) {
  const name = summary?.name || flowId;
  const source = summary?.trust?.source || view?.source || '';
  if (view?.state === 'approved' && view.modified) return { intro: t('flowTrust.dialog.introModified', { name }), sourceLine: null };
  const intro =
    source === 'store_new'
      ? t('flowTrust.dialog.introStoreNew', { name })
      : source === 'agent' || source === 'mcp'
        ? t('flowTrust.dialog.introAgent', { name })
        : t('flowTrust.dialog.introUntrusted', { name });
  return { intro, sourceLine: source ? t(`flowTrust.dialog.source.${source}`) : null };
}

// The summary's lines in the dialog's order; `warning` marks the lines shown as warnings.
export function summaryLines(summary: ReviewSummary, t: Translate): { text: string; warning?: boolean; heading?: boolean }[] {
  const lines: { text: string; warning?: boolean; heading?: boolean }[] = [{ text: t('flowTrust.dialog.sites'), heading: true }];
  const sites = summary.sites ?? [];
  if (sites.length) for (const site of sites) lines.push({ text: site.host });
  else lines.push({ text: t('flowTrust.dialog.noSites') });
  const dynamic = summary.dynamic_urls ?? [];
  for (const entry of dynamic) lines.push({ text: t('flowTrust.dialog.dynamic', { node: entry.node_id, url: entry.url }), warning: true });
  const js = summary.js?.count ?? 0;
  if (js > 0) lines.push({ text: t('flowTrust.dialog.js', { count: js }), warning: true });
  const files = summary.files ?? {};
  const fileKinds: [keyof NonNullable<ReviewSummary['files']>, string][] = [
    ['reads', 'flowTrust.dialog.filesReads'],
    ['writes', 'flowTrust.dialog.filesWrites'],
    ['uploads', 'flowTrust.dialog.filesUploads'],
    ['downloads', 'flowTrust.dialog.filesDownloads'],
  ];
  let fileSteps = 0;
  for (const [kind, key] of fileKinds) {
    const list = files[kind] ?? [];
    if (list.length) {
      fileSteps += list.length;
      lines.push({ text: t(key, { count: list.length }) });
    }
  }
  if (summary.cookies) lines.push({ text: t('flowTrust.dialog.cookies'), warning: true });
  const hits = summary.sensitive_hits ?? [];
  for (const hit of hits) lines.push({ text: t('flowTrust.dialog.sensitive', { url: hit.url, group: hit.group ?? '' }), warning: true });
  const warnings = summary.sec_warnings ?? [];
  if (warnings.length) lines.push({ text: t('flowTrust.dialog.warnings', { list: warnings.join(', ') }), warning: true });
  if (!sites.length && !dynamic.length && js === 0 && fileSteps === 0 && !summary.cookies && !hits.length)
    lines.push({ text: t('flowTrust.dialog.nothing') });
  return lines;
}

// Only one mounted host draws the dialog, so the shell and a screen may both mount one.
const useHostOwner = create<{ owner: string | null; claim: (id: string) => void; release: (id: string) => void }>()((set, get) => ({
  owner: null,
  claim: (id) => {
    if (get().owner === null) set({ owner: id });
  },
  release: (id) => {
    if (get().owner === id) set({ owner: null });
  },
}));

// Present for as long as the interface (or the screen that mounts it) is shown: refreshes trust at start,
// opens the review of a flow whose run was refused, and draws the dialog.
export function ReviewDialog() {
  const id = useId();
  const owner = useHostOwner((state) => state.owner);
  useEffect(() => {
    useHostOwner.getState().claim(id);
    return () => useHostOwner.getState().release(id);
  }, [id, owner]);
  const isOwner = owner === id;
  useEffect(() => {
    if (isOwner) void useTrustStore.getState().refresh();
  }, [isOwner]);
  useBridgeEvent('runner-event', (record) => {
    if (!isOwner) return;
    const payload = record.payload as { type?: string; review_required?: { flow_id?: string } | null } | null;
    const flowId = payload?.type === 'error' ? payload.review_required?.flow_id : undefined;
    const lease = leaseOf(payload);
    if (typeof flowId === 'string' && flowId)
      void useTrustStore
        .getState()
        .refresh()
        .then(() => useTrustStore.getState().openReview(flowId, '', lease));
  });
  // A review every page was asked for closes here once another page answered it.
  useBridgeEvent(LEASE_EVENT, (record) => {
    const word = leaseWord(record.payload);
    const target = useTrustStore.getState().target;
    if (word?.state === 'settled' && target?.lease && word.key === target.lease && fromAnotherPage(word)) useTrustStore.getState().closeReview();
  });
  const target = useTrustStore((state) => state.target);
  if (!isOwner || !target) return null;
  return <ReviewContent key={`${target.flowId}\n${target.note}`} flowId={target.flowId} note={target.note} lease={target.lease ?? null} />;
}

function ReviewContent({ flowId, note, lease }: { flowId: string; note: string; lease: string | null }) {
  const t = useT();
  const view = useTrustStore((state) => state.map[flowId]);
  const [summary, setSummary] = useState<ReviewSummary | null>(null);
  const [loadError, setLoadError] = useState('');
  const [actionError, setActionError] = useState('');
  const [busy, setBusy] = useState(false);
  const close = () => useTrustStore.getState().closeReview();
  // Putting the review off answers it too, when every page was asked for it.
  const later = () => {
    close();
    if (lease) void carryOutOnce(lease, async () => 'later').catch(() => false);
  };

  const fetchSummary = () => {
    let current = true;
    setSummary(null);
    workerRoutes.flowReview<ReviewSummary>(flowId).then(
      (reply) => current && setSummary(reply ?? {}),
      (failure) => current && setLoadError(errorText(failure)),
    );
    return () => {
      current = false;
    };
  };
  useEffect(fetchSummary, [flowId]);

  const approve = async () => {
    setBusy(true);
    setActionError('');
    try {
      const mine = await carryOutOnce(lease, async () => {
        await invoke('approve_flow', { flowId, expectedHash: summary?.file_hash ?? '' });
        return 'approved';
      });
      if (!mine) return close();
      await useTrustStore.getState().refresh();
      useToastStore.getState().push('ok', translateNow('flowTrust.dialog.approved'));
      close();
    } catch (failure) {
      setActionError(t('flowTrust.dialog.approveError', { error: errorText(failure) }));
      fetchSummary();
    } finally {
      setBusy(false);
    }
  };

  const askAgent = async () => {
    setBusy(true);
    setActionError('');
    try {
      const mine = await carryOutOnce(lease, async () => {
        const code = await invoke<string>('issue_flow_review_code', { flowId, expectedHash: summary?.file_hash ?? '' });
        await navigator.clipboard.writeText(reviewRequestText(flowId, String(code)));
        return 'asked-agent';
      });
      if (!mine) return close();
      useToastStore.getState().push('ok', translateNow('flowTrust.dialog.askAgentCopied'), translateNow('flowTrust.dialog.askAgentCopiedHint'));
      close();
    } catch (failure) {
      setActionError(t('flowTrust.dialog.askAgentError', { error: errorText(failure) }));
      fetchSummary();
    } finally {
      setBusy(false);
    }
  };

  const { intro, sourceLine } = reviewIntro(flowId, summary, view, t);
  const loaded = summary !== null;
  return (
    <Modal
      title={t('flowTrust.dialog.title')}
      onClose={later}
      busy={busy}
      testId="review-dialog"
      footer={
        <>
          {/* A permission starts on putting it off: Enter out of habit must not let an unread flow run. */}
          <button type="button" className="zs-btn" data-autofocus disabled={busy} onClick={later}>
            {t('flowTrust.dialog.later')}
          </button>
          <button type="button" className="zs-btn" disabled={!loaded || busy} onClick={() => void askAgent()}>
            {t('flowTrust.dialog.askAgent')}
          </button>
          <button type="button" className="zs-btn primary" data-testid="review-approve" disabled={!loaded || busy} onClick={() => void approve()}>
            {t('flowTrust.dialog.approve')}
          </button>
        </>
      }
    >
      <div>{intro}</div>
      {sourceLine && <div className="zs-card-sub">{sourceLine}</div>}
      {note && (
        <div className="zs-banner" style={{ flexDirection: 'column', alignItems: 'stretch' }}>
          <strong>{t('flowTrust.dialog.aiNote')}</strong>
          <span className="zs-card-sub">{t('flowTrust.dialog.aiNoteHint')}</span>
          <blockquote style={{ margin: 0 }}>{note}</blockquote>
        </div>
      )}
      {!loaded && !loadError && <div>{t('flowTrust.dialog.loading')}</div>}
      {loadError && <div className="zs-error-line">{t('flowTrust.dialog.loadError', { error: loadError })}</div>}
      {loaded &&
        summaryLines(summary, t).map((line, index) =>
          line.heading ? (
            <strong key={index}>{line.text}</strong>
          ) : (
            <div key={index} className={line.warning ? 'zs-error-line' : undefined}>
              {line.text}
            </div>
          ),
        )}
      {loaded && <div className="zs-card-sub">{t('flowTrust.dialog.firstRun')}</div>}
      {actionError && <div className="zs-error-line">{actionError}</div>}
    </Modal>
  );
}
