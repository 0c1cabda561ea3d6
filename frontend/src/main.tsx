import { render } from 'preact';
import { App } from './App';
import './styles.css';

// The web view's own zoom stays off: pinch gestures, Ctrl/Meta + wheel and the zoom keys.
const ZOOM_KEYS = new Set(['=', '+', '-', '_', '0']);
const ZOOM_CODES = new Set(['Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract']);
const capture = { capture: true, passive: false } as const;
const block = (event: Event) => {
  if (event.cancelable) event.preventDefault();
};
for (const name of ['gesturestart', 'gesturechange', 'gestureend']) window.addEventListener(name, block, capture);
window.addEventListener(
  'wheel',
  (event) => {
    if (event.ctrlKey || event.metaKey) event.preventDefault();
  },
  capture,
);
window.addEventListener(
  'keydown',
  (event) => {
    if ((event.ctrlKey || event.metaKey) && (ZOOM_KEYS.has(event.key) || ZOOM_CODES.has(event.code))) {
      event.preventDefault();
    }
  },
  capture,
);

render(<App />, document.getElementById('root')!);
