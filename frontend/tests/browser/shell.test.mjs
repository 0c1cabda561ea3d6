// The page against a scripted backend through the test transport, on Playwright's clock: the status
// poll, a client's first start, the error dialog while capture fails, events and the header counts.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Backend, deferred, openWithBackend, roundTrip, sharedBrowser, until } from './harness.mjs';
import { device, layout, peer, runtime } from './fixtures.mjs';

const shared = sharedBrowser();

// A backend whose stored state the test changes between polls.
function statefulBackend(initial, extraHandlers = {}) {
  const state = { ...initial };
  const backend = new Backend({
    load_app_state: () => ({ layout: state.layout, runtime: state.runtime }),
    read_runtime_status: () => state.runtime,
    is_portable_mode: () => false,
    is_autostart_enabled: () => false,
    ...extraHandlers,
  });
  return { state, backend };
}

const subtitle = (page) => page.locator('.brand-subtitle').textContent();

describe('with the program', () => {
  it('polls every 2 s, skips while hidden, and polls at once when shown again', async () => {
    const { backend } = statefulBackend({ layout: layout(), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    const polls = backend.count('read_runtime_status');
    assert.equal(polls, 0);

    await page.clock.runFor(2000);
    await until(() => backend.count('read_runtime_status') === polls + 1, 'the first poll');
    await page.clock.runFor(2000);
    await until(() => backend.count('read_runtime_status') === polls + 2, 'the second poll');
    // Each step asks for the status and the state together.
    assert.equal(backend.count('load_app_state'), polls + 2 + 1);

    await page.evaluate(() => window.__veltoTest.setHidden(true));
    await page.clock.runFor(6000);
    await roundTrip(page);
    assert.equal(backend.count('read_runtime_status'), polls + 2);

    await page.evaluate(() => window.__veltoTest.setHidden(false));
    await until(() => backend.count('read_runtime_status') === polls + 3, 'the poll on becoming visible');
    await context.close();
  });

  it("starts a client's runtime and turns launch at login on once, at its first start", async () => {
    const startAnswer = deferred();
    const clientLayout = layout({ machineRole: 'client', inputMode: 'receive' });
    const { state, backend } = statefulBackend(
      { layout: clientLayout, runtime: runtime() },
      {
        set_autostart: ({ enabled }) => enabled,
        start_runtime: async () => {
          await startAnswer.promise;
          state.runtime = runtime({ started: true });
          return state.runtime;
        },
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend);
    const runtimeButton = page.locator('.runtime-button');
    await until(() => backend.count('start_runtime') === 1, 'the runtime start');
    assert.equal(await runtimeButton.getAttribute('aria-label'), '处理中');
    assert.equal(await runtimeButton.isDisabled(), true);
    startAnswer.resolve();
    await page.waitForFunction(() => document.querySelector('.runtime-button')?.getAttribute('aria-label') === '停止');
    assert.equal(await subtitle(page), '客户端 · 运行中 · 当前未配对');

    assert.deepEqual(backend.argsOf('set_autostart'), [{ enabled: true }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('velto.clientAutostartInit')), '1');
    assert.equal(await page.locator('[data-autostart]').getAttribute('data-autostart'), 'on');

    // A later start finds the key and leaves launch at login alone; the runtime already runs.
    await page.reload();
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    await roundTrip(page);
    assert.equal(backend.count('set_autostart'), 1);
    assert.equal(backend.count('start_runtime'), 1);
    await context.close();
  });

  it('turns launch at login on at the first start where the user chooses client', async () => {
    const { state, backend } = statefulBackend(
      { layout: layout({ machineRole: 'unset' }), runtime: runtime() },
      {
        set_autostart: ({ enabled }) => enabled,
        save_layout: ({ layout: sent }) => {
          state.layout = sent;
          return { layout: state.layout, runtime: state.runtime };
        },
        start_runtime: () => (state.runtime = runtime({ started: true })),
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend);
    await page.locator('.role-card[data-role="client"]').click();
    await until(() => backend.count('set_autostart') === 1, 'launch at login turned on');
    assert.deepEqual(backend.argsOf('set_autostart'), [{ enabled: true }]);
    await until(async () => (await page.locator('[data-autostart]').getAttribute('data-autostart')) === 'on', 'the setting shown on');

    await page.reload();
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    await roundTrip(page);
    assert.equal(backend.count('set_autostart'), 1);
    await context.close();
  });

  it('leaves launch at login alone for a server', async () => {
    const { backend } = statefulBackend({ layout: layout(), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend);
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    await roundTrip(page);
    assert.equal(backend.count('set_autostart'), 0);
    assert.equal(backend.count('start_runtime'), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('velto.clientAutostartInit')), null);
    await context.close();
  });

  it('opens the error dialog again at every poll while capture is in error', async () => {
    const detail = 'capture needs Input Monitoring';
    const { backend } = statefulBackend(
      { layout: layout(), runtime: runtime({ started: true, capture: { state: 'error', detail } }) },
      { 'shell:relaunch': () => null },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    const dialog = page.getByRole('alertdialog');
    await page.clock.runFor(2000);
    await dialog.waitFor();
    assert.equal(await dialog.locator('.error-message').textContent(), detail);

    await page.getByRole('button', { name: '关闭' }).click();
    assert.equal(await dialog.count(), 0);
    await page.clock.runFor(2000);
    await dialog.waitFor();

    // The message names a permission pane, so the dialog offers a relaunch.
    await dialog.getByRole('button', { name: '重启应用' }).click();
    await until(() => backend.count('shell:relaunch') === 1, 'the relaunch');
    await context.close();
  });

  it('shows the loading screen until the first state, and ignores an event that comes before it', async () => {
    const firstAnswer = deferred();
    let first = true;
    const { state, backend } = statefulBackend({ layout: layout(), runtime: runtime() });
    backend.handlers.load_app_state = async () => {
      if (first) {
        first = false;
        await firstAnswer.promise;
      }
      return { layout: state.layout, runtime: state.runtime };
    };
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.getByText('正在载入 Velto').waitFor();
    await page.waitForFunction(() => window.__veltoTest.listening('runtime-state-changed'));
    await page.evaluate((status) => window.__veltoTest.emit('runtime-state-changed', status), runtime({ started: true }));
    await roundTrip(page);
    assert.equal(await page.getByText('正在载入 Velto').count(), 1);
    firstAnswer.resolve();
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    assert.equal(await subtitle(page), '服务端 · 已停止 · 0/0 在线');

    // Once a state is loaded the event replaces the runtime status.
    await page.evaluate((status) => window.__veltoTest.emit('runtime-state-changed', status), runtime({ started: true }));
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '服务端 · 运行中 · 0/0 在线');
    await context.close();
  });

  it('keeps the loading screen with the Chinese error after a failed first load, even for an English layout', async () => {
    let failing = true;
    const { state, backend } = statefulBackend({ layout: layout({ language: 'en' }), runtime: runtime() });
    backend.handlers.load_app_state = () => {
      if (failing) throw 'layout state lock poisoned';
      return { layout: state.layout, runtime: state.runtime };
    };
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.error-message').textContent(), '加载桌面状态失败。');
    assert.equal(await page.getByText('正在载入 Velto').count(), 1);

    failing = false;
    await page.clock.runFor(2000);
    await page.getByRole('button', { name: 'Layout', exact: true }).waitFor();
    // The dialog keeps its message but takes the new language's title.
    assert.equal(await dialog.locator('h2').textContent(), 'Operation Failed');
    assert.equal(await dialog.locator('.dialog-close').getAttribute('aria-label'), 'Close');
    assert.equal(await dialog.locator('.error-message').textContent(), '加载桌面状态失败。');
    await context.close();
  });

  it("names a client's controller in its header, online while the program reports it online", async () => {
    const controller = {
      id: 'desk', name: 'Desk', host: 'desk', ip: '192.0.2.5', transportPublicKey: 'key-desk', protocolVersion: 1,
      clusterId: 'cluster-test', pairedAtMs: 1,
    };
    const { state, backend } = statefulBackend({
      layout: layout({ machineRole: 'client', inputMode: 'receive', pairedControllers: [controller] }),
      runtime: runtime({ started: true, discovery: { ...runtime().discovery, peers: [peer('desk')] }, controllersOnline: ['desk'] }),
    });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.brand-subtitle').waitFor();
    assert.equal(await subtitle(page), '客户端 · 运行中 · 已配对 Desk · 在线');
    // It announces that its sharing stopped, and then that it runs again.
    const announcing = (sharingStopped) => ({ ...state.runtime.discovery, peers: [peer('desk', { sharingStopped })] });
    state.runtime = { ...state.runtime, discovery: announcing(true) };
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '客户端 · 运行中 · 已配对 Desk · 共享已停止');
    state.runtime = { ...state.runtime, discovery: announcing(false) };
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '客户端 · 运行中 · 已配对 Desk · 在线');
    // Its connection ended: the discovery entry it left behind does not keep it online.
    state.runtime = { ...state.runtime, controllersOnline: [] };
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '客户端 · 运行中 · 已配对 Desk · 离线');
    await context.close();
  });

  it('counts the other saved devices and, as online, those discovery reports while it runs', async () => {
    const devices = [
      device('local-device', { role: 'local', online: true }),
      device('office', { transportPublicKey: 'key-office', online: true }),
      device('lab', { online: true }),
    ];
    const { state, backend } = statefulBackend(
      {
        layout: layout({ devices }),
        runtime: runtime({
          started: true,
          discovery: { ...runtime().discovery, peers: [peer('someone-else', { transportPublicKey: 'key-office' })] },
        }),
      },
      { stop_runtime: () => (state.runtime = { ...state.runtime, started: false }) },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    assert.equal(await subtitle(page), '服务端 · 运行中 · 1/2 在线');

    state.runtime = { ...state.runtime, discovery: { ...state.runtime.discovery, peers: [peer('lab'), peer('office')] } };
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '服务端 · 运行中 · 2/2 在线');

    await page.getByRole('button', { name: '停止' }).click();
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '服务端 · 已停止 · 0/2 在线');
    assert.equal(backend.count('stop_runtime'), 1);

    // The window buttons of the page's own title bar reach the program.
    await page.getByRole('button', { name: '最小化' }).click();
    await page.getByRole('button', { name: '隐藏' }).click();
    await until(() => backend.count('minimize_main_window') === 1 && backend.count('hide_main_window') === 1, 'window commands');
    await context.close();
  });

  it('shows a client that unpaired itself as no longer paired, on its tile and its row, and counts it out', async () => {
    const screens = [{ id: 'office-1', deviceId: 'office', name: 'Display 1', x: 1920, y: 0, width: 1920, height: 1080, scale: 1, isPrimary: true }];
    const local = device('local-device', {
      role: 'local', online: true,
      screens: [{ id: 'local-1', deviceId: 'local-device', name: 'Local', x: 0, y: 0, width: 1920, height: 1080, scale: 1, isPrimary: true }],
    });
    const devices = [local, device('office', { transportPublicKey: 'key-office', screens })];
    const announced = (peers) => runtime({ started: true, discovery: { ...runtime().discovery, peers } });
    const { state, backend } = statefulBackend({ layout: layout({ devices }), runtime: announced([peer('office')]) });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const tile = page.locator('[data-screen-id="office-1"]');
    await tile.waitFor();
    assert.equal(await subtitle(page), '服务端 · 运行中 · 1/1 在线');
    assert.equal(await tile.locator('.screen-status').textContent(), '在线');
    assert.equal(await tile.getAttribute('title'), null);

    // It unpaired itself on its side: it asks to be paired, in no cluster, taking no input.
    state.runtime = announced([peer('office', { pairingRequired: true, clusterId: '', inputReady: false })]);
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '服务端 · 运行中 · 0/1 在线');
    const reason = '已取消配对：此客户端已在它那边取消了配对，屏幕边缘不会切换到它。请重新配对。';
    assert.equal(await tile.locator('.screen-status.unpaired').textContent(), '已取消配对');
    assert.equal(await tile.getAttribute('title'), reason);
    await page.locator('.tab', { hasText: '设备' }).click();
    const row = page.locator('[data-peer-id="office"]');
    assert.equal(await row.locator('.tag.unpaired').textContent(), '已取消配对');
    assert.equal(await row.locator('.device-note').textContent(), reason);
    assert.equal(await row.locator('[data-action="repair"]').count(), 1);

    // Paired again, it reads online again.
    state.runtime = announced([peer('office')]);
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.querySelector('.brand-subtitle')?.textContent === '服务端 · 运行中 · 1/1 在线');
    assert.equal(await row.locator('.tag.unpaired').count(), 0);
    // Nothing of it was saved.
    assert.equal(backend.count('save_layout'), 0);
    await context.close();
  });

  it('keeps a finished transfer until 3 s after its last "done", and renders names as text', async () => {
    const { backend } = statefulBackend({ layout: layout(), runtime: runtime() });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('nav[aria-label="velto sections"]').waitFor();
    await page.waitForFunction(() => window.__veltoTest.listening('file-transfer-progress'));
    const name = '<img src=x onerror="window.__injected=1">.txt';
    const progress = (done) => ({
      transferId: 'file-1-abc', fileName: name, targetName: '<b>desk</b>', sentBytes: 10, totalBytes: 10,
      fileIndex: 1, fileCount: 1, done, error: null,
    });
    const emit = (payload) => page.evaluate((p) => window.__veltoTest.emit('file-transfer-progress', p), payload);
    const toast = page.locator('[data-transfer-id="file-1-abc"]');

    await emit(progress(true));
    await toast.waitFor();
    assert.equal(await toast.locator('.toast-name').textContent(), name);
    assert.equal(await toast.locator('.toast-detail').textContent(), '10 B / 10 B · <b>desk</b>');
    assert.match(await toast.getAttribute('class'), /\bdone\b/);
    assert.equal(await page.locator('.file-transfer-toast img, .file-transfer-toast b').count(), 0);
    await page.clock.runFor(2000);
    await emit(progress(true));
    await page.clock.runFor(2000);
    assert.equal(await toast.count(), 1);
    await page.clock.runFor(1000);
    await toast.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await context.close();
  });

  it('after a failed role save keeps the onboarding with the failure, and still starts a client runtime', async () => {
    const { state, backend } = statefulBackend(
      { layout: layout({ machineRole: 'unset' }), runtime: runtime() },
      {
        save_layout: () => {
          throw 'failed to write layout file /x: disk full';
        },
        start_runtime: () => (state.runtime = runtime({ started: true })),
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend);
    await page.locator('.role-card[data-role="client"]').click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.error-message').textContent(), '保存布局失败。');
    assert.deepEqual(backend.argsOf('save_layout').map(({ layout: sent }) => [sent.machineRole, sent.inputMode]), [
      ['client', 'receive'],
    ]);
    // The state changes only with a save's answer: the page stays on the onboarding, and the runtime
    // start that follows a client choice has run.
    assert.equal(await page.getByText('选择这台设备的工作模式').count(), 1);
    await until(() => backend.count('start_runtime') === 1, 'the runtime start');
    await context.close();
  });

  it("sends the whole layout on an edit, shows it at once, and takes the save's answer", async () => {
    const saved = deferred();
    const { state, backend } = statefulBackend(
      { layout: layout({ machineRole: 'client' }), runtime: runtime({ started: true }) },
      {
        save_layout: async ({ layout: sent }) => {
          await saved.promise;
          state.layout = { ...sent, language: 'en', themeMode: 'light' };
          return { layout: state.layout, runtime: state.runtime };
        },
        'shell:set_window_theme': () => null,
        sync_window_chrome: () => null,
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.getByRole('button', { name: '暗色' }).click();
    await page.clock.runFor(50);
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    const [sent] = backend.argsOf('save_layout');
    assert.equal(sent.layout.themeMode, 'dark');
    assert.deepEqual(Object.keys(sent.layout), Object.keys(layout()));
    await until(() => backend.argsOf('sync_window_chrome').some((args) => args.theme === 'dark'), 'the frame colour');
    assert.deepEqual(backend.argsOf('shell:set_window_theme').at(-1), { theme: 'dark' });

    saved.resolve();
    await page.getByRole('button', { name: 'Settings', exact: true }).waitFor();
    await page.clock.runFor(50);
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await context.close();
  });
});
