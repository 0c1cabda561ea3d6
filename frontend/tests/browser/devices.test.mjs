// The devices tab, the pairing dialogs and file sending against a scripted backend on Playwright's
// clock: the scan dialog's least time and countdown, the code dialog, a client's request dialog,
// and a drop at a device scale factor of 1.5.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { deferred, openWithBackend, sharedBrowser, until } from './harness.mjs';
import { device, layout, peer, runtime, storingBackend } from './fixtures.mjs';

const shared = sharedBrowser();
const oneScreen = [{ id: 'd1', name: 'Display 1', x: 0, y: 0, width: 1920, height: 1080, scale: 1, isPrimary: true }];

async function openDevices(backend, options = {}) {
  const opened = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true, ...options });
  await opened.page.locator('.tab', { hasText: 'Devices' }).click();
  return opened;
}

describe('the devices tab', () => {
  for (const [answerAfter, countdowns] of [
    [300, ['6s']],
    [1200, ['6s', '5s']],
  ]) {
    it(`keeps the scan dialog 2.5 s for a scan that answers after ${answerAfter} ms`, async () => {
      const answer = deferred();
      const { state, backend } = storingBackend(
        { layout: layout({ language: 'en' }), runtime: runtime() },
        { scan_lan_peers: () => answer.promise },
      );
      const { context, page } = await openDevices(backend);
      const dialog = page.locator('.scan-dialog');
      const countdown = dialog.locator('.scan-countdown');
      await page.locator('[data-action="scan"]').click();
      await dialog.waitFor();
      await page.clock.runFor(20);
      await until(() => backend.count('scan_lan_peers') === 1, 'the scan call');
      const seen = [await countdown.textContent()];
      await page.clock.runFor(answerAfter);
      if ((await countdown.textContent()) !== seen.at(-1)) seen.push(await countdown.textContent());
      answer.resolve({ ...state.runtime.discovery, peers: [peer('found', { screens: oneScreen })] });
      await page.locator('[data-peer-id="found"]').waitFor();
      await page.clock.runFor(2500 - answerAfter - 50);
      assert.equal(await dialog.count(), 1);
      if ((await countdown.textContent()) !== seen.at(-1)) seen.push(await countdown.textContent());
      assert.deepEqual(seen, countdowns);
      await page.clock.runFor(100);
      await dialog.waitFor({ state: 'detached' });
      // A scan renews the list only.
      assert.equal(backend.count('save_layout'), 0);
      await context.close();
    });
  }

  it("spells a peer's announced platform as this machine's own in the device list", async () => {
    const local = device('local-device', { role: 'local', online: true, platform: 'linux', screens: oneScreen });
    const { backend } = storingBackend({
      layout: layout({ language: 'en', devices: [local] }),
      runtime: runtime({ discovery: { ...runtime().discovery, peers: [peer('desk', { screens: oneScreen })] } }),
    });
    const { context, page } = await openDevices(backend);
    const details = page.locator('.device-list .device-details');
    await until(async () => (await details.count()) === 2, 'two rows');
    const platforms = (await details.allTextContents()).map((text) => text.split(' · ')[0]);
    assert.deepEqual(platforms, ['Linux', 'Linux']);
    await context.close();
  });

  it('says when a scan finds nothing new, and that a machine appears once its role is chosen', async () => {
    const known = peer('known', { screens: oneScreen });
    const { state, backend } = storingBackend(
      { layout: layout({ language: 'en' }), runtime: runtime({ discovery: { ...runtime().discovery, peers: [known] } }) },
      { scan_lan_peers: () => ({ ...state.runtime.discovery, peers: [known] }) },
    );
    const { context, page } = await openDevices(backend);
    await page.locator('[data-action="scan"]').click();
    await page.clock.runFor(2600);
    const outcome = page.locator('.scan-dialog[data-scan="nothing-new"]');
    await outcome.waitFor();
    assert.equal(await outcome.locator('h2').textContent(), 'No new device was found.');
    assert.match(await outcome.textContent(), /once its role \(Server or Client\) is chosen/);
    // Its button sits in the middle, as its centred text does.
    const [box, button] = await Promise.all([outcome.boundingBox(), outcome.locator('[data-action="close-scan"]').boundingBox()]);
    assert.ok(Math.abs(box.x + box.width / 2 - (button.x + button.width / 2)) < 2, JSON.stringify({ box, button }));
    // Esc closes it, as the button does.
    await page.keyboard.press('Escape');
    await outcome.waitFor({ state: 'detached' });
    await context.close();
  });

  it('pairs a client through the code dialog: digits only, enabled at six, kept open on a wrong code', async () => {
    const client = peer('desk', { pairingRequired: true, clusterId: '', screens: oneScreen, ip: '192.0.2.30' });
    let goodCode = false;
    const { backend } = storingBackend(
      { layout: layout({ language: 'en' }), runtime: runtime({ discovery: { ...runtime().discovery, peers: [client] } }) },
      {
        request_lan_pairing: () => client,
        confirm_lan_pairing: ({ code }) => {
          if (!goodCode) throw 'the pairing was not accepted by the client; check the code';
          return { ...client, pairingRequired: false, clusterId: 'cluster-test', name: 'Desk PC', code };
        },
      },
    );
    const { context, page } = await openDevices(backend);
    const pair = page.locator('[data-peer-id="desk"] [data-action="peer"]');
    assert.equal(await pair.textContent(), 'Pair');
    await pair.click();
    const dialog = page.locator('.pairing-dialog');
    await dialog.waitFor();
    assert.deepEqual(backend.argsOf('request_lan_pairing'), [{ host: '192.0.2.30' }]);
    // The client's name and address stand on their own line, apart from the words about the code.
    assert.equal(await dialog.locator('p.muted').first().textContent(), 'The client screen shows a 6-digit code:');
    assert.equal(await dialog.locator('.pairing-target').textContent(), `${client.name} · 192.0.2.30`);
    const field = dialog.locator('input[name="pairing-code"]');
    const confirm = dialog.locator('[data-action="confirm-pairing"]');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'pairing-code');
    await field.pressSequentially('12 3a4');
    assert.equal(await field.inputValue(), '1234');
    assert.equal(await confirm.isDisabled(), true);
    await field.pressSequentially('567');
    assert.equal(await field.inputValue(), '123456');
    assert.equal(await confirm.isDisabled(), false);

    await confirm.click();
    const error = dialog.locator('.pairing-error');
    await error.waitFor();
    assert.equal(await error.textContent(), 'the pairing was not accepted by the client; check the code');
    await field.fill('12345');
    assert.equal(await error.count(), 0);
    goodCode = true;
    await field.fill('123456');
    await field.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(backend.argsOf('confirm_lan_pairing'), [
      { host: '192.0.2.30', code: '123456' },
      { host: '192.0.2.30', code: '123456' },
    ]);
    const [{ layout: saved }] = backend.argsOf('save_layout');
    assert.deepEqual(saved.devices.map((d) => d.name), ['local-device', 'Desk PC']);
    await context.close();
  });

  it('adds by host, names the failures, and keeps the fields when the host needs pairing', async () => {
    const { backend } = storingBackend(
      { layout: layout({ language: 'en' }), runtime: runtime() },
      {
        probe_lan_peer: ({ host }) => {
          if (host === '192.0.2.40') throw 'no velto peer answered';
          if (host === '192.0.2.41') return peer('blank', { screens: [] });
          if (host === '192.0.2.42') return peer('locked', { pairingRequired: true, screens: oneScreen });
          return peer('open', { screens: oneScreen });
        },
        request_lan_pairing: () => {
          throw 'only a server can start pairing';
        },
      },
    );
    const { context, page } = await openDevices(backend);
    const name = page.locator('input[name="device-name"]');
    const host = page.locator('input[name="device-host"]');
    const message = page.locator('.error-message');
    const add = async (text) => {
      await host.fill(text);
      await host.press('Enter');
    };
    await add('   ');
    assert.equal(await message.textContent(), 'Enter the other device host or IP.');
    for (const [text, shown] of [
      ['192.0.2.40', '192.0.2.40: No velto response was received.'],
      ['192.0.2.41', '192.0.2.41: Connected, but no screen data was reported.'],
      ['192.0.2.42', 'only a server can start pairing'],
    ]) {
      await add(text);
      await until(async () => (await message.textContent().catch(() => '')) === shown, shown);
    }
    assert.equal(await host.inputValue(), '192.0.2.42');
    await name.fill('Typed');
    await add(' 192.0.2.43 ');
    await until(() => backend.count('save_layout') === 1, 'the add');
    const [{ layout: saved }] = backend.argsOf('save_layout');
    assert.equal(saved.devices.at(-1).name, 'Typed');
    assert.deepEqual([await name.inputValue(), await host.inputValue()], ['', '']);
    await context.close();
  });
});

