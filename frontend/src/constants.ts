// Values the page carries.
// The version the page was built with: the build passes the top-level VERSION file's text.
export const APP_VERSION: string = import.meta.env.VITE_VELTO_VERSION;
// The repository page is a build setting (VITE_VELTO_REPOSITORY_URL); the program carries the same.
export const REPOSITORY_URL: string =
  import.meta.env.VITE_VELTO_REPOSITORY_URL ?? 'https://git.velto.example/velto/velto';
export const RELEASES_URL = `${REPOSITORY_URL}/releases/latest`;
export const POLL_INTERVAL_MS = 2000;
export const TRANSFER_LINGER_MS = 3000;
export const NOTICE_LINGER_MS = 8000;
export const CLIENT_AUTOSTART_KEY = 'velto.clientAutostartInit';
export const DISMISSED_VERSION_KEY = 'velto:update:dismissedVersion';
export const UPDATE_AUTO_CHECK_DELAY_MS = 1200;
export const SCAN_COUNTDOWN_S = 6;
export const SCAN_MIN_SHOWN_MS = 2500;
export const DIAGNOSTICS_INTERVAL_MS = 5000;
