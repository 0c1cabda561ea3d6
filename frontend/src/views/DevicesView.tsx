// The devices tab of a server: adding a device by host or from the discovered peers, the LAN scan
// and its dialog, pairing with a client through the code dialog, re-pairing and removing devices.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { PageActions } from '../page-types';
import * as api from '../shell/api';
import type { AppSnapshot, Device, LanPeer, LanScanResult } from '../shell/types';
import type { TextTable } from '../texts';
import { addPeerToLayout, deviceForPeer, deviceState, liveDeviceView, peerMatchesDevice, removeDevice } from '../devices';
import { platformLabel } from '../platform';
import { shortFailureText } from '../failure';
import { pairingCodeDigits, repairHost, screenCountLabel } from '../transfers';
import { confirmFailure, pairingTextsFor, requestFailure } from '../pairing';
import { SCAN_COUNTDOWN_S, SCAN_MIN_SHOWN_MS } from '../constants';
import { PageHeading } from './PageHeading';
import { useEscape } from '../frame/escape';

export interface DevicesViewProps {
  t: TextTable;
  appState: AppSnapshot;
  actions: PageActions;
  replaceDiscovery(discovery: LanScanResult): void;
}

interface PairingDialog {
  peer: LanPeer;
  host: string;
}

const nextFrame = () =>
  new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)));