describe('refused pairing on the server', () => {
  // The client (Velto: its screen says why) answers "reject" to a wrong code and to a refused one
  // alike; after three typos, Cancel, Pair and two more, the client has locked this server out, and
  // its next request gets no challenge.
  for (const [language, refusedText, noChallengeText, pairLabel] of [
    [
      'en',
      "The client refused the code: a wrong code, or the client is not taking codes for now. The client's screen says which, and until when.",
      '192.0.2.30 did not answer the pairing request: the client is unreachable, paired with another server, or not taking requests for now.',
      'Pair',
    ],
    [
      'cn',
      '客户端拒绝了此验证码：验证码不正确，或客户端暂不接受验证码。原因及截止时间见客户端屏幕。',
      '192.0.2.30 没有回应配对请求：客户端无法连接、已与其他服务端配对，或暂不接受配对请求。',
      null,
    ],
  ]) {
    it(`never counts tries nor tells a lockout's end, in ${language}`, async () => {
      const client = peer('desk', { pairingRequired: true, clusterId: '', screens: oneScreen, ip: '192.0.2.30' });
      let requests = 0;
      const { backend } = storingBackend(
        { layout: layout({ language }), runtime: runtime({ discovery: { ...runtime().discovery, peers: [client] } }) },
        {
          request_lan_pairing: () => {
            requests += 1;
            if (requests > 2)
              throw 'no pairing challenge received from 192.0.2.30; make sure the client is running and reachable';
            return client;
          },
          confirm_lan_pairing: () => {
            throw 'failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject';
          },
        },
      );
      const opened = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
      const { context, page } = opened;
      await page.locator('.tab').nth(1).click();
      const pair = page.locator('[data-peer-id="desk"] [data-action="peer"]');
      if (pairLabel) assert.equal(await pair.textContent(), pairLabel);
      const dialog = page.locator('.pairing-dialog');
      const shown = [];
      const typos = async (count) => {
        await pair.click();
        await dialog.waitFor();
        for (let typo = 0; typo < count; typo++) {
          await dialog.locator('input[name="pairing-code"]').fill(`00000${typo}`);
          await dialog.locator('[data-action="confirm-pairing"]').click();
          await until(() => backend.count('confirm_lan_pairing') === shown.length + 1, 'the confirmation');
          const error = dialog.locator('.pairing-error');
          await error.waitFor();
          shown.push(await error.textContent());
        }
      };
      await typos(3);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await typos(2);
      assert.deepEqual(shown, Array(5).fill(refusedText));
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });

      // The next request gets no challenge: said in the page's language, in a dialog Esc closes.
      await pair.click();
      const message = page.locator('.error-dialog .error-message');
      await message.waitFor();
      assert.equal(await message.textContent(), noChallengeText);
      await page.keyboard.press('Escape');
      await page.locator('.error-dialog').waitFor({ state: 'detached' });
      await context.close();
    });
  }
});

