import { describe, expect, it } from 'vitest';
import {
  arrowMove,
  dragOffset,
  dropPosition,
  fitViewport,
  flattenScreens,
  layoutBounds,
  moveScreen,
  overlapArea,
  overlapsOtherScreen,
  placeOnBoard,
  resolveOverlap,
  screensOverlap,
  snapPosition,
  zoomIn,
  zoomOut,
  zoomPercent,
  ZOOM_MAX,
  ZOOM_MIN,
} from './geometry';
import type { Device, LayoutState, Screen } from './shell/types';
import { previewLayout } from './shell/preview';

function screen(deviceId: string, id: string, x: number, y: number, width = 1920, height = 1080): Screen {
  return { id, deviceId, name: id, x, y, width, height, scale: 1, isPrimary: false };
}

function device(id: string, screens: Screen[], role = 'client'): Device {
  return {
    id,
    name: `${id} name`,
    platform: 'windows',
    host: '',
    transportPort: 47833,
    quicPort: 47834,
    transportPublicKey: '',
    protocolVersion: 1,
    color: '#be123c',
    online: role === 'local',
    inputReady: false,
    role,
    source: 'manual',
    screens,
  };
}

// One local device with screen "a" and client devices each holding the given screens.
function layoutOf(...screens: Screen[]): LayoutState {
  const byDevice = new Map<string, Screen[]>();
  for (const s of screens) byDevice.set(s.deviceId, [...(byDevice.get(s.deviceId) ?? []), s]);
  return {
    ...previewLayout(),
    devices: [...byDevice.entries()].map(([id, list]) => device(id, list, id === 'local-device' ? 'local' : 'client')),
  };
}

const A = screen('local-device', 'a', 0, 0);

describe('bounds and viewport', () => {
  it('uses the 1 x 1 placeholder for an empty layout', () => {
    const bounds = layoutBounds([]);
    expect(bounds).toEqual({ minX: 0, minY: 0, maxX: 1, maxY: 1, width: 1, height: 1 });
    const viewport = fitViewport(bounds, { width: 1040, height: 640 }, 1);
    expect(viewport.scale).toBeCloseTo(640 * 0.74);
  });

  it('spans every screen and centres the layout at 74 % along the limiting axis', () => {
    const layout = layoutOf(A, screen('pc', 'b', 1920, -200, 1280, 720));
    const bounds = layoutBounds(flattenScreens(layout));
    expect(bounds).toEqual({ minX: 0, minY: -200, maxX: 3200, maxY: 1080, width: 3200, height: 1280 });
    const viewport = fitViewport(bounds, { width: 1040, height: 640 }, 1);
    expect(viewport.scale).toBeCloseTo((1040 * 0.74) / 3200);
    expect(viewport.offsetX).toBeCloseTo((1040 - 1040 * 0.74) / 2);
    const drawn = placeOnBoard(layout.devices[1].screens[0], viewport);
    expect(drawn.x).toBeCloseTo(viewport.offsetX + 1920 * viewport.scale);
    expect(drawn.y).toBeCloseTo(viewport.offsetY);
  });

  it('keeps the smallest fit scale and clamps the zoom again', () => {
    const huge = layoutBounds([screen('x', 'x', 0, 0, 10_000_000, 10)]);
    expect(fitViewport(huge, { width: 1040, height: 640 }, 1).scale).toBeCloseTo(0.01);
    expect(fitViewport(huge, { width: 1040, height: 640 }, 9).scale).toBeCloseTo(0.01 * 2.4);
  });

  it('copies the device fields into each screen view in layout order', () => {
    const views = flattenScreens(layoutOf(A, screen('pc', 'b', 1920, 0), screen('pc', 'c', 3840, 0)));
    expect(views.map((v) => [v.id, v.deviceName, v.role, v.online])).toEqual([
      ['a', 'local-device name', 'local', true],
      ['b', 'pc name', 'client', false],
      ['c', 'pc name', 'client', false],
    ]);
  });
});

describe('overlap', () => {
  it.each<[string, Screen, boolean, number]>([
    ['shares the right edge', screen('pc', 'b', 1920, 0), false, 0],
    ['touches at a corner', screen('pc', 'b', 1920, 1080), false, 0],
    ['covers half', screen('pc', 'b', 960, 0), true, 960 * 1080],
    ['lies inside', screen('pc', 'b', 100, 100, 200, 100), true, 200 * 100],
    ['lies above', screen('pc', 'b', 0, -1080), false, 0],
  ])('a screen that %s', (_name, b, overlaps, area) => {
    expect(screensOverlap(A, b)).toBe(overlaps);
    expect(screensOverlap(b, A)).toBe(overlaps);
    expect(overlapArea(A, b)).toBe(area);
  });

  it('checks a screen at a position against every other device, and knows no unknown id', () => {
    const layout = layoutOf(A, screen('pc', 'b', 1920, 0));
    expect(overlapsOtherScreen(layout, 'b', { x: 1900, y: 0 })).toBe(true);
    expect(overlapsOtherScreen(layout, 'b', { x: 1920, y: 500 })).toBe(false);
    expect(overlapsOtherScreen(layout, 'nope', { x: 0, y: 0 })).toBe(false);
  });

  it('moves one screen in whichever device holds it, leaving the input untouched', () => {
    const layout = layoutOf(A, screen('pc', 'b', 1920, 0), screen('pc', 'c', 3840, 0));
    const moved = moveScreen(layout, 'c', { x: 40, y: 1080 });
    expect(moved.devices[1].screens.map((s) => [s.x, s.y])).toEqual([[1920, 0], [40, 1080]]);
    expect(layout.devices[1].screens[1].x).toBe(3840);
  });
});

