import { afterEach, describe, expect, it, vi } from 'vitest';
import * as api from './api';
import { currentShell } from './shell';
import { PAIRING_DESKTOP_ONLY, PROBE_DESKTOP_ONLY, forgetPreviewLayout, previewLayout } from './preview';
import { scriptedBackend } from './test-transport';
import { WEBKIT_EVENT } from './webkit';
import { fullFailureText, shortFailureText } from '../failure';

afterEach(() => {
  delete window.__VELTO_SHELL__;
  delete window.__VELTO_TEST_SHELL__;
  delete window.webkit;
});

function installWebKit(postMessage: (message: unknown) => Promise<unknown>) {
  window.__VELTO_SHELL__ = Object.freeze({});
  window.webkit = { messageHandlers: { velto: { postMessage } } };
}

describe('choosing the transport at every call', () => {
  it('uses the preview without the marker, the program with it, and a test backend first of all', async () => {
    expect(currentShell().kind).toBe('preview');
    installWebKit(async () => null);
    expect(currentShell().kind).toBe('webkit');
    window.__VELTO_TEST_SHELL__ = scriptedBackend();
    expect(currentShell().kind).toBe('test');
    delete window.__VELTO_TEST_SHELL__;
    delete window.__VELTO_SHELL__;
    // The message handler alone does not mark the page.
    expect(currentShell().kind).toBe('preview');
  });
});

describe('inside the program', () => {
  it('posts the command with camelCase arguments and hands back the answer', async () => {
    const post = vi.fn(async () => ({ targetName: 'Desk', fileCount: 2, byteCount: 10 }));
    installWebKit(post);
    expect(await api.sendFilesToDevice('desk', ['/a', '/b'])).toEqual({ targetName: 'Desk', fileCount: 2, byteCount: 10 });
    expect(post).toHaveBeenCalledWith({ command: 'send_files_to_device', args: { deviceId: 'desk', paths: ['/a', '/b'] } });
  });

  it("fails with the program's error text, which the short rule hides and the full rule shows", async () => {
    installWebKit(async () => {
      throw new Error('只有服务端可以发起配对。');
    });
    const failure = await api.requestLanPairing('desk').catch((error: unknown) => error);
    expect(failure).toBe('只有服务端可以发起配对。');
    expect(shortFailureText(failure, '配对失败。')).toBe('配对失败。');
    expect(fullFailureText(failure, '配对失败。')).toBe('只有服务端可以发起配对。');
  });

  it('hands events the program dispatches to their subscribers until unsubscribed', async () => {
    installWebKit(async () => null);
    const seen: unknown[] = [];
    const stop = await currentShell().listen('runtime-state-changed', (payload) => seen.push(payload));
    const send = (name: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent(WEBKIT_EVENT, { detail: { name, payload } }));
    send('runtime-state-changed', { started: true });
    send('file-transfer-progress', { transferId: 'x' });
    stop();
    send('runtime-state-changed', { started: false });
    expect(seen).toEqual([{ started: true }]);
  });

  it('reaches the window theme and the updater through shell operations', async () => {
    const post = vi.fn(async (message: unknown) => {
      const { command } = message as { command: string };
      return command === 'shell:window_theme' ? 'light' : null;
    });
    installWebKit(post);
    const shell = currentShell();
    expect(await shell.windowTheme()).toBe('light');
    await shell.setWindowTheme(null);
    expect(await shell.checkUpdate()).toBeNull();
    expect(post.mock.calls.map(([message]) => message)).toEqual([
      { command: 'shell:window_theme', args: {} },
      { command: 'shell:set_window_theme', args: { theme: null } },
      { command: 'shell:update_check', args: {} },
    ]);
  });
});

describe('browser preview answers', () => {
  it('echoes a saved layout and loads it again, starts on the onboarding, and carries no pair secret', async () => {
    forgetPreviewLayout();
    const state = await api.loadAppState();
    expect(state.layout.machineRole).toBe('unset');
    expect(state.layout).not.toHaveProperty('pairSecret');
    const layout = { ...previewLayout(), machineRole: 'client' as const };
    expect((await api.saveLayout(layout)).layout).toBe(layout);
    expect((await api.loadAppState()).layout).toBe(layout);
    expect((await api.resetPairing()).layout).toMatchObject({ machineRole: 'client', pairedControllers: [] });
    forgetPreviewLayout();
    expect(await api.setAutostart(true)).toBe(true);
    expect(await api.isAutostartEnabled()).toBe(false);
    expect((await api.sendFilesToDevice('x', ['/a', '/b', '/c'])).fileCount).toBe(3);
    expect(await api.minimizeMainWindow()).toBeUndefined();
  });

  it('fails probing and pairing with their own English sentences, shown under both rules', async () => {
    for (const [call, sentence] of [
      [() => api.probeLanPeer('desk'), PROBE_DESKTOP_ONLY],
      [() => api.requestLanPairing('desk'), PAIRING_DESKTOP_ONLY],
      [() => api.confirmLanPairing('desk', '123456'), PAIRING_DESKTOP_ONLY],
    ] as const) {
      const failure = await call().catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(Error);
      expect(shortFailureText(failure, 'fallback')).toBe(sentence);
      expect(fullFailureText(failure, 'fallback')).toBe(sentence);
    }
  });

  it('opens the repository page without opener and referrer', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await api.openRepositoryUrl();
    await api.openReleasesUrl();
    expect(open.mock.calls.map(([url, , features]) => [String(url).endsWith('/releases/latest'), features])).toEqual([
      [false, 'noopener,noreferrer'],
      [true, 'noopener,noreferrer'],
    ]);
    open.mockRestore();
  });
});

describe('update install', () => {
  it('marks the upgrade, installs and relaunches; a failed install clears the mark and fails', async () => {
    const update = { version: '1.0.0', currentVersion: '0.9.13-beta.99', date: null, body: null };
    const backend = scriptedBackend({
      'shell:update_check': () => update,
      set_app_upgrading: () => null,
      'shell:update_install': () => null,
      'shell:relaunch': () => null,
    });
    window.__VELTO_TEST_SHELL__ = backend;
    expect(await api.installUpdate()).toBe('installed');
    expect(backend.calls.map((call) => [call.command, call.args])).toEqual([
      ['shell:update_check', {}],
      ['set_app_upgrading', { enabled: true }],
      ['shell:update_install', {}],
      ['shell:relaunch', {}],
    ]);

    backend.calls.length = 0;
    backend.handlers['shell:update_install'] = () => {
      throw 'signature was made with a different key';
    };
    backend.handlers.set_app_upgrading = () => {
      throw 'ignored';
    };
    await expect(api.installUpdate()).rejects.toBe('signature was made with a different key');
    expect(backend.calls.map((call) => call.command)).toEqual([
      'shell:update_check',
      'set_app_upgrading',
      'shell:update_install',
      'set_app_upgrading',
    ]);
    expect(backend.calls[3].args).toEqual({ enabled: false });

    backend.calls.length = 0;
    backend.handlers['shell:update_check'] = () => null;
    expect(await api.installUpdate()).toBe('nothing');
    expect(backend.calls.map((call) => call.command)).toEqual(['shell:update_check']);
  });
});
