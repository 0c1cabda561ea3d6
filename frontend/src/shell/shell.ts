// The one way the page reaches the program. Three transports implement `Shell`:
//  - inside the program's window (WebKit), when the program marked the page at document start;
//  - a scripted test backend, when a test installed one on the window;
//  - the browser preview, with fixed sample answers, in a plain browser.
// The choice is made again at every call, so a page never caches a transport.

import type { Theme, UpdateInfo } from './types';
import { previewShell } from './preview';
import { testShellFrom, type TestBackend } from './test-transport';
import { webkitShell, type WebKitHost } from './webkit';

export type ShellKind = 'webkit' | 'test' | 'preview';

export type Unlisten = () => void;

export interface Shell {
  readonly kind: ShellKind;
  // Runs a command of the program. Resolves with its JSON answer; rejects with the program's error
  // text (a string) or, for a failure raised inside the page, with an Error.
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Subscribes to an event the program pushes; resolves with the operation that ends it.
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  // The main window's theme, its change notification, and setting it (null follows the system).
  windowTheme(): Promise<Theme | null>;
  onWindowThemeChanged(handler: (theme: Theme | null) => void): Promise<Unlisten>;
  setWindowTheme(theme: Theme | null): Promise<void>;
  // The updater and process bindings.
  checkUpdate(): Promise<UpdateInfo | null>;
  // Whether this build has a release server to check at all.
  updatesConfigured(): Promise<boolean>;
  downloadAndInstall(): Promise<void>;
  relaunch(): Promise<void>;
}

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