describe('snapping', () => {
  const layout = layoutOf(A, screen('pc', 'b', 3000, 5000));
  it.each<[string, { x: number; y: number }, { x: number; y: number }]>([
    ['1990 snaps onto the right edge, however far below', { x: 1990, y: 5000 }, { x: 1920, y: 5000 }],
    ['2010 is 90 away and stays', { x: 2010, y: 5000 }, { x: 2010, y: 5000 }],
    ['exactly 80 away still snaps', { x: 2000, y: 5000 }, { x: 1920, y: 5000 }],
    ['the right edge onto the other left edge', { x: -1900, y: 5000 }, { x: -1920, y: 5000 }],
    ['y snaps on its own', { x: 2010, y: 1130 }, { x: 2010, y: 1080 }],
    ['y bottom onto top', { x: 2010, y: -1020 }, { x: 2010, y: -1080 }],
  ])('%s', (_name, proposed, expected) => {
    expect(snapPosition(layout, 'b', proposed)).toEqual(expected);
  });

  it('takes the first candidate on a tie and leaves an unknown or lone screen as proposed', () => {
    // candidates 0 and 1920 - 1880 = 40 lie 20 away each: the left edge on A's left wins
    const narrow = layoutOf(A, screen('pc', 'b', 0, 3000, 1880));
    expect(snapPosition(narrow, 'b', { x: 20, y: 3000 })).toEqual({ x: 0, y: 3000 });
    expect(snapPosition(layout, 'nope', { x: 1990, y: 0 })).toEqual({ x: 1990, y: 0 });
    expect(snapPosition(layoutOf(A), 'a', { x: 1990, y: 7 })).toEqual({ x: 1990, y: 7 });
  });
});

describe('overlap resolution', () => {
  it('puts a screen dragged mostly rightwards at the left side of the screen whose centre lies right', () => {
    const layout = layoutOf(A, screen('pc', 'b', -2880, 300));
    const final = { x: -960, y: 340 };
    expect(resolveOverlap(layout, 'b', final, { x: -2880, y: 300 })).toEqual({ x: -1920, y: 340 });
  });

  it('puts a screen dragged mostly downwards above the screen whose centre lies below', () => {
    const layout = layoutOf(A, screen('pc', 'b', 100, -2000));
    expect(resolveOverlap(layout, 'b', { x: 120, y: -540 }, { x: 100, y: -2000 })).toEqual({ x: 120, y: -1080 });
  });

  it('chooses the side by the movement on equal centres', () => {
    const layout = layoutOf(A, screen('pc', 'b', 2000, 0));
    expect(resolveOverlap(layout, 'b', { x: 0, y: 0 }, { x: 2000, y: 0 })).toEqual({ x: -1920, y: 0 });
    expect(resolveOverlap(layout, 'b', { x: 0, y: 0 }, { x: -2000, y: 0 })).toEqual({ x: 1920, y: 0 });
    expect(resolveOverlap(layout, 'b', { x: 0, y: 0 }, { x: 0, y: -2000 })).toEqual({ x: 0, y: 1080 });
  });

  it('resolves against the screen it covers most', () => {
    // c is taller than A: below c is free, below A would cover c
    const layout = layoutOf(A, screen('pc', 'c', 1920, 0, 1920, 1200), screen('pc2', 'b', 1500, -2000, 1000, 400));
    expect(resolveOverlap(layout, 'b', { x: 1500, y: 1000 }, { x: 1500, y: -2000 })).toEqual({ x: 1500, y: 1200 });
  });

  it('gives none when nothing overlaps or the spot covers a third screen', () => {
    const third = layoutOf(A, screen('pc', 'b', 3000, 0), screen('pc2', 'c', -1920, 0));
    expect(resolveOverlap(third, 'b', { x: 1920, y: 0 }, { x: 3000, y: 0 })).toBeNull();
    expect(resolveOverlap(third, 'b', { x: -500, y: 0 }, { x: 3000, y: 0 })).toBeNull();
  });

  it('keeps a touching drop, resolves a covering one and sends a blocked one back', () => {
    const touching = layoutOf(A, screen('pc', 'b', 1920, 0));
    expect(dropPosition(touching, 'b', { x: 4000, y: 0 })).toEqual({ x: 1920, y: 0 });
    const covering = layoutOf(A, screen('pc', 'b', 1200, 0));
    expect(dropPosition(covering, 'b', { x: 4000, y: 0 })).toEqual({ x: 1920, y: 0 });
    const blocked = layoutOf(A, screen('pc', 'b', -500, 0), screen('pc2', 'c', -1920, 0));
    expect(dropPosition(blocked, 'b', { x: 3000, y: 0 })).toEqual({ x: 3000, y: 0 });
    expect(dropPosition(blocked, 'gone', { x: 3000, y: 0 })).toBeNull();
  });
});

