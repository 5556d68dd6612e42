// The Proxies page: saved proxies with a search, the add/edit dialog, deletion and connection tests.
import { useEffect, useRef, useState } from 'react';
import { dialog, errorText, invoke } from '../../bridge';
import { useT } from '../../i18n';
import { useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import type { ProfileEntry, ProxyEntry } from '../../shell/types';
import { workerRoutes, type ProxyTestResult, type ProxyTestTarget } from '../../worker/routes';
import '../screens.css';
import { Modal } from '../workflows/Modal';
import { EMPTY_FORM, TEST_ERROR_CODES, changesAddress, cleanPort, filterProxies, formOf, joinServer, splitServer, typeHost, type ProxyForm } from './proxyForm';
import { Icon } from '../../shell/Icon';
import { TableScroll } from '../TableScroll';

const showError = (error: unknown) => useToastStore.getState().push('error', 'Có lỗi xảy ra', errorText(error));

type TestState = { running: true } | { running: false; result: ProxyTestResult };

function TestLine({ state }: { state: TestState | undefined }) {
  const t = useT();
  if (!state) return null;
  if (state.running) return <div className="zs-card-sub">{t('proxy.test.running')}</div>;
  const { result } = state;
  if (result.ok)
    return (
      <div style={{ color: '#1d7a3c', fontSize: 12 }} data-testid="proxy-test-ok">
        {t('proxy.test.ok', { ip: result.ip ?? '', ms: result.latency_ms ?? '' })}
      </div>
    );
  const code = result.error_code ?? '';
  return (
    <div className="zs-error-line" style={{ fontSize: 12 }} data-testid="proxy-test-error">
      {TEST_ERROR_CODES.includes(code) ? t(`proxy.test.err.${code}`) : result.message}
    </div>
  );
}

export default function ProxiesScreen() {
  const t = useT();
  const proxies = useShellStore((state) => state.proxies);
  const profiles = useShellStore((state) => state.profiles);
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<ProxyEntry | 'new' | null>(null);
  const [deleting, setDeleting] = useState<ProxyEntry | null>(null);
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const shown = filterProxies(proxies, query);

  const users = (proxy: ProxyEntry) => profiles.filter((profile) => profile.proxyId === proxy.id);

  const test = async (proxy: ProxyEntry) => {
    setTests((current) => ({ ...current, [proxy.id]: { running: true } }));
    const result = await workerRoutes.testProxy({ proxy_id: proxy.id });
    setTests((current) => ({ ...current, [proxy.id]: { running: false, result } }));
  };

  const remove = async (proxy: ProxyEntry) => {
    try {
      await invoke('delete_proxy', { id: proxy.id });
      const store = useShellStore.getState();
      store.setProxies(store.proxies.filter((item) => item.id !== proxy.id));
      store.setProfiles(store.profiles.map((profile) => (profile.proxyId === proxy.id ? { ...profile, proxyId: null } : profile)));
    } catch (failure) {
      showError(failure);
    } finally {
      setDeleting(null);
    }
  };

  return (
    <div className="zs-screen" data-testid="proxies">
      <div className="zs-head">
        <h2>{t('proxy.title')}</h2>
        <div className="zs-spacer" />
        <button type="button" className="zs-btn primary" onClick={() => setEditing('new')}>
          {t('proxy.add')}
        </button>
      </div>
      {proxies.length > 0 && (
        <div className="zs-toolbar">
          <input className="zs-input" type="search" placeholder={t('proxy.searchPlaceholder')} value={query} onChange={(event) => setQuery(event.target.value)} />
          <span className="zs-card-sub">{shown.length}</span>
        </div>
      )}
      {proxies.length === 0 ? (
        <div className="zs-empty">{t('proxy.empty')}</div>
      ) : shown.length === 0 ? (
        <div className="zs-empty">{t('proxy.empty.search', { query: query.trim() })}</div>
      ) : (
        <TableScroll label={t('proxy.table')}>
        <table className="zs-table" data-testid="proxy-table">
          <thead>
            <tr>
              <th>{t('proxy.col.name')}</th>
              <th>{t('proxy.col.protocol')}</th>
              <th>{t('proxy.col.server')}</th>
              <th>{t('proxy.col.usedBy')}</th>
              <th>{t('proxy.col.notes')}</th>
              <th>
                <span className="visually-hidden">{t('common.actions')}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {shown.map((proxy) => {
              const count = users(proxy).length;
              return (
                <tr key={proxy.id} data-proxy-id={proxy.id}>
                  <td>
                    <strong>{proxy.name}</strong>
                  </td>
                  <td>
                    <span className="zs-pill">{(proxy.protocol ?? '').toUpperCase()}</span>
                  </td>
                  <td>
                    <code>{proxy.server}</code>
                    <TestLine state={tests[proxy.id]} />
                  </td>
                  <td>{count > 0 ? t('proxy.usedBy.count', { count }) : t('proxy.usedBy.none')}</td>
                  <td>{proxy.notes || '—'}</td>
                  <td style={{ whiteSpace: 'nowrap' }}>
                    <button
                      type="button"
                      className="zs-icon-btn"
                      title={t('proxy.test.btn')}
                      aria-label={t('proxy.named', { action: t('proxy.test.btn'), name: proxy.name })}
                      disabled={tests[proxy.id]?.running === true}
                      onClick={() => void test(proxy)}
                    >
                      <Icon name="network_check" />
                    </button>
                    <button type="button" className="zs-btn" aria-label={t('proxy.named', { action: t('common.edit'), name: proxy.name })} onClick={() => setEditing(proxy)}>
                      {t('common.edit')}
                    </button>
                    <button
                      type="button"
                      className="zs-icon-btn"
                      title={t('common.delete')}
                      aria-label={t('proxy.named', { action: t('common.delete'), name: proxy.name })}
                      onClick={() => setDeleting(proxy)}
                    >
                      <Icon name="delete" />
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        </TableScroll>
      )}
      {editing && <ProxyDialog proxy={editing === 'new' ? null : editing} profiles={profiles} onClose={() => setEditing(null)} />}
      {deleting && (
        <Modal
          title="Delete Proxy"
          onClose={() => setDeleting(null)}
          footer={
            <>
              <button type="button" className="zs-btn" onClick={() => setDeleting(null)}>
                Cancel
              </button>
              <button type="button" className="zs-btn primary danger" onClick={() => void remove(deleting)}>
                Delete
              </button>
            </>
          }
        >
          <div>
            Are you sure you want to delete proxy <strong>{deleting.name}</strong>?
          </div>
          <div className="zs-card-sub">Profiles using this proxy will have their proxy cleared.</div>
        </Modal>
      )}
    </div>
  );
}

// The add/edit dialog. Its texts are fixed English labels.
export function ProxyDialog({ proxy, profiles, onClose, onCreated }: { proxy: ProxyEntry | null; profiles: ProfileEntry[]; onClose: () => void; onCreated?: (proxy: ProxyEntry) => void }) {
  const t = useT();
  const initial = proxy ? formOf(proxy) : EMPTY_FORM;
  const [form, setForm] = useState<ProxyForm>(initial);
  const [host, setHost] = useState(() => splitServer(initial.server).host);
  const [port, setPort] = useState(() => splitServer(initial.server).port);
  const [saving, setSaving] = useState(false);
  const [testState, setTestState] = useState<{ key: string; state: TestState } | null>(null);
  const portField = useRef<HTMLInputElement | null>(null);
  const nameField = useRef<HTMLInputElement | null>(null);
  useEffect(() => nameField.current?.focus(), []);

  const setServer = (nextHost: string, nextPort: string) => {
    setHost(nextHost);
    setPort(nextPort);
    setForm((current) => ({ ...current, server: joinServer(nextHost, nextPort) }));
  };
  const testKey = `${form.protocol}\n${form.server}\n${form.username}\n${form.password}`;

  const runTest = async () => {
    const key = testKey;
    setTestState({ key, state: { running: true } });
    const target: ProxyTestTarget = { protocol: form.protocol, server: form.server, username: form.username, password: form.password };
    const result = await workerRoutes.testProxy(target);
    setTestState((current) => (current?.key === key ? { key, state: { running: false, result } } : current));
  };

  const save = async () => {
    const name = form.name.trim();
    const server = form.server.trim();
    if (!name || !server) return;
    setSaving(true);
    try {
      if (proxy) {
        if (changesAddress(proxy, form)) {
          const latest = ((await invoke<ProfileEntry[]>('list_profiles')) ?? profiles).filter((profile) => profile.proxyId === proxy.id);
          if (latest.length > 0) {
            const accepted = await dialog.confirm(t('proxy.confirmEditInUse', { count: latest.length, names: latest.map((profile) => profile.name).join(', ') }), {
              title: t('proxy.confirmTitle'),
              kind: 'warning',
              okLabel: t('proxy.confirmOk'),
              cancelLabel: t('common.cancel'),
            });
            if (!accepted) return;
          }
        }
        const updated = await invoke<ProxyEntry>('update_proxy', { id: proxy.id, ...form, server: form.server });
        const store = useShellStore.getState();
        store.setProxies(store.proxies.map((item) => (item.id === proxy.id ? updated : item)));
      } else {
        const created = await invoke<ProxyEntry>('create_proxy', {
          name: form.name,
          server: form.server,
          username: form.username || null,
          password: form.password || null,
          protocol: form.protocol,
          notes: form.notes || null,
        });
        const store = useShellStore.getState();
        store.setProxies([...store.proxies, created]);
        onCreated?.(created);
      }
      onClose();
    } catch (failure) {
      showError(failure);
    } finally {
      setSaving(false);
    }
  };

  const shownTest = testState && testState.key === testKey ? testState.state : undefined;
  const testing = testState?.state.running === true;
  const text = (field: keyof ProxyForm) => (event: React.ChangeEvent<HTMLInputElement | HTMLSelectElement>) => setForm({ ...form, [field]: event.target.value });
  return (
    <Modal
      title={proxy ? 'Edit Proxy' : 'Add Proxy'}
      onClose={onClose}
      testId="proxy-dialog"
      footer={
        <>
          <button type="button" className="zs-btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="zs-btn primary" data-testid="proxy-save" disabled={saving || !form.name.trim() || !host.trim() || !port} onClick={() => void save()}>
            {saving ? 'Saving...' : proxy ? 'Save Changes' : 'Add Proxy'}
          </button>
        </>
      }
    >
      <label className="zs-field">
        <span>Name</span>
        <input ref={nameField} className="zs-input" data-field="name" placeholder="VD: US Proxy 1" value={form.name} onChange={text('name')} />
      </label>
      <label className="zs-field">
        <span>Protocol</span>
        <select className="zs-select" data-field="protocol" value={form.protocol} onChange={text('protocol')}>
          <option value="http">HTTP</option>
          <option value="https">HTTPS</option>
          <option value="socks5">SOCKS5</option>
        </select>
      </label>
      <div className="zs-toolbar">
        <label className="zs-field" style={{ flex: 1 }}>
          <span>Host</span>
          <input
            className="zs-input"
            data-field="host"
            placeholder="103.38.247.81"
            value={host}
            onChange={(event) => {
              const typed = typeHost(event.target.value, port);
              setServer(typed.host, typed.port);
              if (typed.focusPort) portField.current?.focus();
            }}
          />
        </label>
        <label className="zs-field" style={{ width: 110 }}>
          <span>Port</span>
          <input ref={portField} className="zs-input" data-field="port" inputMode="numeric" placeholder="30081" value={port} onChange={(event) => setServer(host, cleanPort(event.target.value))} />
        </label>
      </div>
      <label className="zs-field">
        <span>Username (optional)</span>
        <input className="zs-input" data-field="username" value={form.username} onChange={text('username')} />
      </label>
      <label className="zs-field">
        <span>Password (optional)</span>
        <input className="zs-input" data-field="password" type="password" value={form.password} onChange={text('password')} />
      </label>
      <label className="zs-field">
        <span>Notes (optional)</span>
        <input className="zs-input" data-field="notes" placeholder="VD: US residential" value={form.notes} onChange={text('notes')} />
      </label>
      <div className="zs-toolbar">
        <button type="button" className="zs-btn" disabled={testing || !host.trim() || !port} onClick={() => void runTest()}>
          {testing ? t('proxy.test.running') : t('proxy.test.btn')}
        </button>
        {shownTest && !shownTest.running && <TestLine state={shownTest} />}
      </div>
    </Modal>
  );
}
