// The frame's geometry in both themes and both languages: the sticky header and title bar are
// opaque, the named elements do not overlap, labels stay on one line and nothing overflows
// sideways. Also the board tile's drop highlight and focus, a disabled primary button, Esc on the
// dialogs and the document's language. Screenshots go to the artefacts folder.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { artifactsDir, deferred, openWithBackend, sharedBrowser, until } from './harness.mjs';
import { device, layout, peer, runtime, storingBackend } from './fixtures.mjs';

const shared = sharedBrowser();
const screen = (id, deviceId, x) => ({ id, deviceId, name: 'Display 1', x, y: 0, width: 1920, height: 1080, scale: 1, isPrimary: true });

function serverState(language, themeMode) {
  const local = device('local-device', { role: 'local', online: true, screens: [screen('a', 'local-device', 0)] });
  const desk = device('desk', { name: 'Desk', transportPublicKey: 'key-desk', screens: [screen('desk-d1', 'desk', 1920)] });
  const peers = [peer('desk', { transportPublicKey: 'key-desk' })];
  return {
    layout: layout({ language, themeMode, devices: [local, desk], selectedScreenId: 'a' }),
    runtime: runtime({ started: true, discovery: { ...runtime().discovery, peers } }),
  };
}

// Measures the named elements in the page: their rectangles, and whether each label is one line.
function measure() {
  const rect = (element) => {
    const r = element.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  };
  const named = {};
  const add = (name, selector) =>
    document.querySelectorAll(selector).forEach((element, index) => (named[`${name}#${index}`] = rect(element)));
  add('header', '.app-header');
  add('window-button', '.window-button');
  add('banner', '.notice-banner');
  add('toast', '.file-transfer-toast');
  add('zoom', '.board-zoom-controls');
  add('hotkey-row', '.setting-row[data-row^="quick-"]');
  const wrapped = [...document.querySelectorAll('.setting-label, .tab, .button, .brand-subtitle')]
    .filter((element) => element.getClientRects().length > 0)
    .filter((element) => {
      const lineHeight = parseFloat(getComputedStyle(element).lineHeight) || 1.5 * parseFloat(getComputedStyle(element).fontSize);
      // The text's own lines: a range over the contents, so padding does not count.
      const range = document.createRange();
      range.selectNodeContents(element);
      return range.getBoundingClientRect().height > 1.5 * lineHeight;
    })
    .map((element) => element.textContent);
  const root = document.querySelector('.app-root');
  const wide = [...document.querySelectorAll('.app-root *')]
    .filter((element) => element.getClientRects().length > 0 && !element.closest('.layout-board'))
    .filter((element) => element.getBoundingClientRect().right > window.innerWidth + 0.5)
    .map((element) => element.className || element.tagName);
  const opaque = (selector) => {
    const element = document.querySelector(selector);
    if (!element) return true;
    const color = getComputedStyle(element).backgroundColor;
    const alpha = /rgba\([^)]*,\s*([\d.]+)\)/.exec(color);
    return color !== 'transparent' && (!alpha || Number(alpha[1]) === 1);
  };
  return {
    named,
    wrapped,
    wide,
    rootOverflow: root.scrollWidth - root.clientWidth,
    opaque: opaque('.app-header') && opaque('.title-bar'),
    lang: document.documentElement.lang,
  };
}

function overlaps(named) {
  const entries = Object.entries(named);
  const found = [];
  for (let i = 0; i < entries.length; i++) {
    for (let j = i + 1; j < entries.length; j++) {
      const [a, ra] = entries[i];
      const [b, rb] = entries[j];
      if (a.split('#')[0] === b.split('#')[0]) continue;
      const apart = ra.right <= rb.left || rb.right <= ra.left || ra.bottom <= rb.top || rb.bottom <= ra.top;
      if (!apart) found.push(`${a} × ${b}`);
    }
  }
  return found;
}

function checkFrame(found, what) {
  assert.deepEqual(overlaps(found.named), [], `${what}: overlapping elements`);
  assert.deepEqual(found.wrapped, [], `${what}: labels on more than one line`);
  assert.deepEqual(found.wide, [], `${what}: elements past the right edge`);
  assert.ok(found.rootOverflow <= 0, `${what}: the page scrolls sideways by ${found.rootOverflow}px`);
  assert.ok(found.opaque, `${what}: the header or the title bar lets content show through`);
}

