import { describe, expect, it } from 'vitest';
import {
  addPeerToLayout,
  controllerState,
  deviceForPeer,
  deviceState,
  deviceStates,
  hostListContains,
  liveDeviceView,
  nextDeviceColor,
  pageSlug,
  peerDeviceId,
  peerMatchesDevice,
  peerScreenId,
  remoteDeviceCounts,
  removeDevice,
  seenPeers,
} from './devices';
import { normalizePlatform, platformLabel } from './platform';
import type { Device, LanPeer, LanPeerScreen, LayoutState, PairedController, RuntimeStatus, Screen } from './shell/types';
import type { ControllerState } from './texts';
import { previewLayout } from './shell/preview';

function screen(deviceId: string, id: string, x: number, y: number, width = 1920, height = 1080): Screen {
  return { id, deviceId, name: id, x, y, width, height, scale: 1, isPrimary: false };
}

function device(id: string, extra: Partial<Device> = {}): Device {
  return {
    id,
    name: id,
    platform: 'windows',
    host: '',
    transportPort: 47833,
    quicPort: 47834,
    transportPublicKey: '',
    protocolVersion: 1,
    color: '#be123c',
    online: false,
    inputReady: false,
    role: 'client',
    source: 'manual',
    screens: [],
    ...extra,
  };
}

const localDevice = (screens: Screen[] = [screen('local-device', 'local-1', 0, 0)]) =>
  device('local-device', { role: 'local', color: '#2f7af8', screens });

function layoutWith(devices: Device[], extra: Partial<LayoutState> = {}): LayoutState {
  return { ...previewLayout(), machineRole: 'server', clusterId: 'cluster-a', devices, ...extra };
}

function peerScreen(id: string, x: number, y: number): LanPeerScreen {
  return { id, name: '', x, y, width: 1920, height: 1080, scale: 1.25, isPrimary: x === 0 };
}

function peer(extra: Partial<LanPeer> = {}): LanPeer {
  return {
    id: 'Office PC',
    name: 'Office PC',
    platform: 'windows',
    machineRole: 'client',
    clusterId: '',
    pairingRequired: true,
    host: 'office',
    ip: '192.168.1.5',
    transportPort: 47833,
    quicPort: 47834,
    transportPublicKey: 'KEY-NEW',
    protocolVersion: 1,
    screenCount: 1,
    inputReady: true,
    upgrading: false,
    screens: [peerScreen('DISPLAY1', 0, 0)],
    appVersion: '0.9.13-beta.99',
    lastSeenMs: 1,
    ...extra,
  };
}

describe('identifiers', () => {
  it.each([
    ['My PC (2)', 'my-pc-2'],
    ['  Büro__Rechner  ', 'b-ro-rechner'],
    ['- - -', ''],
    ['', ''],
    ['ABC123', 'abc123'],
  ])('pageSlug(%j) is %j', (text, slug) => {
    expect(pageSlug(text)).toBe(slug);
  });

  it.each([
    [{ id: 'Laptop', name: 'other', ip: '10.0.0.1' }, 'laptop'],
    [{ id: '', name: 'Mac Mini', ip: '10.0.0.1' }, 'mac-mini'],
    [{ id: '', name: '', ip: '192.168.1.5' }, '192-168-1-5'],
    [{ id: '', name: '', ip: '' }, 'peer-device'],
    [{ id: '***', name: 'ignored', ip: '' }, 'peer-device'],
  ])('peerDeviceId of %j is %j', (fields, id) => {
    expect(peerDeviceId(peer(fields))).toBe(id);
  });

  it.each([
    [peerScreen('DISPLAY 1', 0, 0), 0, 'office-display-1'],
    [{ ...peerScreen('', 0, 0), name: 'Left Monitor' }, 0, 'office-left-monitor'],
    [{ ...peerScreen('', 0, 0), name: '' }, 2, 'office-display-3'],
  ])('peerScreenId of %j at %i is %j', (peerScreenValue, index, id) => {
    expect(peerScreenId('office', peerScreenValue, index)).toBe(id);
  });

  it.each([
    ['windows', 'windows'],
    ['macos', 'macos'],
    ['linux', 'linux'],
    ['Windows', 'windows'],
    ['LINUX', 'linux'],
    ['freebsd', 'unknown'],
    ['', 'unknown'],
  ])('normalizePlatform(%j) is %j', (text, platform) => {
    expect(normalizePlatform(text)).toBe(platform);
    // Shown in one spelling, whichever the text was.
    expect(platformLabel(text)).toBe({ windows: 'Windows', macos: 'macOS', linux: 'Linux', unknown: 'Unknown' }[platform]);
  });

  it.each([
    ['desk / 192.168.1.5', ' 192.168.1.5 ', true],
    ['Desk/192.168.1.5', 'desk', true],
    ['desk / 192.168.1.5', '192.168.1', false],
    ['desk', '   ', false],
    ['', '', false],
  ])('hostListContains(%j, %j) is %j', (field, value, contained) => {
    expect(hostListContains(field, value)).toBe(contained);
  });

  it('gives colours from the palette by the number of devices', () => {
    expect(nextDeviceColor(layoutWith([localDevice()]))).toBe('#0f766e');
    const six = [localDevice(), ...['a', 'b', 'c', 'd', 'e'].map((id) => device(id))];
    expect(nextDeviceColor(layoutWith(six))).toBe('#2f7af8');
  });
});

