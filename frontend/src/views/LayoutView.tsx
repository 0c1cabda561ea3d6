// The layout tab: every screen of every device on one board, to scale, moved by pointer or arrow
// keys. The board holds positions while a screen moves and saves the layout once when it ends.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { PageActions } from '../page-types';
import type { LayoutState } from '../shell/types';
import type { TextTable } from '../texts';
import type { DeviceState } from '../devices';
import {
  INITIAL_BOARD_SIZE,
  ZOOM_INITIAL,
  ZOOM_MAX,
  ZOOM_MIN,
  arrowMove,
  dragOffset,
  dropPosition,
  fitViewport,
  flattenScreens,
  layoutBounds,
  moveScreen,
  placeOnBoard,
  snapPosition,
  zoomIn,
  zoomOut,
  zoomPercent,
  type Position,
  type ScreenView,
  type Viewport,
} from '../geometry';
import { PageHeading } from './PageHeading';

interface DragState {
  pointerId: number;
  screenId: string;
  pressX: number;
  pressY: number;
  start: Position;
  viewport: Viewport;
}

export interface LayoutViewProps {
  t: TextTable;
  saving: boolean;
  // The live device view of the held layout (online and input-ready from discovery), and where
  // each of its devices stands.
  live: LayoutState;
  states: ReadonlyMap<string, DeviceState>;
  actions: PageActions;
  onAddDevice(): void;
  // The device a file dropped on this screen goes to, or null; and the drag and send in course.
  fileTargetOf?: (screen: ScreenView) => string | null;
  dropHoverTarget?: string | null;
  sendingTarget?: string | null;
}

function withSelection(layout: LayoutState, screen: { id: string; deviceId: string }): LayoutState {
  return { ...layout, activeDeviceId: screen.deviceId, selectedScreenId: screen.id };
}

