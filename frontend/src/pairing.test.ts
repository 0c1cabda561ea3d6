import { describe, expect, it } from 'vitest';
import { CODE_EXPIRED, CONFIRM_REJECTED, confirmFailure, pairingTextsFor } from './pairing';

const NO_CHALLENGE =
  'no pairing challenge received from 192.0.2.20; make sure the client is running and reachable';

describe('confirmation failures', () => {
  it.each([
    { name: 'first wrong code', language: 'en', failure: CONFIRM_REJECTED, before: 0, text: 'Wrong code. 4 tries left.', after: 1 },
    { name: 'last try', language: 'en', failure: CONFIRM_REJECTED, before: 3, text: 'Wrong code. 1 try left.', after: 4 },
    { name: 'fifth wrong code', language: 'en', failure: CONFIRM_REJECTED, before: 4, text: pairingTextsFor('en').lockedOut, after: 5 },
    { name: 'in Chinese', language: 'cn', failure: CONFIRM_REJECTED, before: 1, text: '验证码不正确，还可尝试 3 次。', after: 2 },
    { name: 'expired', language: 'en', failure: CODE_EXPIRED, before: 2, text: pairingTextsFor('en').expired, after: 2 },
    { name: 'refused after wrong codes', language: 'cn', failure: NO_CHALLENGE, before: 1, text: pairingTextsFor('cn').lockedOut, after: 1 },
    { name: 'unreachable before any', language: 'en', failure: NO_CHALLENGE, before: 0, text: NO_CHALLENGE, after: 0 },
    { name: 'other failure', language: 'en', failure: 'QUIC 传输未启动，无法安全确认配对。', before: 0, text: 'QUIC 传输未启动，无法安全确认配对。', after: 0 },
    { name: 'nothing said', language: 'en', failure: null, before: 0, text: 'Pairing failed.', after: 0 },
  ] as const)('$name', ({ language, failure, before, text, after }) => {
    expect(confirmFailure(pairingTextsFor(language), failure, before, 'Pairing failed.')).toEqual({
      message: text,
      rejects: after,
    });
  });

});
