// The Engines page: the browser engines a profile can use with their live status, and a settings panel per
// engine (address and key of outside managers, the one-button install, auto-launch of the client).
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { useT } from '../../i18n';
import { useModalLayer } from '../dialogs/modalLayer';
import { workerRoutes, type EngineProfile, type EngineRequest } from '../../worker/routes';
import '../screens.css';
import '../browsers/browsers.css';
import './engines.css';
import { EngineIcon } from '../browsers/BrowsersScreen';
import { PASS_AFTER_REACHED_MS, PASS_AFTER_UNREACHABLE_MS, installButtonLabel, installEngine, runStatusPass, type InstallProgress } from './engineChecks';
import { ENGINES, effectiveConfig, useEngineStore, type EngineDefinition, type EngineStatus } from './engineStore';

const STATUS_LABELS: Readonly<Record<EngineStatus, [string, string]>> = {
  ready: ['Sẵn sàng', 'good'],
  not_configured: ['Chưa cài', ''],
  offline: ['Chưa chạy', 'warn'],
  checking: ['Đang kiểm tra…', ''],
  unknown: ['Chờ worker…', ''],
};

function StatusChip({ status }: { status: EngineStatus }) {
  const [label, tone] = STATUS_LABELS[status] ?? STATUS_LABELS.unknown;
  return (
    <span className={`zs-pill ${tone}`} data-status={status}>
      {label}
    </span>
  );
}

function ResultLine({ result }: { result: { ok: boolean; message: string } | null }) {
  if (!result) return null;
  return (
    <div className={result.ok ? 'ze-result ok' : 'ze-result error'} data-testid="engine-result">
      {result.ok ? '✓' : '✗'} {result.message}
    </div>
  );
}

// The install of the stealth engine keeps its progress in one place, so an install started in the panel
// finishes even when the panel has closed.
let installing = false;
const installListeners = new Set<() => void>();
let installProgress: InstallProgress | null = null;
function notifyInstall() {
  installListeners.forEach((listener) => listener());
}

function CloakInstall({ engine, onPass }: { engine: EngineDefinition; onPass: () => void }) {
  const status = useEngineStore((state) => state.statuses[engine.id] ?? 'unknown');
  const [, setTick] = useState(0);
  const [result, setResult] = useState<{ ok: boolean; message: string } | null>(null);
  useEffect(() => {
    const listener = () => setTick((tick) => tick + 1);
    installListeners.add(listener);
    return () => void installListeners.delete(listener);
  }, []);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const start = async () => {
    if (installing) return;
    installing = true;
    installProgress = null;
    notifyInstall();
    const before = useEngineStore.getState().statuses[engine.id] ?? 'unknown';
    useEngineStore.getState().setStatus(engine.id, 'checking');
    const outcome = await installEngine(engine.id, (progress) => {
      installProgress = progress;
      notifyInstall();
    });
    installing = false;
    notifyInstall();
    // An install another page has under way says nothing of the engine yet.
    useEngineStore.getState().setStatus(engine.id, outcome.ok ? 'ready' : outcome.elsewhere ? before : 'offline');
    if (mounted.current) setResult(outcome);
    if (outcome.ok) onPass();
  };
  const disabled = installing || status === 'ready' || status === 'unknown' || status === 'checking';
  const progress = installProgress;
  return (
    <section className="ze-section">
      <h3>Cài đặt</h3>
      <button type="button" className="zs-btn primary" data-action="install" disabled={disabled} onClick={() => void start()}>
        {installButtonLabel(installing, progress, status)}
      </button>
      {installing && (
        <div className="ze-progress" data-testid="install-progress">
          <div className="ze-bar">
            <div style={{ width: `${Math.max(0, Math.min(100, progress?.pct ?? 0))}%` }} />
          </div>
          <div className="zs-card-sub">
            {progress?.message || 'Đang chuẩn bị…'}
            {(progress?.downloaded_mb ?? 0) > 0 && ` (${progress?.downloaded_mb} MB)`}
          </div>
          <div className="zs-card-sub">
            Tải về <code>~/.zizezurarodo</code> — đừng đóng app.
          </div>
        </div>
      )}
      <ResultLine result={result} />
    </section>
  );
}

