// What the page makes of the platform it runs on.

import type { AppSnapshot } from './shell/types';

// The local peer's platform from the runtime status, else the browser's own, in lower case.
export function localPlatform(appState: AppSnapshot | null): string {
  const reported = appState?.runtime.discovery.localPeer.platform;
  if (reported !== undefined) return reported.toLowerCase();
  return (typeof navigator !== 'undefined' ? navigator.platform ?? '' : '').toLowerCase();
}

// A platform text names Windows when it holds "win"; "darwin" holds it too but is macOS.
export function mentionsWindows(platform: string): boolean {
  const text = platform.toLowerCase();
  return text.includes('win') && !text.includes('darwin');
}

// Windows and Linux are treated alike: the page's own title bar, the input-service card, and key
// caps written as text.
export function windowsOrLinux(platform: string): boolean {
  return mentionsWindows(platform) || platform.toLowerCase().includes('linux');
}

// A platform as the layout keeps it, as the program keeps it too: "windows", "macos" and "linux" in
// any case, anything else "unknown".
export function normalizePlatform(platform: string): 'windows' | 'macos' | 'linux' | 'unknown' {
  const text = platform.toLowerCase();
  return text === 'windows' || text === 'macos' || text === 'linux' ? text : 'unknown';
}

// One spelling of a platform wherever the page shows one, a peer's report or a saved device's.
export function platformLabel(platform: string): string {
  switch (normalizePlatform(platform)) {
    case 'windows':
      return 'Windows';
    case 'macos':
      return 'macOS';
    case 'linux':
      return 'Linux';
    default:
      return 'Unknown';
  }
}

// Only Velto announces "linux": the Windows and macOS programs it works with announce their own.
export function isVeltoPlatform(platform: string): boolean {
  return platform === 'linux';
}
