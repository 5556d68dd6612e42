// The AI API tab of the API screen: the /v1 switch, the models the worker offers (each opening its flow), and
// how to connect an OpenAI-compatible client. Its texts are fixed Vietnamese.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { openFlowFromSettings } from '../../shell/store';
import type { RestApiInfo } from '../../shell/types';
import { workerRoutes } from '../../worker/routes';
import { Toggle } from '../settings/parts';
import { FALLBACK_MODEL, aiBaseAddress, aiPythonExample, readModels, type AiModel } from './apiExamples';
import { CopyButton } from './CopyButton';
import { Icon } from '../../shell/Icon';

export interface AiApiTabProps {
  info: RestApiInfo;
  aiEnabled: boolean;
  setAiEnabled: (on: boolean) => Promise<void>;
  // The worker's model list (tests replace it).
  loadModels?: () => Promise<unknown>;
  openFlow?: (flowId: string) => void;
}

const loadFromWorker = () => workerRoutes.models();
const openInRunner = (flowId: string) => void openFlowFromSettings(flowId);

type ModelList = { state: 'loading' } | { state: 'failed'; message: string } | { state: 'loaded'; models: AiModel[] };

function ModelTable({ list, openFlow }: { list: ModelList | null; openFlow: (flowId: string) => void }) {
  if (!list || list.state === 'loading') return null;
  if (list.state === 'failed')
    return (
      <p className="small error" data-testid="models-error">
        {list.message}
      </p>
    );
  if (list.models.length === 0)
    return <p className="small muted">Chưa có model. Bật API và tạo flow có block API (skill quorvex-designer).</p>;
  return (
    <table className="data-table" data-testid="models-table">
      <thead>
        <tr>
          <th>Model ID</th>
          <th>Surface</th>
          <th>Flow</th>
        </tr>
      </thead>
      <tbody>
        {list.models.map((model) => (
          <tr key={model.id} data-model={model.id}>
            <td className="mono">{model.id}</td>
            <td>{model.surface ? <span className={model.surface === 'chat' ? 'chip chip-ok' : 'chip'}>{model.surface}</span> : '—'}</td>
            <td>
              {model.flow ? (
                <button type="button" className="link-btn" title="Mở flow trong Runner" onClick={() => openFlow(model.flow!)}>
                  {model.flow}
                </button>
              ) : (
                '—'
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function AiApiTab({ info, aiEnabled, setAiEnabled, loadModels = loadFromWorker, openFlow = openInRunner }: AiApiTabProps) {
  const [busy, setBusy] = useState(false);
  const [list, setList] = useState<ModelList | null>(null);
  const shown = useRef(true);
  const base = aiBaseAddress(info.baseUrl);

  const load = useCallback(async () => {
    setList({ state: 'loading' });
    try {
      const models = readModels(await loadModels());
      if (shown.current) setList({ state: 'loaded', models });
    } catch (failure) {
      if (shown.current) setList({ state: 'failed', message: errorText(failure) || 'Không tải được model list' });
    }
  }, [loadModels]);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  // Loaded when the tab is shown with the AI API on, and again whenever it is switched on.
  useEffect(() => {
    if (aiEnabled) void load();
  }, [aiEnabled, load]);

  const firstModel = list?.state === 'loaded' && list.models.length > 0 ? list.models[0].id : FALLBACK_MODEL;
  const example = aiPythonExample(base, firstModel);
  return (
    <div className="api-models">
      <section className="settings-group">
        <div className="api-topbar">
          <Icon name="smart_toy" className={aiEnabled ? 'api-ai-on' : undefined} />
          <strong>AI API {aiEnabled ? '— BẬT' : '— TẮT'}</strong>
          <span title={aiEnabled ? 'Tắt AI API' : 'Bật AI API'}>
            <Toggle
              on={aiEnabled}
              disabled={busy}
              label={aiEnabled ? 'Tắt AI API' : 'Bật AI API'}
              onChange={(next) => {
                setBusy(true);
                void setAiEnabled(next).finally(() => setBusy(false));
              }}
            />
          </span>
          {busy && <span className="small muted">Đang áp dụng…</span>}
          <span className={aiEnabled ? 'chip chip-ok' : 'chip'}>{aiEnabled ? '/v1/* đang mở' : '/v1/* khoá (403)'}</span>
        </div>
        {aiEnabled ? (
          <p className="small">Cho phép gọi ChatGPT/Gemini bạn đang đăng nhập qua /v1/* (OpenAI-compatible). Chọn profile ở tab API Keys.</p>
        ) : (
          <p className="small api-warn">
            ⚠️ Riêng biệt với API Server. Bật để mở /v1/* — caller có key sẽ điều khiển tài khoản AI bạn đang đăng nhập. Mặc định TẮT cho an toàn.
          </p>
        )}
      </section>
      {aiEnabled && (
        <section className="settings-group" data-testid="ai-models">
          <div className="api-topbar">
            <h2 className="settings-group-label">Models khả dụng</h2>
            <button type="button" className="btn btn-secondary btn-sm" disabled={list?.state === 'loading'} onClick={() => void load()}>
              {list?.state === 'loading' ? 'Đang tải…' : 'Làm mới'}
            </button>
          </div>
          <ModelTable list={list} openFlow={openFlow} />
        </section>
      )}
      <section className="settings-group" data-testid="ai-connect">
        <h2 className="settings-group-label">Kết nối (OpenAI-compatible)</h2>
        <div className="api-field-row">
          <span>Base URL</span>
          <code className="mono">{base || '—'}</code>
          <CopyButton text={base} label="Copy" copiedLabel="Đã copy" of="Base URL" />
        </div>
        <ol className="api-steps small">
          <li>
            Copy Base URL ở trên, dán vào ô <code>base_url</code> (hoặc “API endpoint”) của client.
          </li>
          <li>
            Đặt <code>api_key</code> là khoá ở tab API Keys.
          </li>
          <li>
            Chọn một Model ID trong bảng, ví dụ <code>{firstModel}</code>.
          </li>
        </ol>
        <p className="small muted">
          Chỉ dán tới <code>…/v1</code> — client tự thêm <code>/chat/completions</code>, đừng thêm gì phía sau.
        </p>
        <div className="api-code-block">
          <pre className="api-code" data-testid="ai-python-example" role="region" aria-label="Python (openai SDK)" tabIndex={0}>
            {example}
          </pre>
          <CopyButton text={example} label="Copy" copiedLabel="Đã copy" of="Python (openai SDK)" />
        </div>
      </section>
      <p className="small muted api-note">
        Thêm model = tạo flow mới có block API (skill quorvex-designer). Mỗi flow expose một model ID cho OpenAI client gọi.
      </p>
    </div>
  );
}