describe('a code refused by a client that is not Velto', () => {
  // A Windows or macOS client says nothing of a refused code on its screen: the dialog does not send
  // the user there.
  for (const [language, text] of [
    ['en', 'The client refused the code: a wrong code, or the client is not taking codes for now. Check the code the client shows and try again.'],
    ['cn', '客户端拒绝了此验证码：验证码不正确，或客户端暂不接受验证码。请核对客户端显示的验证码后重试。'],
  ]) {
    it(`says only what the refusal tells, in ${language}`, async () => {
      const client = peer('desk', { platform: 'windows', pairingRequired: true, clusterId: '', screens: oneScreen, ip: '192.0.2.30' });
      const { backend } = storingBackend(
        { layout: layout({ language }), runtime: runtime({ discovery: { ...runtime().discovery, peers: [client] } }) },
        {
          request_lan_pairing: () => client,
          confirm_lan_pairing: () => {
            throw 'failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject';
          },
        },
      );
      const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
      await page.locator('.tab').nth(1).click();
      await page.locator('[data-peer-id="desk"] [data-action="peer"]').click();
      const dialog = page.locator('.pairing-dialog');
      await dialog.locator('input[name="pairing-code"]').fill('000000');
      await dialog.locator('[data-action="confirm-pairing"]').click();
      const error = dialog.locator('.pairing-error');
      await error.waitFor();
      assert.equal(await error.textContent(), text);
      await context.close();
    });
  }
});

