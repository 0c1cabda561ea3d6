import { describe, expect, it } from 'vitest';
import { CODE_EXPIRED, CONFIRM_REJECTED, clockTime, confirmFailure, pairingNotices, pairingTextsFor, requestFailure } from './pairing';
import type { PairingStatus } from './shell/types';

const NO_CHALLENGE =
  'no pairing challenge received from 192.0.2.20; make sure the client is running and reachable';

describe('failed pairing on the server', () => {
  const cn = pairingTextsFor('cn');
  const en = pairingTextsFor('en');

  // The client says "reject" alike for a wrong code, a lockout and a pause: the dialog never tells
  // tries left nor an end, however many rejections came before. Only a Velto client (platform
  // "linux") says on its own screen why; of another the dialog says only what the refusal tells.
  it.each([
    { name: 'a refused code', language: 'en', failure: CONFIRM_REJECTED, text: en.refused },
    { name: 'a refused code in Chinese', language: 'cn', failure: CONFIRM_REJECTED, text: cn.refused },
    { name: 'a code a Windows client refused', language: 'en', failure: CONFIRM_REJECTED, text: en.refusedUnexplained,
      platform: 'windows' },
    { name: 'a code a macOS client refused, in Chinese', language: 'cn', failure: CONFIRM_REJECTED,
      text: cn.refusedUnexplained, platform: 'macos' },
    { name: 'a code a client of no known platform refused', language: 'en', failure: CONFIRM_REJECTED,
      text: en.refusedUnexplained, platform: '' },
    { name: 'expired', language: 'en', failure: CODE_EXPIRED, text: en.expired },
    { name: 'no challenge for the new request', language: 'cn', failure: NO_CHALLENGE, text: cn.noChallenge('192.0.2.20') },
    { name: 'no transport', language: 'en', failure: 'QUIC 传输未启动，无法安全确认配对。', text: en.transportNotRunning },
    { name: 'no transport in Chinese', language: 'cn', failure: 'QUIC 传输未启动，无法安全确认配对。', text: cn.transportNotRunning },
    { name: 'not a server', language: 'en', failure: '只有服务端可以确认配对。', text: 'Only a server can confirm pairing.' },
    { name: 'a client too old', language: 'en', failure: '客户端暂不支持安全配对确认，请升级客户端后重试。', text: en.clientTooOld },
    { name: 'not accepted', language: 'en', failure: '配对未被客户端接受，请检查验证码后重试。', text: en.notAccepted },
    { name: 'not accepted, as an Error', language: 'en', failure: new Error('配对未被客户端接受，请检查验证码后重试。'), text: en.notAccepted },
    { name: 'confirmation not sent', language: 'en', failure: 'failed to send encrypted pairing confirmation: timed out',
      text: 'Could not send the encrypted pairing confirmation to the client: timed out' },
    { name: 'confirmation not sent in Chinese', language: 'cn', failure: 'failed to send encrypted pairing confirmation: timed out',
      text: '无法向客户端发送加密的配对确认：timed out' },
    { name: 'an unknown failure', language: 'en', failure: 'something else', text: 'something else' },
    { name: 'nothing said', language: 'en', failure: null, text: 'Pairing failed.' },
  ] as const)('confirmation: $name', (test) => {
    const platform = 'platform' in test ? (test.platform ?? 'linux') : 'linux';
    expect(confirmFailure(pairingTextsFor(test.language), test.failure, 'Pairing failed.', platform)).toBe(test.text);
  });

  it("names no count and no end in the refusal, and points at the client's screen only for Velto", () => {
    for (const texts of [cn, en]) {
      expect(texts.refused).not.toMatch(/[0-9]/);
      expect(texts.refusedUnexplained).not.toMatch(/[0-9]/);
    }
    expect(cn.refused).toContain('见客户端屏幕');
    expect(en.refused).toContain("client's screen says");
    expect(cn.refusedUnexplained).not.toContain('屏幕');
    expect(en.refusedUnexplained).not.toContain('screen');
  });

  it('tells a request that got no challenge in the page language', () => {
    expect(requestFailure(cn, NO_CHALLENGE, '配对失败。')).toBe(
      '192.0.2.20 没有回应配对请求：客户端无法连接、已与其他服务端配对，或暂不接受配对请求。',
    );
    expect(requestFailure(en, NO_CHALLENGE, 'Pairing failed.')).toBe(
      '192.0.2.20 did not answer the pairing request: the client is unreachable, paired with another server, or not taking requests for now.',
    );
    expect(requestFailure(en, 'failed to open UDP pairing socket: x', 'Pairing failed.')).toBe(
      'Could not open the UDP port for pairing: x',
    );
    expect(requestFailure(cn, 'failed to set UDP pairing timeout: x', '配对失败。')).toBe('无法打开配对用的 UDP 端口：x');
    expect(requestFailure(en, '只有服务端可以发起配对。', 'Pairing failed.')).toBe('Only a server can start pairing.');
  });

  it('says when a client that answers may be refusing requests under a flood', () => {
    const answers =
      'no pairing challenge received from 192.0.2.20; the client answers but sent no challenge: it may be refusing pair requests under a flood of forged ones (its window says so)';
    expect(requestFailure(en, answers, 'Pairing failed.')).toBe(en.noChallengeMayBeFlooded('192.0.2.20'));
    expect(requestFailure(cn, answers, '配对失败。')).toBe(
      '192.0.2.20 有回应，但没有发来验证码：客户端可能正受到大量伪造配对请求，暂时拒绝了请求。请查看客户端窗口的说明后重试。',
    );
    expect(confirmFailure(en, answers, 'Pairing failed.')).toContain('under a flood of forged ones');
  });
});

