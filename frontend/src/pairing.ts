// Pairing texts of both languages: how a failed request or confirmation becomes the text the server's
// dialogs show, and the client's notices of why it takes no codes for now.
//
// The server cannot know why a client refused a code: a client answers every refused code alike
// ("reject"), and one client ends its challenge at the fifth wrong code where another counts on. So
// the server's dialog never counts tries. A Velto client's own window says at once that a code was
// wrong, how many of its tries that server has used, and what holds and until when, so the server's
// dialog points there; the Windows and macOS programs say nothing of a refused code, so for them it
// says only what it knows.

import type {
  IgnoredPairingRequest,
  Language,
  PairingLockout,
  PairingPause,
  PairingStatus,
  UnprovenPairRequests,
} from './shell/types';
import { fullFailureText } from './failure';
import { isVeltoPlatform } from './platform';

// The program's texts the dialogs tell apart.
export const CONFIRM_REJECTED =
  'failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject';
export const CODE_EXPIRED = '验证码已过期，客户端已显示新的验证码，请输入新验证码。';
const NO_CHALLENGE = 'no pairing challenge received from ';
// What follows the host when the client answered but sent no challenge.
const ANSWERS_WITHOUT_CHALLENGE = 'the client answers but sent no challenge';
// The program's other pairing failures, whole texts and the beginnings of texts that go on with a cause.
const REQUEST_NOT_SERVER = '只有服务端可以发起配对。';
const CONFIRM_NOT_SERVER = '只有服务端可以确认配对。';
const TRANSPORT_NOT_RUNNING = 'QUIC 传输未启动，无法安全确认配对。';
const CLIENT_TOO_OLD = '客户端暂不支持安全配对确认，请升级客户端后重试。';
const NOT_ACCEPTED = '配对未被客户端接受，请检查验证码后重试。';
const CONFIRM_NOT_SENT = 'failed to send encrypted pairing confirmation: ';
const SOCKET_NOT_OPENED = 'failed to open UDP pairing socket: ';
const SOCKET_TIMEOUT_NOT_SET = 'failed to set UDP pairing timeout: ';

export interface PairingTexts {
  refused: string;
  refusedUnexplained: string;
  noChallenge(host: string): string;
  noChallengeMayBeFlooded(host: string): string;
  expired: string;
  replacesController(requester: string, controller: string): string;
  addressDiffers: string;
  keyDiffers: string;
  wrongCode(used: number, limit: number): string;
  paused(until: string, wrongCodes: number, sources: string): string;
  lockedOut(requester: string, until: string): string;
  ignored(requester: string, at: string): string;
  unproven(requests: number, addresses: number, since: string, requester: string, reason: string): string;
  unprovenNoAnswer(port: number): string;
  unprovenTooMany: string;
  unprovenNoKey: string;
  requestNotServer: string;
  confirmNotServer: string;
  transportNotRunning: string;
  clientTooOld: string;
  notAccepted: string;
  confirmNotSent(cause: string): string;
  socketFailed(cause: string): string;
}

