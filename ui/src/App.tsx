import { useEffect, useState } from 'react';
import { Subscriptions, app, errorText, invoke, type EventRecord } from './bridge';

// The application events the interface follows; the screens that respond to them come later.
export const APPLICATION_EVENTS = [
  'runner-event',
  'queue-state-changed',
  'queue-task-detail',
  'queue-desktop-notify',
  'flow-covers-updated',
  'zolta-login-processing',
  'zolta-login-complete',
  'zolta-login-error',
  'zolta-logout-complete',
  'zolta-open-login',
  'zolta-open-store',
  'zolta-open-feedback',
] as const;

const MAX_EVENTS_SHOWN = 50;

type Loaded = { state: 'loading' } | { state: 'ok'; value: string } | { state: 'error'; message: string };

function useCommandText(load: () => Promise<string>): Loaded {
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });
  useEffect(() => {
    let shown = true;
    load().then(
      (value) => shown && setLoaded({ state: 'ok', value }),
      (error) => shown && setLoaded({ state: 'error', message: errorText(error) }),
    );
    return () => {
      shown = false;
    };
  }, [load]);
  return loaded;
}

const loadPlatform = () => invoke<string>('get_platform');

function LoadedText({ loaded, testId }: { loaded: Loaded; testId: string }) {
  if (loaded.state === 'loading') return <span data-testid={testId} data-state="loading">…</span>;
  if (loaded.state === 'error')
    return (
      <span data-testid={testId} data-state="error" className="error">
        {loaded.message}
      </span>
    );
  return (
    <span data-testid={testId} data-state="ok">
      {loaded.value}
    </span>
  );
}

// Until the screens exist the application root shows what the bridge delivers: the platform, the version
// and every application event it receives.
export default function App() {
  const platform = useCommandText(loadPlatform);
  const version = useCommandText(app.getVersion);
  const [events, setEvents] = useState<EventRecord[]>([]);
  const [listening, setListening] = useState(false);

  useEffect(() => {
    const subscriptions = new Subscriptions();
    const registrations = APPLICATION_EVENTS.map((name) =>
      subscriptions.listen(name, (record) => setEvents((shown) => [record, ...shown].slice(0, MAX_EVENTS_SHOWN))),
    );
    let shown = true;
    Promise.all(registrations).then((accepted) => shown && setListening(accepted.every(Boolean)));
    return () => {
      shown = false;
      subscriptions.dispose();
    };
  }, []);

  return (
    <main className="bridge-page">
      <header>
        <img src="/zolta.svg" alt="" width={36} height={36} />
        <h1>Zolta</h1>
      </header>
      <dl>
        <dt>Platform</dt>
        <dd>
          <LoadedText loaded={platform} testId="platform" />
        </dd>
        <dt>Version</dt>
        <dd>
          <LoadedText loaded={version} testId="version" />
        </dd>
      </dl>
      <section>
        <h2>
          <span className="material-symbols-outlined">notifications</span> Events
        </h2>
        <ol data-testid="events" data-listening={listening}>
          {events.map((record) => (
            <li key={`${record.id}-${record.event}`} data-event={record.event}>
              <code>{record.event}</code> <span className="mono">{JSON.stringify(record.payload)}</span>
            </li>
          ))}
        </ol>
      </section>
    </main>
  );
}
