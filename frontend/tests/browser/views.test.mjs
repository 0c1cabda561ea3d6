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

function twoScreenLayout(clientX = 3000, clientY = 0) {
  return layout({
    devices: [
      device('local-device', { role: 'local', online: true, screens: [screen('local-device', 'a', 0, 0)] }),
      device('pc', { screens: [screen('pc', 'b', clientX, clientY)] }),
    ],
  });
}

// The page's effects run after a frame: the paused clock has to let one pass.
const frame = (page) => page.clock.runFor(50);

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

  it('moves a touching screen by arrow keys: a plain step leaves the edge, Shift steps 100', async () => {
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
    assert.deepEqual(xs, [1940, 2040]);
    await context.close();
  });

  it('moves a screen one step a press: Up from y 80 goes to 60, and four down and four up end where it began', async () => {
    const { backend } = storingBackend({ layout: twoScreenLayout(1920, 80), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const b = page.locator('.screen-rect[data-screen-id="b"]');
    await b.focus();
    const keys = ['ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp'];
    for (const [press, key] of keys.entries()) {
      await page.keyboard.press(key);
      await until(() => backend.count('save_layout') === press + 1, `the save of press ${press + 1}`);
    }
    const ys = backend.argsOf('save_layout').map(({ layout: sent }) => screenOf(sent, 'b').y);
    assert.deepEqual(ys, [60, 80, 100, 120, 140, 120, 100, 80, 60]);
    await context.close();
  });

  it("names the settings' device field for what it shows: the device selected on the board", async () => {
    const { backend } = storingBackend({ layout: { ...twoScreenLayout(), language: 'en' }, runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.screen-rect[data-screen-id="b"]').click();
    await until(() => backend.count('save_layout') === 1, 'the save of the selection');
    await page.locator('.tab', { hasText: 'Settings' }).click();
    const field = page.locator('[data-info="selected-device"]');
    await field.waitFor();
    const label = await field.evaluate((dd) => dd.previousElementSibling.textContent);
    assert.deepEqual([label, await field.textContent()], ['Selected Device', 'pc']);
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

  it('records hotkeys: Backspace turns one off, a modifier alone waits, F9 alone is kept', async () => {
    const { backend } = storingBackend({ layout: layout({ language: 'en' }), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.tab', { hasText: 'Settings' }).click();
    const toggle = page.locator('[data-row="quick-toggle"] .hotkey-recorder');
    assert.deepEqual(await toggle.locator('kbd').allTextContents(), ['Alt', 'Shift', 'K']);
    await toggle.click();
    await frame(page);
    assert.equal(await toggle.textContent(), 'Press start/stop shortcut...');
    await page.keyboard.press('Shift');
    await page.keyboard.press('KeyK');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
    await page.keyboard.press('F9');
    await until(() => backend.count('save_layout') === 1, 'the recorded hotkey');
    assert.equal(backend.argsOf('save_layout')[0].layout.edgeSwitchHotkey, 'f9');

    const right = page.locator('[data-row="quick-switch"] .hotkey-recorder').nth(1);
    await right.click();
    await frame(page);
    await page.keyboard.press('Backspace');
    await until(() => backend.count('save_layout') === 2, 'the switched-off hotkey');
    assert.equal(backend.argsOf('save_layout')[1].layout.screenSwitchHotkeys.right, 'disabled');
    assert.deepEqual(await right.locator('kbd').allTextContents(), ['Off']);

    // A press elsewhere ends a recording with no change.
    await right.click();
    await frame(page);
    await page.locator('.page-heading h2').click();
    assert.equal(await right.getAttribute('aria-pressed'), 'false');
    await page.keyboard.press('Control+KeyJ');
    assert.equal(backend.count('save_layout'), 2);
    await context.close();
  });

  it('samples every 3 s, pauses while a dialog is open, and keeps the newest 32', async () => {
    let counter = 0;
    const { backend } = storingBackend(
      { layout: layout({ language: 'en', performanceMonitor: true }), runtime: runtime() },
      {
        read_performance_sample: () => {
          counter += 1;
          return {
            timestampMs: counter * 3000, appCpuPercent: 20, appMemoryMb: 64,
            transportPackets: counter * 30, inputEvents: counter * 3, clipboardPackets: 2,
          };
        },
        set_autostart: () => {
          throw 'no autostart folder';
        },
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.tab', { hasText: 'Settings' }).click();
    await frame(page);
    const samples = () => backend.count('read_performance_sample');
    await until(() => samples() === 1, 'the first sample');
    assert.equal(await page.locator('[data-figure="packets"]').textContent(), '--');
    await page.clock.runFor(3000);
    await until(() => samples() === 2, 'the second sample');
    await until(async () => (await page.locator('[data-figure="packets"]').textContent()) === '10/s', 'the rate');
    assert.equal(await page.locator('[data-figure="input"]').textContent(), '1.0/s');

    await page.locator('[data-autostart] .segment', { hasText: 'On' }).click();
    await page.locator('.error-dialog').waitFor();
    await frame(page);
    await page.clock.runFor(9000);
    assert.equal(samples(), 2);
    await page.locator('.error-dialog .dialog-close').click();
    await frame(page);
    await until(() => samples() === 3, 'the sample at once after the dialog');
    await page.clock.runFor(3000 * 30);
    await until(() => samples() === 33, '33 samples');
    await until(async () => (await page.locator('.perf-bar').count()) === 32, 'the newest 32 bars');
    await context.close();
  });

  it('words the diagnostics hints in the page language from the kind the program chose', async () => {
    const info = {
      report: 'velto report', appVersion: '0.9.13-beta.99', platform: 'linux', role: 'client', runtimeStarted: true,
      localName: 'this', localIp: '192.0.2.10', discoveryPort: 47833, quicPort: 47834, peerCount: 1, knownDevices: [],
      logDir: '', configDir: '/c', networkHint: 'This client is paired with office / 192.0.2.2; a client keeps its controller, not a device list.',
      firewallHint: 'Velto adds no firewall rule on Linux.', networkHintKind: 'pairedClient', pairedControllers: ['office / 192.0.2.2'],
    };
    const { backend } = storingBackend(
      { layout: layout({ language: 'cn', machineRole: 'client', inputMode: 'receive' }), runtime: runtime({ started: true }) },
      { read_diagnostic_info: () => info },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const hints = page.locator('[data-card="diagnostics"] [data-line="diagnostics-hints"]');
    await hints.waitFor();
    assert.equal(
      await hints.textContent(),
      '此客户端已与 office / 192.0.2.2 配对；客户端记住的是它的服务端，而不是设备列表。 ' +
        'Velto 在 Linux 上不添加防火墙规则。如果发现或连接中断，请在本机防火墙中放行 UDP 47833（发现）和 UDP 47834（QUIC）。',
    );
    await context.close();
  });

  it("reads diagnostics, and copies the report through the program when the page's clipboard refuses", async () => {
    const info = {
      report: 'velto report', appVersion: '0.9.13-beta.99', platform: 'linux', role: 'server', runtimeStarted: false,
      localName: 'this', localIp: '192.0.2.10', discoveryPort: 47833, quicPort: 47834, peerCount: 4, knownDevices: [],
      logDir: '', configDir: '/c', networkHint: 'LAN ok.', firewallHint: 'No firewall.',
    };
    const { backend } = storingBackend(
      { layout: layout({ language: 'en' }), runtime: runtime() },
      { read_diagnostic_info: () => info, write_clipboard_text: () => null },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.evaluate(() =>
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } }),
    );
    await page.locator('.tab', { hasText: 'Settings' }).click();
    await frame(page);
    const card = page.locator('[data-card="diagnostics"]');
    await until(async () => (await card.locator('[data-figure="peers"]').textContent()) === '4', 'the first read');
    assert.equal(await card.locator('[data-figure="log-dir"]').textContent(), '--');
    await page.clock.runFor(5000);
    await until(() => backend.count('read_diagnostic_info') === 2, 'the read 5 s later');
    await card.locator('[data-action="copy-diagnostics"]').click();
    await card.locator('.diagnostics-message').waitFor();
    assert.deepEqual(backend.argsOf('write_clipboard_text'), [{ text: 'velto report' }]);
    assert.equal(await card.locator('.diagnostics-message').textContent(), 'Diagnostics copied.');
    await context.close();
  });

  it('offers a Linux client the input service without elevation, and installs it through the prompt', async () => {
    const installed = { installed: true, running: true, workerSessionId: null, pipeAvailable: true, sasAvailable: false, detail: '' };
    const { backend } = storingBackend(
      { layout: layout({ language: 'en', machineRole: 'client', inputMode: 'receive' }), runtime: runtime({ started: true }) },
      { install_input_service: () => installed },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const card = page.locator('[data-card="local-info"]');
    await card.waitFor();
    assert.equal(await card.locator('[data-figure="input-service"]').textContent(), 'Service Required');
    assert.equal(
      await card.locator('[data-line="privilege"]').textContent(),
      "Standard user mode. Velto injects input into this session's X display; the lock screen needs the root input service.",
    );
    assert.equal(await card.getByText('Restart as Admin').count(), 0);
    assert.equal(await page.locator('[data-row="quick-toggle"]').count(), 0);
    assert.equal(await page.locator('[data-row="paired-controllers"]').count(), 1);
    await card.locator('[data-action="install-service"]').click();
    const prompt = page.locator('.service-dialog');
    await prompt.locator('[data-action="service-prompt-action"]').click();
    await prompt.waitFor({ state: 'detached' });
    assert.equal(backend.count('install_input_service'), 1);
    assert.equal(await card.locator('[data-figure="input-service"]').textContent(), 'Ready');
    assert.equal(await card.locator('[data-action="uninstall-service"]').count(), 1);
    await context.close();
  });

  it('says the privilege line in the page language, not the program\'s English', async () => {
    const elevated = { ...runtime().privilege, isElevated: true, canElevate: false, detail: 'Running as root. Velto can inject input into every window of the X display.' };
    const { backend } = storingBackend({
      layout: layout({ language: 'cn', machineRole: 'client', inputMode: 'receive' }),
      runtime: runtime({ started: true, privilege: elevated }),
    });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const line = page.locator('[data-card="local-info"] [data-line="privilege"]');
    await line.waitFor();
    assert.equal(await line.textContent(), '以 root 运行。Velto 可以向 X 显示的每个窗口注入输入。');
    await context.close();
  });

  it('closes the input-service prompt and the error dialog above it with Esc, the top one first', async () => {
    const { backend } = storingBackend(
      { layout: layout({ language: 'en', machineRole: 'client', inputMode: 'receive' }), runtime: runtime({ started: true }) },
      {
        install_input_service: () => {
          throw 'failed to start the input service: access denied';
        },
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const card = page.locator('[data-card="local-info"]');
    const prompt = page.locator('.service-dialog');
    await card.locator('[data-action="install-service"]').click();
    await prompt.waitFor();
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    assert.equal(backend.count('install_input_service'), 0);

    await card.locator('[data-action="install-service"]').click();
    await prompt.locator('[data-action="service-prompt-action"]').click();
    const error = page.getByRole('alertdialog');
    await error.waitFor();
    assert.equal(await error.locator('h2').textContent(), 'Operation Failed');
    await page.keyboard.press('Escape');
    await error.waitFor({ state: 'detached' });
    assert.equal(await prompt.count(), 1);
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    await context.close();
  });
});