describe('peerMatchesDevice', () => {
  const paired = { clusterId: 'cluster-a', pairingRequired: false };
  it.each<[string, Partial<Device>, Partial<LanPeer>, Partial<LayoutState>, boolean]>([
    ['same id, no stored key', { id: 'office-pc' }, {}, {}, true],
    ['same id, another key than the stored one', { id: 'office-pc', transportPublicKey: 'KEY-OLD' }, {}, {}, false],
    ['stored key, host and cluster alike', { id: 'x', host: '192.168.1.5', transportPublicKey: 'KEY-OLD' }, paired, {}, false],
    ['same key, other id', { id: 'old-id', transportPublicKey: 'KEY-NEW' }, {}, {}, true],
    ['blank key never matches a blank key', { id: 'old-id', transportPublicKey: '  ' }, { transportPublicKey: '  ' }, {}, false],
    ['host by ip with cluster', { id: 'x', host: 'name / 192.168.1.5' }, paired, {}, true],
    ['host by peer host with cluster', { id: 'x', host: 'OFFICE' }, paired, {}, true],
    ['host, peer requires pairing', { id: 'x', host: 'name / 192.168.1.5' }, { ...paired, pairingRequired: true }, {}, false],
    ['host, other cluster', { id: 'x', host: 'name / 192.168.1.5' }, { ...paired, clusterId: 'cluster-b' }, {}, false],
    ['host, layout cluster blank', { id: 'x', host: '192.168.1.5' }, { ...paired, clusterId: '' }, { clusterId: ' ' }, false],
    ['nothing in common', { id: 'x', host: '10.0.0.9' }, paired, {}, false],
    ['this machine, by host', { id: 'x', role: 'local', host: 'OFFICE' }, paired, {}, false],
    ['this machine, by key', { id: 'x', role: 'local', transportPublicKey: 'KEY-NEW' }, {}, {}, false],
  ])('%s', (_name, deviceFields, peerFields, layoutFields, matches) => {
    const layout = layoutWith([localDevice()], layoutFields);
    expect(peerMatchesDevice(layout, device('x', deviceFields), peer(peerFields))).toBe(matches);
  });

  it('finds the first matching device in layout order', () => {
    const first = device('by-key', { transportPublicKey: 'KEY-NEW' });
    const layout = layoutWith([localDevice(), first, device('office-pc')]);
    expect(deviceForPeer(layout, peer())).toBe(first);
    expect(deviceForPeer(layout, peer({ id: 'nobody', transportPublicKey: 'K2' }))).toBeUndefined();
  });
});

