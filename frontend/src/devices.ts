// Joining the layout's saved devices with the peers that discovery sees: when a device and a peer are
// the same machine, the live view of the devices, adding a peer to the layout, removing a device.
// Pure functions; callers save the layouts they return.

import type { Device, LanPeer, LanPeerScreen, LayoutState, PairedController, RuntimeStatus, Screen } from './shell/types';
import type { ControllerState } from './texts';
import { normalizePlatform } from './platform';

export const DEVICE_COLORS = ['#2f7af8', '#0f766e', '#b45309', '#7c3aed', '#be123c', '#0891b2'] as const;

export function pageSlug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

const firstNonEmpty = (...texts: string[]) => texts.find((text) => text !== '') ?? '';

export function peerDeviceId(peer: LanPeer): string {
  return pageSlug(firstNonEmpty(peer.id, peer.name, peer.ip)) || 'peer-device';
}

export function peerScreenId(deviceId: string, screen: LanPeerScreen, index: number): string {
  return `${deviceId}-${pageSlug(firstNonEmpty(screen.id, screen.name, `display-${index + 1}`))}`;
}

export function hostListContains(hostField: string, value: string): boolean {
  const wanted = value.trim().toLowerCase();
  if (wanted === '') return false;
  return hostField.split('/').some((part) => part.trim().toLowerCase() === wanted);
}

export function peerMatchesDevice(layout: LayoutState, device: Device, peer: LanPeer): boolean {
  // A discovered peer is another machine, even one that shares this machine's host name.
  if (device.role === 'local') return false;
  // A stored key is the device: any host can announce its id, name or address.
  const key = device.transportPublicKey ?? '';
  if (key.trim() !== '') return key === peer.transportPublicKey;
  if (device.id === peerDeviceId(peer)) return true;
  return (
    layout.clusterId.trim() !== '' &&
    !peer.pairingRequired &&
    peer.clusterId === layout.clusterId &&
    (hostListContains(device.host, peer.host) || hostListContains(device.host, peer.ip))
  );
}

// A client's controller among the peers: the one with its non-blank transport key (the key pairing
// stored; its id, name and address are anyone's to claim).
export function controllerPeer(controller: PairedController, peers: LanPeer[]): LanPeer | undefined {
  if (controller.transportPublicKey.trim() === '') return undefined;
  return peers.find((peer) => peer.transportPublicKey === controller.transportPublicKey);
}

export const controllerSeen = (controller: PairedController, peers: LanPeer[]) =>
  controllerPeer(controller, peers) !== undefined;

// The header's word for the controller: offline unless the program counts it online; online, its
// sharing stopped when the program's peer list says so (the program counts that word only once the
// controller's records keep saying it; a program that never says reads as sharing).
export function controllerState(runtime: RuntimeStatus, controller: PairedController): ControllerState {
  if (!runtime.started || !(runtime.controllersOnline ?? []).includes(controller.id)) return 'offline';
  return controllerPeer(controller, runtime.discovery.peers)?.sharingStopped === true ? 'sharingStopped' : 'online';
}

export function deviceForPeer(layout: LayoutState, peer: LanPeer): Device | undefined {
  return layout.devices.find((device) => peerMatchesDevice(layout, device, peer));
}

// The peers that count as seen: discovery's while the runtime runs, none while it is stopped (its
// table is then left from before), so that no tile reads online while the header counts none.
export function seenPeers(runtime: RuntimeStatus): LanPeer[] {
  return runtime.started ? runtime.discovery.peers : [];
}

// Where a device of the layout stands in the live view. "unpaired": on a server, the device's
// machine is seen but asks to be paired, so it unpaired itself on its own side; it takes no input
// and no screen edge leads to it, so it is not online. A client's layout has no such device.
export type DeviceState = 'local' | 'online' | 'unpaired' | 'offline';

// The peer that is the device: a paired announcement of it comes before one that asks to be paired,
// so that an announcement in its name from another host cannot outweigh the machine's own. The
// program's peer list already holds a device's word that it asks to be paired only once its records
// keep saying it.
function peerOfDevice(layout: LayoutState, device: Device, peers: LanPeer[]): LanPeer | undefined {
  const matching = peers.filter((peer) => peerMatchesDevice(layout, device, peer));
  return matching.find((peer) => !peer.pairingRequired) ?? matching[0];
}

function stateOf(layout: LayoutState, device: Device, peer: LanPeer | undefined): DeviceState {
  if (device.role === 'local') return 'local';
  if (!peer) return 'offline';
  return layout.machineRole === 'server' && peer.pairingRequired ? 'unpaired' : 'online';
}

export function deviceState(layout: LayoutState, device: Device, peers: LanPeer[]): DeviceState {
  return stateOf(layout, device, peerOfDevice(layout, device, peers));
}

// The state of every device of the layout, by its id.
export function deviceStates(layout: LayoutState, peers: LanPeer[]): Map<string, DeviceState> {
  return new Map(layout.devices.map((device) => [device.id, deviceState(layout, device, peers)]));
}

