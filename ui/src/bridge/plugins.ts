// Typed wrappers of the shell's plug-in services. Each is a command named "plugin:{plugin}|{command}" that the
// shell checks against the application's capability before it runs.
import { Subscriptions, invoke } from './core';

export const app = {
  getVersion: () => invoke<string>('plugin:app|version'),
  getName: () => invoke<string>('plugin:app|name'),
  getIdentifier: () => invoke<string>('plugin:app|identifier'),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface MessageOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
  // What the box is asked for, where pages take turns at it (a lease's question): the pages of a start without
  // a window then show one box, and the answer given in any of them is the answer of each that asks.
  shareKey?: string;
}

const DEFAULT_OK_LABEL = 'Ok';
const DEFAULT_CANCEL_LABEL = 'Cancel';

export const dialog = {
  // A path, a list of paths (multiple) or null when the user cancelled.
  open: (options: OpenDialogOptions = {}) =>
    invoke<string | string[] | null>('plugin:dialog|open', {
      directory: options.directory ?? false,
      multiple: options.multiple ?? false,
      title: options.title ?? null,
      filters: options.filters ?? [],
      defaultPath: options.defaultPath ?? null,
    }),
  save: (options: SaveDialogOptions = {}) =>
    invoke<string | null>('plugin:dialog|save', {
      title: options.title ?? null,
      filters: options.filters ?? [],
      defaultPath: options.defaultPath ?? null,
    }),
  // Shows a message box and resolves with the label of the button pressed.
  message: (message: string, options: MessageOptions = {}) =>
    invoke<string>('plugin:dialog|message', {
      message,
      title: options.title ?? null,
      kind: options.kind ?? 'info',
      okLabel: options.okLabel ?? null,
      cancelLabel: options.cancelLabel ?? null,
      ...(options.shareKey ? { share: options.shareKey } : {}),
    }),
  // A confirmation counts as accepted when the pressed button carries the confirm label.
  confirm: async (message: string, options: MessageOptions = {}) => {
    const okLabel = options.okLabel ?? DEFAULT_OK_LABEL;
    const pressed = await dialog.message(message, {
      ...options,
      okLabel,
      cancelLabel: options.cancelLabel ?? DEFAULT_CANCEL_LABEL,
    });
    return pressed === okLabel;
  },
};

export type NotificationPermission = 'granted' | 'denied' | 'default';

export const notification = {
  isPermissionGranted: () => invoke<boolean>('plugin:notification|is_permission_granted'),
  requestPermission: () => invoke<NotificationPermission>('plugin:notification|request_permission'),
  sendNotification: (notice: { title: string; body?: string }) =>
    invoke<null>('plugin:notification|notify', { title: notice.title, body: notice.body ?? null }),
};

export const opener = {
  openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
  openPath: (path: string) => invoke<null>('plugin:opener|open_path', { path }),
  revealItemInDir: (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path }),
};

export const deepLink = {
  // The links the application was started with (null when none). The application routes them once setup is
  // done and the page asks, so the page asks once its listeners stand.
  getCurrent: () => invoke<string[] | null>('plugin:deep-link|get_current'),
};

export const appWindow = {
  // The title the application gives its window.
  title: () => invoke<string>('plugin:window|title'),
};

export const appProcess = {
  restart: () => invoke<null>('plugin:process|restart'),
  exit: (code = 0) => invoke<null>('plugin:process|exit', { code }),
};

export interface Update {
  version: string;
  date: string | null;
  body: string | null;
  currentVersion: string;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

let progressChannel = 0;

// Runs an updater command whose progress arrives as events on a channel of its own.
async function withProgress(command: string, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  const channel = `updater-progress-${++progressChannel}`;
  const subscriptions = new Subscriptions();
  if (onEvent) subscriptions.listen<DownloadEvent>(channel, (record) => onEvent(record.payload));
  try {
    await invoke(command, { progressEvent: channel });
  } finally {
    subscriptions.dispose();
  }
}

export const updater = {
  check: () => invoke<Update | null>('plugin:updater|check'),
  download: (onEvent?: (event: DownloadEvent) => void) => withProgress('plugin:updater|download', onEvent),
  install: () => invoke<null>('plugin:updater|install'),
  downloadAndInstall: (onEvent?: (event: DownloadEvent) => void) =>
    withProgress('plugin:updater|download_and_install', onEvent),
};
