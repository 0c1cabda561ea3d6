// Where dropped files go: the sendable devices, the board's file targets, a client's fallback
// controller, and the element under a drop point.

import type { AppSnapshot, LayoutState } from './shell/types';
import type { ScreenView } from './geometry';
import { controllerSeen } from './devices';

// The program's native drag notifications: positions in the view's physical pixels.
export const FILE_DRAG_EVENT = 'file-drag';
export interface FileDragNotice {
  kind: 'enter' | 'over' | 'drop' | 'leave';
  x: number;
  y: number;
  paths?: string[];
}

export function sendableDeviceIds(live: LayoutState): Set<string> {
  return new Set(
    live.devices
      .filter((d) => d.role !== 'local' && d.online && d.inputReady && d.transportPublicKey.trim() !== '')
      .map((d) => d.id),
  );
}

export function fileTargetOf(layout: LayoutState, live: LayoutState, screen: ScreenView): string | null {
  if (!layout.fileTransferEnabled || layout.machineRole !== 'server') return null;
  if (screen.role === 'local' || !screen.online || !screen.inputReady) return null;
  return sendableDeviceIds(live).has(screen.deviceId) ? screen.deviceId : null;
}

// On a client, what is dropped anywhere on the window goes to its controller: the first paired one
// that discovery sees, else the first paired one.
export function clientDropFallbackOf(state: AppSnapshot): string | null {
  const layout = state.layout;
  if (!layout.fileTransferEnabled || layout.machineRole !== 'client') return null;
  const controllers = layout.pairedControllers;
  if (controllers.length === 0) return null;
  const peers = state.runtime.discovery.peers;
  const seen = controllers.find((controller) => controllerSeen(controller, peers));
  return (seen ?? controllers[0]).id;
}

export function dropTargetAt(point: { x: number; y: number } | null, fallback: string | null): string | null {
  if (!point) return fallback;
  const element = document.elementFromPoint(point.x, point.y);
  const carrier = element?.closest('[data-file-transfer-target]');
  if (!carrier) return fallback;
  return carrier.getAttribute('data-file-transfer-target');
}
