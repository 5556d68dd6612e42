// The flow list's dialogs: edit a flow's information and cover, confirm a deletion, and help an AI agent
// create a flow.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import type { FlowFileSummary, LibraryItem } from '../../shell/types';
import { workerRoutes } from '../../worker/routes';
import { Modal } from './Modal';
import { coverAddress, displayTitle, parseTags } from './flowList';
import { FlowCover } from './FlowCover';

const COPIED_MS = 1_500;

interface Cover {
  path: string | null;
  auto: boolean;
  version: number;
}

export function EditInfoDialog({ flow, onClose, onSaved }: { flow: FlowFileSummary; onClose: () => void; onSaved: (flow: FlowFileSummary) => void }) {
  const t = useT();
  const [title, setTitle] = useState(flow.title ?? '');
  const [description, setDescription] = useState(flow.description ?? '');
  const [tags, setTags] = useState((flow.tags ?? []).join(', '));
  const [cover, setCover] = useState<Cover>({ path: flow.coverImage ?? null, auto: !!flow.coverAuto, version: flow.coverVersion ?? 0 });
  const [busy, setBusy] = useState<'' | 'last' | 'page' | 'save'>('');
  const [error, setError] = useState('');
  const [library, setLibrary] = useState<LibraryItem[] | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);

  const capture = async (which: 'last' | 'page') => {
    setBusy(which);
    setError('');
    try {
      let path: string;
      if (which === 'last') {
        const page = await workerRoutes.listExecutions({ flow_id: flow.id, status: 'done', limit: 1 });
        const run = page.executions[0];
        if (!run) {
          setError('Flow này chưa chạy thành công lần nào để lấy ảnh.');
          return;
        }
        path = (await workerRoutes.promoteCover(run.run_id, flow.id)).path;
      } else {
        const profileId = await invoke<string | null>('get_active_profile_id').catch(() => null);
        path = (await workerRoutes.captureFlowCover(flow.id, { profileId: profileId ?? null, headless: true })).path;
      }
      setCover({ path, auto: true, version: Math.floor(Date.now() / 1000) });
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy('');
    }
  };

  const openLibrary = async () => {
    setPickerOpen(true);
    if (library !== null) return;
    try {
      const items = await invoke<LibraryItem[]>('list_library_items');
      setLibrary(Array.isArray(items) ? items : []);
    } catch {
      setLibrary([]);
    }
  };

  const save = async () => {
    setBusy('save');
    setError('');
    const trimmedTitle = title.trim();
    const trimmedDescription = description.trim();
    const tagList = parseTags(tags);
    const coverImage = cover.path === null ? null : cover.auto ? 'zolta:cover' : cover.path;
    try {
      await invoke('save_flow_meta', {
        flowId: flow.id,
        title: trimmedTitle || null,
        description: trimmedDescription || null,
        tags: tagList,
        coverImage,
      });
      onSaved({
        ...flow,
        title: trimmedTitle || (null as unknown as string),
        description: trimmedDescription || null,
        tags: tagList,
        coverImage: cover.path,
        coverAuto: cover.path !== null && cover.auto,
        coverVersion: cover.version,
      });
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy('');
    }
  };

  const images = (library ?? []).filter((item) => item.mediaType === 'image');
  return (
    <Modal level="screen"
      title="Sửa thông tin workflow"
      onClose={onClose}
      testId="edit-info-dialog"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="zs-btn primary" disabled={busy !== ''} onClick={() => void save()}>
            {busy === 'save' ? 'Saving...' : 'Save'}
          </button>
        </>
      }
    >
      <label className="zs-field">
        <span>ID (không sửa được)</span>
        <input className="zs-input" value={flow.id} readOnly />
      </label>
      <label className="zs-field">
        <span>Tên hiển thị</span>
        <input className="zs-input" data-testid="edit-title" placeholder={flow.id} value={title} onChange={(event) => setTitle(event.target.value)} />
      </label>
      <label className="zs-field">
        <span>Mô tả</span>
        <textarea className="zs-textarea" rows={3} placeholder="Workflow này làm gì?" value={description} onChange={(event) => setDescription(event.target.value)} />
      </label>
      <label className="zs-field">
        <span>Thẻ (cách nhau bằng dấu phẩy)</span>
        <input className="zs-input" data-testid="edit-tags" placeholder="ví dụ: ai, browser, đăng bài" value={tags} onChange={(event) => setTags(event.target.value)} />
      </label>
      <div className="zs-field">
        <span>Ảnh bìa</span>
        {cover.path && (
          <div className="zs-cover-preview">
            <FlowCover flow={flow} image={cover.path} version={cover.version} imageStyle={{ maxHeight: 120, objectFit: 'contain' }} />
          </div>
        )}
        <div className="zs-toolbar">
          <button type="button" className="zs-btn" disabled={busy !== ''} onClick={() => void capture('last')}>
            {busy === 'last' ? 'Đang lấy…' : 'Chụp từ lần chạy gần nhất'}
          </button>
          <button type="button" className="zs-btn" disabled={busy !== ''} onClick={() => void capture('page')}>
            {busy === 'page' ? 'Đang chụp…' : 'Chụp từ trang web'}
          </button>
          <button type="button" className="zs-btn" disabled={busy !== ''} onClick={() => void openLibrary()}>
            Chọn từ thư viện
          </button>
          {cover.path && (
            <button type="button" className="zs-btn" onClick={() => setCover({ path: null, auto: false, version: 0 })}>
              Xoá bìa
            </button>
          )}
        </div>
        {pickerOpen && (
          <div className="zs-media-grid">
            {library === null ? (
              <span>{t('common.loading')}</span>
            ) : images.length === 0 ? (
              <span>No images in library</span>
            ) : (
              images.map((item) => (
                <button
                  type="button"
                  key={item.path}
                  className="zs-media-item"
                  onClick={() => {
                    setCover({ path: item.path, auto: false, version: 0 });
                    setPickerOpen(false);
                  }}
                >
                  <div className="zs-media-thumb">
                    <img src={coverAddress(item.path, 0) ?? ''} alt="" />
                  </div>
                  <div className="zs-media-name">{item.fileName}</div>
                </button>
              ))
            )}
          </div>
        )}
      </div>
      {error && <div className="zs-error-line" data-testid="edit-error">{error}</div>}
    </Modal>
  );
}