describe('liveDeviceView', () => {
  it('marks this machine online, matched devices from their peer, the rest offline', () => {
    const layout = layoutWith([
      localDevice(),
      device('office-pc', { online: true, inputReady: true }),
      device('gone', { online: true, inputReady: true }),
    ]);
    const paired = { pairingRequired: false, clusterId: 'cluster-a' };
    const peers = [peer({ ...paired, inputReady: false, transportPublicKey: 'KEY-LIVE' }), peer({ ...paired, inputReady: true })];
    const live = liveDeviceView(layout, peers);
    expect(live.devices.map((d) => [d.id, d.online, d.inputReady, d.transportPublicKey])).toEqual([
      ['local-device', true, false, ''],
      ['office-pc', true, false, 'KEY-LIVE'],
      ['gone', false, false, ''],
    ]);
    expect(layout.devices[1].transportPublicKey).toBe('');
  });
});

describe('what the header and tiles count', () => {
  const layout = layoutWith([localDevice(), device('office-pc'), device('gone')]);
  const started = { started: true, discovery: { peers: [peer({ pairingRequired: false })] } } as unknown as RuntimeStatus;

  it.each<[string, LayoutState, RuntimeStatus, number, number]>([
    ['a lone server, running', layoutWith([localDevice()]), started, 0, 0],
    ['one of two clients seen', layout, started, 1, 2],
    ['the same, stopped: none', layout, { ...started, started: false }, 0, 2],
  ])('%s', (_name, held, runtime, online, total) => {
    const live = liveDeviceView(held, seenPeers(runtime));
    expect(remoteDeviceCounts(live)).toEqual({ online, total });
    // A tile reads online exactly when the header counts it.
    expect(live.devices.filter((d) => d.role !== 'local' && d.online).length).toBe(online);
  });
});

describe('a client that unpaired itself', () => {
  // The paired client as a server's layout holds it, and its announcements: paired, and after it
  // unpaired itself on its own side (asks to be paired, no cluster, takes no input).
  const client = device('office-pc', { transportPublicKey: 'KEY-OFFICE', source: 'detected' });
  const paired = peer({ pairingRequired: false, clusterId: 'cluster-a', transportPublicKey: 'KEY-OFFICE' });
  const unpaired = peer({ pairingRequired: true, clusterId: '', inputReady: false, transportPublicKey: 'KEY-OFFICE' });
  const server = layoutWith([localDevice(), client]);
  const view = (layout: LayoutState, peers: LanPeer[]) => {
    const live = liveDeviceView(layout, peers);
    const { online, inputReady } = live.devices[1];
    return { state: deviceState(layout, layout.devices[1], peers), online, inputReady, counts: remoteDeviceCounts(live) };
  };

  it.each<[string, LayoutState, LanPeer[], string, boolean, boolean, number]>([
    ['paired', server, [paired], 'online', true, true, 1],
    ['unpaired on its side', server, [unpaired], 'unpaired', false, false, 0],
    ['unpaired, found by its key under a new id', server, [{ ...unpaired, id: 'Office PC 2' }], 'unpaired', false, false, 0],
    ['not seen', server, [], 'offline', false, false, 0],
    ['on a client, a peer asking to pair is only seen', layoutWith([localDevice(), client], { machineRole: 'client' }), [unpaired], 'online', true, false, 1],
  ])('%s', (_name, layout, peers, state, online, inputReady, counted) => {
    expect(view(layout, peers)).toEqual({ state, online, inputReady, counts: { online: counted, total: 1 } });
  });

  it('gives every device its state by id, for the tiles', () => {
    expect([...deviceStates(server, [unpaired]).entries()]).toEqual([
      ['local-device', 'local'],
      ['office-pc', 'unpaired'],
    ]);
  });

  // Announcements are claims any host on the LAN can make in the client's name, with its public key.
  it('reads a forged announcement as unpaired only until the client announces itself again', () => {
    const forged = { ...unpaired, ip: '192.0.2.66' };
    // The forgery alone: the page says the client is no longer paired, and counts it out.
    expect(view(server, [forged])).toMatchObject({ state: 'unpaired', online: false });
    // The client's next announcement takes the same entry (one per peer id): paired again.
    expect(view(server, [paired])).toMatchObject({ state: 'online', online: true, inputReady: true });
    // A forgery under another id beside the client's own: the client's paired one counts.
    expect(view(server, [{ ...forged, id: 'someone' }, paired])).toMatchObject({ state: 'online', online: true });
  });
});