describe('the frame', () => {
  mkdirSync(artifactsDir, { recursive: true });
  for (const themeMode of ['dark', 'light']) {
    for (const language of ['cn', 'en']) {
      it(`keeps its parts apart and on one line (${themeMode}, ${language})`, async () => {
        const send = deferred();
        const { backend } = storingBackend(serverState(language, themeMode), { send_files_to_device: () => send.promise });
        const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, {
          paused: true,
          contextOptions: { viewport: { width: 1280, height: 800 } },
        });
        const desk = page.locator('.screen-rect[data-screen-id="desk-d1"]');
        await desk.waitFor();
        await page.waitForFunction(() => window.__veltoTest.listening('file-drag'));

        // A drop on the client's tile: toasts while it runs, then the notice.
        const box = await desk.boundingBox();
        const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
        const emit = (event, payload) => page.evaluate(([e, p]) => window.__veltoTest.emit(e, p), [event, payload]);
        await emit('file-drag', { kind: 'drop', ...at, paths: ['/home/u/a.txt', '/home/u/b.txt'] });
        await until(() => backend.count('send_files_to_device') === 1, 'the send');
        for (const index of [1, 2]) {
          await emit('file-transfer-progress', {
            transferId: `t-${index}`, fileName: `report-${index}.pdf`, targetName: 'Desk', sentBytes: 100,
            totalBytes: 400, fileIndex: index, fileCount: 2, done: false, error: null,
          });
        }
        send.resolve({ targetName: 'Desk', fileCount: 2, byteCount: 800 });
        await page.locator('.notice-banner').waitFor();
        await until(async () => (await page.locator('.file-transfer-toast').count()) === 2, 'two toasts');
        // Scrolled, the header still covers what passes under it.
        await page.locator('.app-root').evaluate((root) => (root.scrollTop = 240));
        const layoutView = await page.evaluate(measure);
        await page.screenshot({ path: join(artifactsDir, `frame-layout-${themeMode}-${language}.png`) });
        checkFrame(layoutView, 'layout tab');
        assert.equal(layoutView.lang, language === 'en' ? 'en' : 'zh-CN');

        await page.locator('.tab').last().click();
        await page.locator('[data-row="quick-toggle"]').waitFor();
        await page.locator('[data-row="quick-toggle"]').evaluate((row) => row.scrollIntoView({ block: 'center' }));
        const settingsView = await page.evaluate(measure);
        await page.screenshot({ path: join(artifactsDir, `frame-settings-${themeMode}-${language}.png`) });
        checkFrame(settingsView, 'settings tab');
        await context.close();
      });
    }
  }

  it('marks a file drag over a tile apart from the selection, and focuses a clicked tile', async () => {
    const { backend } = storingBackend(serverState('en', 'light'));
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const desk = page.locator('.screen-rect[data-screen-id="desk-d1"]');
    const local = page.locator('.screen-rect[data-screen-id="a"]');
    await desk.waitFor();
    await page.waitForFunction(() => window.__veltoTest.listening('file-drag'));
    const look = (locator) =>
      locator.evaluate((element) => {
        const style = getComputedStyle(element);
        return `${style.borderStyle} ${style.borderColor} ${style.backgroundColor}`;
      });
    const box = await desk.boundingBox();
    await page.evaluate((n) => window.__veltoTest.emit('file-drag', n), {
      kind: 'over', x: box.x + box.width / 2, y: box.y + box.height / 2,
    });
    await until(async () => /\bfile-drag-over\b/.test(await desk.getAttribute('class')), 'the hover mark');
    assert.match(await local.getAttribute('class'), /\bselected\b/);
    assert.notEqual(await look(desk), await look(local));
    await page.evaluate(() => window.__veltoTest.emit('file-drag', { kind: 'leave', x: 0, y: 0 }));

    // A click focuses the tile, so the arrow keys move it at once.
    const beforeClick = backend.count('save_layout');
    await desk.click();
    assert.equal(await desk.evaluate((element) => element === document.activeElement), true);
    await until(() => backend.count('save_layout') > beforeClick, 'the click saved');
    const saves = backend.count('save_layout');
    await page.keyboard.press('Shift+ArrowDown');
    await until(() => backend.count('save_layout') > saves, 'the nudge saved');
    const moved = backend.argsOf('save_layout').at(-1).layout.devices.find((d) => d.id === 'desk').screens[0];
    assert.ok(moved.y > 0, `the tile moved down (y ${moved.y})`);
    await context.close();
  });

  it('shows a disabled primary button without its accent', async () => {
    const { backend } = storingBackend(serverState('en', 'dark'));
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.tab').last().click();
    const install = page.locator('[data-update-action="install"]');
    await install.waitFor();
    assert.equal(await install.isDisabled(), true);
    const accent = await page.locator('.app-root').evaluate((root) => {
      const probe = document.createElement('span');
      probe.style.color = getComputedStyle(root).getPropertyValue('--accent');
      root.append(probe);
      const color = getComputedStyle(probe).color;
      probe.remove();
      return color;
    });
    assert.notEqual(await install.evaluate((element) => getComputedStyle(element).backgroundColor), accent);
    await context.close();
  });

  it('cancels the server code dialog with Esc, and leaves a client request dialog open', async () => {
    const client = peer('desk', { pairingRequired: true, clusterId: '', ip: '192.0.2.30', screens: [screen('s', 'desk', 0)] });
    const server = storingBackend(
      { layout: layout({ language: 'en' }), runtime: runtime({ discovery: { ...runtime().discovery, peers: [client] } }) },
      { request_lan_pairing: () => client },
    );
    let opened = await openWithBackend(shared.browser, shared.server.url, server.backend, { paused: true });
    await opened.page.locator('.tab', { hasText: 'Devices' }).click();
    await opened.page.locator('[data-peer-id="desk"] [data-action="peer"]').click();
    const codeDialog = opened.page.locator('.pairing-dialog');
    await codeDialog.waitFor();
    await opened.page.keyboard.press('Escape');
    await codeDialog.waitFor({ state: 'detached' });
    await opened.context.close();

    const pairing = { state: 'requested', code: '123456', requesterName: 'Desk', requesterIp: '192.0.2.10', expiresAtMs: 0, detail: '' };
    const clientSide = storingBackend({
      layout: layout({ language: 'en', machineRole: 'client', inputMode: 'receive' }),
      runtime: runtime({ started: true, pairing }),
    });
    opened = await openWithBackend(shared.browser, shared.server.url, clientSide.backend, { paused: true });
    const request = opened.page.locator('.pairing-request-dialog');
    await request.waitFor();
    await opened.page.keyboard.press('Escape');
    await opened.page.clock.runFor(100);
    assert.equal(await request.count(), 1);
    assert.equal(clientSide.backend.count('dismiss_pairing_request'), 0);
    await opened.context.close();
  });
});
