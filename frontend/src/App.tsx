// The root view: the whole page state, start-up, the status poll, events, saving and the runtime
// button. What it draws is the frame in ./frame and the views in ./views.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as api from './shell/api';
import { currentShell, inDesktopShell } from './shell/shell';
import type { Unlisten } from './shell/shell-types';
import type {
  AppSnapshot,
  FileTransferProgress,
  LayoutState,
  MachineRole,
  RuntimeStatus,
  Theme,
} from './shell/types';
import {
  CLIENT_AUTOSTART_KEY,
  DISMISSED_VERSION_KEY,
  NOTICE_LINGER_MS,
  POLL_INTERVAL_MS,
  TRANSFER_LINGER_MS,
  UPDATE_AUTO_CHECK_DELAY_MS,
} from './constants';
import * as update from './update';
import { shortFailureText } from './failure';
import { clientHeaderSubtitle, controllerLabel, headerSubtitle, textsFor, textsForPlatform, type TextTable } from './texts';
import { controllerState, deviceStates, liveDeviceView, remoteDeviceCounts, seenPeers } from './devices';
import { fullFailureText } from './failure';
import { sendSummaryText, sortedTransfers, toastView } from './transfers';
import { clientDropFallbackOf, dropTargetAt, fileTargetOf, FILE_DRAG_EVENT, type FileDragNotice } from './file-drops';
import { PairingNotices, PairingRequestDialog } from './frame/PairingRequestDialog';
import type { LanScanResult, PerformanceSample } from './shell/types';
import { windowsOrLinux, localPlatform } from './platform';
import { programVersion } from './version';
import { systemThemeNow, useSystemTheme, applyTheme } from './theme';
import { TitleBar } from './frame/TitleBar';
import { Header } from './frame/Header';
import { Footer } from './frame/Footer';
import { ErrorDialog } from './frame/ErrorDialog';
import { LoadingScreen, OnboardingScreen } from './frame/Screens';
import { LayoutView } from './views/LayoutView';
import { DevicesView } from './views/DevicesView';
import { SettingsView } from './views/SettingsView';
import type { PageActions, Tab, UpdateActions } from './page-types';

function captureOrInjectError(runtime: RuntimeStatus): string | null {
  if (runtime.capture.state === 'error') return runtime.capture.detail;
  if (runtime.inject.state === 'error') return runtime.inject.detail;
  return null;
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage unavailable: nothing to keep
  }
}

function removeStorage(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // storage unavailable: nothing kept
  }
}

