// The browser-engine settings: each engine's address and key (kept across restarts), which engines the user
// hid, and the live statuses found by status passes. The create-profile dialog and the onboarding read it too.
import { createPersistedStore } from '../../shell/persist';
import type { EngineProfile } from '../../worker/routes';

export type EngineId = 'cloak' | 'chrome-cdp' | 'adspower' | 'gologin' | 'multilogin';
export type EngineStatus = 'unknown' | 'checking' | 'ready' | 'offline' | 'not_configured';

export interface EngineConfig {
  apiUrl: string;
  apiKey: string;
}

export interface EngineDefinition {
  id: EngineId;
  name: string;
  vendor: string;
  badge: { text: string; tone: 'accent' | 'warning' } | null;
  needsKey: boolean;
  keyLabel: string;
  urlLabel: string | null;
  selectable: boolean;
  description: string;
  warning: string | null;
  steps: readonly string[];
}

export const ENGINES: readonly EngineDefinition[] = [
  {
    id: 'cloak',
    name: 'ZizezUrarodo',
    vendor: 'ZizezUrarodo',
    badge: { text: 'Khuyên dùng', tone: 'accent' },
    needsKey: false,
    keyLabel: '',
    urlLabel: null,
    selectable: true,
    description: 'Trình duyệt tàng hình chạy ngay trên máy, vá vân tay ở mức mã nguồn. Có gói miễn phí, cài bằng một nút.',
    warning: null,
    steps: [
      'Bấm "Cài đặt engine" — app tải Chromium tàng hình (khoảng 350 MB) vào ~/.zizezurarodo.',
      'Chờ tới khi trạng thái báo Sẵn sàng.',
      'Không cần API key; gói miễn phí giới hạn số phiên chạy song song.',
      'Tạo hồ sơ với engine ZizezUrarodo.',
    ],
  },
  {
    id: 'chrome-cdp',
    name: 'Chrome CDP',
    vendor: 'Google Chrome',
    badge: { text: 'Chỉ để chạy thử', tone: 'warning' },
    needsKey: false,
    keyLabel: '',
    urlLabel: 'Địa chỉ CDP',
    selectable: true,
    description: 'Điều khiển Chrome sẵn có trên máy qua cổng gỡ lỗi. Không tốn thêm dung lượng.',
    warning: 'Không giấu được vân tay trình duyệt — đừng dùng cho tài khoản cần ẩn danh. Dành cho việc dựng và gỡ lỗi flow.',
    steps: [
      'Mở Chrome với cổng gỡ lỗi 9222 và một thư mục dữ liệu trống (--remote-debugging-port=9222 --user-data-dir=...).',
      'Giữ địa chỉ mặc định http://127.0.0.1:9222.',
      'Không cần API key. Thường app tự tìm và mở Chrome giúp bạn.',
    ],
  },
  {
    id: 'adspower',
    name: 'AdsPower',
    vendor: 'AdsPower',
    badge: null,
    needsKey: true,
    keyLabel: 'API Key',
    urlLabel: 'Địa chỉ Local API',
    selectable: false,
    description: 'Trình duyệt ẩn danh có sẵn hệ quản lý hồ sơ. Cần cài app AdsPower và chạy nền trên máy.',
    warning: null,
    steps: ['Cài app AdsPower từ trang của hãng.', 'Đăng nhập vào app.', 'Tạo API key trong phần cài đặt của app.', 'Dán key vào ô API Key.'],
  },
  {
    id: 'gologin',
    name: 'GoLogin',
    vendor: 'GoLogin',
    badge: null,
    needsKey: true,
    keyLabel: 'API Token',
    urlLabel: 'Địa chỉ API',
    selectable: false,
    description: 'Trình duyệt ẩn danh chạy đám mây hoặc local, hồ sơ đồng bộ lên GoLogin.',
    warning: null,
    steps: ['Cài app GoLogin từ trang của hãng.', 'Đăng nhập vào app.', 'Tạo API token trong phần cài đặt của app.', 'Dán token vào ô API Token.'],
  },
  {
    id: 'multilogin',
    name: 'Multilogin',
    vendor: 'Multilogin',
    badge: null,
    needsKey: true,
    keyLabel: 'API Token',
    urlLabel: 'Địa chỉ API',
    selectable: false,
    description: 'Trình duyệt ẩn danh cho doanh nghiệp, có Mimic (Chromium) và Stealthfox (Firefox).',
    warning: null,
    steps: ['Cài app Multilogin từ trang của hãng.', 'Đăng nhập vào app.', 'Tạo API token trong phần cài đặt của app.', 'Dán token vào ô API Token.'],
  },
];

