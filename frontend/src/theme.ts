// The system theme, followed while the page runs, and applying the effective theme.

import { useEffect } from 'preact/hooks';
import * as api from './shell/api';
import { currentShell, inDesktopShell } from './shell/shell';
import type { Unlisten } from './shell/shell-types';
import type { Theme, ThemeMode } from './shell/types';

const DARK = '(prefers-color-scheme: dark)';
const LIGHT = '(prefers-color-scheme: light)';

export function systemThemeNow(): Theme {
  if (typeof matchMedia !== 'function') return 'dark';
  if (matchMedia(DARK).matches) return 'dark';
  if (matchMedia(LIGHT).matches) return 'light';
  return 'dark';
}

// Follows the colour-scheme media queries and, inside the program, the main window's theme. Whichever
// notification came last wins; a window theme of none falls back to the media queries.
export function useSystemTheme(set: (theme: Theme) => void): void {
  useEffect(() => {
    let alive = true;
    const fromMedia = () => set(systemThemeNow());
    const queries = typeof matchMedia === 'function' ? [matchMedia(DARK), matchMedia(LIGHT)] : [];
    for (const query of queries) query.addEventListener('change', fromMedia);
    let unlisten: Unlisten | null = null;
    if (inDesktopShell()) {
      const shell = currentShell();
      shell
        .windowTheme()
        .then((theme) => alive && set(theme ?? systemThemeNow()))
        .catch(() => {});
      shell
        .onWindowThemeChanged((theme) => set(theme ?? systemThemeNow()))
        .then((stop) => {
          if (alive) unlisten = stop;
          else stop();
        })
        .catch(() => {});
    }
    return () => {
      alive = false;
      for (const query of queries) query.removeEventListener('change', fromMedia);
      unlisten?.();
    };
  }, [set]);
}

// Marks the document with the effective theme and, inside the program, sets the main window's theme
// and then recolours its frame. Failures are ignored; a failed first step skips the second.
export function applyTheme(effective: Theme, mode: ThemeMode): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', effective);
  root.style.colorScheme = effective;
  if (!inDesktopShell()) return;
  currentShell()
    .setWindowTheme(mode === 'system' ? null : effective)
    .then(() => api.syncWindowChrome(effective))
    .catch(() => {});
}
