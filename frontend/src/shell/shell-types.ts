// What every transport implements: the page's one way to the program (see shell.ts for how the
// transport is chosen). The transports depend on this, not on shell.ts, which imports them.

import type { Theme, UpdateInfo } from './types';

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