function Configuration({ engine, onPass }: { engine: EngineDefinition; onPass: () => void }) {
  // The selector returns the stored entry itself: a freshly merged object would never compare equal.
  const stored = effectiveConfig({ [engine.id]: useEngineStore((state) => state.configs[engine.id]) ?? {} }, engine.id);
  const [apiUrl, setApiUrl] = useState(stored.apiUrl);
  const [apiKey, setApiKey] = useState(stored.apiKey);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; message: string } | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [synced, setSynced] = useState<EngineProfile[] | null>(null);
  const [syncError, setSyncError] = useState('');

  const saveAndTest = async () => {
    setTesting(true);
    useEngineStore.getState().setConfig(engine.id, { apiUrl, apiKey });
    useEngineStore.getState().setStatus(engine.id, 'checking');
    const reply = await workerRoutes.engineTestConnection({ engine_id: engine.id, api_url: apiUrl, api_key: apiKey });
    setResult({ ok: reply.ok, message: reply.message ?? '' });
    useEngineStore.getState().setStatus(engine.id, reply.ok ? 'ready' : 'offline');
    setTesting(false);
    if (reply.ok) onPass();
  };

  const sync = async () => {
    setSyncing(true);
    setSyncError('');
    try {
      const profiles = await workerRoutes.engineListProfiles({ engine_id: engine.id, api_url: apiUrl, api_key: apiKey });
      setSynced(profiles);
      useEngineStore.getState().setRemoteProfiles(engine.id, profiles);
    } catch (error) {
      setSynced(null);
      setSyncError(errorText(error) || 'Sync failed');
    } finally {
      setSyncing(false);
    }
  };

  const keyMissing = engine.needsKey && !apiKey.trim();
  return (
    <>
      <section className="ze-section">
        <h3>Configuration</h3>
        <label className="zs-field">
          <span>{engine.urlLabel}</span>
          <input className="zs-input" data-field="api-url" placeholder={effectiveConfig({}, engine.id).apiUrl || 'http://...'} value={apiUrl} onChange={(event) => setApiUrl(event.target.value)} />
        </label>
        {engine.needsKey && (
          <label className="zs-field">
            <span>
              {engine.keyLabel || 'API Key'} <span className="zb-required">*</span>
            </span>
            <input className="zs-input" data-field="api-key" type="password" placeholder="Paste your API key here" value={apiKey} onChange={(event) => setApiKey(event.target.value)} />
          </label>
        )}
        <button type="button" className="zs-btn primary" data-action="save-test" disabled={testing || keyMissing} onClick={() => void saveAndTest()}>
          {testing ? 'Testing...' : 'Save & Test Connection'}
        </button>
        <ResultLine result={result} />
      </section>
      {engine.id === 'adspower' && (
        <section className="ze-section">
          <h3>Profiles</h3>
          <button type="button" className="zs-btn" title="Fetch profiles from AdsPower" disabled={syncing || !apiKey.trim()} onClick={() => void sync()}>
            {syncing ? 'Syncing…' : 'Sync Profiles'}
          </button>
          {syncError && <ResultLine result={{ ok: false, message: syncError }} />}
          {synced && synced.length === 0 && <div className="zs-card-sub">No profiles found in AdsPower.</div>}
          {synced && synced.length > 0 && (
            <table className="zs-table">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>ID</th>
                </tr>
              </thead>
              <tbody>
                {synced.map((profile) => (
                  <tr key={profile.id}>
                    <td>{profile.name}</td>
                    <td>
                      <code>{profile.id}</code>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {synced && synced.length > 0 && (
            <div className="zs-card-sub">
              {synced.length} profile{synced.length === 1 ? '' : 's'} found
            </div>
          )}
        </section>
      )}
    </>
  );
}

function SettingsPanel({ engine, onPass }: { engine: EngineDefinition; onPass: () => void }) {
  const t = useT();
  const status = useEngineStore((state) => state.statuses[engine.id] ?? 'unknown');
  const config = effectiveConfig({ [engine.id]: useEngineStore((state) => state.configs[engine.id]) ?? {} }, engine.id);
  const [launching, setLaunching] = useState(false);
  const [launchResult, setLaunchResult] = useState<{ ok: boolean; message: string } | null>(null);
  const close = () => useEngineStore.getState().selectEngine(null);
  const layer = useModalLayer({ onEscape: close });
  const autoLaunch = async () => {
    setLaunching(true);
    // The address and the key are left out when empty, so the worker falls back to its own defaults.
    const request: Partial<EngineRequest> = { engine_id: engine.id };
    if (config.apiUrl) request.api_url = config.apiUrl;
    if (config.apiKey) request.api_key = config.apiKey;
    const reply = await workerRoutes.engineAutoLaunch(request as EngineRequest);
    setLaunching(false);
    setLaunchResult({ ok: reply.ok, message: reply.message || (reply.ok ? '' : 'Unknown error') });
    if (reply.ok) setTimeout(onPass, 2_000);
  };
  const canLaunch = (engine.id === 'adspower' || engine.id === 'chrome-cdp') && (status === 'offline' || status === 'not_configured');
  return (
    <div className="ze-backdrop" ref={layer} onMouseDown={(event) => event.target === event.currentTarget && close()}>
      <aside className="ze-panel" role="dialog" aria-modal="true" aria-labelledby="engine-panel-title" data-testid="engine-panel">
        <header className="ze-panel-head">
          <EngineIcon engine={engine.id} />
          <div>
            <strong id="engine-panel-title">{engine.name}</strong>
            <div className="zs-card-sub">{engine.vendor}</div>
          </div>
          <div className="zs-spacer" />
          <button type="button" className="zs-icon-btn" aria-label={t('common.close')} data-layer-close onClick={close}>
            ✕
          </button>
        </header>
        <div className="zs-toolbar">
          <StatusChip status={status} />
          <button type="button" className="zs-btn" onClick={onPass}>
            Refresh
          </button>
          {canLaunch && (
            <button type="button" className="zs-btn" title="Detect and auto-launch the engine client" disabled={launching} onClick={() => void autoLaunch()}>
              {launching ? 'Launching…' : 'Auto Launch'}
            </button>
          )}
        </div>
        <ResultLine result={launchResult} />
        <p>{engine.description}</p>
        <section className="ze-section">
          <h3>Install Guide</h3>
          <ol>
            {engine.steps.map((step) => (
              <li key={step}>{step}</li>
            ))}
          </ol>
        </section>
        {engine.id === 'cloak' ? <CloakInstall engine={engine} onPass={onPass} /> : <Configuration key={engine.id} engine={engine} onPass={onPass} />}
      </aside>
    </div>
  );
}

// Runs status passes while the screen is shown: again 60 s after a pass that reached the worker, 3 s after
// one that did not.
export function useStatusPasses(): () => void {
  const [request, setRequest] = useState(0);
  useEffect(() => {
    let ended = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const pass = async () => {
      const reached = await runStatusPass();
      if (ended) return;
      timer = setTimeout(() => void pass(), reached ? PASS_AFTER_REACHED_MS : PASS_AFTER_UNREACHABLE_MS);
    };
    void pass();
    return () => {
      ended = true;
      if (timer) clearTimeout(timer);
    };
  }, [request]);
  return () => setRequest((count) => count + 1);
}

export default function EnginesScreen() {
  const hidden = useEngineStore((state) => state.hidden);
  const statuses = useEngineStore((state) => state.statuses);
  const selected = useEngineStore((state) => state.selectedEngine);
  const [showHidden, setShowHidden] = useState(false);
  const runPass = useStatusPasses();
  const shown = ENGINES.filter((engine) => showHidden || !hidden.includes(engine.id));
  const hiddenCount = ENGINES.filter((engine) => hidden.includes(engine.id)).length;
  const selectedEngine = ENGINES.find((engine) => engine.id === selected && engine.selectable);

  return (
    <div className="zs-screen" data-testid="engines">
      <div className="zs-toolbar">
        <span className="zs-card-sub">Chọn engine để cấu hình và xem trạng thái. Hồ sơ trình duyệt sẽ dùng engine bạn gán cho nó.</span>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn" data-action="recheck" onClick={runPass}>
          Kiểm tra lại
        </button>
        {hiddenCount > 0 && (
          <button type="button" className="zs-btn" data-action="toggle-hidden" onClick={() => setShowHidden((value) => !value)}>
            {showHidden ? 'Ẩn bớt' : `Hiện ${hiddenCount} engine đã ẩn`}
          </button>
        )}
      </div>
      <div className="ze-grid">
        {shown.map((engine) => {
          const isHidden = hidden.includes(engine.id);
          return (
            <div
              key={engine.id}
              className={engine.selectable ? 'ze-card selectable' : 'ze-card'}
              data-engine={engine.id}
              onClick={() => {
                if (!engine.selectable) return;
                useEngineStore.getState().selectEngine(selected === engine.id ? null : engine.id);
              }}
            >
              <div className="ze-card-head">
                <EngineIcon engine={engine.id} />
                <div>
                  <strong>{engine.name}</strong>
                  <div className="zs-card-sub">{engine.vendor}</div>
                </div>
                <div className="zs-spacer" />
                {engine.selectable ? (
                  <button
                    type="button"
                    className="zs-btn"
                    title={isHidden ? 'Hiện lại engine này' : 'Ẩn engine này khỏi danh sách'}
                    aria-label={`${isHidden ? 'Hiện' : 'Ẩn'} ${engine.name}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      useEngineStore.getState().toggleHidden(engine.id);
                    }}
                  >
                    {isHidden ? 'Hiện' : 'Ẩn'}
                  </button>
                ) : (
                  <span className="zs-pill">Sắp có</span>
                )}
              </div>
              {engine.badge && <span className={`zs-pill ${engine.badge.tone === 'warning' ? 'warn' : 'accent'}`}>{engine.badge.text}</span>}
              <p>{engine.description}</p>
              {engine.warning && <div className="zs-notice warn">{engine.warning}</div>}
              <div className="ze-card-foot">
                {engine.selectable ? (
                  <>
                    <StatusChip status={statuses[engine.id] ?? 'unknown'} />
                    {/* The card opens its panel on a click anywhere; this button is its way in for the keyboard. */}
                    <button
                      type="button"
                      className="zs-btn"
                      data-action="configure"
                      aria-label={`Cấu hình ${engine.name}`}
                      aria-haspopup="dialog"
                      onClick={(event) => {
                        event.stopPropagation();
                        useEngineStore.getState().selectEngine(engine.id);
                      }}
                    >
                      Cấu hình →
                    </button>
                  </>
                ) : (
                  <span className="zs-card-sub">Chưa mở đăng ký</span>
                )}
              </div>
            </div>
          );
        })}
      </div>
      {selectedEngine && <SettingsPanel engine={selectedEngine} onPass={runPass} />}
    </div>
  );
}
