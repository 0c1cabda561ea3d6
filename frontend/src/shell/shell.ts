// The one way the page reaches the program. Three transports implement `Shell`:
//  - inside the program's window (WebKit), when the program marked the page at document start;
//  - a scripted test backend, when a test installed one on the window;
//  - the browser preview, with fixed sample answers, in a plain browser.
// The choice is made again at every call, so a page never caches a transport.

import type { Shell } from './shell-types';
import { previewShell } from './preview';
import { testShellFrom, type TestBackend } from './test-transport';
import { webkitShell, type WebKitHost } from './webkit';

declare global {
  interface Window {
    __VELTO_SHELL__?: unknown;
    __VELTO_TEST_SHELL__?: TestBackend;
    webkit?: WebKitHost;
  }
}

export function currentShell(): Shell {
  if (typeof window !== 'undefined') {
    if (window.__VELTO_TEST_SHELL__) return testShellFrom(window.__VELTO_TEST_SHELL__);
    if (window.__VELTO_SHELL__ && window.webkit) return webkitShell(window.webkit);
  }
  return previewShell;
}

export function inDesktopShell(): boolean {
  return currentShell().kind !== 'preview';
}