export function App() {
  const [appState, setAppStateValue] = useState<AppSnapshot | null>(null);
  const [activeTab, setActiveTab] = useState<Tab>('layout');
  const [systemTheme, setSystemTheme] = useState<Theme>(systemThemeNow);
  const [saving, setSaving] = useState(false);
  const [runtimeBusy, setRuntimeBusy] = useState(false);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // A notice sums up something finished: it goes after a while, as the toasts do.
  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_LINGER_MS);
    return () => clearTimeout(timer);
  }, [notice]);
  const [transfers, setTransfers] = useState<Record<string, FileTransferProgress>>({});
  const [relaunching, setRelaunching] = useState(false);
  const [autostartEnabled, setAutostartEnabled] = useState(false);
  const [portableMode, setPortableMode] = useState(false);
  const [updateFlow, setUpdateFlowValue] = useState(() =>
    update.initialUpdateFlow(readStorage(DISMISSED_VERSION_KEY)),
  );

  // The mirror that handlers registered once read, and whether the view is still there.
  const stateRef = useRef<AppSnapshot | null>(null);
  const alive = useRef(true);
  const savesInFlight = useRef(0);
  const transferTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const [dismissingPairing, setDismissingPairing] = useState(false);
  const [performanceSamples, setPerformanceSamples] = useState<PerformanceSample[]>([]);
  const [dropHoverTarget, setDropHoverTargetValue] = useState<string | null>(null);
  const [sendingTarget, setSendingTarget] = useState<string | null>(null);
  const dropHoverRef = useRef<string | null>(null);
  const setDropHoverTarget = (target: string | null) => {
    dropHoverRef.current = target;
    setDropHoverTargetValue(target);
  };
  const updateFlowRef = useRef(updateFlow);
  const portableRef = useRef(false);
  const updateAutoCheckDone = useRef(false);
  // Whether this build has a release server: asked once; until the answer no check starts.
  const [updatesKnown, setUpdatesKnown] = useState(false);

  const setAppState = useCallback((next: AppSnapshot | null) => {
    stateRef.current = next;
    setAppStateValue(next);
  }, []);
  const replaceRuntime = useCallback(
    (runtime: RuntimeStatus) => {
      const current = stateRef.current;
      if (current) setAppState({ ...current, runtime });
    },
    [setAppState],
  );
  const textsNow = () => textsFor(stateRef.current?.layout.language);
  const changeUpdateFlow = useCallback((change: (flow: update.UpdateFlow) => update.UpdateFlow) => {
    const next = change(updateFlowRef.current);
    updateFlowRef.current = next;
    setUpdateFlowValue(next);
  }, []);

  // `keepError` leaves the dialog open: the start that follows a client's role choice must not hide
  // the failure of that choice's save.
  // A client turns launch at login on once, at the first start where it is a client (chosen in the
  // first start's role choice, or loaded); later the user's setting holds.
  const turnOnClientAutostartOnce = useCallback(() => {
    if (readStorage(CLIENT_AUTOSTART_KEY) !== null) return;
    writeStorage(CLIENT_AUTOSTART_KEY, '1');
    api
      .setAutostart(true)
      .then((enabled) => alive.current && setAutostartEnabled(enabled))
      .catch(() => {});
  }, []);

  const startOrStopRuntime = useCallback(async (keepError = false) => {
    setRuntimeBusy(true);
    if (!keepError) setErrorMessage(null);
    const wasStarted = stateRef.current?.runtime.started ?? false;
    try {
      const runtime = wasStarted ? await api.stopRuntime() : await api.startRuntime();
      if (!alive.current) return;
      if (!wasStarted) {
        const failure = captureOrInjectError(runtime);
        if (failure !== null) setErrorMessage(failure);
      }
      replaceRuntime(runtime);
    } catch (failure) {
      if (alive.current) setErrorMessage(shortFailureText(failure, textsNow().errors.updateRuntime));
    }
    if (alive.current) setRuntimeBusy(false);
  }, [replaceRuntime]);

  const save = useCallback(
    async (layout: LayoutState) => {
      savesInFlight.current += 1;
      setSaving(true);
      try {
        const snapshot = await api.saveLayout(layout);
        if (alive.current) setAppState(snapshot);
      } catch (failure) {
        if (alive.current) setErrorMessage(shortFailureText(failure, textsNow().errors.saveLayout));
      } finally {
        savesInFlight.current -= 1;
        if (alive.current && savesInFlight.current === 0) setSaving(false);
      }
    },
    [setAppState],
  );

  const replaceDiscovery = useCallback(
    (discovery: LanScanResult) => {
      const current = stateRef.current;
      if (current) replaceRuntime({ ...current.runtime, discovery });
    },
    [replaceRuntime],
  );

  const sendFiles = useCallback(async (deviceId: string, paths: string[]) => {
    const current = stateRef.current;
    if (!current || !current.layout.fileTransferEnabled) return;
    const kept = paths.filter((path) => path.trim() !== '');
    if (kept.length === 0) return;
    setSendingTarget(deviceId);
    setNotice(null);
    setErrorMessage(null);
    try {
      const result = await api.sendFilesToDevice(deviceId, kept);
      if (alive.current) {
        const language = stateRef.current?.layout.language ?? 'cn';
        setNotice(sendSummaryText(textsFor(language), language, result));
      }
    } catch (failure) {
      if (alive.current) setErrorMessage(shortFailureText(failure, textsNow().errors.fileTransfer));
    }
    if (alive.current) setSendingTarget(null);
  }, []);

  const dismissPairing = async () => {
    setDismissingPairing(true);
    setErrorMessage(null);
    try {
      const runtime = await api.dismissPairingRequest();
      if (alive.current) replaceRuntime(runtime);
    } catch (failure) {
      if (alive.current) setErrorMessage(fullFailureText(failure, textsNow().errors.pairingFailed));
    }
    if (alive.current) setDismissingPairing(false);
  };

  const actions: PageActions = useMemo(
    () => ({
      edit(change) {
        const current = stateRef.current;
        if (!current) return;
        const layout = change(current.layout);
        setAppState({ ...current, layout });
        void save(layout);
      },
      hold(change) {
        const current = stateRef.current;
        if (current) setAppState({ ...current, layout: change(current.layout) });
      },
      chooseRole(role) {
        setErrorMessage(null);
        const current = stateRef.current;
        if (!current) return;
        const layout: LayoutState = {
          ...current.layout,
          machineRole: role,
          inputMode: role === 'client' ? 'receive' : 'control',
        };
        void save(layout).then(() => {
          if (!alive.current) return;
          setActiveTab(role === 'client' ? 'settings' : 'layout');
          if (role !== 'client') return;
          turnOnClientAutostartOnce();
          if (!(stateRef.current?.runtime.started ?? false)) void startOrStopRuntime(true);
        });
      },
      showError: setErrorMessage,
      setNotice,
    }),
    [save, setAppState, startOrStopRuntime, turnOnClientAutostartOnce],
  );

  // Start-up: subscriptions, the first state, the start-up reads, the status poll.
  useEffect(() => {
    alive.current = true;
    const unlisteners: Unlisten[] = [];
    const keep = (subscription: Promise<Unlisten>) => {
      subscription
        .then((unlisten) => {
          if (alive.current) unlisteners.push(unlisten);
          else unlisten();
        })
        .catch(() => {});
    };

    if (inDesktopShell()) {
      const shell = currentShell();
      keep(
        shell.listen('file-transfer-progress', (payload) => {
          const progress = payload as FileTransferProgress;
          setTransfers((all) => ({ ...all, [progress.transferId]: progress }));
          if (progress.done) {
            const timers = transferTimers.current;
            const pending = timers.get(progress.transferId);
            if (pending !== undefined) clearTimeout(pending);
            timers.set(
              progress.transferId,
              setTimeout(() => {
                timers.delete(progress.transferId);
                setTransfers((all) => {
                  const { [progress.transferId]: _gone, ...rest } = all;
                  return rest;
                });
              }, TRANSFER_LINGER_MS),
            );
          }
        }),
      );
      keep(
        shell.listen(FILE_DRAG_EVENT, (payload) => {
          const notice = payload as FileDragNotice;
          const current = stateRef.current;
          if (!current || !current.layout.fileTransferEnabled) {
            setDropHoverTarget(null);
            return;
          }
          const ratio = window.devicePixelRatio || 1;
          const point = { x: notice.x / ratio, y: notice.y / ratio };
          const fallback = clientDropFallbackOf(current);
          if (notice.kind === 'over') {
            setDropHoverTarget(dropTargetAt(point, fallback));
          } else if (notice.kind === 'drop') {
            const target = dropTargetAt(point, fallback) ?? dropHoverRef.current;
            setDropHoverTarget(null);
            if (target !== null && (notice.paths ?? []).length > 0) void sendFiles(target, notice.paths ?? []);
          } else {
            setDropHoverTarget(null);
          }
        }),
      );
      const onDragOver = (event: DragEvent) => {
        event.preventDefault();
        const current = stateRef.current;
        const target =
          current && current.layout.fileTransferEnabled
            ? dropTargetAt({ x: event.clientX, y: event.clientY }, clientDropFallbackOf(current))
            : null;
        if (event.dataTransfer) event.dataTransfer.dropEffect = target !== null ? 'copy' : 'none';
      };
      const onDrop = (event: DragEvent) => event.preventDefault();
      window.addEventListener('dragover', onDragOver);
      window.addEventListener('drop', onDrop);
      unlisteners.push(() => {
        window.removeEventListener('dragover', onDragOver);
        window.removeEventListener('drop', onDrop);
      });
      keep(
        shell.listen('runtime-state-changed', (payload) => {
          if (stateRef.current) replaceRuntime(payload as RuntimeStatus);
        }),
      );
    }

    const firstLoad = async () => {
      let snapshot: AppSnapshot;
      try {
        snapshot = await api.loadAppState();
      } catch (failure) {
        if (alive.current) setErrorMessage(shortFailureText(failure, textsFor('cn').errors.loadState));
        return;
      }
      if (!alive.current) return;
      setAppState(snapshot);
      if (snapshot.layout.machineRole !== 'client') return;
      turnOnClientAutostartOnce();
      if (!snapshot.runtime.started) {
        setRuntimeBusy(true);
        try {
          const runtime = await api.startRuntime();
          if (alive.current) replaceRuntime(runtime);
        } catch (failure) {
          if (alive.current) setErrorMessage(shortFailureText(failure, textsFor('cn').errors.updateRuntime));
        }
        if (alive.current) setRuntimeBusy(false);
      }
    };
    void firstLoad();

    api
      .isPortableMode()
      .then((portable) => {
        portableRef.current = portable;
        if (alive.current) setPortableMode(portable);
      })
      .catch(() => {});
    api
      .isAutostartEnabled()
      .then((enabled) => alive.current && setAutostartEnabled(enabled))
      .catch(() => {});

    const pollStep = async () => {
      if (document.visibilityState === 'hidden') return;
      try {
        const [runtime, loaded] = await Promise.all([api.readRuntimeStatus(), api.loadAppState()]);
        if (!alive.current) return;
        const before = stateRef.current;
        let next: AppSnapshot = before ? { ...loaded, runtime } : loaded;
        if (
          before &&
          before.layout.machineRole === 'client' &&
          before.layout.pairedControllers.length === 0 &&
          runtime.pairing.state === 'paired'
        ) {
          const again = await api.loadAppState();
          if (!alive.current) return;
          next = { ...again, runtime };
        }
        setAppState(next);
        if (next.runtime.started) {
          const failure = captureOrInjectError(next.runtime);
          if (failure !== null) setErrorMessage(failure);
        }
      } catch {
        // the next step tries again
      }
    };
    const timer = setInterval(() => void pollStep(), POLL_INTERVAL_MS);
    const onVisibility = () => void pollStep();
    document.addEventListener('visibilitychange', onVisibility);

    return () => {
      alive.current = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
      for (const unlisten of unlisteners) unlisten();
      for (const pending of transferTimers.current.values()) clearTimeout(pending);
      transferTimers.current.clear();
    };
  }, [replaceRuntime, setAppState, sendFiles, turnOnClientAutostartOnce]);

  // The update check of a page load, in the desktop shell, a while after the first state arrives; a
  // change of the dismissed version or the language meanwhile starts the wait again.
  const loaded = appState !== null;
  const language = appState?.layout.language;
  useEffect(() => {
    if (!inDesktopShell()) return;
    // A refused or failed query means no release server to check, never a reason to check one.
    api
      .updatesConfigured()
      .catch(() => false)
      .then((configured) => {
        if (!alive.current) return;
        if (!configured) changeUpdateFlow((flow) => update.notConfigured(flow, textsNow()));
        setUpdatesKnown(true);
      });
  }, [changeUpdateFlow]);
  useEffect(() => {
    if (!loaded || !updatesKnown || updateAutoCheckDone.current || !inDesktopShell()) return;
    if (!update.checks(updateFlowRef.current)) return;
    const timer = setTimeout(() => {
      updateAutoCheckDone.current = true;
      api
        .checkForUpdate()
        .then(({ update: found }) => {
          if (alive.current) changeUpdateFlow((flow) => update.autoCheckAnswered(flow, textsNow(), found));
        })
        .catch(() => {});
    }, UPDATE_AUTO_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [loaded, updatesKnown, language, updateFlow.dismissedVersion, changeUpdateFlow]);

  const updateActions: UpdateActions = useMemo(
    () => ({
      check() {
        if (update.isBusy(updateFlowRef.current) || !update.checks(updateFlowRef.current)) return;
        const preview = !inDesktopShell();
        changeUpdateFlow((flow) => update.checkStarted(flow, textsNow(), preview));
        if (preview) return;
        api
          .checkForUpdate()
          .then(({ update: found }) => {
            if (!alive.current) return;
            if (found) removeStorage(DISMISSED_VERSION_KEY);
            changeUpdateFlow((flow) => update.checkAnswered(flow, textsNow(), found));
          })
          .catch((failure) => alive.current && changeUpdateFlow((flow) => update.checkFailed(flow, textsNow(), failure)));
      },
      install() {
        const flow = updateFlowRef.current;
        if (!flow.info || update.isBusy(flow)) return;
        changeUpdateFlow((current) => update.installStarted(current, textsNow()));
        const run = async () => {
          if (portableRef.current) {
            await api.openReleasesUrl();
            return 'portable' as const;
          }
          return api.installUpdate();
        };
        run()
          .then((outcome) => {
            if (!alive.current) return;
            if (outcome === 'portable') changeUpdateFlow((current) => update.installPortable(current, textsNow()));
            else if (outcome === 'nothing') changeUpdateFlow((current) => update.installFoundNothing(current, textsNow()));
          })
          .catch((failure) => {
            void api.openReleasesUrl().catch(() => {});
            if (alive.current) changeUpdateFlow((current) => update.installFailed(current, textsNow(), failure));
          });
      },
      dismiss() {
        const flow = updateFlowRef.current;
        if (!flow.info || update.isBusy(flow) || update.isDismissed(flow)) return;
        writeStorage(DISMISSED_VERSION_KEY, flow.info.version);
        changeUpdateFlow((current) => update.dismissed(current, textsNow()));
      },
      openReleases() {
        void api.openReleasesUrl().catch(() => {});
      },
    }),
    [changeUpdateFlow],
  );

  useSystemTheme(setSystemTheme);

  const platform = localPlatform(appState);
  const t: TextTable = textsForPlatform(textsFor(appState?.layout.language), platform);
  const themeMode = appState?.layout.themeMode ?? 'system';
  const effectiveTheme: Theme = themeMode === 'system' ? systemTheme : themeMode;
  useEffect(() => applyTheme(effectiveTheme, themeMode), [effectiveTheme, themeMode]);
  useEffect(() => {
    document.documentElement.lang = language === 'en' ? 'en' : 'zh-CN';
  }, [language]);

  const ownTitleBar = windowsOrLinux(platform);
  const role: MachineRole = appState?.layout.machineRole ?? 'unset';
  const currentTab: Tab = role === 'client' && activeTab !== 'settings' ? 'settings' : activeTab;

  const relaunch = () => {
    setRelaunching(true);
    api.relaunchApp().catch((failure) => {
      if (!alive.current) return;
      setRelaunching(false);
      setErrorMessage(shortFailureText(failure, textsNow().errors.updateRuntime));
    });
  };

  const rootClass = [
    'app-root',
    `theme-${effectiveTheme}`,
    ownTitleBar ? 'custom-chrome custom-chrome-windows' : '',
    appState && role === 'unset' ? 'onboarding-shell' : '',
  ]
    .filter(Boolean)
    .join(' ');

  const errorDialog =
    errorMessage !== null ? (
      <ErrorDialog
        t={t}
        message={errorMessage}
        relaunching={relaunching}
        onClose={() => setErrorMessage(null)}
        onRelaunch={relaunch}
      />
    ) : null;

  let screen;
  if (!appState) {
    screen = <LoadingScreen t={t} />;
  } else if (role === 'unset') {
    screen = <OnboardingScreen t={t} onChoose={actions.chooseRole} />;
  } else {
    const peers = seenPeers(appState.runtime);
    const live = liveDeviceView(appState.layout, peers);
    const counts = remoteDeviceCounts(live);
    const clientRequestOpen = role === 'client' && appState.runtime.pairing.state === 'requested';
    const running = appState.runtime.started;
    const controller = appState.layout.pairedControllers[0] ?? null;
    const subtitle =
      role === 'client'
        ? clientHeaderSubtitle(
            t,
            running,
            controller && controllerLabel(controller),
            controller ? controllerState(appState.runtime, controller) : 'offline',
          )
        : headerSubtitle(
            t,
            role,
            running,
            counts.online,
            counts.total,
          );
    screen = (
      <>
        <Header
          t={t}
          role={role}
          running={running}
          subtitle={subtitle}
          tabs={role === 'client' ? ['settings'] : ['layout', 'devices', 'settings']}
          currentTab={currentTab}
          onTab={setActiveTab}
          runtimeBusy={runtimeBusy}
          onRuntime={() => void startOrStopRuntime()}
          updateVersion={update.showsBadge(updateFlow) ? updateFlow.info?.version : null}
        />
        {errorDialog}
        {notice !== null || Object.keys(transfers).length > 0 ? (
          <div class="transfer-toasts" aria-live="polite">
            {notice !== null ? (
              <div class="notice-banner" role="status">
                {notice}
              </div>
            ) : null}
            {sortedTransfers(transfers).map((transfer) => {
              const view = toastView(t, transfer);
              const classes = ['file-transfer-toast', view.failed ? 'failed' : '', transfer.done && !view.failed ? 'done' : '']
                .filter(Boolean)
                .join(' ');
              return (
                <div class={classes} key={transfer.transferId} data-transfer-id={transfer.transferId}>
                  <div class="toast-line">
                    <span class="toast-name" title={transfer.fileName}>
                      {transfer.fileName}
                    </span>
                    <span class="toast-status">{view.status}</span>
                  </div>
                  <div class="toast-bar">
                    <div class="toast-fill" style={{ width: `${view.failed ? 100 : view.percent}%` }} />
                  </div>
                  <div class="toast-detail">{view.detail}</div>
                </div>
              );
            })}
          </div>
        ) : null}
        {role === 'client' && !clientRequestOpen ? (
          <PairingNotices t={t} language={appState.layout.language} pairing={appState.runtime.pairing} />
        ) : null}
        {clientRequestOpen ? (
          <PairingRequestDialog
            t={t}
            language={appState.layout.language}
            pairing={appState.runtime.pairing}
            dismissing={dismissingPairing}
            onDismiss={() => void dismissPairing()}
          />
        ) : null}
        <main class="view">
          {role === 'server' && currentTab === 'layout' ? (
            <LayoutView
              t={t}
              saving={saving}
              live={live}
              states={deviceStates(appState.layout, peers)}
              actions={actions}
              onAddDevice={() => setActiveTab('devices')}
              fileTargetOf={(screen) => fileTargetOf(appState.layout, live, screen)}
              dropHoverTarget={dropHoverTarget}
              sendingTarget={sendingTarget}
            />
          ) : null}
          {role === 'server' && currentTab === 'devices' ? (
            <DevicesView t={t} appState={appState} actions={actions} replaceDiscovery={replaceDiscovery} />
          ) : null}
          {currentTab === 'settings' ? (
            <SettingsView
              t={t}
              appState={appState}
              actions={actions}
              autostartEnabled={autostartEnabled}
              portableMode={portableMode}
              updateFlow={updateFlow}
              updateActions={updateActions}
              setAutostartEnabled={setAutostartEnabled}
              replaceAppState={setAppState}
              changeRuntime={(change) => {
                const current = stateRef.current;
                if (current) replaceRuntime(change(current.runtime));
              }}
              dialogOpen={errorMessage !== null || clientRequestOpen}
              performanceSamples={performanceSamples}
              setPerformanceSamples={(change) => setPerformanceSamples(change)}
            />
          ) : null}
        </main>
        <Footer t={t} version={programVersion(appState)} />
      </>
    );
  }

  return (
    <div class={rootClass} data-screen={!appState ? 'loading' : role === 'unset' ? 'onboarding' : 'main'}>
      {ownTitleBar ? <TitleBar t={t} /> : null}
      {screen}
      {!appState || role === 'unset' ? errorDialog : null}
    </div>
  );
}
