import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge';
import { createMemoryTransport, type MemoryTransport } from '../../bridge/memory';
import { useShellStore } from '../../shell/store';
import { useToastStore } from '../../shell/toasts';
import { openContainingFolder } from './LibraryScreen';

let transport: MemoryTransport;
// Each start is a minute after the last, beyond the toasts' window for repeats.
let clock = Date.UTC(2026, 0, 5);

function startWith(outputDir: string | null) {
  transport = createMemoryTransport({
    commands: {
      get_profile_settings: () => ({ effectiveOutputDir: outputDir }),
      open_folder_path: () => null,
    },
  });
  setTransport(transport);
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime((clock += 60_000));
  useShellStore.setState({ profileSettings: null });
  useToastStore.setState({ toasts: [] });
}

const opened = () => transport.calls.filter((call) => call.cmd === 'open_folder_path').map((call) => call.args);
const errorToasts = () => useToastStore.getState().toasts.filter((toast) => toast.kind === 'error').map((toast) => toast.title);

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

describe('opening the output folder', () => {
  it('waits for the settings when pressed before they arrived', async () => {
    startWith('/out');
    await openContainingFolder(null);
    expect(opened()).toEqual([{ path: '/out' }]);
    expect(errorToasts()).toEqual([]);
  });

  it('says so when the settings name no folder, and opens a file\'s own folder without them', async () => {
    startWith(null);
    await openContainingFolder(null);
    expect(opened()).toEqual([]);
    expect(errorToasts()).toEqual(['No image folder available to open yet.']);

    startWith(null);
    await openContainingFolder('/out/2026-01-05/a.png');
    expect(opened()).toEqual([{ path: '/out/2026-01-05' }]);
    expect(transport.calls.some((call) => call.cmd === 'get_profile_settings')).toBe(false);
  });
});
