// The settings tab: role, transport, configuration and hotkeys, modifier remapping, local
// information, updates and performance sampling.

import type { PageActions, UpdateActions } from '../page-types';
import { useEscape } from '../frame/escape';
import { inDesktopShell } from '../shell/shell';
import { badgeText, isBusy, isDismissed, latestVersionShown, messageShown, type UpdateFlow } from '../update';
import { useEffect, useState } from 'preact/hooks';
import type { AppSnapshot, Language, ModifierTarget, PerformanceSample, ThemeMode } from '../shell/types';
import { localPortsText, pairedControllersText, type TextTable } from '../texts';
import * as api from '../shell/api';
import { liveDeviceView } from '../devices';
import { metaKeyName, normalizeHotkey } from '../hotkeys';
import { localPlatform, mentionsWindows, windowsOrLinux } from '../platform';
import { programVersion } from '../version';
import type { InputServiceStatus, RuntimeStatus } from '../shell/types';
import { CloseIcon } from '../frame/ErrorDialog';
import { fullFailureText, shortFailureText } from '../failure';
import { barHeight, keepSample, performanceFigures, SAMPLE_INTERVAL_MS } from '../performance';
import { HotkeyRecorder } from './HotkeyRecorder';
import { DiagnosticsCard } from './DiagnosticsCard';
import { PageHeading } from './PageHeading';
import { PortField } from './PortField';
import { applyPortEdit } from '../port';

interface Choice<T extends string> {
  value: T;
  label: string;
}

