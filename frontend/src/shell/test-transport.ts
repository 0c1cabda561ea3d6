// The transport for tests: a scripted backend installed on the window as `__VELTO_TEST_SHELL__`
// (by a browser test's init script or by a unit test). It answers like the program: commands
// resolve with JSON or reject with the backend's error text, and the backend pushes events itself.

import type { Shell, Unlisten } from './shell-types';
import type { Theme, UpdateInfo } from './types';

export interface TestBackend {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown> | unknown;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

const THEME_EVENT = 'window-theme-changed';

function asTheme(value: unknown): Theme | null {
  return value === 'dark' || value === 'light' ? value : null;
}

export function testShellFrom(backend: TestBackend): Shell {
  const invoke = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> =>
    (await backend.invoke(command, args)) as T;
  return {
    kind: 'test',
    invoke,
    listen: async (event, handler) => backend.listen(event, handler),
    windowTheme: async () => asTheme(await invoke<unknown>('shell:window_theme')),
    onWindowThemeChanged: async (handler) =>
      backend.listen(THEME_EVENT, (payload) => handler(asTheme(payload))),
    setWindowTheme: async (theme) => {
      await invoke<unknown>('shell:set_window_theme', { theme });
    },
    checkUpdate: async () => (await invoke<UpdateInfo | null>('shell:update_check')) ?? null,
    updatesConfigured: async () => (await invoke<unknown>('shell:update_configured')) === true,
    downloadAndInstall: async () => {
      await invoke<unknown>('shell:update_install');
    },
    relaunch: async () => {
      await invoke<unknown>('shell:relaunch');
    },
  };
}

// A scripted backend for unit tests and browser tests: handlers per command, a log of calls, and
// `emit` to push an event. A command without a handler rejects with "no handler for <name>".
export type Handler = (args: Record<string, unknown>) => unknown;

export interface ScriptedBackend extends TestBackend {
  handlers: Record<string, Handler>;
  calls: { command: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
}

export function scriptedBackend(handlers: Record<string, Handler> = {}): ScriptedBackend {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const backend: ScriptedBackend = {
    handlers,
    calls: [],
    invoke(command, args) {
      backend.calls.push({ command, args });
      const handler = backend.handlers[command];
      if (!handler) return Promise.reject(`no handler for ${command}`);
      try {
        return Promise.resolve(handler(args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
  };
  return backend;
}