function failureMessage(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

export function DevicesView({ t, appState, actions, replaceDiscovery }: DevicesViewProps) {
  const [manualName, setManualName] = useState('');
  const [manualHost, setManualHost] = useState('');
  const [probing, setProbing] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [scanCountdown, setScanCountdown] = useState(0);
  // The scan found no machine that the list did not show already: the dialog stays to say so.
  const [scanFoundNothing, setScanFoundNothing] = useState(false);
  const [pairingDialog, setPairingDialog] = useState<PairingDialog | null>(null);
  const [pairingCode, setPairingCode] = useState('');
  const [pairingError, setPairingError] = useState<string | null>(null);
  const [pairingBusy, setPairingBusy] = useState(false);
  const alive = useRef(true);
  // Esc closed the scan dialog: the scan's answer still renews the list, and nothing more is said.
  const scanDismissed = useRef(false);
  const codeField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useLayoutEffect(() => {
    if (pairingDialog) codeField.current?.focus();
  }, [pairingDialog]);

  const layout = appState.layout;
  const peers = appState.runtime.discovery.peers;
  const live = liveDeviceView(layout, peers);
  const language = layout.language;

  const requestPairing = async (hostText: string) => {
    const host = hostText.trim();
    if (host === '') {
      actions.showError(t.errors.manualHostRequired);
      return;
    }
    setPairingBusy(true);
    actions.showError(null);
    try {
      const peer = await api.requestLanPairing(host);
      if (!alive.current) return;
      setPairingDialog({ peer, host });
      setPairingCode('');
      setPairingError(null);
    } catch (failure) {
      if (alive.current) actions.showError(requestFailure(pairingTextsFor(language), failure, t.errors.pairingFailed));
    }
    if (alive.current) setPairingBusy(false);
  };

  const confirmPairing = async (event: Event) => {
    event.preventDefault();
    const dialog = pairingDialog;
    if (!dialog) return;
    const code = pairingCode.trim();
    if (code === '') {
      setPairingError(t.errors.pairingCodeRequired);
      return;
    }
    setPairingBusy(true);
    setPairingError(null);
    try {
      const peer = await api.confirmLanPairing(dialog.host, code);
      if (!alive.current) return;
      if (peer.screens.length === 0) {
        setPairingError(`${peer.name}: ${t.errors.connectedWithoutScreens}`);
      } else {
        actions.edit((current) => addPeerToLayout(current, peer));
        setPairingDialog(null);
        setPairingCode('');
        setPairingError(null);
      }
    } catch (failure) {
      if (alive.current) {
        setPairingError(confirmFailure(pairingTextsFor(language), failure, t.errors.pairingFailed, dialog.peer.platform));
      }
    }
    if (alive.current) setPairingBusy(false);
  };

  const manualAdd = async (event: Event) => {
    event.preventDefault();
    const host = manualHost.trim();
    if (host === '') {
      actions.showError(t.errors.manualHostRequired);
      return;
    }
    setProbing(true);
    actions.showError(null);
    try {
      const peer = await api.probeLanPeer(host);
      if (!alive.current) return;
      if (peer.screens.length === 0) {
        actions.showError(`${host}: ${t.errors.connectedWithoutScreens}`);
      } else if (peer.pairingRequired) {
        await requestPairing(host);
      } else {
        const typedName = manualName.trim();
        actions.edit((current) => addPeerToLayout(current, peer, typedName));
        setManualName('');
        setManualHost('');
      }
    } catch (failure) {
      if (alive.current) actions.showError(`${host}: ${failureMessage(failure, t.errors.probeFailed)}`);
    }
    if (alive.current) setProbing(false);
  };

  const scan = async () => {
    actions.showError(null);
    setScanFoundNothing(false);
    scanDismissed.current = false;
    setScanCountdown(SCAN_COUNTDOWN_S);
    setScanning(true);
    await nextFrame();
    const started = Date.now();
    const ticker = setInterval(() => setScanCountdown((left) => Math.max(0, left - 1)), 1000);
    const known = new Set(peers.map((peer) => peer.id));
    let nothingNew = false;
    try {
      const discovery = await api.scanLanPeers();
      if (alive.current) replaceDiscovery(discovery);
      nothingNew = discovery.peers.every((peer) => known.has(peer.id));
    } catch (failure) {
      if (alive.current) actions.showError(shortFailureText(failure, t.errors.scanLan));
    }
    clearInterval(ticker);
    const remainder = SCAN_MIN_SHOWN_MS - (Date.now() - started);
    const close = () => {
      if (!alive.current) return;
      setScanCountdown(0);
      setScanning(false);
      setScanFoundNothing(nothingNew && !scanDismissed.current);
    };
    if (remainder > 0) setTimeout(close, remainder);
    else close();
  };

  const cancelPairing = () => {
    setPairingDialog(null);
    setPairingCode('');
    setPairingError(null);
  };
  useEscape(scanning || scanFoundNothing || pairingDialog !== null, () => {
    if (scanning) {
      scanDismissed.current = true;
      setScanning(false);
    } else if (scanFoundNothing) {
      setScanFoundNothing(false);
    } else if (!pairingBusy) {
      cancelPairing();
    }
  });

  const peerAction = (peer: LanPeer) => {
    if (peer.screens.length === 0) {
      actions.showError(`${peer.name} ${t.errors.peerWithoutScreens}`);
      return;
    }
    if (peer.pairingRequired) {
      void requestPairing(peer.ip || peer.host);
      return;
    }
    actions.edit((current) => addPeerToLayout(current, peer));
  };

  const deviceActions = (device: Device) =>
    device.role === 'local' ? null : (
      <div class="row-actions">
        <button
          type="button"
          class="button"
          data-action="repair"
          disabled={pairingBusy}
          onClick={() => {
            const host = repairHost(device.host);
            if (host === '') actions.showError(t.errors.manualHostRequired);
            else void requestPairing(host);
          }}
        >
          {t.devices.repair}
        </button>
        <button
          type="button"
          class="button danger"
          data-action="remove"
          onClick={() => actions.edit((current) => removeDevice(current, device.id))}
        >
          {t.common.remove}
        </button>
      </div>
    );

  const unmatchedDevices = live.devices.filter(
    (device) => !peers.some((peer) => peerMatchesDevice(layout, device, peer)),
  );

  return (
    <section class="view-section" data-view="devices">
      <PageHeading eyebrow={t.devices.eyebrow} title={t.devices.title} subtitle={t.devices.subtitle} />
      <article class="card" data-card="add-device">
        <h3 class="card-title">{t.devices.addTitle}</h3>
        <p class="muted">{t.devices.addCopy}</p>
        <form class="add-form" onSubmit={(event) => void manualAdd(event)}>
          <input
            class="text-input"
            name="device-name"
            placeholder={t.devices.deviceNamePlaceholder}
            value={manualName}
            onInput={(event) => setManualName((event.currentTarget as HTMLInputElement).value)}
          />
          <input
            class="text-input"
            name="device-host"
            placeholder={t.devices.hostPlaceholder}
            value={manualHost}
            onInput={(event) => setManualHost((event.currentTarget as HTMLInputElement).value)}
          />
          <button type="button" class="button" data-action="scan" disabled={scanning} onClick={() => void scan()}>
            {scanning ? t.devices.scanning : t.devices.scanLan}
          </button>
          <button type="submit" class="button primary" data-action="add" disabled={probing || pairingBusy}>
            {probing || pairingBusy ? t.common.connecting : t.common.add}
          </button>
        </form>
      </article>
      <article class="card" data-card="device-list">
        <h3 class="card-title">{t.devices.listTitle}</h3>
        <ul class="device-list">
          {peers.map((peer) => {
            const matched = deviceForPeer(layout, peer);
            const screenCount = peer.screens.length || matched?.screens.length || 0;
            const active = matched !== undefined && matched.id === layout.activeDeviceId;
            const unpaired = matched !== undefined && deviceState(layout, matched, peers) === 'unpaired';
            return (
              <li class={active ? 'device-row active' : 'device-row'} key={`peer-${peer.id}`} data-peer-id={peer.id}>
                <span class={unpaired ? 'device-badge unpaired' : 'device-badge online'} aria-hidden="true" />
                <div class="device-main">
                  <div class="device-title">
                    {matched ? matched.name : peer.name}
                    <span class="tag lan">{t.devices.lan}</span>
                    {matched?.upgrading ? <span class="tag upgrading">{t.common.upgrading}</span> : null}
                    {unpaired ? (
                      <span class="tag unpaired">{t.devices.unpaired}</span>
                    ) : !peer.inputReady ? (
                      <span class="tag not-ready">{t.devices.inputNotReady}</span>
                    ) : null}
                  </div>
                  <div class="device-details">
                    {`${platformLabel(peer.platform)} · ${peer.ip} · ${
                      screenCount === 0 ? t.devices.noScreens : screenCountLabel(screenCount, language)
                    }`}
                  </div>
                  {unpaired ? <div class="device-note">{t.devices.unpairedReason}</div> : null}
                </div>
                {matched ? (
                  deviceActions(matched)
                ) : (
                  <div class="row-actions">
                    <button
                      type="button"
                      class="button primary"
                      data-action="peer"
                      disabled={peer.screens.length === 0 || pairingBusy}
                      onClick={() => peerAction(peer)}
                    >
                      {peer.screens.length === 0
                        ? t.devices.noScreens
                        : peer.pairingRequired
                          ? t.devices.pair
                          : t.common.add}
                    </button>
                  </div>
                )}
              </li>
            );
          })}
          {unmatchedDevices.map((device) => {
            const local = device.role === 'local';
            const sourceTag = local ? (
              <span class="tag local">{t.devices.local}</span>
            ) : device.source === 'detected' ? (
              <span class="tag lan">{t.devices.lan}</span>
            ) : (
              <span class="tag manual">{t.devices.manual}</span>
            );
            return (
              <li
                class={device.id === layout.activeDeviceId ? 'device-row active' : 'device-row'}
                key={`device-${device.id}`}
                data-device-id={device.id}
              >
                <span class={local ? 'device-badge local' : 'device-badge offline'} aria-hidden="true" />
                <div class="device-main">
                  <div class="device-title">
                    {device.name}
                    {sourceTag}
                    {device.upgrading ? <span class="tag upgrading">{t.common.upgrading}</span> : null}
                  </div>
                  <div class="device-details">
                    {`${platformLabel(device.platform)} · ${device.host} · ${screenCountLabel(
                      device.screens.length,
                      language,
                    )}`}
                  </div>
                </div>
                {deviceActions(device)}
              </li>
            );
          })}
        </ul>
      </article>

      {scanning ? (
        <div class="backdrop">
          <div class="dialog scan-dialog" role="dialog" aria-modal="true" aria-labelledby="scan-title">
            <span class="spinner" aria-hidden="true" />
            <h2 id="scan-title">{t.devices.scanningTitle}</h2>
            <p class="muted">{t.devices.scanningCopy}</p>
            {scanCountdown > 0 ? <div class="scan-countdown">{`${scanCountdown}s`}</div> : null}
          </div>
        </div>
      ) : scanFoundNothing ? (
        <div class="backdrop">
          <div class="dialog scan-dialog" role="dialog" aria-modal="true" aria-labelledby="scan-title" data-scan="nothing-new">
            <h2 id="scan-title">{t.devices.scanNothingNew}</h2>
            <p class="muted">{t.devices.scanRoleHint}</p>
            <div class="button-row">
              <button type="button" class="button primary" data-action="close-scan" onClick={() => setScanFoundNothing(false)}>
                {t.errors.close}
              </button>
            </div>
          </div>
        </div>
      ) : null}

      {pairingDialog ? (
        <div class="backdrop">
          <form
            class="dialog pairing-dialog"
            aria-labelledby="pairing-title"
            onSubmit={(event) => void confirmPairing(event)}
          >
            <div class="eyebrow">{t.devices.pairingEyebrow}</div>
            <h2 id="pairing-title">{t.devices.serverPairingTitle}</h2>
            <p class="muted">{t.devices.serverPairingCopy}</p>
            <p class="pairing-target">{`${pairingDialog.peer.name} · ${pairingDialog.peer.ip || pairingDialog.peer.host}`}</p>
            <input
              ref={codeField}
              class={pairingError !== null ? 'code-input invalid' : 'code-input'}
              name="pairing-code"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder={t.devices.pairingCodePlaceholder}
              aria-invalid={pairingError !== null}
              value={pairingCode}
              onInput={(event) => {
                const input = event.currentTarget as HTMLInputElement;
                const digits = pairingCodeDigits(input.value);
                input.value = digits;
                setPairingError(null);
                setPairingCode(digits);
              }}
            />
            {pairingError !== null ? (
              <p class="pairing-error" role="alert">
                {pairingError}
              </p>
            ) : null}
            <div class="button-row">
              <button
                type="button"
                class="button"
                data-action="cancel-pairing"
                disabled={pairingBusy}
                onClick={cancelPairing}
              >
                {t.common.cancel}
              </button>
              <button
                type="submit"
                class="button primary"
                data-action="confirm-pairing"
                disabled={pairingBusy || pairingCode.length < 6}
              >
                {pairingBusy ? t.common.connecting : t.devices.confirmPairing}
              </button>
            </div>
          </form>
        </div>
      ) : null}
    </section>
  );
}
