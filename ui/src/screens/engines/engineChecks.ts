// The worker calls of the Engines screen: the status pass over the visible engines and the streamed
// one-button install of the stealth browser engine.
import { errorText } from '../../bridge';
import { t } from '../../i18n';
import { claimFailureText, claimLease, settleLease } from '../../shell/pageLeases';
import { workerClient, type WorkerClient } from '../../worker/client';
import { workerRoutes } from '../../worker/routes';
import { ENGINES, effectiveConfig, useEngineStore, type EngineStatus } from './engineStore';

export const PASS_AFTER_REACHED_MS = 60_000;
export const PASS_AFTER_UNREACHABLE_MS = 3_000;
export const INSTALL_TIMEOUT_MS = 600_000;

export type TestConnection = typeof workerRoutes.engineTestConnection;

// Tests the visible engines one after the other. An outside manager without a key is never tested. When the
// worker cannot be reached every engine of the pass goes back to "unknown" and the pass ends. Resolves with
// whether the worker answered.
export async function runStatusPass(test: TestConnection = workerRoutes.engineTestConnection): Promise<boolean> {
  const store = useEngineStore.getState();
  const engines = ENGINES.filter((engine) => !store.hidden.includes(engine.id));
  for (const engine of engines) {
    const config = effectiveConfig(useEngineStore.getState().configs, engine.id);
    if (engine.needsKey && !config.apiKey.trim()) {
      useEngineStore.getState().setStatus(engine.id, 'not_configured');
      continue;
    }
    useEngineStore.getState().setStatus(engine.id, 'checking');
    const result = await test({ engine_id: engine.id, api_url: config.apiUrl, api_key: config.apiKey });
    if (result.unreachable) {
      for (const each of engines) useEngineStore.getState().setStatus(each.id, 'unknown' as EngineStatus);
      return false;
    }
    useEngineStore.getState().setStatus(engine.id, result.ok ? 'ready' : 'offline');
  }
  return true;
}

// Cuts a byte stream's text into complete lines, keeping an unfinished tail for the next chunk.
export class LineSplitter {
  private tail = '';

  push(chunk: string): string[] {
    const lines = (this.tail + chunk).split('\n');
    this.tail = lines.pop() ?? '';
    return lines;
  }

  finish(): string[] {
    const rest = this.tail;
    this.tail = '';
    return rest ? [rest] : [];
  }
}

export interface InstallProgress {
  stage?: string;
  pct?: number;
  message?: string;
  downloaded_mb?: number;
  ok?: boolean;
}

// Empty and unparsable lines are skipped; each object line replaces the progress.
export function parseProgressLine(line: string): InstallProgress | null {
  if (!line.trim()) return null;
  try {
    const value: unknown = JSON.parse(line);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as InstallProgress) : null;
  } catch {
    return null;
  }
}

export interface InstallOutcome {
  ok: boolean;
  message: string;
  // Another page of the interface installs the engine now: this one started nothing.
  elsewhere?: boolean;
}

// What one page at a time may install (pageLeases.ts): a second install of the same engine, from another tab,
// would download it all again beside the first.
export function engineInstallLock(engineId: string): string {
  return `engine-install:${engineId}`;
}

export function installOutcome(last: InstallProgress | null): InstallOutcome {
  if (last && last.stage === 'done' && last.ok === true) return { ok: true, message: last.message ?? '' };
  return { ok: false, message: last?.message || 'Install failed' };
}

// Posts the install and follows its progress lines until the reply ends, unless another page installs the same
// engine already; the page that installs holds the engine's lock until the install ends. An install whose lock
// could not be claimed starts nothing and fails with the reason.
export async function installEngine(
  engineId: string,
  onProgress: (progress: InstallProgress) => void,
  client: WorkerClient = workerClient,
): Promise<InstallOutcome> {
  const lock = engineInstallLock(engineId);
  const claim = await claimLease(lock);
  if (claim.state === 'held') return { ok: false, message: t('browserInstall.elsewhere'), elsewhere: true };
  if (claim.state !== 'granted') return { ok: false, message: claimFailureText(claim.state) };
  const outcome = await followInstall(engineId, onProgress, client);
  void settleLease(lock, outcome.ok ? 'installed' : 'failed').catch(() => undefined);
  return outcome;
}

async function followInstall(engineId: string, onProgress: (progress: InstallProgress) => void, client: WorkerClient): Promise<InstallOutcome> {
  let response: Response;
  try {
    response = await client.raw(
      '/engine/install',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ engine_id: engineId }) },
      INSTALL_TIMEOUT_MS,
    );
  } catch (error) {
    return { ok: false, message: errorText(error) };
  }
  if (!response.ok) {
    const body = await response.text().catch(() => '');
    return { ok: false, message: `HTTP ${response.status}: ${body || response.statusText}` };
  }
  const splitter = new LineSplitter();
  let last: InstallProgress | null = null;
  const take = (lines: string[]) => {
    for (const line of lines) {
      const progress = parseProgressLine(line);
      if (!progress) continue;
      last = progress;
      onProgress(progress);
    }
  };
  try {
    if (response.body) {
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        take(splitter.push(decoder.decode(value, { stream: true })));
      }
      take(splitter.push(decoder.decode()));
    } else {
      take(splitter.push(await response.text()));
    }
    take(splitter.finish());
  } catch (error) {
    return { ok: false, message: errorText(error) };
  }
  return installOutcome(last);
}

export function installButtonLabel(installing: boolean, progress: InstallProgress | null, status: EngineStatus): string {
  if (installing) {
    if (progress?.stage === 'download' && typeof progress.pct === 'number') return `Đang tải… ${progress.pct}%`;
    if (progress?.stage === 'package') return 'Đang cài gói…';
    return 'Đang cài…';
  }
  if (status === 'ready') return 'Đã cài ✓';
  if (status === 'unknown' || status === 'checking') return 'Đang kiểm tra…';
  return 'Cài đặt engine';
}
