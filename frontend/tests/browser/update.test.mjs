// The update card against a scripted backend on Playwright's clock: the check of a page load,
// dismissal across reloads, the install's outcomes and portable mode.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Backend, openWithBackend, sharedBrowser, until } from './harness.mjs';
import { layout, runtime } from './fixtures.mjs';

const shared = sharedBrowser();
const found = { version: '1.0.0', currentVersion: '0.9.13-beta.99', date: null, body: null };

function updateBackend(handlers = {}) {
  const state = { layout: layout({ language: 'en' }), runtime: runtime() };
  return new Backend({
    load_app_state: () => ({ layout: state.layout, runtime: state.runtime }),
    read_runtime_status: () => state.runtime,
    is_portable_mode: () => false,
    'shell:update_check': () => found,
    'shell:update_configured': () => true,
    ...handlers,
  });
}

async function openSettings(backend) {
  const opened = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
  await opened.page.locator('.tab', { hasText: 'Settings' }).click();
  return opened;
}

const card = (page) => page.locator('[data-card="updates"]');
const stateOf = (page) => card(page).getAttribute('data-update-state');
const messageOf = (page) => card(page).locator('.update-message').textContent();

describe('the update card', () => {
  // The shell answers false on such a build; a refused or failed query means the same.
  const unconfigured = {
    'answers false': () => false,
    'refuses the query': () => {
      throw 'shell:update_configured not allowed on window main';
    },
    'answers nothing': () => null,
  };
  for (const [how, answer] of Object.entries(unconfigured)) {
    it(`never checks on a build without a release server, and says so, when the shell ${how}`, async () => {
      const backend = updateBackend({ 'shell:update_configured': answer });
      const { context, page } = await openSettings(backend);
      await until(async () => (await stateOf(page)) === 'unconfigured', 'the unconfigured card');
      await page.clock.runFor(10000);
      assert.equal(await messageOf(page), 'Updates are not configured for this build.');
      assert.equal(await page.locator('[data-update-action="check"]').isDisabled(), true);
      assert.equal(backend.count('shell:update_check'), 0);
      // No releases to speak of nor to open.
      assert.doesNotMatch(await card(page).textContent(), /GitHub|Releases/);
      assert.equal(await page.locator('[data-update-action="releases"]').count(), 0);
      await context.close();
    });
  }

  it('reads a failed check as a short text in the page language', async () => {
    const raw = "download of https://updates.example.org/latest.json failed: Couldn't resolve host name";
    const backend = updateBackend({
      'shell:update_check': () => {
        throw raw;
      },
    });
    const { context, page } = await openSettings(backend);
    await page.locator('[data-update-action="check"]').click();
    await until(async () => (await stateOf(page)) === 'error', 'the failed check');
    assert.equal(await messageOf(page), 'could not reach the update server: host not found');
    await context.close();
  });

  it('checks 1.2 s after loading, and a dismissal holds across reloads until a check by hand', async () => {
    const backend = updateBackend();
    const { context, page } = await openSettings(backend);
    await page.clock.runFor(1000);
    assert.equal(backend.count('shell:update_check'), 0);
    await page.clock.runFor(300);
    await until(async () => (await stateOf(page)) === 'available', 'the automatic check');
    assert.equal(await messageOf(page), 'Update available: v1.0.0');
    assert.equal(await card(page).locator('[data-version="latest"]').textContent(), 'v1.0.0');
    assert.equal(await page.locator('.update-badge').count(), 1);

    await page.locator('[data-update-action="dismiss"]').click();
    assert.equal(await stateOf(page), 'idle');
    assert.equal(await page.locator('.update-badge').count(), 0);

    await page.reload();
    await page.clock.runFor(100);
    await page.locator('.tab', { hasText: 'Settings' }).click();
    await page.clock.runFor(1300);
    await until(async () => (await messageOf(page).catch(() => '')) === "This version's update reminder is dismissed.", 'the dismissed check');
    assert.equal(await stateOf(page), 'idle');
    assert.equal(await page.locator('.update-badge').count(), 0);

    await page.locator('[data-update-action="check"]').click();
    await until(async () => (await stateOf(page)) === 'available', 'the check by hand');
    assert.equal(await page.evaluate(() => localStorage.getItem('velto:update:dismissedVersion')), null);
    assert.equal(await page.locator('.update-badge').count(), 1);
    await context.close();
  });

  it('ends the install in every outcome', async () => {
    let secondCheck = found;
    let installFailure = null;
    const backend = updateBackend({
      'shell:update_check': () => (backend.count('shell:update_check') > 1 ? secondCheck : found),
      'shell:update_install': () => {
        if (installFailure) throw installFailure;
      },
    });
    const { context, page } = await openSettings(backend);
    const install = page.locator('[data-update-action="install"]');
    await page.clock.runFor(1300);
    await until(async () => (await stateOf(page)) === 'available', 'the automatic check');

    // The install's own second check finds nothing: the card says the program is current.
    secondCheck = null;
    await install.click();
    await until(async () => (await stateOf(page)) === 'current', 'the end of an install that found nothing');
    assert.equal(backend.count('set_app_upgrading'), 0);
    assert.equal(await install.isDisabled(), true);

    // A key mismatch names the signature problem and opens the releases page.
    secondCheck = found;
    installFailure = 'signature verification failed: the package was signed with a different key';
    await page.locator('[data-update-action="check"]').click();
    await until(async () => (await stateOf(page)) === 'available', 'the check by hand');
    await install.click();
    await until(async () => (await stateOf(page)) === 'error', 'the failed install');
    assert.match(await messageOf(page), /^The update package was signed with a key other than the public key/);
    assert.match(await messageOf(page), /GitHub Releases has been opened for manual download\.$/);
    assert.equal(backend.count('open_releases_url'), 1);
    assert.deepEqual(backend.argsOf('set_app_upgrading'), [{ enabled: true }, { enabled: false }]);
    await context.close();
  });

  it('shows the version the program reports, in the card and the footer', async () => {
    const backend = updateBackend({ 'shell:update_check': () => null });
    const state = backend.handlers.load_app_state();
    state.runtime.discovery.localPeer.appVersion = '0.9.15';
    const { context, page } = await openSettings(backend);
    assert.equal(await card(page).locator('[data-version="current"]').textContent(), 'v0.9.15');
    assert.equal(await page.locator('.footer-version').textContent(), 'v0.9.15');
    await page.clock.runFor(1300);
    await until(async () => (await stateOf(page)) === 'current', 'the automatic check');
    assert.equal(await card(page).locator('[data-version="latest"]').textContent(), 'v0.9.15');
    await context.close();
  });

  it('opens the releases page instead of installing a portable installation', async () => {
    const backend = updateBackend({ is_portable_mode: () => true });
    const { context, page } = await openSettings(backend);
    await page.clock.runFor(1300);
    await until(async () => (await stateOf(page)) === 'available', 'the automatic check');
    await page.locator('[data-update-action="install"]').click();
    await until(() => backend.count('open_releases_url') === 1, 'the releases page');
    await until(async () => (await messageOf(page)).startsWith('Portable mode does not overwrite'), 'the portable text');
    assert.equal(await stateOf(page), 'available');
    assert.equal(backend.count('shell:update_install'), 0);
    await context.close();
  });
});