function Segmented<T extends string>(props: {
  label: string;
  choices: Choice<T>[];
  current: T;
  disabled?: boolean;
  onChoose(value: T): void;
}) {
  return (
    <div class="setting-row">
      <span class="setting-label">{props.label}</span>
      <div class="segmented" role="group" aria-label={props.label}>
        {props.choices.map((choice) => (
          <button
            type="button"
            key={choice.value}
            class={choice.value === props.current ? 'segment active' : 'segment'}
            aria-pressed={choice.value === props.current}
            disabled={props.disabled}
            onClick={() => props.onChoose(choice.value)}
          >
            {choice.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export interface SettingsViewProps {
  t: TextTable;
  appState: AppSnapshot;
  actions: PageActions;
  autostartEnabled: boolean;
  portableMode: boolean;
  updateFlow: UpdateFlow;
  updateActions: UpdateActions;
  setAutostartEnabled(enabled: boolean): void;
  replaceAppState(snapshot: AppSnapshot): void;
  changeRuntime(change: (runtime: RuntimeStatus) => RuntimeStatus): void;
  dialogOpen: boolean;
  performanceSamples: PerformanceSample[];
  setPerformanceSamples(change: (samples: PerformanceSample[]) => PerformanceSample[]): void;
}

type Direction = 'left' | 'right' | 'up' | 'down';
const DIRECTIONS: [Direction, string][] = [
  ['left', '←'],
  ['right', '→'],
  ['up', '↑'],
  ['down', '↓'],
];
const MODIFIER_TARGETS: ModifierTarget[] = ['control', 'alt', 'meta', 'same'];

function PerformanceCard(props: {
  t: TextTable;
  enabled: boolean;
  samples: PerformanceSample[];
  onFlip(): void;
}) {
  const { t, samples } = props;
  const figures = performanceFigures(samples);
  return (
    <article class="card" data-card="performance">
      <div class="card-title-row">
        <h3 class="card-title">{t.settings.performance}</h3>
        <button type="button" class={props.enabled ? 'switch on' : 'switch'} aria-pressed={props.enabled} onClick={props.onFlip}>
          {props.enabled ? t.common.enabled : t.common.disabled}
        </button>
      </div>
      <p class="muted">{t.settings.performanceCopy}</p>
      <div class="perf-chart" data-samples={samples.length}>
        {samples.length === 0 ? (
          <span class="muted">{t.settings.noSamples}</span>
        ) : (
          samples.map((sample) => <span class="perf-bar" key={sample.timestampMs} style={{ height: `${barHeight(sample)}%` }} />)
        )}
      </div>
      <dl class="info-list">
        <dt>{t.settings.cpu}</dt>
        <dd data-figure="cpu">{figures.cpu}</dd>
        <dt>{t.settings.memory}</dt>
        <dd data-figure="memory">{figures.memory}</dd>
        <dt>{t.settings.packets}</dt>
        <dd data-figure="packets">{figures.packets}</dd>
        <dt>{t.settings.inputRate}</dt>
        <dd data-figure="input">{figures.inputRate}</dd>
        <dt>{t.settings.clipboardPackets}</dt>
        <dd data-figure="clipboard">{figures.clipboardPackets}</dd>
      </dl>
    </article>
  );
}

function UpdateCard({ t, version, flow, actions, portableMode }: {
  t: TextTable;
  version: string;
  flow: UpdateFlow;
  actions: UpdateActions;
  portableMode: boolean;
}) {
  const busy = isBusy(flow);
  const latest = latestVersionShown(flow, version);
  const message = messageShown(flow, t);
  // A build without a release server has no releases to speak of or open: its message says so.
  const unconfigured = flow.state === 'unconfigured';
  const copy = unconfigured
    ? null
    : portableMode
      ? t.settings.portableUpdateCopy
      : inDesktopShell()
        ? t.settings.updatesCopy
        : t.settings.updatesBrowserCopy;
  const badgeClass = flow.state === 'available' ? 'good' : flow.state === 'error' ? 'bad' : '';
  return (
    <article class="card update-card" data-card="updates" data-update-state={flow.state}>
      <div class="card-title-row">
        <h3 class="card-title">{t.settings.updates}</h3>
        <span class={`update-status ${badgeClass}`.trim()}>{badgeText(flow, t)}</span>
      </div>
      {copy !== null ? <p class="muted">{copy}</p> : null}
      <dl class="info-list">
        <dt>{t.settings.currentVersion}</dt>
        <dd data-version="current">v{version}</dd>
        <dt>{t.settings.latestVersion}</dt>
        <dd data-version="latest">{latest !== null ? `v${latest}` : '--'}</dd>
      </dl>
      {message !== null ? (
        <p class={flow.state === 'error' ? 'update-message error' : 'update-message'}>{message}</p>
      ) : null}
      <div class="button-row">
        <button
          type="button"
          class="button"
          data-update-action="check"
          disabled={busy || flow.state === 'unconfigured'}
          onClick={actions.check}
        >
          {flow.state === 'checking' ? t.settings.checkingUpdate : t.settings.checkUpdate}
        </button>
        <button
          type="button"
          class="button primary"
          data-update-action="install"
          disabled={!flow.info || busy}
          onClick={actions.install}
        >
          {flow.state === 'installing' ? t.settings.installingUpdate : t.settings.installUpdate}
        </button>
        {flow.info ? (
          <button
            type="button"
            class="button"
            data-update-action="dismiss"
            disabled={isDismissed(flow) || busy}
            onClick={actions.dismiss}
          >
            {t.settings.dismissUpdate}
          </button>
        ) : null}
        {unconfigured ? null : (
          <button
            type="button"
            class="button"
            data-update-action="releases"
            disabled={flow.state === 'installing'}
            onClick={actions.openReleases}
          >
            {t.settings.openReleases}
          </button>
        )}
      </div>
    </article>
  );
}

export function SettingsView(props: SettingsViewProps) {
  const { t, appState, actions, autostartEnabled } = props;
  const layout = appState.layout;
  const role = layout.machineRole === 'client' ? 'client' : 'server';
  const platform = localPlatform(appState);
  const meta = metaKeyName(platform);
  const [recordingToggle, setRecordingToggle] = useState(false);
  const [recordingDirection, setRecordingDirection] = useState<Direction | null>(null);
  const [adminRestarting, setAdminRestarting] = useState(false);
  const [inputServicePrompt, setInputServicePrompt] = useState<'install' | 'uninstall' | null>(null);
  const [inputServiceBusy, setInputServiceBusy] = useState(false);

  // Sampling runs while this tab shows, monitoring is on and no dialog is open.
  const sampling = layout.performanceMonitor && !props.dialogOpen && inputServicePrompt === null;
  // Esc cancels the prompt as its close button does; a dialog above it (an error) takes Esc first.
  useEscape(inputServicePrompt !== null && !inputServiceBusy && !props.dialogOpen, () => setInputServicePrompt(null));
  useEffect(() => {
    if (!sampling) return;
    let stopped = false;
    const sample = () =>
      api
        .readPerformanceSample()
        .then((answer) => !stopped && props.setPerformanceSamples((samples) => keepSample(samples, answer)))
        .catch(() => {});
    void sample();
    const timer = setInterval(() => void sample(), SAMPLE_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [sampling]);

  const changeAutostart = (enabled: boolean) => {
    if (enabled === autostartEnabled) return;
    actions.showError(null);
    api
      .setAutostart(enabled)
      .then(props.setAutostartEnabled)
      .catch((failure) => actions.showError(shortFailureText(failure, t.errors.updateRuntime)));
  };

  const resetPairing = () => {
    actions.showError(null);
    api
      .resetPairing()
      .then(props.replaceAppState)
      .catch((failure) => actions.showError(fullFailureText(failure, t.errors.pairingFailed)));
  };

  const restartAsAdmin = () => {
    setAdminRestarting(true);
    actions.showError(null);
    api.restartAsAdmin().catch((failure) => {
      setAdminRestarting(false);
      actions.showError(shortFailureText(failure, t.errors.updateRuntime));
    });
  };

  const onOff = [
    { value: 'on' as const, label: t.common.enabled },
    { value: 'off' as const, label: t.common.disabled },
  ];
  const live = liveDeviceView(layout, appState.runtime.discovery.peers);
  const activeDevice = live.devices.find((device) => device.id === layout.activeDeviceId);
  const localPeer = appState.runtime.discovery.localPeer;
  const privilege = appState.runtime.privilege;
  const inputService = appState.runtime.inputService;
  // A Windows client manages the service only when elevated; on Linux installing asks for approval
  // itself, so every client is offered the service.
  const serviceClient = role === 'client' && windowsOrLinux(platform);
  const managesService = serviceClient && (privilege.isElevated || !mentionsWindows(platform));
  const serviceText =
    inputService.installed && inputService.running && inputService.pipeAvailable
      ? t.settings.inputServiceReady
      : inputService.installed
        ? t.settings.inputServiceInstalledStatus
        : t.settings.inputServiceNeedsInstall;

  const serviceStep = async (step: () => Promise<InputServiceStatus>, closePrompt: boolean) => {
    setInputServiceBusy(true);
    actions.showError(null);
    try {
      const status = await step();
      props.changeRuntime((runtime) => ({ ...runtime, inputService: status }));
      if (closePrompt) setInputServicePrompt(null);
    } catch (failure) {
      actions.showError(shortFailureText(failure, t.errors.updateRuntime));
    }
    setInputServiceBusy(false);
  };
  return (
    <section class="view-section" data-view="settings">
      <PageHeading eyebrow={t.settings.eyebrow} title={t.settings.title} subtitle={t.settings.subtitle} />
      <div class="settings-grid">
        <div class="settings-column">
          <article class="card">
            <h3 class="card-title">{t.settings.roleTitle}</h3>
            <div class="segmented" role="group" aria-label={t.settings.roleTitle}>
              {(['server', 'client'] as const).map((value) => (
                <button
                  type="button"
                  key={value}
                  class={value === role ? 'segment active' : 'segment'}
                  aria-pressed={value === role}
                  onClick={() => actions.chooseRole(value)}
                >
                  {t.roles[value]}
                </button>
              ))}
            </div>
            <p class="muted">{t.settings.roleCopy}</p>
          </article>
          <article class="card" data-card="transport">
            <h3 class="card-title">{t.settings.transport}</h3>
            <p class="muted">{t.settings.transportCopy}</p>
            <Segmented<'auto' | 'fixed'>
              label={t.settings.portMode}
              choices={[
                { value: 'auto', label: t.settings.autoPort },
                { value: 'fixed', label: t.settings.fixedPort },
              ]}
              current={layout.transportPortMode}
              onChoose={(transportPortMode) => actions.edit((current) => ({ ...current, transportPortMode }))}
            />
            <div class="setting-row">
              <label class="setting-label" for="settings-port">
                {t.settings.portValue}
              </label>
              <PortField
                id="settings-port"
                port={layout.transportPort}
                placeholder={t.settings.portPlaceholder}
                onCommit={(value) => actions.edit((current) => applyPortEdit(current, value))}
              />
            </div>
          </article>
          <article class="card">
            <h3 class="card-title">{t.settings.appearanceTitle}</h3>
            <Segmented<Language>
              label={t.settings.language}
              choices={[
                { value: 'cn', label: t.settings.simplifiedChinese },
                { value: 'en', label: t.settings.english },
              ]}
              current={layout.language}
              onChoose={(language) => actions.edit((current) => ({ ...current, language }))}
            />
            <Segmented<ThemeMode>
              label={t.settings.theme}
              choices={[
                { value: 'system', label: t.settings.system },
                { value: 'dark', label: t.settings.dark },
                { value: 'light', label: t.settings.light },
              ]}
              current={layout.themeMode}
              onChoose={(themeMode) => actions.edit((current) => ({ ...current, themeMode }))}
            />
            <div data-autostart={autostartEnabled ? 'on' : 'off'}>
              <Segmented<'on' | 'off'>
                label={t.settings.autostart}
                choices={[
                  { value: 'on', label: t.settings.autostartOn },
                  { value: 'off', label: t.settings.autostartOff },
                ]}
                current={autostartEnabled ? 'on' : 'off'}
                onChoose={(value) => changeAutostart(value === 'on')}
              />
            </div>
            {role === 'server' ? (
              <>
                <div class="setting-row" data-row="quick-toggle">
                  <span class="setting-label">{t.settings.edgeSwitchHotkey}</span>
                  <HotkeyRecorder
                    hotkey={layout.edgeSwitchHotkey}
                    platform={platform}
                    meta={meta}
                    label={t.settings.edgeSwitchHotkey}
                    recording={recordingToggle}
                    recordingText={t.settings.edgeSwitchHotkeyRecording}
                    onToggle={() => {
                      setRecordingDirection(null);
                      setRecordingToggle((on) => !on);
                    }}
                    onCancel={() => setRecordingToggle(false)}
                    onRecorded={(hotkey) => {
                      setRecordingToggle(false);
                      actions.edit((current) => ({ ...current, edgeSwitchHotkey: normalizeHotkey(hotkey) }));
                    }}
                  />
                </div>
                <div class="setting-row" data-row="quick-switch">
                  <span class="setting-label">
                    {t.settings.screenSwitchTitle}
                    <span class="info-marker" tabIndex={0} title={t.settings.screenSwitchCopy}>
                      ⓘ
                    </span>
                  </span>
                  <div class="hotkey-grid">
                    {DIRECTIONS.map(([direction, arrow]) => (
                      <HotkeyRecorder
                        key={direction}
                        hotkey={layout.screenSwitchHotkeys[direction]}
                        platform={platform}
                        meta={meta}
                        label={`${t.settings.screenSwitchTitle} ${arrow}`}
                        recording={recordingDirection === direction}
                        recordingText={t.settings.screenSwitchRecording}
                        onToggle={() => {
                          setRecordingToggle(false);
                          setRecordingDirection((now) => (now === direction ? null : direction));
                        }}
                        onCancel={() => setRecordingDirection((now) => (now === direction ? null : now))}
                        onRecorded={(hotkey) => {
                          setRecordingDirection(null);
                          actions.edit((current) => ({
                            ...current,
                            screenSwitchHotkeys: { ...current.screenSwitchHotkeys, [direction]: hotkey },
                          }));
                        }}
                      />
                    ))}
                  </div>
                </div>
              </>
            ) : null}
            <Segmented<'on' | 'off'>
              label={t.settings.clipboard}
              choices={onOff}
              current={layout.clipboardSync ? 'on' : 'off'}
              onChoose={(value) => actions.edit((current) => ({ ...current, clipboardSync: value === 'on' }))}
            />
            <Segmented<'on' | 'off'>
              label={t.settings.fileTransfer}
              choices={onOff}
              current={layout.fileTransferEnabled ? 'on' : 'off'}
              onChoose={(value) => actions.edit((current) => ({ ...current, fileTransferEnabled: value === 'on' }))}
            />
            {role === 'client' ? (
              <div class="setting-row" data-row="paired-controllers">
                <span class="setting-value">{pairedControllersText(t, layout.pairedControllers)}</span>
                <button
                  type="button"
                  class="button danger"
                  disabled={layout.pairedControllers.length === 0}
                  onClick={resetPairing}
                >
                  {t.settings.resetPairing}
                </button>
              </div>
            ) : null}
          </article>
          <article class="card" data-card="modifiers">
            <div class="card-title-row">
              <h3 class="card-title">{t.settings.modifierTitle}</h3>
              <button
                type="button"
                class={layout.modifierRemap ? 'switch on' : 'switch'}
                aria-pressed={layout.modifierRemap}
                onClick={() => actions.edit((current) => ({ ...current, modifierRemap: !current.modifierRemap }))}
              >
                {layout.modifierRemap ? t.common.enabled : t.common.disabled}
              </button>
            </div>
            <p class="muted">{t.settings.modifierCopy}</p>
            {(
              [
                ['control', t.settings.modifierRowControl],
                ['alt', t.settings.modifierRowAlt],
                ['meta', t.settings.modifierRowMeta],
              ] as const
            ).map(([key, label]) => (
              <Segmented<ModifierTarget>
                key={key}
                label={label}
                disabled={!layout.modifierRemap}
                choices={MODIFIER_TARGETS.map((target) => ({ value: target, label: t.settings.modifierTargets[target] }))}
                current={layout.modifierMap[key]}
                onChoose={(target) =>
                  actions.edit((current) => ({ ...current, modifierMap: { ...current.modifierMap, [key]: target } }))
                }
              />
            ))}
          </article>
        </div>
        <div class="settings-column">
          <article class="card" data-card="local-info">
            <h3 class="card-title">{t.settings.localInfo}</h3>
            <dl class="info-list">
              <dt>{t.settings.name}</dt>
              <dd>{localPeer.name}</dd>
              <dt>{t.settings.address}</dt>
              <dd>{localPeer.ip}</dd>
              <dt>{t.settings.ports}</dt>
              <dd>{localPortsText(appState.runtime.discovery.port, localPeer.quicPort)}</dd>
              {/* The device whose screen is selected on the board, not the one that has control. */}
              <dt>{t.settings.activeDevice}</dt>
              <dd data-info="selected-device">{activeDevice ? activeDevice.name : t.common.none}</dd>
              <dt>{t.settings.privilege}</dt>
              <dd>{privilege.isElevated ? t.settings.adminPrivilege : t.settings.standardPrivilege}</dd>
              {serviceClient ? (
                <>
                  <dt>{t.settings.inputServiceTitle}</dt>
                  <dd data-figure="input-service">{serviceText}</dd>
                </>
              ) : null}
            </dl>
            {/* The program's own line is English; the page says the same in its language. */}
            <p class="muted" data-line="privilege">
              {privilege.isElevated ? t.settings.elevatedPrivilegeDetail : t.settings.standardPrivilegeDetail}
            </p>
            {privilege.canElevate || managesService ? (
              <div class="button-row">
                {privilege.canElevate ? (
                  <button type="button" class="button primary" disabled={adminRestarting} onClick={restartAsAdmin}>
                    {adminRestarting ? t.settings.adminRestarting : t.settings.restartAsAdmin}
                  </button>
                ) : null}
                {managesService && !inputService.installed ? (
                  <button
                    type="button"
                    class="button primary"
                    data-action="install-service"
                    disabled={inputServiceBusy}
                    onClick={() => setInputServicePrompt('install')}
                  >
                    {inputServiceBusy ? t.common.pending : t.settings.installInputService}
                  </button>
                ) : null}
                {managesService && inputService.installed ? (
                  <button
                    type="button"
                    class="button danger"
                    data-action="uninstall-service"
                    disabled={inputServiceBusy}
                    onClick={() => setInputServicePrompt('uninstall')}
                  >
                    {t.settings.uninstallInputService}
                  </button>
                ) : null}
                {managesService ? (
                  <button
                    type="button"
                    class="button"
                    data-action="refresh-service"
                    disabled={inputServiceBusy || !inDesktopShell()}
                    onClick={() => void serviceStep(api.readInputServiceStatus, false)}
                  >
                    {t.common.refresh}
                  </button>
                ) : null}
              </div>
            ) : null}
          </article>
          <UpdateCard t={t} version={programVersion(appState)} flow={props.updateFlow} actions={props.updateActions} portableMode={props.portableMode} />
          <PerformanceCard
            t={t}
            enabled={layout.performanceMonitor}
            samples={props.performanceSamples}
            onFlip={() => {
              const on = !layout.performanceMonitor;
              if (!on) props.setPerformanceSamples(() => []);
              actions.edit((current) => ({ ...current, performanceMonitor: on }));
            }}
          />
          <DiagnosticsCard
            t={t}
            actions={actions}
            peerCount={appState.runtime.discovery.peers.length}
            updateFailure={props.updateFlow.failureDetail}
          />
        </div>
      </div>
      {inputServicePrompt !== null ? (
        <div class="backdrop">
          <div class="dialog service-dialog" role="dialog" aria-modal="true" aria-labelledby="service-title">
            <button
              type="button"
              class="dialog-close"
              title={t.common.cancel}
              aria-label={t.common.cancel}
              disabled={inputServiceBusy}
              onClick={() => setInputServicePrompt(null)}
            >
              <CloseIcon />
            </button>
            <div class="eyebrow">{t.settings.inputServiceEyebrow}</div>
            <h2 id="service-title">
              {inputServicePrompt === 'install'
                ? t.settings.inputServicePromptTitle
                : t.settings.uninstallInputServicePromptTitle}
            </h2>
            <p class="muted">
              {inputServicePrompt === 'install'
                ? t.settings.inputServicePromptCopy
                : t.settings.uninstallInputServicePromptCopy}
            </p>
            <div class="button-row">
              <button
                type="button"
                class={inputServicePrompt === 'install' ? 'button primary' : 'button danger'}
                data-action="service-prompt-action"
                disabled={inputServiceBusy}
                onClick={() =>
                  void serviceStep(
                    inputServicePrompt === 'install' ? api.installInputService : api.uninstallInputService,
                    true,
                  )
                }
              >
                {inputServiceBusy
                  ? t.common.pending
                  : inputServicePrompt === 'install'
                    ? t.settings.installInputService
                    : t.settings.uninstallInputService}
              </button>
              <button
                type="button"
                class="button"
                disabled={inputServiceBusy}
                onClick={() => setInputServicePrompt(null)}
              >
                {t.common.cancel}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </section>
  );
}