describe('addPeerToLayout', () => {
  it('appends a new peer right of the board, top-aligned with this machine, keeping its arrangement', () => {
    const layout = layoutWith([localDevice([screen('local-device', 'local-1', 0, 0)])], { inputMode: 'receive' });
    const added = addPeerToLayout(
      layout,
      peer({ screens: [peerScreen('A', 1920, 0), peerScreen('B', 3840, 0)], platform: 'linux' }),
    );
    const record = added.devices[1];
    expect(record).toMatchObject({
      id: 'office-pc',
      name: 'Office PC',
      platform: 'linux',
      host: '192.168.1.5',
      transportPublicKey: 'KEY-NEW',
      color: '#0f766e',
      online: true,
      inputReady: true,
      role: 'client',
      source: 'detected',
    });
    expect(record.screens.map((s) => [s.id, s.x, s.y, s.scale, s.name])).toEqual([
      ['office-pc-a', 1920, 0, 1.25, 'Display 1'],
      ['office-pc-b', 3840, 0, 1.25, 'Display 2'],
    ]);
    expect(added.inputMode).toBe('control');
    expect(added.activeDeviceId).toBe('office-pc');
    expect(added.selectedScreenId).toBe('office-pc-a');
  });

  it('places screens from the local top and the rightmost edge of every device', () => {
    const layout = layoutWith([
      localDevice([screen('local-device', 'l1', -500, 200), screen('local-device', 'l2', 1420, 100)]),
      device('other', { screens: [screen('other', 'o1', 4000, 900, 1000, 800)] }),
    ]);
    const added = addPeerToLayout(layout, peer({ screens: [peerScreen('A', -100, 50), peerScreen('B', 1820, 0)] }));
    expect(added.devices[2].screens.map((s) => [s.x, s.y])).toEqual([
      [5000, 150],
      [6920, 100],
    ]);
  });

  it('puts screens at x 1 and y 0 on an empty board, and a peer without screens keeps the selection', () => {
    const empty = layoutWith([], { selectedScreenId: 'kept' });
    expect(addPeerToLayout(empty, peer()).devices[0].screens.map((s) => [s.x, s.y])).toEqual([[1, 0]]);
    const noScreens = addPeerToLayout(layoutWith([localDevice()], { selectedScreenId: 'kept' }), peer({ screens: [] }));
    expect(noScreens.devices[1].screens).toEqual([]);
    expect(noScreens.selectedScreenId).toBe('kept');
  });

  it('re-adding a known peer keeps its colour, typed name and the positions of unchanged screens', () => {
    const saved = device('office-pc', {
      name: 'My desk',
      color: '#7c3aed',
      screens: [screen('office-pc', 'office-pc-display1', 3000, -200)],
    });
    const layout = layoutWith([localDevice(), saved, device('after')]);
    const again = addPeerToLayout(layout, peer({ screens: [peerScreen('DISPLAY1', 0, 0), peerScreen('DISPLAY2', 1920, 0)] }));
    expect(again.devices.map((d) => d.id)).toEqual(['local-device', 'office-pc', 'after']);
    const record = again.devices[1];
    expect([record.name, record.color]).toEqual(['My desk', '#7c3aed']);
    expect(record.screens.map((s) => [s.id, s.x, s.y])).toEqual([
      ['office-pc-display1', 3000, -200],
      ['office-pc-display2', 4920 + 1920, 0],
    ]);
    expect(addPeerToLayout(layout, peer(), 'Renamed').devices[1].name).toBe('Renamed');
  });

  it('re-keys a device found by its key and places its renamed screens afresh', () => {
    const old = device('old-id', {
      transportPublicKey: 'KEY-NEW',
      color: '#b45309',
      screens: [screen('old-id', 'old-id-display1', 5000, 700)],
    });
    const added = addPeerToLayout(layoutWith([localDevice(), old]), peer());
    expect(added.devices.map((d) => d.id)).toEqual(['local-device', 'office-pc']);
    expect(added.devices[1].color).toBe('#b45309');
    expect(added.devices[1].screens.map((s) => [s.id, s.x, s.y])).toEqual([['office-pc-display1', 6920, 0]]);
  });

  it('keeps ids unique when a key-matched device comes before the device holding the new id', () => {
    const byKey = device('old-id', { transportPublicKey: 'KEY-NEW', color: '#b45309', name: 'Keyed' });
    const byId = device('office-pc', {
      color: '#7c3aed',
      screens: [screen('office-pc', 'office-pc-display1', 2500, 300)],
    });
    const layout = layoutWith([localDevice(), byKey, device('middle'), byId]);
    const added = addPeerToLayout(layout, peer());
    expect(added.devices.map((d) => d.id)).toEqual(['local-device', 'office-pc', 'middle']);
    const record = added.devices[1];
    expect([record.name, record.color]).toEqual(['Keyed', '#b45309']);
    expect(record.screens.map((s) => [s.id, s.x, s.y])).toEqual([['office-pc-display1', 2500, 300]]);
  });

  it('does not change the layout it was given', () => {
    const layout = layoutWith([localDevice(), device('office-pc')]);
    const before = JSON.stringify(layout);
    addPeerToLayout(layout, peer());
    removeDevice(layout, 'office-pc');
    expect(JSON.stringify(layout)).toBe(before);
  });
});

