// The version the page shows: the one the program reports for this machine, else (before the first
// state arrives) the one the page was built with, which the build takes from the same VERSION file.

import { APP_VERSION } from './constants';
import type { AppSnapshot } from './shell/types';

export function programVersion(appState: AppSnapshot | null): string {
  const reported = appState?.runtime.discovery.localPeer.appVersion;
  return reported !== undefined && reported !== '' ? reported : APP_VERSION;
}
