// The create-profile dialog. The outside-manager texts are fixed English texts.
import { useEffect, useId, useState } from 'react';
import { errorText } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { workerRoutes, type EngineProfile } from '../../worker/routes';
import { Modal } from '../workflows/Modal';
import { DEFAULT_CONFIGS, effectiveConfig, useEngineStore, type EngineId } from '../engines/engineStore';
import { useBrowsersStore } from './browsersStore';
import { createProfile } from './profileActions';
import { OUTSIDE_MANAGERS } from './profileRows';

// The address a newly chosen engine starts with: the stored API address of an outside manager, else the
// engine's default address.
export function startingUrl(engine: string): string {
  if (OUTSIDE_MANAGERS.has(engine)) {
    const stored = useEngineStore.getState().configs[engine]?.apiUrl;
    if (stored) return stored;
  }
  return DEFAULT_CONFIGS[engine as EngineId]?.apiUrl ?? '';
}

function RemoteProfilePicker({ engine }: { engine: string }) {
  const pending = useBrowsersStore((state) => state.pending);
  const apiKey = useEngineStore((state) => effectiveConfig(state.configs, engine).apiKey);
  const apiUrl = useEngineStore((state) => effectiveConfig(state.configs, engine).apiUrl);
  const [list, setList] = useState<EngineProfile[] | null>(null);
  const [loading, setLoading] = useState(false);
  const label = useId();
  const [error, setError] = useState('');
  useEffect(() => {
    setList(null);
    setError('');
  }, [engine]);

  const load = async () => {
    if (!apiKey) {
      setError('Configure API key in Engines tab first.');
      return;
    }
    setLoading(true);
    setError('');
    try {
      const profiles = await workerRoutes.engineListProfiles({ engine_id: engine, api_url: apiUrl || pending.remoteApiUrl, api_key: apiKey });
      setList(profiles);
      if (profiles.length === 0) setError('No profiles found in this account.');
    } catch (failure) {
      setError(errorText(failure) || 'Failed to fetch profiles');
    } finally {
      setLoading(false);
    }
  };

  return (
    <div className="zs-field">
      <span id={label}>Profile *</span>
      <div className="zs-toolbar">
        <select
          className="zs-select"
          aria-labelledby={label}
          data-field="remote-profile"
          value={pending.remoteProfileId}
          onChange={(event) => {
            const chosen = list?.find((item) => item.id === event.target.value);
            const change: { remoteProfileId: string; name?: string } = { remoteProfileId: event.target.value };
            if (chosen && !pending.name.trim()) change.name = chosen.name ?? '';
            useBrowsersStore.getState().updatePending(change);
          }}
        >
          <option value="">-- Select a profile --</option>
          {(list ?? []).map((item) => (
            <option key={item.id} value={item.id}>
              {item.name ?? item.id}
            </option>
          ))}
        </select>
        <button type="button" className="zs-btn" disabled={loading} onClick={() => void load()}>
          {loading ? 'Loading...' : list ? 'Reload' : 'Load profiles'}
        </button>
      </div>
      {error ? (
        <div className="zs-error-line">{error}</div>
      ) : (
        !list && (
          <div className="zs-card-sub">
            {apiKey ? 'Click "Load profiles" to fetch from your account.' : `Configure ${engine} API key in the Engines tab first.`}
          </div>
        )
      )}
    </div>
  );
}

export function CreateProfileDialog({ onNewProxy }: { onNewProxy: () => void }) {
  const t = useT();
  const pending = useBrowsersStore((state) => state.pending);
  const creating = useBrowsersStore((state) => state.creating);
  const proxies = useShellStore((state) => state.proxies);
  const engine = pending.engine;
  const outside = OUTSIDE_MANAGERS.has(engine);
  const proxyLabel = useId();
  useEffect(() => {
    useBrowsersStore.getState().updatePending({ remoteProfileId: '', remoteApiUrl: startingUrl(engine) });
  }, [engine]);
  // A proxy deleted while the dialog is open stops being its choice.
  useEffect(() => {
    if (pending.proxyId && !proxies.some((proxy) => proxy.id === pending.proxyId)) useBrowsersStore.getState().updatePending({ proxyId: '' });
  }, [proxies, pending.proxyId]);
  const close = () => useBrowsersStore.getState().set({ createOpen: false });
  const blocked = creating || !pending.name.trim() || (outside && !pending.remoteProfileId);

  return (
    <Modal
      title={t('prof.create.title')}
      onClose={close}
      testId="create-profile"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={close}>
            {t('common.cancel')}
          </button>
          <button type="button" className="zs-btn primary" data-action="create" disabled={blocked} onClick={() => void createProfile()}>
            {creating ? t('prof.create.creating') : t('prof.create.submit')}
          </button>
        </>
      }
    >
      <label className="zs-field">
        <span>
          {t('prof.create.name')} <span className="zb-required">*</span>
        </span>
        <input
          className="zs-input"
          data-field="name"
          data-autofocus
          placeholder={t('prof.create.namePh')}
          value={pending.name}
          onChange={(event) => useBrowsersStore.getState().updatePending({ name: event.target.value })}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !blocked) void createProfile();
          }}
        />
      </label>
      {engine === 'chrome-cdp' && (
        <label className="zs-field">
          <span>CDP URL</span>
          <input
            className="zs-input"
            placeholder={DEFAULT_CONFIGS['chrome-cdp'].apiUrl}
            value={pending.remoteApiUrl}
            onChange={(event) => useBrowsersStore.getState().updatePending({ remoteApiUrl: event.target.value })}
          />
        </label>
      )}
      {outside && <RemoteProfilePicker engine={engine} />}
      <div className="zs-field">
        <span id={proxyLabel}>
          Proxy <span className="zs-card-sub">{t('prof.create.optional')}</span>
        </span>
        <div className="zs-toolbar">
          <select
            className="zs-select"
            aria-labelledby={proxyLabel}
            data-field="proxy"
            value={pending.proxyId}
            onChange={(event) => useBrowsersStore.getState().updatePending({ proxyId: event.target.value })}
          >
            <option value="">{t('prof.proxy.noneOption')}</option>
            {proxies.map((proxy) => (
              <option key={proxy.id} value={proxy.id}>
                {proxy.name} ({proxy.server})
              </option>
            ))}
          </select>
          <button type="button" className="zs-btn" data-action="new-proxy" onClick={onNewProxy}>
            {t('prof.create.newProxy')}
          </button>
        </div>
      </div>
    </Modal>
  );
}
