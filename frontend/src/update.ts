// The update card's state: each step of the check, install and dismissal as a pure change of it.

import type { UpdateInfo } from './shell/types';
import { updateAvailableText, updateInstallFailedText, updateInstallingText, type TextTable } from './texts';
import { fullFailureText } from './failure';

export type UpdateState = 'idle' | 'checking' | 'available' | 'current' | 'installing' | 'error' | 'unconfigured';

export interface UpdateFlow {
  state: UpdateState;
  info: UpdateInfo | null;
  message: string | null;
  dismissedVersion: string | null;
  // The updater's own text of the last failed check, for the diagnostics.
  failureDetail?: string | null;
}

export const initialUpdateFlow = (dismissedVersion: string | null): UpdateFlow => ({
  state: 'idle',
  info: null,
  message: null,
  dismissedVersion,
});

// A build without a release server: nothing is checked, and the card says so.
export function notConfigured(flow: UpdateFlow, t: TextTable): UpdateFlow {
  return { ...flow, state: 'unconfigured', info: null, message: t.settings.updatesNotConfiguredCopy };
}

// The card's message as shown now: a build without a release server says so in whichever language
// the page is switched to.
export function messageShown(flow: UpdateFlow, t: TextTable): string | null {
  return flow.state === 'unconfigured' ? t.settings.updatesNotConfiguredCopy : flow.message;
}

export const isBusy = (flow: UpdateFlow) => flow.state === 'checking' || flow.state === 'installing';
export const checks = (flow: UpdateFlow) => flow.state !== 'unconfigured';
export const isDismissed = (flow: UpdateFlow) => flow.info !== null && flow.info.version === flow.dismissedVersion;
export const showsBadge = (flow: UpdateFlow) => flow.info !== null && !isDismissed(flow);

export function latestVersionShown(flow: UpdateFlow, ownVersion: string): string | null {
  if (flow.info) return flow.info.version;
  return flow.state === 'current' ? ownVersion : null;
}

// The check of a page load; its failure is ignored (the flow stays as it was).
export function autoCheckAnswered(flow: UpdateFlow, t: TextTable, info: UpdateInfo | null): UpdateFlow {
  if (!info) return { ...flow, info: null, state: 'current' };
  if (info.version === flow.dismissedVersion) return { ...flow, info, state: 'idle', message: t.settings.updateDismissed };
  return { ...flow, info, state: 'available', message: updateAvailableText(t, info.version) };
}

export function checkStarted(flow: UpdateFlow, t: TextTable, preview: boolean): UpdateFlow {
  if (preview) return { ...flow, state: 'current', info: null, message: t.settings.updatesBrowserCopy };
  return { ...flow, state: 'checking', message: null };
}

// A check by hand brings a dismissed version back.
export function checkAnswered(flow: UpdateFlow, t: TextTable, info: UpdateInfo | null): UpdateFlow {
  if (!info) return { ...flow, info: null, state: 'current', message: t.settings.updateCurrent };
  return { ...flow, info, dismissedVersion: null, state: 'available', message: updateAvailableText(t, info.version) };
}

// What a failed check reads as: why the server could not be reached, in the page's language.
const CHECK_FAILURES: [RegExp, (t: TextTable) => string][] = [
  [/resolve host|resolve proxy|name or service not known/i, (t) => `${t.errors.updateUnreachable}: ${t.errors.updateHostNotFound}`],
  [/couldn't connect|connection refused|failed to connect/i, (t) => `${t.errors.updateUnreachable}: ${t.errors.updateConnectionRefused}`],
  [/timeout|timed out|stalled/i, (t) => `${t.errors.updateUnreachable}: ${t.errors.updateTimedOut}`],
  [/ssl|tls|certificate/i, (t) => `${t.errors.updateUnreachable}: ${t.errors.updateSecureConnection}`],
  [/invalid release manifest/i, (t) => t.errors.updateManifestUnreadable],
];

export function checkFailureText(t: TextTable, raw: string): string {
  const http = /\bHTTP (\d{3})\b/.exec(raw);
  if (http) return `${t.errors.updateServerAnswered} HTTP ${http[1]}`;
  const known = CHECK_FAILURES.find(([pattern]) => pattern.test(raw));
  return known ? known[1](t) : t.errors.checkUpdate;
}

export function checkFailed(flow: UpdateFlow, t: TextTable, failure: unknown): UpdateFlow {
  const raw = fullFailureText(failure, t.errors.checkUpdate);
  return { ...flow, state: 'error', message: checkFailureText(t, raw), failureDetail: raw };
}

export function installStarted(flow: UpdateFlow, t: TextTable): UpdateFlow {
  if (!flow.info) return flow;
  return { ...flow, state: 'installing', message: updateInstallingText(t, flow.info.version) };
}

export function installPortable(flow: UpdateFlow, t: TextTable): UpdateFlow {
  return { ...flow, state: 'available', message: t.settings.portableUpdateCopy };
}

// The install's own second check found nothing: nothing was installed and the card says so.
export function installFoundNothing(flow: UpdateFlow, t: TextTable): UpdateFlow {
  return { ...flow, info: null, state: 'current', message: t.settings.updateCurrent };
}

const KEY_MISMATCH = /different key|signature.*key/i;

export function installFailed(flow: UpdateFlow, t: TextTable, failure: unknown): UpdateFlow {
  const text = fullFailureText(failure, t.errors.installUpdate);
  const shown = KEY_MISMATCH.test(text) ? t.errors.updateSignatureMismatch : text;
  return { ...flow, state: 'error', message: updateInstallFailedText(t, shown) };
}

export function dismissed(flow: UpdateFlow, t: TextTable): UpdateFlow {
  if (!flow.info) return flow;
  return { ...flow, dismissedVersion: flow.info.version, state: 'idle', message: t.settings.updateDismissed };
}

export function badgeText(flow: UpdateFlow, t: TextTable): string {
  switch (flow.state) {
    case 'checking':
      return t.settings.updateChecking;
    case 'available':
      return t.settings.updateAvailable;
    case 'current':
      return t.settings.updateCurrent;
    case 'installing':
      return t.settings.updateInstalling;
    case 'error':
      return t.settings.updateFailed;
    case 'unconfigured':
      return t.settings.updateNotConfigured;
    default:
      return t.settings.updateIdle;
  }
}
