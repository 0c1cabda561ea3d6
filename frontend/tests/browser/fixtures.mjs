// Sample records for the scripted backend, shaped as the program sends them, and a backend that
// stores the layouts it is given as the program does.

import { Backend } from './harness.mjs';

const component = (state = 'ready', detail = '') => ({ state, detail });

export function peer(id, extra = {}) {
  return {
    id, name: id, platform: 'linux', machineRole: 'client', clusterId: 'cluster-test', pairingRequired: false,
    host: id, ip: '192.0.2.20', transportPort: 47833, quicPort: 47834, transportPublicKey: `key-${id}`,
    protocolVersion: 1, screenCount: 1, inputReady: true, upgrading: false, screens: [], appVersion: '0.9.13-beta.99',
    lastSeenMs: 1, ...extra,
  };
}

export function device(id, extra = {}) {
  return {
    id, name: id, platform: 'windows', host: id, transportPort: 47833, quicPort: 47834, transportPublicKey: '',
    protocolVersion: 1, color: '#0f766e', online: false, inputReady: false, role: 'client', source: 'detected',
    screens: [], ...extra,
  };
}

export function runtime(extra = {}) {
  return {
    started: false,
    transport: component(), capture: component('idle'), inject: component('idle'), clipboard: component('idle'),
    discovery: {
      state: 'ready', detail: '', port: 47833, peers: [],
      localPeer: peer('this-machine', { platform: 'linux', ip: '192.0.2.10', machineRole: 'server' }),
    },
    pairing: { state: 'idle', code: '', requesterName: '', requesterIp: '', expiresAtMs: 0, detail: '' },
    privilege: { isElevated: false, canElevate: false, detail: '' },
    inputService: { installed: false, running: false, workerSessionId: null, pipeAvailable: false, sasAvailable: false, detail: '' },
    controllersOnline: [],
    ...extra,
  };
}

export function layout(extra = {}) {
  return {
    devices: [device('local-device', { role: 'local', color: '#2f7af8', online: true })],
    activeDeviceId: 'local-device', selectedScreenId: '', inputMode: 'control', machineRole: 'server',
    clusterId: 'cluster-test', pairedControllers: [], clipboardSync: false, fileTransferEnabled: true, language: 'cn',
    themeMode: 'system', performanceMonitor: false, transportPortMode: 'auto', transportPort: 47833, quicPort: 47834,
    modifierRemap: true, modifierMap: { control: 'meta', alt: 'same', meta: 'control' }, edgeSwitchHotkey: 'alt+shift+k',
    screenSwitchHotkeys: { left: 'alt+left', right: 'alt+right', up: 'alt+up', down: 'alt+down' },
    ...extra,
  };
}

export function storingBackend(initial, handlers = {}) {
  const state = { ...initial };
  const backend = new Backend({
    load_app_state: () => ({ layout: state.layout, runtime: state.runtime }),
    read_runtime_status: () => state.runtime,
    save_layout: ({ layout: sent }) => {
      state.layout = sent;
      return { layout: state.layout, runtime: state.runtime };
    },
    ...handlers,
  });
  return { state, backend };
}
