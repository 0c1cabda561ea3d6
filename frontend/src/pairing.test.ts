import { describe, expect, it } from 'vitest';
import { CODE_EXPIRED, CONFIRM_REJECTED, clockTime, confirmFailure, pairingNotices, pairingTextsFor, requestFailure } from './pairing';
import type { PairingStatus } from './shell/types';

const NO_CHALLENGE =
  'no pairing challenge received from 192.0.2.20; make sure the client is running and reachable';

describe('failed pairing on the server', () => {
  const cn = pairingTextsFor('cn');
  const en = pairingTextsFor('en');

  // The client says "reject" alike for a wrong code, a lockout and a pause: the dialog never tells
  // tries left nor an end, however many rejections came before.
  it.each([
    { name: 'a refused code', language: 'en', failure: CONFIRM_REJECTED, text: en.refused },
    { name: 'a refused code in Chinese', language: 'cn', failure: CONFIRM_REJECTED, text: cn.refused },
    { name: 'expired', language: 'en', failure: CODE_EXPIRED, text: en.expired },
    { name: 'no challenge for the new request', language: 'cn', failure: NO_CHALLENGE, text: cn.noChallenge('192.0.2.20') },
    { name: 'other failure', language: 'en', failure: 'QUIC 传输未启动，无法安全确认配对。', text: 'QUIC 传输未启动，无法安全确认配对。' },
    { name: 'nothing said', language: 'en', failure: null, text: 'Pairing failed.' },
  ] as const)('confirmation: $name', ({ language, failure, text }) => {
    expect(confirmFailure(pairingTextsFor(language), failure, 'Pairing failed.')).toBe(text);
  });

  it('names no count and no end in the refusal', () => {
    for (const texts of [cn, en]) expect(texts.refused).not.toMatch(/[0-9]/);
  });

  it('tells a request that got no challenge in the page language', () => {
    expect(requestFailure(cn, NO_CHALLENGE, '配对失败。')).toBe(
      '192.0.2.20 没有回应配对请求：客户端无法连接、已与其他服务端配对，或暂不接受配对请求。',
    );
    expect(requestFailure(en, NO_CHALLENGE, 'Pairing failed.')).toBe(
      '192.0.2.20 did not answer the pairing request: the client is unreachable, paired with another server, or not taking requests for now.',
    );
    expect(requestFailure(en, 'failed to open UDP pairing socket: x', 'Pairing failed.')).toBe(
      'failed to open UDP pairing socket: x',
    );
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
});
