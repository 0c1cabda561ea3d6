// The transport inside the program's WebKit window.
//
// What the program provides:
//  - at document start it defines `window.__VELTO_SHELL__` (any object); its presence marks the page
//    as running inside the program;
//  - the script message handler with reply "velto": `postMessage({command, args})` answers a Promise
//    that resolves with the command's JSON answer or rejects with an Error whose message is the
//    program's error text;
//  - events: the program dispatches `new CustomEvent("velto:event", {detail: {name, payload}})` on
//    the window ("runtime-state-changed", "file-transfer-progress", "window-theme-changed").
// Besides the commands, the same handler takes the shell operations "shell:window_theme",
// "shell:set_window_theme" {theme}, "shell:update_check", "shell:update_configured", "shell:update_install" and
// "shell:relaunch".

import type { Shell, Unlisten } from './shell-types';
import type { Theme, UpdateInfo } from './types';

export interface WebKitHost {
  messageHandlers: {
    velto?: { postMessage(message: unknown): Promise<unknown> };
  };
}

export const WEBKIT_EVENT = 'velto:event';

interface EventDetail {
  name: string;
  payload: unknown;
}

async function post<T>(host: WebKitHost, command: string, args: Record<string, unknown>): Promise<T> {
  const handler = host.messageHandlers.velto;
  if (!handler) throw new Error('the program did not register its message handler');
  try {
    return (await handler.postMessage({ command, args })) as T;
  } catch (failure) {
    // The program's error text reaches the page as the message of an Error; hand on the text.
    throw failure instanceof Error ? failure.message : failure;
  }
}

function subscribe(name: string, handler: (payload: unknown) => void): Unlisten {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<EventDetail>).detail;
    if (detail && detail.name === name) handler(detail.payload);
  };
  window.addEventListener(WEBKIT_EVENT, listener);
  return () => window.removeEventListener(WEBKIT_EVENT, listener);
}

function asTheme(value: unknown): Theme | null {
  return value === 'dark' || value === 'light' ? value : null;
}

export function webkitShell(host: WebKitHost): Shell {
  return {
    kind: 'webkit',
    invoke: <T>(command: string, args: Record<string, unknown> = {}) => post<T>(host, command, args),
    listen: async (event, handler) => subscribe(event, handler),
    windowTheme: async () => asTheme(await post<unknown>(host, 'shell:window_theme', {})),
    onWindowThemeChanged: async (handler) =>
      subscribe('window-theme-changed', (payload) => handler(asTheme(payload))),
    setWindowTheme: async (theme) => {
      await post<unknown>(host, 'shell:set_window_theme', { theme });
    },
    checkUpdate: async () => (await post<UpdateInfo | null>(host, 'shell:update_check', {})) ?? null,
    updatesConfigured: async () => (await post<unknown>(host, 'shell:update_configured', {})) === true,
    downloadAndInstall: async () => {
      await post<unknown>(host, 'shell:update_install', {});
    },
    relaunch: async () => {
      await post<unknown>(host, 'shell:relaunch', {});
    },
  };
}