const cn: PairingTexts = {
  refused: '客户端拒绝了此验证码：验证码不正确，或客户端暂不接受验证码。原因及截止时间见客户端屏幕。',
  refusedUnexplained: '客户端拒绝了此验证码：验证码不正确，或客户端暂不接受验证码。请核对客户端显示的验证码后重试。',
  noChallenge: (host) => `${host} 没有回应配对请求：客户端无法连接、已与其他服务端配对，或暂不接受配对请求。`,
  noChallengeMayBeFlooded: (host) =>
    `${host} 有回应，但没有发来验证码：客户端可能正受到大量伪造配对请求，暂时拒绝了请求。请查看客户端窗口的说明后重试。`,
  expired: '验证码已过期。客户端已显示新的验证码，请输入新验证码。',
  replacesController: (requester, controller) =>
    `在 ${requester} 上输入此验证码，将替换当前控制端 ${controller}。`,
  addressDiffers: '该服务端的地址与已保存的控制端不同。',
  keyDiffers: '该服务端的密钥与已保存的控制端不同。',
  wrongCode: (used, limit) => `在此服务端输入的验证码不正确（已用 ${used}/${limit} 次机会）。`,
  paused: (until, wrongCodes, sources) =>
    `配对已暂停至 ${until}：10 分钟内收到 ${wrongCodes} 次错误验证码，来自 ${sources}。`,
  lockedOut: (requester, until) => `${until} 前不接受 ${requester} 的验证码：错误验证码过多。`,
  ignored: (requester, at) => `${requester} 于 ${at} 请求配对。本机已与其他服务端配对，须先取消配对。`,
  unproven: (requests, addresses, since, requester, reason) =>
    `自 ${since} 起有 ${requests} 个配对请求（来自 ${addresses} 个地址）未能验证。最近一个来自 ${requester}：${reason}`,
  unprovenNoAnswer: (port) => `其 QUIC 端口 ${port} 没有回应：请在那台机器的防火墙中放行该端口。`,
  unprovenTooMany: '同时待验证的请求过多（可能有人伪造大量配对请求）。',
  unprovenNoKey: '请求中没有 QUIC 密钥和端口。',
  requestNotServer: REQUEST_NOT_SERVER,
  confirmNotServer: CONFIRM_NOT_SERVER,
  transportNotRunning: TRANSPORT_NOT_RUNNING,
  clientTooOld: CLIENT_TOO_OLD,
  notAccepted: NOT_ACCEPTED,
  confirmNotSent: (cause) => `无法向客户端发送加密的配对确认：${cause}`,
  socketFailed: (cause) => `无法打开配对用的 UDP 端口：${cause}`,
};

const en: PairingTexts = {
  refused:
    "The client refused the code: a wrong code, or the client is not taking codes for now. The client's screen says which, and until when.",
  refusedUnexplained:
    'The client refused the code: a wrong code, or the client is not taking codes for now. Check the code the client shows and try again.',
  noChallenge: (host) =>
    `${host} did not answer the pairing request: the client is unreachable, paired with another server, or not taking requests for now.`,
  noChallengeMayBeFlooded: (host) =>
    `${host} answers but sent no code: the client may be refusing pairing requests under a flood of forged ones. Its window says why; try again.`,
  expired: 'The code expired. The client now shows a new code: enter that one.',
  replacesController: (requester, controller) =>
    `Entering this code on ${requester} replaces the current controller ${controller}.`,
  addressDiffers: "This server's address differs from the stored controller's.",
  keyDiffers: "This server's key differs from the stored controller's.",
  wrongCode: (used, limit) => `A code entered on this server was wrong (${used} of ${limit} tries used).`,
  paused: (until, wrongCodes, sources) =>
    `Pairing is paused until ${until}: ${wrongCodes} wrong codes in 10 minutes, from ${sources}.`,
  lockedOut: (requester, until) => `Not taking codes from ${requester} until ${until}: too many wrong codes.`,
  ignored: (requester, at) =>
    `${requester} asked to pair at ${at}. This machine is paired with another server: unpair it first.`,
  unproven: (requests, addresses, since, requester, reason) =>
    `${requests} pairing ${requests === 1 ? 'request' : 'requests'} from ${addresses} ${addresses === 1 ? 'address' : 'addresses'} left unproven since ${since}. The last, from ${requester}: ${reason}`,
  unprovenNoAnswer: (port) => `no answer from its QUIC port ${port}: allow it through that machine's firewall.`,
  unprovenTooMany: 'too many requests to prove at once (perhaps a flood of forged ones).',
  unprovenNoKey: 'it names no QUIC key and port.',
  requestNotServer: 'Only a server can start pairing.',
  confirmNotServer: 'Only a server can confirm pairing.',
  transportNotRunning: 'The QUIC transport is not running, so pairing cannot be confirmed securely.',
  clientTooOld: 'The client cannot take a secure pairing confirmation yet: update the client and try again.',
  notAccepted: 'The client did not accept the pairing: check the code and try again.',
  confirmNotSent: (cause) => `Could not send the encrypted pairing confirmation to the client: ${cause}`,
  socketFailed: (cause) => `Could not open the UDP port for pairing: ${cause}`,
};

