// Pairing texts of both languages: how a failed request or confirmation becomes the text the server's
// dialogs show, and the client's notices of why it takes no codes for now.
//
// The server cannot know why a client refused a code: a client answers every refused code alike
// ("reject"), and one client ends its challenge at the fifth wrong code where another counts on. So
// the server's dialog never counts tries; the client's own window says what holds and until when.

import type { IgnoredPairingRequest, Language, PairingLockout, PairingPause, PairingStatus } from './shell/types';
import { fullFailureText } from './failure';

// The program's texts the dialogs tell apart.
export const CONFIRM_REJECTED =
  'failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject';
export const CODE_EXPIRED = '验证码已过期，客户端已显示新的验证码，请输入新验证码。';
const NO_CHALLENGE = 'no pairing challenge received from ';

export interface PairingTexts {
  refused: string;
  noChallenge(host: string): string;
  expired: string;
  replacesController(requester: string, controller: string): string;
  addressDiffers: string;
  keyDiffers: string;
  paused(until: string, wrongCodes: number, sources: string): string;
  lockedOut(requester: string, until: string): string;
  ignored(requester: string, at: string): string;
}

const cn: PairingTexts = {
  refused: '客户端拒绝了此验证码：验证码不正确，或客户端暂不接受验证码。原因及截止时间见客户端屏幕。',
  noChallenge: (host) => `${host} 没有回应配对请求：客户端无法连接、已与其他服务端配对，或暂不接受配对请求。`,
  expired: '验证码已过期。客户端已显示新的验证码，请输入新验证码。',
  replacesController: (requester, controller) =>
    `在 ${requester} 上输入此验证码，将替换当前控制端 ${controller}。`,
  addressDiffers: '该服务端的地址与已保存的控制端不同。',
  keyDiffers: '该服务端的密钥与已保存的控制端不同。',
  paused: (until, wrongCodes, sources) =>
    `配对已暂停至 ${until}：10 分钟内收到 ${wrongCodes} 次错误验证码，来自 ${sources}。`,
  lockedOut: (requester, until) => `${until} 前不接受 ${requester} 的验证码：错误验证码过多。`,
  ignored: (requester, at) => `${requester} 于 ${at} 请求配对。本机已与其他服务端配对，须先取消配对。`,
};

const en: PairingTexts = {
  refused:
    "The client refused the code: a wrong code, or the client is not taking codes for now. The client's screen says which, and until when.",
  noChallenge: (host) =>
    `${host} did not answer the pairing request: the client is unreachable, paired with another server, or not taking requests for now.`,
  expired: 'The code expired. The client now shows a new code: enter that one.',
  replacesController: (requester, controller) =>
    `Entering this code on ${requester} replaces the current controller ${controller}.`,
  addressDiffers: "This server's address differs from the stored controller's.",
  keyDiffers: "This server's key differs from the stored controller's.",
  paused: (until, wrongCodes, sources) =>
    `Pairing is paused until ${until}: ${wrongCodes} wrong codes in 10 minutes, from ${sources}.`,
  lockedOut: (requester, until) => `Not taking codes from ${requester} until ${until}: too many wrong codes.`,
  ignored: (requester, at) =>
    `${requester} asked to pair at ${at}. This machine is paired with another server: unpair it first.`,
};

export function pairingTextsFor(language: Language | undefined): PairingTexts {
  return language === 'en' ? en : cn;
}

// The dialog's text for a failed confirmation; fallback: the page's "pairing failed" text.
export function confirmFailure(texts: PairingTexts, failure: unknown, fallback: string): string {
  if (failure === CONFIRM_REJECTED) return texts.refused;
  if (failure === CODE_EXPIRED) return texts.expired;
  return requestFailure(texts, failure, fallback);
}

// The text for a failed pairing request (or the new request a confirmation made).
export function requestFailure(texts: PairingTexts, failure: unknown, fallback: string): string {
  if (typeof failure === 'string' && failure.startsWith(NO_CHALLENGE)) {
    const rest = failure.slice(NO_CHALLENGE.length);
    const end = rest.indexOf(';');
    return texts.noChallenge(end < 0 ? rest : rest.slice(0, end));
  }
  return fullFailureText(failure, fallback);
}

// A wall-clock instant as the notices show it: the local time of day.
export function clockTime(ms: number): string {
  const at = new Date(ms);
  return [at.getHours(), at.getMinutes(), at.getSeconds()].map((part) => String(part).padStart(2, '0')).join(':');
}

function requesterText(name: string, ip: string, server: string): string {
  return `${name || server} · ${ip}`;
}

function pauseText(texts: PairingTexts, pause: PairingPause): string {
  const sources = pause.sources.map((source) => `${source.requesterIp} (${source.wrongCodes})`).join(', ');
  return texts.paused(clockTime(pause.untilMs), pause.wrongCodes, sources);
}

// The client's notices: the pause of all pairing, each requester it takes no codes from, and the
// servers it ignored because it is paired; server: the page's name for a server without one.
export function pairingNotices(texts: PairingTexts, pairing: PairingStatus, server: string): string[] {
  const notices: string[] = [];
  if (pairing.pause) notices.push(pauseText(texts, pairing.pause));
  for (const lockout of pairing.lockouts ?? ([] as PairingLockout[]))
    notices.push(texts.lockedOut(requesterText(lockout.requesterName, lockout.requesterIp, server), clockTime(lockout.untilMs)));
  for (const ignored of pairing.ignoredRequests ?? ([] as IgnoredPairingRequest[]))
    notices.push(texts.ignored(requesterText(ignored.requesterName, ignored.requesterIp, server), clockTime(ignored.atMs)));
  return notices;
}
