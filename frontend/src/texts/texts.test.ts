import { describe, expect, it } from 'vitest';
import { cn } from './cn';
import { en } from './en';
import {
  clientHeaderSubtitle,
  headerSubtitle,
  localPortsText,
  pairedControllersText,
  textsFor,
  textsForPlatform,
  updateAvailableText,
  updateInstallFailedText,
  updateInstallingText,
} from './index';
import type { PairedController } from '../shell/types';

type Tree = { [key: string]: string | Tree };

function keys(tree: Tree, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [`${prefix}${name}`] : keys(value, `${prefix}${name}.`),
  );
}

function leaves(tree: Tree): [string, string][] {
  const out: [string, string][] = [];
  const walk = (node: Tree, prefix: string) => {
    for (const [name, value] of Object.entries(node)) {
      if (typeof value === 'string') out.push([`${prefix}${name}`, value]);
      else walk(value, `${prefix}${name}.`);
    }
  };
  walk(tree, '');
  return out;
}

describe('text tables', () => {
  it('have the same 223 keys in the same order, each with a text', () => {
    const cnKeys = keys(cn);
    expect(cnKeys).toHaveLength(223);
    expect(keys(en as Tree)).toEqual(cnKeys);
    for (const [key, text] of [...leaves(cn), ...leaves(en as Tree)]) {
      expect(text.trim(), key).not.toBe('');
    }
  });

  it('hold the groups in table order with their sizes', () => {
    const sizes = Object.entries(cn).map(([group, value]) => [group, keys(value as Tree).length]);
    expect(sizes).toEqual([
      ['tabs', 3], ['roles', 3], ['common', 25], ['loading', 2], ['onboarding', 7],
      ['settings', 113], ['layout', 6], ['devices', 36], ['errors', 24], ['linux', 4],
    ]);
  });

  it('hold no placeholders: values are put in by concatenation', () => {
    for (const [key, text] of [...leaves(cn), ...leaves(en as Tree)]) {
      expect(text, key).not.toMatch(/\{\w*\}|%s|\$\{/);
    }
  });

  it('fall back to Chinese for anything but "en"', () => {
    expect(textsFor(undefined)).toBe(cn);
    expect(textsFor('cn')).toBe(cn);
    expect(textsFor('en')).toBe(en);
  });

  it('compose the header subtitle', () => {
    expect(headerSubtitle(cn, 'server', true, 1, 3)).toBe('服务端 · 运行中 · 1/3 在线');
    expect(headerSubtitle(en, 'client', false, 0, 1)).toBe('Client · Stopped · 0/1 online');
    expect(clientHeaderSubtitle(en, true, 'Desk', 'online')).toBe('Client · Running · Paired with Desk · online');
    expect(clientHeaderSubtitle(cn, false, 'Desk', 'offline')).toBe('客户端 · 已停止 · 已配对 Desk · 离线');
    expect(clientHeaderSubtitle(cn, true, 'Desk', 'sharingStopped')).toBe('客户端 · 运行中 · 已配对 Desk · 共享已停止');
    expect(clientHeaderSubtitle(en, true, 'Desk', 'sharingStopped')).toBe('Client · Running · Paired with Desk · sharing stopped');
    expect(clientHeaderSubtitle(en, true, null, 'offline')).toBe('Client · Running · Not paired');
  });

  it('name on Linux the facilities that stand in for the Windows ones, in both languages', () => {
    for (const table of [cn, en]) {
      const linux = textsForPlatform(table, 'linux');
      for (const key of Object.keys(table.linux) as (keyof typeof table.linux)[]) {
        expect(linux.settings[key]).toBe(table.linux[key]);
        expect(linux.settings[key]).not.toMatch(/Windows|LocalSystem|UAC/);
      }
      expect(textsForPlatform(table, 'windows')).toBe(table);
      expect(textsForPlatform(table, 'windows').settings.inputServiceEyebrow).toBe('Windows LocalSystem');
    }
  });

  it('compose the update, port and paired-controller lines', () => {
    expect(updateAvailableText(cn, '1.2.0')).toBe('发现新版本: v1.2.0');
    expect(updateInstallingText(en, '1.2.0')).toBe('Installing: v1.2.0');
    expect(updateInstallFailedText(en, en.errors.installUpdate)).toBe(
      'Failed to download and install the update. GitHub Releases has been opened for manual download.',
    );
    expect(localPortsText(47833, 47834)).toBe('UDP 47833 · QUIC 47834');
    const controller = (name: string, ip: string, id: string): PairedController => ({
      id, name, ip, host: '', transportPublicKey: '', protocolVersion: 1, clusterId: '', pairedAtMs: 0,
    });
    expect(
      pairedControllersText(cn, [controller('Desk', '192.0.2.7', 'a'), controller('', '192.0.2.8', 'b'), controller('', '', 'c')]),
    ).toBe('已配对: Desk、192.0.2.8、c');
    expect(pairedControllersText(en, [])).toBe('Not paired');
  });
});
