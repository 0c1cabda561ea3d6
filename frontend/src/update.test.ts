import { describe, expect, it } from 'vitest';
import {
  autoCheckAnswered,
  badgeText,
  checkAnswered,
  checkFailed,
  checkFailureText,
  checkStarted,
  dismissed,
  initialUpdateFlow,
  installFailed,
  installFoundNothing,
  installPortable,
  installStarted,
  latestVersionShown,
  messageShown,
  notConfigured,
  showsBadge,
  type UpdateFlow,
} from './update';
import { en } from './texts/en';
import { cn } from './texts/cn';

const info = { version: '1.0.0', currentVersion: '0.9.13-beta.99', date: null, body: null };
const start = initialUpdateFlow(null);
const available: UpdateFlow = { ...start, info, state: 'available', message: 'Update available: v1.0.0' };

type Row = [string, UpdateFlow, (flow: UpdateFlow) => UpdateFlow, UpdateFlow['state'], string | null];

describe('update flow', () => {
  it.each<Row>([
    ['auto check, nothing', { ...start, message: 'kept' }, (f) => autoCheckAnswered(f, en, null), 'current', 'kept'],
    ['auto check, update', start, (f) => autoCheckAnswered(f, en, info), 'available', 'Update available: v1.0.0'],
    [
      'auto check, dismissed version',
      initialUpdateFlow('1.0.0'),
      (f) => autoCheckAnswered(f, en, info),
      'idle',
      en.settings.updateDismissed,
    ],
    ['check in preview', available, (f) => checkStarted(f, en, true), 'current', en.settings.updatesBrowserCopy],
    ['check', available, (f) => checkStarted(f, en, false), 'checking', null],
    ['check, nothing', { ...start, state: 'checking' }, (f) => checkAnswered(f, en, null), 'current', en.settings.updateCurrent],
    ['check, failure', { ...start, state: 'checking' }, (f) => checkFailed(f, en, 'feed down'), 'error', en.errors.checkUpdate],
    ['check, blank failure', { ...start, state: 'checking' }, (f) => checkFailed(f, en, ''), 'error', en.errors.checkUpdate],
    ['install', available, (f) => installStarted(f, en), 'installing', 'Installing: v1.0.0'],
    ['install, portable', { ...available, state: 'installing' }, (f) => installPortable(f, en), 'available', en.settings.portableUpdateCopy],
    ['install, second check finds nothing', { ...available, state: 'installing' }, (f) => installFoundNothing(f, en), 'current', en.settings.updateCurrent],
    [
      'install, plain failure',
      { ...available, state: 'installing' },
      (f) => installFailed(f, en, 'download failed: 404'),
      'error',
      `download failed: 404 ${en.settings.updateFallback}`,
    ],
    ['dismiss', available, (f) => dismissed(f, en), 'idle', en.settings.updateDismissed],
  ])('%s', (_name, from, step, state, message) => {
    const to = step(from);
    expect([to.state, to.message]).toEqual([state, message]);
  });

  it.each([
    'signature was made with a different key',
    'Signature verification failed: untrusted KEY id',
    'minisign: the signature does not match the public key',
  ])('names a key mismatch for %j', (failure) => {
    const to = installFailed({ ...available, state: 'installing' }, en, failure);
    expect(to.message).toBe(`${en.errors.updateSignatureMismatch} ${en.settings.updateFallback}`);
  });

  it('says a build has no release server in the language the page is switched to', () => {
    const unconfigured = notConfigured(start, cn);
    expect(messageShown(unconfigured, cn)).toBe(cn.settings.updatesNotConfiguredCopy);
    expect(messageShown(unconfigured, en)).toBe('Updates are not configured for this build.');
    expect(messageShown(available, cn)).toBe('Update available: v1.0.0');
  });

  it('keeps a dismissal until a check by hand, and hides the badge meanwhile', () => {
    const hidden = dismissed(available, en);
    expect([hidden.dismissedVersion, showsBadge(hidden)]).toEqual(['1.0.0', false]);
    const nextLoad = autoCheckAnswered(initialUpdateFlow(hidden.dismissedVersion), en, info);
    expect([nextLoad.state, showsBadge(nextLoad)]).toEqual(['idle', false]);
    const byHand = checkAnswered(checkStarted(nextLoad, en, false), en, info);
    expect([byHand.state, byHand.dismissedVersion, showsBadge(byHand)]).toEqual(['available', null, true]);
  });

  it('shows the latest version and the badge text by state', () => {
    expect(latestVersionShown(start, '0.9.13')).toBeNull();
    expect(latestVersionShown({ ...start, state: 'current' }, '0.9.13')).toBe('0.9.13');
    expect(latestVersionShown(available, '0.9.13')).toBe('1.0.0');
    expect(installStarted(start, en)).toBe(start);
    expect(['idle', 'checking', 'available', 'current', 'installing', 'error'].map((state) =>
      badgeText({ ...start, state: state as UpdateFlow['state'] }, en),
    )).toEqual([
      en.settings.updateIdle,
      en.settings.updateChecking,
      en.settings.updateAvailable,
      en.settings.updateCurrent,
      en.settings.updateInstalling,
      en.settings.updateFailed,
    ]);
  });
});

describe('a failed check', () => {
  const curl = (why: string) => `download of https://updates.example.org/latest.json failed: ${why}`;
  it.each([
    [curl("Couldn't resolve host name (Could not resolve host: updates.example.org)"), 'could not reach the update server: host not found'],
    [curl("Couldn't connect to server (Failed to connect to updates.example.org port 443: Connection refused)"), 'could not reach the update server: connection refused'],
    [curl('Timeout was reached (Connection timed out after 15001 milliseconds)'), 'could not reach the update server: timed out'],
    [curl('SSL peer certificate or SSH remote key was not OK'), 'could not reach the update server: secure connection failed'],
    [curl('HTTP 404'), 'the update server answered HTTP 404'],
    ['invalid release manifest: missing version', en.errors.updateManifestUnreadable],
    ['something else entirely', en.errors.checkUpdate],
  ])('%s', (raw, shown) => {
    expect(checkFailureText(en, raw)).toBe(shown);
  });

  it('reads in the page language and keeps the raw text for the diagnostics', () => {
    const raw = curl("Couldn't resolve host name");
    const flow = checkFailed(start, cn, raw);
    expect(flow.message).toBe('无法连接更新服务器: 找不到主机');
    expect(flow.failureDetail).toBe(raw);
  });
});
