// The discovery port field: a committed value stores a fixed port and the QUIC port after it.

import type { LayoutState } from './shell/types';

export function clampPort(value: number): number {
  if (!Number.isFinite(value)) return 47833;
  return Math.round(Math.min(65535, Math.max(1024, value)));
}

// The field's value is read as a number: an empty field reads as 0 and so stores 1024.
export function applyPortEdit(layout: LayoutState, fieldValue: string | number): LayoutState {
  const port = clampPort(Number(fieldValue));
  return { ...layout, transportPort: port, quicPort: clampPort(port + 1), transportPortMode: 'fixed' };
}
