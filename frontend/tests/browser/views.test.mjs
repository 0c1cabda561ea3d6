// The layout board and the settings fields against a scripted backend: what a drag, a click, an
// arrow key, the zoom buttons and the port field save.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { openWithBackend, sharedBrowser, until } from './harness.mjs';
import { device, layout, runtime, storingBackend } from './fixtures.mjs';

const shared = sharedBrowser();

const screen = (deviceId, id, x, y, width = 1920, height = 1080) => ({
  id, deviceId, name: id, x, y, width, height, scale: 1, isPrimary: false,
});

function twoScreenLayout(clientX = 3000) {
  return layout({
    devices: [
      device('local-device', { role: 'local', online: true, screens: [screen('local-device', 'a', 0, 0)] }),
      device('pc', { screens: [screen('pc', 'b', clientX, 0)] }),
    ],
  });
}

const screenOf = (layoutState, id) =>
  layoutState.devices.flatMap((d) => d.screens).find((s) => s.id === id);

describe('the layout board', () => {
  it('saves a drag once, at the release, beside the screen it was dropped on', async () => {
    const { backend } = storingBackend({ layout: twoScreenLayout(), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const b = page.locator('.screen-rect[data-screen-id="b"]');
    await b.waitFor();
    assert.match(await b.textContent(), /1920 x 1080/);
    assert.match(await b.getAttribute('class'), /\boffline\b/);
    assert.match(await page.locator('.screen-rect[data-screen-id="a"]').getAttribute('class'), /\blocal\b/);

    const box = await b.boundingBox();
    const scale = box.width / 1920;
    const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    // 1800 units to the left: the screen covers A's right part while the pointer is held.
    await page.mouse.move(from.x - 1800 * scale, from.y + 5 * scale, { steps: 6 });
    assert.match(await b.getAttribute('class'), /\bdragging\b/);
    assert.equal(backend.count('save_layout'), 0);
    await page.mouse.up();
    await until(() => backend.count('save_layout') === 1, 'the save at the release');
    const [{ layout: sent }] = backend.argsOf('save_layout');
    assert.deepEqual([screenOf(sent, 'b').x, screenOf(sent, 'b').y], [1920, 0]);
    assert.deepEqual([sent.selectedScreenId, sent.activeDeviceId], ['b', 'pc']);
    assert.equal(screenOf(sent, 'a').x, 0);

    // A plain click selects and saves once more, unmoved.
    const a = page.locator('.screen-rect[data-screen-id="a"]');
    await a.click();
    await until(() => backend.count('save_layout') === 2, 'the save of a click');
    const { layout: clicked } = backend.argsOf('save_layout')[1];
    assert.deepEqual([clicked.selectedScreenId, clicked.activeDeviceId, screenOf(clicked, 'a').x], ['a', 'local-device', 0]);
    assert.match(await a.getAttribute('class'), /\bselected\b/);
    await context.close();
  });

  it('moves a touching screen by arrow keys: one step snaps back, Shift leaves the edge', async () => {
    const { backend } = storingBackend({ layout: twoScreenLayout(1920), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const b = page.locator('.screen-rect[data-screen-id="b"]');
    await b.focus();
    await page.keyboard.press('ArrowRight');
    await until(() => backend.count('save_layout') === 1, 'the save of an arrow press');
    await page.keyboard.press('Shift+ArrowRight');
    await until(() => backend.count('save_layout') === 2, 'the save of a Shift arrow press');
    await page.keyboard.press('KeyA');
    const xs = backend.argsOf('save_layout').map(({ layout: sent }) => screenOf(sent, 'b').x);
    assert.deepEqual(xs, [1920, 2020]);
    await context.close();
  });

  it('zooms in 15 % steps between 35 % and 240 % and back to 100 %', async () => {
    const { backend } = storingBackend({ layout: layout({ devices: [device('local-device', { role: 'local', online: true })] }), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const out = page.locator('[data-zoom-action="out"]');
    const fit = page.locator('[data-zoom-action="fit"]');
    const zoomIn = page.locator('[data-zoom-action="in"]');
    await fit.waitFor();
    assert.equal(await page.locator('.screen-rect').count(), 0);
    for (let i = 0; i < 5; i += 1) await out.click();
    assert.equal(await fit.textContent(), '35%');
    assert.equal(await out.isDisabled(), true);
    await fit.click();
    assert.equal(await fit.textContent(), '100%');
    for (let i = 0; i < 10; i += 1) await zoomIn.click();
    assert.equal(await fit.textContent(), '240%');
    assert.equal(await zoomIn.isDisabled(), true);
    assert.equal(backend.count('save_layout'), 0);
    await context.close();
  });
});

describe('the settings fields', () => {
  it('stores a port typed digit by digit once, when the field is left', async () => {
    const { backend } = storingBackend({ layout: layout(), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.tab', { hasText: '设置' }).click();
    const field = page.locator('#settings-port');
    await field.fill('');
    await field.pressSequentially('5000');
    assert.equal(backend.count('save_layout'), 0);
    await field.press('Tab');
    await until(() => backend.count('save_layout') === 1, 'the port save');
    const [{ layout: sent }] = backend.argsOf('save_layout');
    assert.deepEqual([sent.transportPort, sent.quicPort, sent.transportPortMode], [5000, 5001, 'fixed']);
    assert.equal(await field.inputValue(), '5000');

    await field.fill('70000');
    await field.press('Enter');
    await until(() => backend.count('save_layout') === 2, 'the save on Enter');
    assert.equal(await field.inputValue(), '65535');
    await context.close();
  });
});