describe("the client's notices", () => {
  const at = (hours: number, minutes: number, seconds: number) => new Date(2024, 5, 1, hours, minutes, seconds).getTime();
  const idle: PairingStatus = { state: 'available', code: '', requesterName: '', requesterIp: '', expiresAtMs: 0, detail: '' };

  it('says nothing while pairing takes codes', () => {
    expect(pairingNotices(pairingTextsFor('en'), idle, 'Server')).toEqual([]);
    expect(pairingNotices(pairingTextsFor('en'), { ...idle, pause: null, lockouts: [], ignoredRequests: [] }, 'Server')).toEqual([]);
  });

  it('names the pause with its end and sources, each lockout with its end, and each ignored server', () => {
    const status: PairingStatus = {
      ...idle,
      pause: {
        untilMs: at(14, 5, 9),
        wrongCodes: 20,
        sources: [
          { requesterIp: '192.0.2.50', wrongCodes: 15 },
          { requesterIp: '192.0.2.51', wrongCodes: 5 },
        ],
      },
      lockouts: [{ requesterIp: '192.0.2.51', requesterName: '', untilMs: at(14, 10, 0) }],
      ignoredRequests: [{ requesterName: 'Desk', requesterIp: '192.0.2.60', atMs: at(9, 0, 30) }],
    };
    expect(pairingNotices(pairingTextsFor('en'), status, 'Server')).toEqual([
      'Pairing is paused until 14:05:09: 20 wrong codes in 10 minutes, from 192.0.2.50 (15), 192.0.2.51 (5).',
      'Not taking codes from Server · 192.0.2.51 until 14:10:00: too many wrong codes.',
      'Desk · 192.0.2.60 asked to pair at 09:00:30. This machine is paired with another server: unpair it first.',
    ]);
    expect(pairingNotices(pairingTextsFor('cn'), status, '服务端')).toEqual([
      '配对已暂停至 14:05:09：10 分钟内收到 20 次错误验证码，来自 192.0.2.50 (15), 192.0.2.51 (5)。',
      '14:10:00 前不接受 服务端 · 192.0.2.51 的验证码：错误验证码过多。',
      'Desk · 192.0.2.60 于 09:00:30 请求配对。本机已与其他服务端配对，须先取消配对。',
    ]);
    expect(clockTime(at(0, 0, 0))).toBe('00:00:00');
  });

  it('names the requests left unproven, the last with its reason and the fix', () => {
    const walled: PairingStatus = {
      ...idle,
      unproven: {
        requests: 1, addresses: 1, requesterIp: '192.0.2.12', requesterName: 'Desk', reason: 'noAnswer',
        quicPort: 47834, sinceMs: at(9, 0, 0), atMs: at(9, 0, 0),
      },
    };
    expect(pairingNotices(pairingTextsFor('en'), walled, 'Server')).toEqual([
      "1 pairing request from 1 address left unproven since 09:00:00. The last, from Desk · 192.0.2.12: no answer from its QUIC port 47834: allow it through that machine's firewall.",
    ]);
    expect(pairingNotices(pairingTextsFor('cn'), walled, '服务端')).toEqual([
      '自 09:00:00 起有 1 个配对请求（来自 1 个地址）未能验证。最近一个来自 Desk · 192.0.2.12：其 QUIC 端口 47834 没有回应：请在那台机器的防火墙中放行该端口。',
    ]);
    const flooded: PairingStatus = {
      ...idle,
      unproven: { ...walled.unproven!, requests: 3000, addresses: 254, requesterName: '', reason: 'tooMany' },
    };
    expect(pairingNotices(pairingTextsFor('en'), flooded, 'Server')).toEqual([
      '3000 pairing requests from 254 addresses left unproven since 09:00:00. The last, from Server · 192.0.2.12: too many requests to prove at once (perhaps a flood of forged ones).',
    ]);
    expect(pairingNotices(pairingTextsFor('en'), { ...idle, unproven: null }, 'Server')).toEqual([]);
  });
});
