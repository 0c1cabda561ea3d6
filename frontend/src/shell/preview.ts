// Browser preview: the page opened in a plain browser, without the program. Every command answers
// fixed sample data, nothing, or a failure, so the whole interface can be looked at and clicked.

import type { Shell } from './shell-types';
import type {
  AppSnapshot,
  DiagnosticInfo,
  LayoutState,
  PerformanceSample,
  RuntimeStatus,
  SendFilesResult,
} from './types';
import { APP_VERSION, REPOSITORY_URL, RELEASES_URL } from '../constants';

export const DESKTOP_ONLY = 'This feature is available only in the Velto desktop runtime.';
export const PROBE_DESKTOP_ONLY = 'Direct peer probing is available only in the Velto desktop runtime.';
export const PAIRING_DESKTOP_ONLY = 'LAN pairing is available only in the Velto desktop runtime.';

function browserPlatform(): string {
  return typeof navigator !== 'undefined' ? navigator.platform ?? '' : '';
}

function previewDevicePlatform(): string {
  const platform = browserPlatform().toLowerCase();
  if (platform.includes('mac')) return 'macos';
  if (platform.includes('win')) return 'windows';
  return 'unknown';
}

function finiteOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export function previewLayout(): LayoutState {
  const screen = (typeof window !== 'undefined' ? window.screen : undefined) as
    | (Screen & { availLeft?: number; availTop?: number })
    | undefined;
  const host = typeof location !== 'undefined' && location.hostname ? location.hostname : 'localhost';
  return {
    devices: [
      {
        id: 'local-device',
        name: 'Desktop fallback',
        platform: previewDevicePlatform(),
        host,
        transportPort: 47833,
        quicPort: 47834,
        transportPublicKey: '',
        protocolVersion: 1,
        color: '#2f7af8',
        online: true,
        inputReady: false,
        role: 'local',
        source: 'detected',
        screens: [
          {
            id: 'browser-display-1',
            deviceId: 'local-device',
            name: 'Browser display',
            x: finiteOr(screen?.availLeft, 0),
            y: finiteOr(screen?.availTop, 0),
            width: Math.max(1, Math.round(finiteOr(screen?.width, 1))),
            height: Math.max(1, Math.round(finiteOr(screen?.height, 1))),
            scale: finiteOr(typeof window !== 'undefined' ? window.devicePixelRatio : undefined, 1) || 1,
            isPrimary: true,
          },
        ],
      },
    ],
    activeDeviceId: 'local-device',
    selectedScreenId: 'browser-display-1',
    inputMode: 'control',
    machineRole: 'unset',
    clusterId: 'browser-cluster',
    pairedControllers: [],
    clipboardSync: false,
    fileTransferEnabled: true,
    language: 'cn',
    themeMode: 'system',
    performanceMonitor: false,
    transportPortMode: 'auto',
    transportPort: 47833,
    quicPort: 47834,
    modifierRemap: true,
    modifierMap: { control: 'meta', alt: 'same', meta: 'control' },
    edgeSwitchHotkey: 'alt+shift+k',
    screenSwitchHotkeys: { left: 'alt+left', right: 'alt+right', up: 'alt+up', down: 'alt+down' },
  };
}

export function previewRuntime(): RuntimeStatus {
  const stubbed = () => ({ state: 'stubbed', detail: DESKTOP_ONLY });
  return {
    started: false,
    transport: stubbed(),
    capture: stubbed(),
    inject: stubbed(),
    clipboard: stubbed(),
    privilege: { isElevated: false, canElevate: false, detail: DESKTOP_ONLY },
    inputService: {
      installed: false,
      running: false,
      workerSessionId: null,
      pipeAvailable: false,
      sasAvailable: false,
      detail: DESKTOP_ONLY,
    },
    controllersOnline: [],
    discovery: {
      state: 'idle',
      detail: DESKTOP_ONLY,
      port: 47833,
      peers: [],
      localPeer: {
        id: 'browser-preview',
        name: 'Browser preview',
        platform: browserPlatform(),
        machineRole: 'unset',
        clusterId: 'browser-cluster',
        pairingRequired: false,
        host: 'localhost',
        ip: '127.0.0.1',
        transportPort: 47833,
        quicPort: 47834,
        transportPublicKey: '',
        protocolVersion: 1,
        screenCount: 0,
        inputReady: false,
        upgrading: false,
        screens: [],
        appVersion: APP_VERSION,
        lastSeenMs: 0,
      },
    },
    pairing: { state: 'idle', code: '', requesterName: '', requesterIp: '', expiresAtMs: 0, detail: '' },
  };
}