export function LayoutView(props: LayoutViewProps) {
  const { t, saving, live, states, actions, onAddDevice } = props;
  const sendingTarget = props.sendingTarget ?? null;
  const boardRef = useRef<HTMLDivElement>(null);
  const [boardSize, setBoardSize] = useState<{ width: number; height: number }>(INITIAL_BOARD_SIZE);
  const [zoom, setZoom] = useState(ZOOM_INITIAL);
  const [dragState, setDragState] = useState<DragState | null>(null);
  const dragRef = useRef<DragState | null>(null);

  useLayoutEffect(() => {
    const board = boardRef.current;
    if (!board) return;
    const measure = () =>
      setBoardSize({ width: Math.max(board.clientWidth, 1), height: Math.max(board.clientHeight, 1) });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(board);
    return () => observer.disconnect();
  }, []);

  useEffect(() => () => void (dragRef.current = null), []);

  const screens = flattenScreens(live);
  const viewport = dragState?.viewport ?? fitViewport(layoutBounds(screens), boardSize, zoom);

  const startDrag = (event: PointerEvent, screen: ScreenView) => {
    event.preventDefault();
    const tile = event.currentTarget as HTMLElement;
    // The default was prevented, so the tile is focused here: the arrow keys then nudge it.
    tile.focus({ preventScroll: true });
    tile.setPointerCapture?.(event.pointerId);
    const drag: DragState = {
      pointerId: event.pointerId,
      screenId: screen.id,
      pressX: event.clientX,
      pressY: event.clientY,
      start: { x: screen.x, y: screen.y },
      viewport,
    };
    dragRef.current = drag;
    setDragState(drag);
    actions.hold((layout) => withSelection(layout, screen));
  };

  const moveDrag = (event: PointerEvent) => {
    const drag = dragRef.current;
    if (!drag || event.pointerId !== drag.pointerId) return;
    event.preventDefault();
    const proposed = {
      x: drag.start.x + dragOffset(event.clientX - drag.pressX, drag.viewport.scale),
      y: drag.start.y + dragOffset(event.clientY - drag.pressY, drag.viewport.scale),
    };
    actions.hold((layout) => moveScreen(layout, drag.screenId, snapPosition(layout, drag.screenId, proposed)));
  };

  const endDrag = (event: PointerEvent, screen: ScreenView) => {
    const drag = dragRef.current;
    if (!drag || event.pointerId !== drag.pointerId) return;
    dragRef.current = null;
    setDragState(null);
    actions.edit((layout) => {
      const selected = withSelection(layout, screen);
      const end = dropPosition(selected, drag.screenId, drag.start);
      return end === null ? selected : moveScreen(selected, drag.screenId, end);
    });
  };

  const onKey = (event: KeyboardEvent, screen: ScreenView) => {
    if (!event.key.startsWith('Arrow')) return;
    event.preventDefault();
    actions.edit((layout) => {
      const next = arrowMove(layout, screen.id, event.key, event.shiftKey);
      return next === null ? layout : moveScreen(layout, screen.id, next);
    });
  };

  return (
    <section class="view-section" data-view="layout">
      <PageHeading eyebrow={t.layout.eyebrow} title={t.layout.title}>
        <div class="toolbar-actions">
          <span class={saving ? 'status-pill saving' : 'status-pill'}>{saving ? t.common.saving : t.common.synced}</span>
          <button type="button" class="button primary" onClick={onAddDevice}>
            {t.layout.addDevice}
          </button>
        </div>
      </PageHeading>
      <div class="layout-board" ref={boardRef} data-zoom={zoom}>
        <div class="board-grid" aria-hidden="true" />
        {screens.map((screen) => {
          const place = placeOnBoard(screen, viewport);
          const status = states.get(screen.deviceId) ?? 'offline';
          const fileTarget = props.fileTargetOf?.(screen) ?? null;
          const classes = [
            'screen-rect',
            status,
            screen.id === live.selectedScreenId ? 'selected' : '',
            dragState?.screenId === screen.id ? 'dragging' : '',
            fileTarget !== null ? 'file-target' : '',
            fileTarget !== null && fileTarget === props.dropHoverTarget ? 'file-drag-over' : '',
            fileTarget !== null && fileTarget === sendingTarget ? 'file-transfer-pending' : '',
          ].filter(Boolean);
          const statusText = {
            local: t.devices.local,
            online: t.common.online,
            unpaired: t.devices.unpaired,
            offline: t.common.offline,
          }[status];
          return (
            <button
              type="button"
              key={screen.id}
              class={classes.join(' ')}
              data-screen-id={screen.id}
              title={status === 'unpaired' ? t.devices.unpairedReason : undefined}
              data-file-transfer-target={fileTarget !== null && sendingTarget === null ? fileTarget : undefined}
              style={{
                left: `${place.x}px`,
                top: `${place.y}px`,
                width: `${place.width}px`,
                height: `${place.height}px`,
                '--screen-color': screen.deviceColor,
              }}
              onPointerDown={(event) => startDrag(event, screen)}
              onPointerMove={moveDrag}
              onPointerUp={(event) => endDrag(event, screen)}
              onPointerCancel={(event) => endDrag(event, screen)}
              onKeyDown={(event) => onKey(event, screen)}
            >
              <span class={`screen-status ${status}`}>{statusText}</span>
              <span class="screen-name">{screen.name}</span>
              <span class="screen-device">{screen.deviceName}</span>
              <span class="screen-size">{`${screen.width} x ${screen.height}`}</span>
            </button>
          );
        })}
        <div class="board-zoom-controls">
          <button
            type="button"
            class="zoom-button"
            data-zoom-action="out"
            title={t.layout.zoomOut}
            aria-label={t.layout.zoomOut}
            disabled={zoom <= ZOOM_MIN}
            onClick={() => setZoom(zoomOut)}
          >
            −
          </button>
          <button
            type="button"
            class="zoom-button zoom-value"
            data-zoom-action="fit"
            title={t.layout.fitView}
            onClick={() => setZoom(ZOOM_INITIAL)}
          >
            {zoomPercent(zoom)}
          </button>
          <button
            type="button"
            class="zoom-button"
            data-zoom-action="in"
            title={t.layout.zoomIn}
            aria-label={t.layout.zoomIn}
            disabled={zoom >= ZOOM_MAX}
            onClick={() => setZoom(zoomIn)}
          >
            +
          </button>
        </div>
      </div>
    </section>
  );
}
