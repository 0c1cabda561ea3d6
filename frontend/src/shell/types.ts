// The records the program sends and takes, in their JSON form (camelCase keys).

// One display of a device in layout units.
export interface Screen extends LanPeerScreen {
  deviceId: string;
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  host: string;
  transportPort: number;
  quicPort: number;
  transportPublicKey: string;
  protocolVersion: number;
  color: string;
  online: boolean;
  inputReady: boolean;
  upgrading?: boolean;
  upgradingUntilMs?: number;
  role: string;
  source: string;
  screens: Screen[];
}

export interface PairedController {
  id: string;
  name: string;
  host: string;
  ip: string;
  transportPublicKey: string;
  protocolVersion: number;
  clusterId: string;
  pairedAtMs: number;
}

export type ModifierTarget = 'control' | 'alt' | 'meta' | 'same';

export interface ModifierMap {
  control: ModifierTarget;
  alt: ModifierTarget;
  meta: ModifierTarget;
}

export interface ScreenSwitchHotkeys {
  left: string;
  right: string;
  up: string;
  down: string;
}

export type MachineRole = 'unset' | 'server' | 'client';
export type Language = 'cn' | 'en';
export type ThemeMode = 'system' | 'dark' | 'light';
export type Theme = 'dark' | 'light';

// The layout as the program sends it to the page: it never carries the pair secret.
export interface LayoutState {
  devices: Device[];
  activeDeviceId: string;
  selectedScreenId: string;
  inputMode: 'control' | 'receive';
  machineRole: MachineRole;
  clusterId: string;
  pairedControllers: PairedController[];
  clipboardSync: boolean;
  fileTransferEnabled: boolean;
  language: Language;
  themeMode: ThemeMode;
  performanceMonitor: boolean;
  transportPortMode: 'auto' | 'fixed';
  transportPort: number;
  quicPort: number;
  modifierRemap: boolean;
  modifierMap: ModifierMap;
  edgeSwitchHotkey: string;
  screenSwitchHotkeys: ScreenSwitchHotkeys;
}

// One display as a peer reports it.
export interface LanPeerScreen {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
  isPrimary: boolean;
}

export interface LanPeer {
  id: string;
  name: string;
  platform: string;
  machineRole: string;
  clusterId: string;
  pairingRequired: boolean;
  host: string;
  ip: string;
  transportPort: number;
  quicPort: number;
  transportPublicKey: string;
  protocolVersion: number;
  screenCount: number;
  inputReady: boolean;
  upgrading: boolean;
  screens: LanPeerScreen[];
  appVersion: string;
  lastSeenMs: number;
  // The peer's sharing is stopped; absent from older programs, which read as sharing.
  sharingStopped?: boolean;
}

export interface ComponentStatus {
  state: string;
  detail: string;
}

export interface LanScanResult {
  state: string;
  detail: string;
  port: number;
  localPeer: LanPeer;
  peers: LanPeer[];
}

// One pending pairing request on a client; the controller fields are set on a paired client.
export interface PairingRequest {
  code: string;
  requesterName: string;
  requesterIp: string;
  expiresAtMs: number;
  controllerName: string;
  addressDiffers: boolean;
  keyDiffers: boolean;
  // The wrong codes its requester typed that count towards its lockout, and the count that locks
  // it out.
  wrongCodes?: number;
  wrongCodeLimit?: number;
}

// Why a client takes no codes at all for now: the wrong codes of the last 10 minutes, by address.
export interface PairingPause {
  untilMs: number;
  wrongCodes: number;
  sources: { requesterIp: string; wrongCodes: number }[];
}

// A requester a client takes no codes from for now.
export interface PairingLockout {
  requesterIp: string;
  requesterName: string;
  untilMs: number;
}

// Another server that asked a paired client to pair.
export interface IgnoredPairingRequest {
  requesterName: string;
  requesterIp: string;
  atMs: number;
}

// Pair requests the client could not prove lately: how many, from how many addresses, and the last
// one with why ("noAnswer": its QUIC port did not answer; "tooMany": too many to prove at once;
// "noKey": it named no QUIC key and port).
export interface UnprovenPairRequests {
  requests: number;
  addresses: number;
  requesterIp: string;
  requesterName: string;
  reason: string;
  quicPort: number;
  sinceMs: number;
  atMs: number;
}

// The single-request fields name the one pending request; they are empty while several are pending
// (the list holds them all).
export interface PairingStatus {
  state: string;
  code: string;
  requesterName: string;
  requesterIp: string;
  expiresAtMs: number;
  detail: string;
  requests?: PairingRequest[];
  pause?: PairingPause | null;
  lockouts?: PairingLockout[];
  ignoredRequests?: IgnoredPairingRequest[];
  unproven?: UnprovenPairRequests | null;
}

export interface PrivilegeStatus {
  isElevated: boolean;
  canElevate: boolean;
  detail: string;
}

export interface InputServiceStatus {
  installed: boolean;
  running: boolean;
  workerSessionId: number | null;
  pipeAvailable: boolean;
  sasAvailable: boolean;
  detail: string;
}

export interface RuntimeStatus {
  started: boolean;
  transport: ComponentStatus;
  capture: ComponentStatus;
  inject: ComponentStatus;
  clipboard: ComponentStatus;
  discovery: LanScanResult;
  pairing: PairingStatus;
  privilege: PrivilegeStatus;
  inputService: InputServiceStatus;
  // The ids of the paired controllers that are online: a connection of theirs is open, or their
  // announcements, heard since their last connection ended, keep coming.
  controllersOnline: string[];
}

export interface AppSnapshot {
  layout: LayoutState;
  runtime: RuntimeStatus;
}

export interface SendFilesResult {
  targetName: string;
  fileCount: number;
  byteCount: number;
}

export interface FileTransferProgress {
  transferId: string;
  fileName: string;
  targetName: string;
  sentBytes: number;
  totalBytes: number;
  fileIndex: number;
  fileCount: number;
  done: boolean;
  error: string | null;
}

export interface KnownDevice {
  name: string;
  host: string;
  role: string;
  online: boolean;
  inputReady: boolean;
  discoveryPort: number;
  quicPort: number;
  sameSubnet: boolean | null;
}

export interface DiagnosticInfo {
  report: string;
  appVersion: string;
  platform: string;
  role: string;
  runtimeStarted: boolean;
  localName: string;
  localIp: string;
  discoveryPort: number;
  quicPort: number;
  peerCount: number;
  knownDevices: KnownDevice[];
  logDir: string;
  configDir: string;
  networkHint: string;
  firewallHint: string;
  // The network hint's kind and the controllers it names (the page words the hints itself).
  networkHintKind?: 'pairedClient' | 'noDevices' | 'otherSubnet' | 'unknownSubnet' | 'sameSubnet';
  pairedControllers?: string[];
}

export interface PerformanceSample {
  timestampMs: number;
  appCpuPercent: number;
  appMemoryMb: number;
  transportPackets: number;
  inputEvents: number;
  clipboardPackets: number;
}

// What the updater's check answers when it finds an update.
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export interface UpdateCheck {
  available: boolean;
  update: UpdateInfo | null;
}