function previewDiagnostics(): DiagnosticInfo {
  return {
    report: DESKTOP_ONLY,
    appVersion: APP_VERSION,
    platform: browserPlatform(),
    role: 'unset',
    runtimeStarted: false,
    localName: 'Browser preview',
    localIp: '127.0.0.1',
    discoveryPort: 47833,
    quicPort: 47834,
    peerCount: 0,
    knownDevices: [],
    logDir: '',
    configDir: '',
    networkHint: DESKTOP_ONLY,
    firewallHint: DESKTOP_ONLY,
  };
}

function openWindow(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

type PreviewAnswer = (args: Record<string, unknown>) => unknown;

// The layout last saved in this page, which later loads answer: without it the status poll would
// bring the fixed preview layout back every 2 s and undo every choice.
let savedLayout: LayoutState | null = null;

export function forgetPreviewLayout(): void {
  savedLayout = null;
}

const answers: Record<string, PreviewAnswer> = {
  load_app_state: (): AppSnapshot => ({ layout: savedLayout ?? previewLayout(), runtime: previewRuntime() }),
  save_layout: (args): AppSnapshot => {
    savedLayout = args.layout as LayoutState;
    return { layout: savedLayout, runtime: previewRuntime() };
  },
  reset_pairing: (): AppSnapshot => {
    savedLayout = { ...(savedLayout ?? previewLayout()), pairedControllers: [] };
    return { layout: savedLayout, runtime: previewRuntime() };
  },
  start_runtime: previewRuntime,
  stop_runtime: previewRuntime,
  read_runtime_status: previewRuntime,
  dismiss_pairing_request: previewRuntime,
  scan_lan_peers: () => previewRuntime().discovery,
  probe_lan_peer: () => {
    throw new Error(PROBE_DESKTOP_ONLY);
  },
  request_lan_pairing: () => {
    throw new Error(PAIRING_DESKTOP_ONLY);
  },
  confirm_lan_pairing: () => {
    throw new Error(PAIRING_DESKTOP_ONLY);
  },
  send_files_to_device: (args): SendFilesResult => ({
    targetName: 'Desktop fallback',
    fileCount: Array.isArray(args.paths) ? args.paths.length : 0,
    byteCount: 0,
  }),
  is_autostart_enabled: () => false,
  set_autostart: (args) => Boolean(args.enabled),
  is_portable_mode: () => false,
  read_diagnostic_info: previewDiagnostics,
  read_performance_sample: (): PerformanceSample => ({
    timestampMs: Date.now(),
    appCpuPercent: 0,
    appMemoryMb: 0,
    transportPackets: 0,
    inputEvents: 0,
    clipboardPackets: 0,
  }),
  read_input_service_status: () => previewRuntime().inputService,
  install_input_service: () => previewRuntime().inputService,
  uninstall_input_service: () => previewRuntime().inputService,
  open_repository_url: () => openWindow(REPOSITORY_URL),
  open_releases_url: () => openWindow(RELEASES_URL),
};

// Commands that do nothing in a plain browser answer null.
export const previewShell: Shell = {
  kind: 'preview',
  invoke: async <T>(command: string, args: Record<string, unknown> = {}) => {
    const answer = answers[command];
    return (answer ? answer(args) : null) as T;
  },
  listen: async () => () => {},
  windowTheme: async () => null,
  onWindowThemeChanged: async () => () => {},
  setWindowTheme: async () => {},
  checkUpdate: async () => null,
  updatesConfigured: async () => true,
  downloadAndInstall: async () => {},
  relaunch: async () => {
    location.reload();
  },
};
