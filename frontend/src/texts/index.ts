// The text table of each language, and the compositions of texts with values.

import type { DiagnosticInfo, Language, PairedController } from '../shell/types';
import { cn, type TextTable } from './cn';
import { en } from './en';

export type { TextTable };

const tables: Record<Language, TextTable> = { cn, en };

export function textsFor(language: Language | undefined): TextTable {
  return language === 'en' ? en : cn;
}

export { tables };

// The table as this platform reads it: on Linux the facilities that stand in for the Windows ones.
export function textsForPlatform(t: TextTable, platform: string): TextTable {
  if (platform !== 'linux') return t;
  return { ...t, settings: { ...t.settings, ...t.linux } };
}

export const versionText = (version: string) => `v${version}`;

// The diagnostics' network and firewall hints in the page's language, from the kind the program
// chose (its own English words go into the copied report).
export function diagnosticsHintText(t: TextTable, info: DiagnosticInfo): string {
  const s = t.settings;
  const hints: Record<string, string> = {
    pairedClient: s.diagnosticsPairedClientHint + (info.pairedControllers ?? []).join(', ') + s.diagnosticsPairedClientHintEnd,
    noDevices: s.diagnosticsNoDevicesHint,
    otherSubnet: s.diagnosticsOtherSubnetHint,
    unknownSubnet: s.diagnosticsUnknownSubnetHint,
    sameSubnet: s.diagnosticsSameSubnetHint,
  };
  const network = (info.networkHintKind && hints[info.networkHintKind]) || info.networkHint;
  const firewall =
    s.diagnosticsFirewallHint + info.discoveryPort + s.diagnosticsFirewallHintMiddle + info.quicPort + s.diagnosticsFirewallHintEnd;
  return `${network} ${firewall}`;
}

// "Server · Running · 1/2 online"
export function headerSubtitle(
  t: TextTable,
  role: 'server' | 'client',
  running: boolean,
  online: number,
  total: number,
): string {
  const roleLabel = role === 'server' ? t.roles.server : t.roles.client;
  const state = running ? t.common.running : t.common.stopped;
  return `${roleLabel} · ${state} · ${online}/${total} ${t.common.online}`;
}

// How a client sees its controller: offline, online and sharing, or online with its sharing stopped.
export type ControllerState = 'online' | 'offline' | 'sharingStopped';

// "Client · Running · Paired with Desk · online": a client counts no devices, it has a controller.
export function clientHeaderSubtitle(
  t: TextTable,
  running: boolean,
  controller: string | null,
  state: ControllerState,
): string {
  const runState = running ? t.common.running : t.common.stopped;
  if (controller === null) return `${t.roles.client} · ${runState} · ${t.settings.notPaired}`;
  const seen = { online: t.common.online, offline: t.common.offline, sharingStopped: t.settings.sharingStopped }[state];
  return `${t.roles.client} · ${runState} · ${t.settings.pairedWith} ${controller} · ${seen}`;
}

export const updateAvailableText = (t: TextTable, version: string) =>
  `${t.settings.updateAvailable}: v${version}`;

export const updateInstallingText = (t: TextTable, version: string) =>
  `${t.settings.updateInstalling}: v${version}`;

export const updateInstallFailedText = (t: TextTable, failure: string) => `${failure} ${t.settings.updateFallback}`;

export const controllerLabel = (controller: PairedController) => controller.name || controller.ip || controller.id;

// "已配对: Desk、192.0.2.7", a controller named by its name, else its address, else its id.
export function pairedControllersText(t: TextTable, controllers: PairedController[]): string {
  if (controllers.length === 0) return t.settings.notPaired;
  const names = controllers.map(controllerLabel);
  return `${t.settings.pairedWith}: ${names.join('、')}`;
}

export const localPortsText = (discoveryPort: number, quicPort: number) => `UDP ${discoveryPort} · QUIC ${quicPort}`;
