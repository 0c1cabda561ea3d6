// One wrapper per command of the program; every backend call of the page goes through these.

import { currentShell } from './shell';
import type {
  AppSnapshot,
  DiagnosticInfo,
  InputServiceStatus,
  LanPeer,
  LanScanResult,
  LayoutState,
  PerformanceSample,
  RuntimeStatus,
  SendFilesResult,
  Theme,
  UpdateCheck,
} from './types';

const call = <T>(command: string, args?: Record<string, unknown>) => currentShell().invoke<T>(command, args);
const run = async (command: string, args?: Record<string, unknown>) => {
  await call<unknown>(command, args);
};

export const loadAppState = () => call<AppSnapshot>('load_app_state');
export const saveLayout = (layout: LayoutState) => call<AppSnapshot>('save_layout', { layout });
export const resetPairing = () => call<AppSnapshot>('reset_pairing');
export const startRuntime = () => call<RuntimeStatus>('start_runtime');
export const stopRuntime = () => call<RuntimeStatus>('stop_runtime');
export const readRuntimeStatus = () => call<RuntimeStatus>('read_runtime_status');
export const scanLanPeers = () => call<LanScanResult>('scan_lan_peers');
export const probeLanPeer = (host: string) => call<LanPeer>('probe_lan_peer', { host });
export const requestLanPairing = (host: string) => call<LanPeer>('request_lan_pairing', { host });
export const confirmLanPairing = (host: string, code: string) =>
  call<LanPeer>('confirm_lan_pairing', { host, code });
export const dismissPairingRequest = () => call<RuntimeStatus>('dismiss_pairing_request');
export const sendFilesToDevice = (deviceId: string, paths: string[]) =>
  call<SendFilesResult>('send_files_to_device', { deviceId, paths });
export const writeClipboardText = (text: string) => run('write_clipboard_text', { text });
export const isAutostartEnabled = () => call<boolean>('is_autostart_enabled');
export const setAutostart = (enabled: boolean) => call<boolean>('set_autostart', { enabled });
export const isPortableMode = () => call<boolean>('is_portable_mode');
export const readDiagnosticInfo = () => call<DiagnosticInfo>('read_diagnostic_info');
export const openLogDirectory = () => run('open_log_directory');
export const readPerformanceSample = () => call<PerformanceSample>('read_performance_sample');
export const readInputServiceStatus = () => call<InputServiceStatus>('read_input_service_status');
export const installInputService = () => call<InputServiceStatus>('install_input_service');
export const uninstallInputService = () => call<InputServiceStatus>('uninstall_input_service');
export const restartAsAdmin = () => run('restart_as_admin');
export const setAppUpgrading = (enabled: boolean) => run('set_app_upgrading', { enabled });
export const syncWindowChrome = (theme: Theme) => run('sync_window_chrome', { theme });
export const minimizeMainWindow = () => run('minimize_main_window');
export const toggleMaximizeMainWindow = () => run('toggle_maximize_main_window');
export const hideMainWindow = () => run('hide_main_window');
export const startWindowDrag = () => run('start_window_drag');
export const openRepositoryUrl = () => run('open_repository_url');
export const openReleasesUrl = () => run('open_releases_url');

// The updater: whether an update is available and, when one is, what it is.
export async function checkForUpdate(): Promise<UpdateCheck> {
  const update = await currentShell().checkUpdate();
  return { available: update !== null, update };
}

// Checks again and, when an update is there, marks the program as upgrading, downloads and installs
// it and relaunches. A failed install clears the upgrading mark and fails with the updater's error.
// Answers 'nothing' when the second check finds no update, so the caller can end its state.
export async function installUpdate(): Promise<'installed' | 'nothing'> {
  const shell = currentShell();
  if (shell.kind === 'preview') return 'nothing';
  const update = await shell.checkUpdate();
  if (!update) return 'nothing';
  await setAppUpgrading(true).catch(() => {});
  try {
    await shell.downloadAndInstall();
  } catch (failure) {
    await setAppUpgrading(false).catch(() => {});
    throw failure;
  }
  await shell.relaunch();
  return 'installed';
}

export const relaunchApp = () => currentShell().relaunch();
export const updatesConfigured = () => currentShell().updatesConfigured();