// The header's count: the other machines of the layout, and how many of them the live view has
// online (this machine is not counted: a lone server has none).
export function remoteDeviceCounts(live: LayoutState): { online: number; total: number } {
  const remote = live.devices.filter((device) => device.role !== 'local');
  return { online: remote.filter((device) => device.online).length, total: remote.length };
}

// The layout with each device's online and input-ready state from the peers; for display only,
// never saved.
export function liveDeviceView(layout: LayoutState, peers: LanPeer[]): LayoutState {
  return {
    ...layout,
    devices: layout.devices.map((device) => {
      const peer = peerOfDevice(layout, device, peers);
      const state = stateOf(layout, device, peer);
      if (state === 'local') return { ...device, online: true, inputReady: false };
      if (state !== 'online' || !peer) return { ...device, online: false, inputReady: false };
      return { ...device, online: true, inputReady: peer.inputReady, transportPublicKey: peer.transportPublicKey };
    }),
  };
}

export function nextDeviceColor(layout: LayoutState): string {
  return DEVICE_COLORS[layout.devices.length % DEVICE_COLORS.length];
}

// The peer's screens for a device record: right of everything on the board, top-aligned with this
// machine's screens, keeping their arrangement among themselves. A screen whose id the previous
// record of the machine already had keeps that position.
function placePeerScreens(layout: LayoutState, deviceId: string, peer: LanPeer, kept: Screen[]): Screen[] {
  if (peer.screens.length === 0) return [];
  const localScreens = layout.devices.find((device) => device.role === 'local')?.screens ?? [];
  const top = localScreens.length > 0 ? Math.min(...localScreens.map((screen) => screen.y)) : 0;
  const allScreens = layout.devices.flatMap((device) => device.screens);
  const right = allScreens.length > 0 ? Math.max(...allScreens.map((screen) => screen.x + screen.width)) : 1;
  const cx = Math.min(...peer.screens.map((screen) => screen.x));
  const cy = Math.min(...peer.screens.map((screen) => screen.y));
  return peer.screens.map((screen, index) => {
    const id = peerScreenId(deviceId, screen, index);
    const old = kept.find((candidate) => candidate.id === id);
    return {
      id,
      deviceId,
      name: screen.name || `Display ${index + 1}`,
      x: old ? old.x : right + (screen.x - cx),
      y: old ? old.y : top + (screen.y - cy),
      width: screen.width,
      height: screen.height,
      scale: screen.scale,
      isPrimary: screen.isPrimary,
    };
  });
}

// Adds a peer to the layout or refreshes the device it already is. The device found by id or by
// transport key is re-keyed to the peer's id; when another device already holds that id, it is
// merged into the record (its screens keep their positions) and dropped, so ids stay unique.
export function addPeerToLayout(layout: LayoutState, peer: LanPeer, typedName = ''): LayoutState {
  const id = peerDeviceId(peer);
  const peerKey = peer.transportPublicKey;
  const foundIndex = layout.devices.findIndex(
    (device) =>
      device.id === id || ((device.transportPublicKey ?? '').trim() !== '' && device.transportPublicKey === peerKey),
  );
  const found = foundIndex >= 0 ? layout.devices[foundIndex] : undefined;
  const sameIdIndex = layout.devices.findIndex((device, index) => index !== foundIndex && device.id === id);
  const sameId = sameIdIndex >= 0 ? layout.devices[sameIdIndex] : undefined;
  const keptScreens = [...(found?.screens ?? []), ...(sameId?.screens ?? [])];

  const record: Device = {
    id,
    name: typedName || found?.name || peer.name,
    platform: normalizePlatform(peer.platform),
    host: peer.ip || peer.host,
    transportPort: peer.transportPort,
    quicPort: peer.quicPort,
    transportPublicKey: peer.transportPublicKey,
    protocolVersion: peer.protocolVersion,
    color: found?.color || nextDeviceColor(layout),
    online: true,
    inputReady: peer.inputReady,
    role: 'client',
    source: 'detected',
    screens: placePeerScreens(layout, id, peer, keptScreens),
  };

  const devices = layout.devices.filter((_, index) => index !== sameIdIndex);
  const at = found ? devices.indexOf(found) : -1;
  if (at >= 0) devices[at] = record;
  else devices.push(record);

  return {
    ...layout,
    devices,
    inputMode: 'control',
    activeDeviceId: record.id,
    selectedScreenId: record.screens.length > 0 ? record.screens[0].id : layout.selectedScreenId,
  };
}

export function removeDevice(layout: LayoutState, deviceId: string): LayoutState {
  const devices = layout.devices.filter((device) => device.id !== deviceId);
  const activeDeviceId = devices.some((device) => device.id === layout.activeDeviceId)
    ? layout.activeDeviceId
    : (devices[0]?.id ?? layout.activeDeviceId);
  const selectedScreenId = devices.some((device) => device.screens.some((screen) => screen.id === layout.selectedScreenId))
    ? layout.selectedScreenId
    : (devices[0]?.screens[0]?.id ?? layout.selectedScreenId);
  return { ...layout, devices, activeDeviceId, selectedScreenId };
}
