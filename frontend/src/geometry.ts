// The layout board's geometry: bounds, the fitted viewport, overlap, snapping, overlap resolution and
// the zoom steps. Pure functions over the layout; the board view holds the state.

import type { Device, LayoutState, Screen } from './shell/types';

export const FIT_FACTOR = 0.74;
export const MIN_FIT_SCALE = 0.01;
export const ZOOM_INITIAL = 1;
export const ZOOM_STEP = 0.15;
export const ZOOM_MIN = 0.35;
export const ZOOM_MAX = 2.4;
export const GRID_STEP = 20;
export const SHIFT_STEP = 100;
export const SNAP_DISTANCE = 80;
export const INITIAL_BOARD_SIZE = { width: 1040, height: 640 } as const;

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Position {
  x: number;
  y: number;
}

export interface ScreenView extends Screen {
  deviceName: string;
  deviceColor: string;
  online: boolean;
  inputReady: boolean;
  role: string;
}

export interface Bounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
  width: number;
  height: number;
}

export interface Viewport {
  bounds: Bounds;
  scale: number;
  offsetX: number;
  offsetY: number;
}

const PLACEHOLDER: Screen = {
  id: 'fallback',
  deviceId: 'fallback',
  name: 'Fallback',
  x: 0,
  y: 0,
  width: 1,
  height: 1,
  scale: 1,
  isPrimary: true,
};

export function flattenScreens(layout: LayoutState): ScreenView[] {
  return layout.devices.flatMap((device: Device) =>
    device.screens.map((screen) => ({
      id: screen.id,
      deviceId: screen.deviceId,
      name: screen.name,
      x: screen.x,
      y: screen.y,
      width: screen.width,
      height: screen.height,
      scale: screen.scale,
      isPrimary: screen.isPrimary,
      deviceName: device.name,
      deviceColor: device.color,
      online: device.online,
      inputReady: device.inputReady,
      role: device.role,
    })),
  );
}

export function layoutBounds(screens: readonly Rect[]): Bounds {
  const list = screens.length > 0 ? screens : [PLACEHOLDER];
  const minX = Math.min(...list.map((s) => s.x));
  const minY = Math.min(...list.map((s) => s.y));
  const maxX = Math.max(...list.map((s) => s.x + s.width));
  const maxY = Math.max(...list.map((s) => s.y + s.height));
  return { minX, minY, maxX, maxY, width: Math.max(maxX - minX, 1), height: Math.max(maxY - minY, 1) };
}

export function clampZoom(zoom: number): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
}

export function fitViewport(bounds: Bounds, board: { width: number; height: number }, zoom: number): Viewport {
  const fit = Math.max(
    Math.min((board.width * FIT_FACTOR) / bounds.width, (board.height * FIT_FACTOR) / bounds.height),
    MIN_FIT_SCALE,
  );
  const scale = fit * clampZoom(zoom);
  return {
    bounds,
    scale,
    offsetX: (board.width - bounds.width * scale) / 2,
    offsetY: (board.height - bounds.height * scale) / 2,
  };
}

// Where a screen is drawn on the board, in CSS pixels.
export function placeOnBoard(screen: Rect, viewport: Viewport): Rect {
  return {
    x: viewport.offsetX + (screen.x - viewport.bounds.minX) * viewport.scale,
    y: viewport.offsetY + (screen.y - viewport.bounds.minY) * viewport.scale,
    width: screen.width * viewport.scale,
    height: screen.height * viewport.scale,
  };
}

// Screens that only touch along an edge or at a corner do not overlap.
export function screensOverlap(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y;
}

export function overlapArea(a: Rect, b: Rect): number {
  const across = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const down = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  return across > 0 && down > 0 ? across * down : 0;
}

function allScreens(layout: LayoutState): Screen[] {
  return layout.devices.flatMap((device) => device.screens);
}

function findScreen(layout: LayoutState, screenId: string): Screen | undefined {
  return allScreens(layout).find((screen) => screen.id === screenId);
}

function othersOf(layout: LayoutState, screenId: string): Screen[] {
  return allScreens(layout).filter((screen) => screen.id !== screenId);
}

export function overlapsOtherScreen(layout: LayoutState, screenId: string, position: Position): boolean {
  const moved = findScreen(layout, screenId);
  if (!moved) return false;
  const placed = { ...moved, ...position };
  return othersOf(layout, screenId).some((other) => screensOverlap(placed, other));
}

export function moveScreen(layout: LayoutState, screenId: string, position: Position): LayoutState {
  return {
    ...layout,
    devices: layout.devices.map((device) =>
      device.screens.some((screen) => screen.id === screenId)
        ? {
            ...device,
            screens: device.screens.map((screen) =>
              screen.id === screenId ? { ...screen, x: position.x, y: position.y } : screen,
            ),
          }
        : device,
    ),
  };
}