describe('pointer and keyboard moves', () => {
  it.each<[number, number, number]>([
    [9, 1, 0],
    [10, 1, 20],
    [-10, 1, 0],
    [-11, 1, -20],
    [50, 0.5, 100],
  ])('%i px at scale %d moves %i units', (pixels, scale, units) => {
    expect(dragOffset(pixels, scale) + 0).toBe(units);
  });

  it.each<[string, number, number, string, boolean, number, number]>([
    ['away from the edge it touches', 1920, 0, 'ArrowRight', false, 1940, 0],
    ['away with Shift', 1920, 0, 'ArrowRight', true, 2020, 0],
    ['down along the edge it touches', 1920, 0, 'ArrowDown', false, 1920, 20],
    ['back onto the edge, the aligned place that way', 1940, 0, 'ArrowLeft', false, 1920, 0],
    ['one step towards an aligned place further than a step', 2000, 0, 'ArrowLeft', false, 1980, 0],
    ['one step up towards a top edge 80 away', 1920, 80, 'ArrowUp', false, 1920, 60],
    ['with Shift onto an aligned place within its step', 2000, 0, 'ArrowLeft', true, 1920, 0],
    ['with Shift onto the first aligned place within its step', 1920, 1130, 'ArrowUp', true, 1920, 1080],
    ['up to the top edge it left', 1920, 20, 'ArrowUp', false, 1920, 0],
    ['short of a step onto an aligned place', 1920, 10, 'ArrowUp', false, 1920, 0],
    ['past an aligned place behind it', 1920, 60, 'ArrowDown', false, 1920, 80],
  ])('moves a placed screen %s', (_name, x, y, key, shift, toX, toY) => {
    const layout = layoutOf(A, screen('pc', 'b', x, y));
    expect(arrowMove(layout, 'b', key, shift)).toEqual({ x: toX, y: toY });
  });

  it('walks a screen that touches another away step by step with plain arrows', () => {
    let layout = layoutOf(A, screen('pc', 'b', 1920, 0));
    const seen: number[] = [];
    for (let press = 0; press < 4; ++press) {
      const next = arrowMove(layout, 'b', 'ArrowRight', false);
      expect(next).not.toBeNull();
      layout = moveScreen(layout, 'b', next!);
      seen.push(next!.x);
    }
    expect(seen).toEqual([1940, 1960, 1980, 2000]);
  });

  // Each press moves one step, so presses one way and as many back return to the start.
  it.each([0, 80, 10, -60])('takes a screen at y %i four steps down and four up back to where it was', (y) => {
    let layout = layoutOf(A, screen('pc', 'b', 1920, y));
    const seen: number[] = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp']) {
      const next = arrowMove(layout, 'b', key, false);
      expect(next).not.toBeNull();
      layout = moveScreen(layout, 'b', next!);
      seen.push(next!.y);
    }
    expect(seen.at(-1)).toBe(y);
    expect(seen.slice(0, 4).map((at, press) => at - (press === 0 ? y : seen[press - 1]))).toEqual([20, 20, 20, 20]);
  });

  it('refuses a step into another screen and ignores other keys', () => {
    const layout = layoutOf(A, screen('pc', 'b', 2020, 0));
    expect(arrowMove(layout, 'b', 'ArrowLeft', true)).toEqual({ x: 1920, y: 0 });
    const tight = layoutOf(A, screen('pc', 'b', 1920, 0));
    expect(arrowMove(moveScreen(tight, 'b', { x: 1900, y: 0 }), 'b', 'ArrowLeft', true)).toBeNull();
    expect(arrowMove(tight, 'b', 'KeyA', false)).toBeNull();
  });
});

describe('zoom', () => {
  function steps(step: (zoom: number) => number): string[] {
    const seen: string[] = [];
    let zoom = 1;
    for (;;) {
      const next = step(zoom);
      if (next === zoom) return seen;
      zoom = next;
      seen.push(zoomPercent(zoom));
    }
  }

  it('steps out to 35 % and in to 240 %', () => {
    expect(zoomPercent(1)).toBe('100%');
    expect(steps(zoomOut)).toEqual(['85%', '70%', '55%', '40%', '35%']);
    expect(steps(zoomIn)).toEqual(['115%', '130%', '145%', '160%', '175%', '190%', '205%', '220%', '235%', '240%']);
    expect(zoomOut(ZOOM_MIN)).toBe(ZOOM_MIN);
    expect(zoomIn(ZOOM_MAX)).toBe(ZOOM_MAX);
  });
});