export function DeleteDialog({ flow, onCancel, onConfirm }: { flow: FlowFileSummary; onCancel: () => void; onConfirm: () => void }) {
  return (
    <Modal level="screen"
      title="Xoá workflow"
      onClose={onCancel}
      testId="delete-dialog"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={onCancel}>
            Huỷ
          </button>
          <button type="button" className="zs-btn primary danger" onClick={onConfirm}>
            Xoá
          </button>
        </>
      }
    >
      <div>Xoá “{displayTitle(flow)}”?</div>
      <div className="zs-card-sub">
        File flow bị xoá khỏi đĩa, không khôi phục được. Kết quả đã chạy và file đã tải về vẫn giữ nguyên.
      </div>
    </Modal>
  );
}

export function AiDialog({ onClose, onOpenSettings }: { onClose: () => void; onOpenSettings: () => void }) {
  const t = useT();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [enabling, setEnabling] = useState(false);
  const [error, setError] = useState('');
  const [goal, setGoal] = useState('');
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let shown = true;
    invoke<boolean>('get_mcp_enabled').then(
      (value) => shown && setEnabled(Boolean(value)),
      (failure) => shown && setError(errorText(failure)),
    );
    return () => {
      shown = false;
    };
  }, []);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const enable = async () => {
    setEnabling(true);
    setError('');
    try {
      setEnabled(Boolean(await invoke<boolean>('set_mcp_enabled', { enabled: true })));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setEnabling(false);
    }
  };

  const prompt = t('wf.ai.step2.promptTemplate', { goal: goal.trim() || t('wf.ai.step2.promptGoalFallback') });
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(prompt);
      setCopied(true);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <Modal level="screen"
      title={t('wf.ai.title')}
      onClose={onClose}
      testId="ai-dialog"
      footer={
        <button type="button" className="zs-btn" onClick={onClose}>
          {t('common.close')}
        </button>
      }
    >
      {enabled === null && !error && <div>{t('common.loading')}</div>}
      {enabled === false && (
        <>
          <div>{t('wf.ai.step1.desc')}</div>
          <div className="zs-toolbar">
            <button type="button" className="zs-btn primary" disabled={enabling} onClick={() => void enable()}>
              {enabling ? t('wf.ai.step1.enabling') : t('wf.ai.step1.enable')}
            </button>
            <button type="button" className="zs-btn" onClick={onOpenSettings}>
              {t('wf.ai.step1.openSettings')}
            </button>
          </div>
        </>
      )}
      {enabled === true && (
        <>
          <div>{t('wf.ai.step2.desc')}</div>
          <label className="zs-field">
            <span>{t('wf.ai.step2.goalLabel')}</span>
            <input className="zs-input" placeholder={t('wf.ai.step2.goalPlaceholder')} value={goal} onChange={(event) => setGoal(event.target.value)} />
          </label>
          <label className="zs-field">
            <span>{t('wf.ai.step2.promptLabel')}</span>
            <textarea className="zs-textarea" rows={2} readOnly value={prompt} data-testid="ai-prompt" />
          </label>
          <div className="zs-toolbar">
            <button type="button" className="zs-btn" onClick={() => void copy()}>
              {copied ? 'Đã copy' : 'Copy'}
            </button>
          </div>
          <div className="zs-card-sub">{t('wf.ai.step2.hint')}</div>
        </>
      )}
      {error && <div className="zs-error-line">{error}</div>}
    </Modal>
  );
}