describe('removeDevice', () => {
  it.each<[string, string, string, string, string, string]>([
    ['active device with selected screen', 'b', 'b', 'b-1', 'local-device', 'local-1'],
    ['another device', 'c', 'b', 'b-1', 'b', 'b-1'],
    ['unknown id', 'zzz', 'b', 'b-1', 'b', 'b-1'],
  ])('%s', (_name, removed, active, selected, activeAfter, selectedAfter) => {
    const layout = layoutWith(
      [localDevice(), device('b', { screens: [screen('b', 'b-1', 1920, 0)] }), device('c')],
      { activeDeviceId: active, selectedScreenId: selected },
    );
    const result = removeDevice(layout, removed);
    expect(result.devices.map((d) => d.id)).toEqual(layout.devices.map((d) => d.id).filter((id) => id !== removed));
    expect([result.activeDeviceId, result.selectedScreenId]).toEqual([activeAfter, selectedAfter]);
  });

  it('leaves the ids alone when no device remains', () => {
    const layout = layoutWith([device('only')], { activeDeviceId: 'only', selectedScreenId: 'only-1' });
    expect(removeDevice(layout, 'only')).toMatchObject({ devices: [], activeDeviceId: 'only', selectedScreenId: 'only-1' });
  });
});

describe('controllerState', () => {
  const desk: PairedController = {
    id: 'peer-desk', name: 'Desk', host: 'desk', ip: '192.0.2.5', transportPublicKey: 'KEY-DESK', protocolVersion: 1,
    clusterId: 'c1', pairedAtMs: 1,
  };
  const status = (started: boolean, online: string[], peers: LanPeer[]) =>
    ({ started, controllersOnline: online, discovery: { peers } }) as unknown as RuntimeStatus;
  const announcing = (sharingStopped?: boolean) =>
    peer({ id: 'peer-desk-renamed', transportPublicKey: 'KEY-DESK', ...(sharingStopped === undefined ? {} : { sharingStopped }) });

  it.each<[string, RuntimeStatus, ControllerState]>([
    ['online, announcing that it shares', status(true, ['peer-desk'], [announcing(false)]), 'online'],
    ['online, its sharing stopped', status(true, ['peer-desk'], [announcing(true)]), 'sharingStopped'],
    ['online, a program that never says', status(true, ['peer-desk'], [announcing()]), 'online'],
    [
      'online, a peer with its id and another key says stopped',
      status(true, ['peer-desk'], [peer({ id: 'peer-desk', transportPublicKey: 'KEY-OTHER', sharingStopped: true })]),
      'online',
    ],
    ['online by its connection, no announcement', status(true, ['peer-desk'], []), 'online'],
    ['not online, its last word: stopped', status(true, [], [announcing(true)]), 'offline'],
    ['this machine stopped', status(false, ['peer-desk'], [announcing(true)]), 'offline'],
  ])('%s', (_name, runtime, expected) => {
    expect(controllerState(runtime, desk)).toBe(expected);
  });
});