// The edges of the other screens that a screen may align with on one axis.
function alignedPlaces(layout: LayoutState, screenId: string, axis: 'x' | 'y'): number[] {
  const moved = findScreen(layout, screenId);
  if (!moved) return [];
  const size = axis === 'x' ? moved.width : moved.height;
  return othersOf(layout, screenId).flatMap((s) => {
    const start = s[axis];
    const end = s[axis] + (axis === 'x' ? s.width : s.height);
    return [start, end, start - size, end - size];
  });
}

function snapAxis(proposed: number, candidates: number[]): number {
  let best: number | null = null;
  for (const candidate of candidates) {
    if (best === null || Math.abs(candidate - proposed) < Math.abs(best - proposed)) best = candidate;
  }
  return best !== null && Math.abs(best - proposed) <= SNAP_DISTANCE ? best : proposed;
}

// Each axis snaps on its own to the nearest edge of any other screen within the snap distance.
export function snapPosition(layout: LayoutState, screenId: string, position: Position): Position {
  const moved = findScreen(layout, screenId);
  if (!moved) return position;
  return {
    x: snapAxis(position.x, alignedPlaces(layout, screenId, 'x')),
    y: snapAxis(position.y, alignedPlaces(layout, screenId, 'y')),
  };
}

// Puts a dropped screen beside the screen it covers most, on the side its centre lies, along the
// axis it moved most; none when nothing is covered or that spot covers another screen.
export function resolveOverlap(
  layout: LayoutState,
  screenId: string,
  position: Position,
  start: Position,
): Position | null {
  const moved = findScreen(layout, screenId);
  if (!moved) return null;
  const placed = { ...moved, ...position };
  let found: Screen | null = null;
  let largest = 0;
  for (const other of othersOf(layout, screenId)) {
    const area = overlapArea(placed, other);
    if (area > largest) {
      largest = area;
      found = other;
    }
  }
  if (!found) return null;
  const mx = position.x - start.x;
  const my = position.y - start.y;
  let result: Position;
  if (Math.abs(mx) >= Math.abs(my)) {
    const centre = placed.x + placed.width / 2;
    const foundCentre = found.x + found.width / 2;
    const left = centre < foundCentre || (centre === foundCentre && mx < 0);
    result = { x: left ? found.x - placed.width : found.x + found.width, y: position.y };
  } else {
    const centre = placed.y + placed.height / 2;
    const foundCentre = found.y + found.height / 2;
    const above = centre < foundCentre || (centre === foundCentre && my < 0);
    result = { x: position.x, y: above ? found.y - placed.height : found.y + found.height };
  }
  return overlapsOtherScreen(layout, screenId, result) ? null : result;
}

// The pointer's offset from the press in layout units on the 20-unit grid; halves round up.
export function dragOffset(pixels: number, scale: number): number {
  return Math.round(pixels / scale / GRID_STEP) * GRID_STEP;
}

// Where a released screen ends: kept when free, else resolved, else back at its press position.
export function dropPosition(layout: LayoutState, screenId: string, start: Position): Position | null {
  const moved = findScreen(layout, screenId);
  if (!moved) return null;
  const final = { x: moved.x, y: moved.y };
  if (!overlapsOtherScreen(layout, screenId, final)) return final;
  return resolveOverlap(layout, screenId, final, start) ?? start;
}

export const ARROW_DIRECTIONS: Record<string, Position> = {
  ArrowLeft: { x: -1, y: 0 },
  ArrowRight: { x: 1, y: 0 },
  ArrowUp: { x: 0, y: -1 },
  ArrowDown: { x: 0, y: 1 },
};

// An arrow press: one step in its direction, stopping short at the first aligned place that lies
// within that step, so a press never moves further than its step nor lands back where it started,
// and presses one way and back return to the start; null when the new place would overlap another
// screen (the move is refused).
export function arrowMove(layout: LayoutState, screenId: string, key: string, shift: boolean): Position | null {
  const direction = ARROW_DIRECTIONS[key];
  const moved = findScreen(layout, screenId);
  if (!direction || !moved) return null;
  const axis = direction.x !== 0 ? 'x' : 'y';
  const sign = direction[axis];
  const from = moved[axis];
  const step = shift ? SHIFT_STEP : GRID_STEP;
  const within = alignedPlaces(layout, screenId, axis)
    .map((place) => (place - from) * sign)
    .filter((distance) => distance > 0 && distance <= step);
  const next = { x: moved.x, y: moved.y, [axis]: from + sign * Math.min(step, ...within) };
  return overlapsOtherScreen(layout, screenId, next) ? null : next;
}

export function zoomIn(zoom: number): number {
  return clampZoom(zoom + ZOOM_STEP);
}

export function zoomOut(zoom: number): number {
  return clampZoom(zoom - ZOOM_STEP);
}

export function zoomPercent(zoom: number): string {
  return `${Math.round(zoom * 100)}%`;
}