export function pairingTextsFor(language: Language | undefined): PairingTexts {
  return language === 'en' ? en : cn;
}

// The dialog's text for a failed confirmation to a client of that platform; fallback: the page's
// "pairing failed" text.
export function confirmFailure(texts: PairingTexts, failure: unknown, fallback: string, clientPlatform: string): string {
  if (failure === CONFIRM_REJECTED) return isVeltoPlatform(clientPlatform) ? texts.refused : texts.refusedUnexplained;
  if (failure === CODE_EXPIRED) return texts.expired;
  return requestFailure(texts, failure, fallback);
}

// The text for a failed pairing request (or the new request a confirmation made).
export function requestFailure(texts: PairingTexts, failure: unknown, fallback: string): string {
  const message = failure instanceof Error ? failure.message : failure;
  if (typeof message === 'string') {
    if (message.startsWith(NO_CHALLENGE)) {
      const rest = message.slice(NO_CHALLENGE.length);
      const end = rest.indexOf(';');
      const host = end < 0 ? rest : rest.slice(0, end);
      if (rest.includes(ANSWERS_WITHOUT_CHALLENGE)) return texts.noChallengeMayBeFlooded(host);
      return texts.noChallenge(host);
    }
    const whole: Record<string, string> = {
      [REQUEST_NOT_SERVER]: texts.requestNotServer,
      [CONFIRM_NOT_SERVER]: texts.confirmNotServer,
      [TRANSPORT_NOT_RUNNING]: texts.transportNotRunning,
      [CLIENT_TOO_OLD]: texts.clientTooOld,
      [NOT_ACCEPTED]: texts.notAccepted,
    };
    if (Object.hasOwn(whole, message)) return whole[message];
    if (message.startsWith(CONFIRM_NOT_SENT)) return texts.confirmNotSent(message.slice(CONFIRM_NOT_SENT.length));
    for (const start of [SOCKET_NOT_OPENED, SOCKET_TIMEOUT_NOT_SET])
      if (message.startsWith(start)) return texts.socketFailed(message.slice(start.length));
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

function unprovenText(texts: PairingTexts, unproven: UnprovenPairRequests, server: string): string {
  const reasons: Record<string, string> = {
    noAnswer: texts.unprovenNoAnswer(unproven.quicPort),
    tooMany: texts.unprovenTooMany,
    noKey: texts.unprovenNoKey,
  };
  const reason = Object.hasOwn(reasons, unproven.reason) ? reasons[unproven.reason] : unproven.reason;
  return texts.unproven(
    unproven.requests,
    unproven.addresses,
    clockTime(unproven.sinceMs),
    requesterText(unproven.requesterName, unproven.requesterIp, server),
    reason,
  );
}

// The client's notices: the pause of all pairing, each requester it takes no codes from, the
// servers it ignored because it is paired, and the requests it could not prove; server: the page's
// name for a server without one.
export function pairingNotices(texts: PairingTexts, pairing: PairingStatus, server: string): string[] {
  const notices: string[] = [];
  if (pairing.pause) notices.push(pauseText(texts, pairing.pause));
  for (const lockout of pairing.lockouts ?? ([] as PairingLockout[]))
    notices.push(texts.lockedOut(requesterText(lockout.requesterName, lockout.requesterIp, server), clockTime(lockout.untilMs)));
  for (const ignored of pairing.ignoredRequests ?? ([] as IgnoredPairingRequest[]))
    notices.push(texts.ignored(requesterText(ignored.requesterName, ignored.requesterIp, server), clockTime(ignored.atMs)));
  if (pairing.unproven) notices.push(unprovenText(texts, pairing.unproven, server));
  return notices;
}