describe("the program's pairing failures", () => {
  it('are shown in the page language, in the error dialog and in the code dialog', async () => {
    const client = peer('desk', { pairingRequired: true, clusterId: '', screens: oneScreen, ip: '192.0.2.30' });
    let requests = 0;
    const { backend } = storingBackend(
      { layout: layout({ language: 'en' }), runtime: runtime({ discovery: { ...runtime().discovery, peers: [client] } }) },
      {
        request_lan_pairing: () => {
          requests += 1;
          if (requests === 1) throw 'failed to open UDP pairing socket: Address already in use';
          return client;
        },
        confirm_lan_pairing: () => {
          throw '配对未被客户端接受，请检查验证码后重试。';
        },
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    await page.locator('.tab').nth(1).click();
    const pair = page.locator('[data-peer-id="desk"] [data-action="peer"]');
    await pair.click();
    const message = page.locator('.error-dialog .error-message');
    await message.waitFor();
    assert.equal(await message.textContent(), 'Could not open the UDP port for pairing: Address already in use');
    await page.keyboard.press('Escape');
    await page.locator('.error-dialog').waitFor({ state: 'detached' });

    await pair.click();
    const dialog = page.locator('.pairing-dialog');
    await dialog.waitFor();
    await dialog.locator('input[name="pairing-code"]').fill('000000');
    await dialog.locator('[data-action="confirm-pairing"]').click();
    const error = dialog.locator('.pairing-error');
    await error.waitFor();
    assert.equal(await error.textContent(), 'The client did not accept the pairing: check the code and try again.');
    await context.close();
  });
});

describe("a client's pairing notices", () => {
  it('names on its window the servers it takes no codes from and until when, and the pause', async () => {
    const until = new Date(2024, 5, 1, 14, 10, 0).getTime();
    const pairing = {
      state: 'available', code: '', requesterName: '', requesterIp: '', expiresAtMs: 0, detail: '',
      pause: { untilMs: new Date(2024, 5, 1, 14, 5, 9).getTime(), wrongCodes: 20, sources: [{ requesterIp: '192.0.2.50', wrongCodes: 20 }] },
      lockouts: [{ requesterIp: '192.0.2.10', requesterName: 'Desk', untilMs: until }],
      ignoredRequests: [],
    };
    const { backend } = storingBackend({
      layout: layout({ language: 'en', machineRole: 'client', inputMode: 'receive' }),
      runtime: runtime({ started: true, pairing }),
    });
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const notices = page.locator('.pairing-notices p');
    await notices.first().waitFor();
    assert.deepEqual(await notices.allTextContents(), [
      'Pairing is paused until 14:05:09: 20 wrong codes in 10 minutes, from 192.0.2.50 (20).',
      'Not taking codes from Desk · 192.0.2.10 until 14:10:00: too many wrong codes.',
    ]);
    await context.close();
  });
});

describe("a client's request dialog", () => {
  it('shows the code and closes on rejection', async () => {
    const requested = runtime({
      started: true,
      pairing: { state: 'requested', code: '482913', requesterName: '', requesterIp: '192.0.2.10', expiresAtMs: 0, detail: '' },
    });
    const { state, backend } = storingBackend(
      { layout: layout({ language: 'en', machineRole: 'client', inputMode: 'receive' }), runtime: requested },
      {
        dismiss_pairing_request: () => {
          state.runtime = runtime({ started: true });
          return state.runtime;
        },
      },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
    const dialog = page.locator('.pairing-request-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.pairing-code').textContent(), '482913');
    assert.match(await dialog.textContent(), /Server · 192\.0\.2\.10/);
    await dialog.locator('[data-action="dismiss-pairing"]').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(backend.count('dismiss_pairing_request'), 1);
    await context.close();
  });
});

describe("a client's request dialog after a wrong code", () => {
  for (const [language, wrongText] of [
    ['en', 'A code entered on this server was wrong (1 of 5 tries used).'],
    ['cn', '在此服务端输入的验证码不正确（已用 1/5 次机会）。'],
  ]) {
    it(`says at the next status that the server's code was refused and how many tries it used, in ${language}`, async () => {
      const pending = (wrongCodes) =>
        runtime({
          started: true,
          pairing: {
            state: 'requested', code: '482913', requesterName: 'Desk', requesterIp: '192.0.2.10', expiresAtMs: 0, detail: '',
            requests: [{
              code: '482913', requesterName: 'Desk', requesterIp: '192.0.2.10', expiresAtMs: 0, controllerName: '',
              addressDiffers: false, keyDiffers: false, wrongCodes, wrongCodeLimit: 5,
            }],
          },
        });
      const { state, backend } = storingBackend({
        layout: layout({ language, machineRole: 'client', inputMode: 'receive' }),
        runtime: pending(0),
      });
      const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, { paused: true });
      const dialog = page.locator('.pairing-request-dialog');
      await dialog.waitFor();
      const note = dialog.locator('[data-note="wrong-code"]');
      assert.equal(await note.count(), 0);
      state.runtime = pending(1);
      await page.clock.runFor(2100);
      await note.waitFor();
      assert.equal(await note.textContent(), wrongText);
      assert.equal(await dialog.locator('.pairing-code').textContent(), '482913');
      await context.close();
    });
  }
});

describe('file sending', () => {
  it('sends files dropped at a scale factor of 1.5 to the client under the drop, with toasts and a notice', async () => {
    const sendable = device('desk', {
      name: 'Desk',
      transportPublicKey: 'key-desk',
      screens: [{ ...oneScreen[0], id: 'desk-d1', deviceId: 'desk', x: 1920 }],
    });
    const other = device('lap', {
      name: 'Lap',
      transportPublicKey: 'key-lap',
      screens: [{ ...oneScreen[0], id: 'lap-d1', deviceId: 'lap', x: -1920 }],
    });
    const local = device('local-device', {
      role: 'local',
      online: true,
      screens: [{ ...oneScreen[0], id: 'a', deviceId: 'local-device' }],
    });
    const peers = [peer('desk', { transportPublicKey: 'key-desk' }), peer('lap', { transportPublicKey: 'key-lap' })];
    const send = deferred();
    const { backend } = storingBackend(
      { layout: layout({ devices: [local, sendable, other] }), runtime: runtime({ started: true, discovery: { ...runtime().discovery, peers } }) },
      { send_files_to_device: () => send.promise },
    );
    const { context, page } = await openWithBackend(shared.browser, shared.server.url, backend, {
      paused: true,
      contextOptions: { deviceScaleFactor: 1.5 },
    });
    const desk = page.locator('.screen-rect[data-screen-id="desk-d1"]');
    await desk.waitFor();
    assert.equal(await page.evaluate(() => window.devicePixelRatio), 1.5);
    assert.equal(await desk.getAttribute('data-file-transfer-target'), 'desk');
    assert.equal(await page.locator('.screen-rect[data-screen-id="a"]').getAttribute('data-file-transfer-target'), null);
    await page.waitForFunction(() => window.__veltoTest.listening('file-drag'));

    const box = await desk.boundingBox();
    const at = { x: (box.x + box.width / 2) * 1.5, y: (box.y + box.height / 2) * 1.5 };
    const drag = (notice) => page.evaluate((n) => window.__veltoTest.emit('file-drag', n), notice);
    await drag({ kind: 'over', ...at });
    await until(async () => /\bfile-drag-over\b/.test(await desk.getAttribute('class')), 'the hover mark');
    const paths = ['/home/u/a.txt', ' ', '/home/u/b.txt', '/home/u/c.txt'];
    await drag({ kind: 'drop', ...at, paths });
    await until(() => backend.count('send_files_to_device') === 1, 'the send');
    assert.deepEqual(backend.argsOf('send_files_to_device'), [
      { deviceId: 'desk', paths: ['/home/u/a.txt', '/home/u/b.txt', '/home/u/c.txt'] },
    ]);
    assert.match(await desk.getAttribute('class'), /\bfile-transfer-pending\b/);
    assert.equal(await desk.getAttribute('data-file-transfer-target'), null);

    const emit = (p) => page.evaluate((payload) => window.__veltoTest.emit('file-transfer-progress', payload), p);
    for (const index of [1, 2, 3]) {
      await emit({
        transferId: `t-${index}`, fileName: `f${index}.txt`, targetName: 'Desk', sentBytes: 512, totalBytes: 512,
        fileIndex: index, fileCount: 3, done: true, error: null,
      });
    }
    const statuses = page.locator('.file-transfer-toast .toast-status');
    await until(async () => (await statuses.count()) === 3, 'three toasts');
    assert.deepEqual(await statuses.allTextContents(), ['已发送 (3/3)', '已发送 (2/3)', '已发送 (1/3)']);
    send.resolve({ targetName: 'Desk', fileCount: 3, byteCount: 1536 });
    const notice = page.locator('.notice-banner');
    await notice.waitFor();
    assert.equal(await notice.textContent(), '3 个文件已发送到 Desk · 1.5 KiB');
    await page.clock.runFor(3000);
    await until(async () => (await statuses.count()) === 0, 'the toasts leaving');
    // The notice goes too, so it never stays over the board.
    await page.clock.runFor(5100);
    await notice.waitFor({ state: 'detached' });
    await context.close();
  });
});