export const DEFAULT_CONFIGS: Readonly<Record<EngineId, EngineConfig>> = {
  'chrome-cdp': { apiUrl: 'http://127.0.0.1:9222', apiKey: '' },
  cloak: { apiUrl: '', apiKey: '' },
  adspower: { apiUrl: 'http://local.adspower.net:50325', apiKey: '' },
  gologin: { apiUrl: 'https://api.gologin.com', apiKey: '' },
  multilogin: { apiUrl: 'https://api.multilogin.com', apiKey: '' },
};

export function engineDefinition(id: string): EngineDefinition | undefined {
  return ENGINES.find((engine) => engine.id === id);
}

// A stored config is merged over the default field by field, so a config saved before a field existed keeps
// the default for it.
export function effectiveConfig(configs: Readonly<Record<string, Partial<EngineConfig>>>, id: string): EngineConfig {
  const fallback = DEFAULT_CONFIGS[id as EngineId] ?? { apiUrl: '', apiKey: '' };
  const stored = configs[id] ?? {};
  return {
    apiUrl: typeof stored.apiUrl === 'string' ? stored.apiUrl : fallback.apiUrl,
    apiKey: typeof stored.apiKey === 'string' ? stored.apiKey : fallback.apiKey,
  };
}

export interface EngineState {
  configs: Record<string, Partial<EngineConfig>>;
  hidden: string[];
  statuses: Record<string, EngineStatus>;
  selectedEngine: string | null;
  remoteProfiles: Record<string, EngineProfile[]>;
  remoteLoading: Record<string, boolean>;
  setConfig: (id: string, config: EngineConfig) => void;
  toggleHidden: (id: string) => void;
  setStatus: (id: string, status: EngineStatus) => void;
  selectEngine: (id: string | null) => void;
  setRemoteProfiles: (id: string, profiles: EngineProfile[]) => void;
  setRemoteLoading: (id: string, loading: boolean) => void;
}

function unknownStatuses(): Record<string, EngineStatus> {
  return Object.fromEntries(ENGINES.map((engine) => [engine.id, 'unknown' as EngineStatus]));
}

export const useEngineStore = createPersistedStore<EngineState>(
  'engine-store',
  (set) => ({
    configs: {},
    hidden: [],
    statuses: unknownStatuses(),
    selectedEngine: null,
    remoteProfiles: {},
    remoteLoading: {},
    setConfig: (id, config) => set((state) => ({ configs: { ...state.configs, [id]: config } })),
    toggleHidden: (id) =>
      set((state) => ({ hidden: state.hidden.includes(id) ? state.hidden.filter((item) => item !== id) : [...state.hidden, id] })),
    setStatus: (id, status) => set((state) => ({ statuses: { ...state.statuses, [id]: status } })),
    selectEngine: (id) => set({ selectedEngine: id }),
    setRemoteProfiles: (id, profiles) => set((state) => ({ remoteProfiles: { ...state.remoteProfiles, [id]: profiles } })),
    setRemoteLoading: (id, loading) => set((state) => ({ remoteLoading: { ...state.remoteLoading, [id]: loading } })),
  }),
  ['configs', 'hidden'],
);
