// The page's own title bar: a drag region and the minimise, maximise and hide buttons.

import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import * as api from '../shell/api';
import type { TextTable } from '../texts';

const ignore = () => {};

function WindowButton(props: {
  label: string;
  onClick(): Promise<void>;
  extraClass?: string;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={props.extraClass ? `window-button ${props.extraClass}` : 'window-button'}
      title={props.label}
      aria-label={props.label}
      onClick={() => props.onClick().catch(ignore)}
    >
      <svg viewBox="0 0 10 10" aria-hidden="true">
        {props.children}
      </svg>
    </button>
  );
}

export function TitleBar({ t }: { t: TextTable }) {
  // The move starts on the first movement with the primary button held, not on the press: once the
  // window manager has the pointer, the page would never see the double click that maximises.
  const armed = useRef(false);
  return (
    <div class="title-bar">
      <div
        class="title-drag"
        data-window-drag-region=""
        aria-hidden="true"
        onMouseDown={(event) => {
          if (event.button !== 0) return;
          event.preventDefault();
          armed.current = event.detail === 1;
        }}
        onMouseMove={(event) => {
          if (!armed.current || (event.buttons & 1) === 0) return;
          armed.current = false;
          api.startWindowDrag().catch(ignore);
        }}
        onMouseUp={() => {
          armed.current = false;
        }}
        onDblClick={() => {
          armed.current = false;
          api.toggleMaximizeMainWindow().catch(ignore);
        }}
      />
      <div class="window-buttons">
        <WindowButton label={t.common.minimize} onClick={api.minimizeMainWindow}>
          <line x1="1" y1="5" x2="9" y2="5" />
        </WindowButton>
        <WindowButton label={t.common.maximize} onClick={api.toggleMaximizeMainWindow}>
          <rect x="1.5" y="1.5" width="7" height="7" />
        </WindowButton>
        <WindowButton label={t.common.close} onClick={api.hideMainWindow} extraClass="window-close">
          <line x1="1.5" y1="1.5" x2="8.5" y2="8.5" />
          <line x1="8.5" y1="1.5" x2="1.5" y2="8.5" />
        </WindowButton>
      </div>
    </div>
  );
}
