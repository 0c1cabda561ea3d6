// Pairing texts of both languages, and how a failed confirmation becomes the text the server's code
// dialog shows. The client answers every refused code alike ("reject"), so the dialog counts its own
// rejections since the request to tell how many tries are left.

import type { Language } from './shell/types';
import { fullFailureText } from './failure';

// What the client allows one requester before it refuses it for a while.
export const PAIRING_TRIES = 5;

// The program's texts the dialog tells apart.
export const CONFIRM_REJECTED =
  'failed to send encrypted pairing confirmation: QUIC stream receiver rejected payload: reject';
export const CODE_EXPIRED = '验证码已过期，客户端已显示新的验证码，请输入新验证码。';
const NO_CHALLENGE = 'no pairing challenge received from ';

export interface PairingTexts {
  wrongCode(triesLeft: number): string;
  lockedOut: string;
  expired: string;
  replacesController(requester: string, controller: string): string;
  addressDiffers: string;
  keyDiffers: string;
}

const cn: PairingTexts = {
  wrongCode: (left) => `验证码不正确，还可尝试 ${left} 次。`,
  lockedOut: '验证码错误次数过多，客户端在 10 分钟内不再接受此服务端的配对。',
  expired: '验证码已过期。客户端已显示新的验证码，请输入新验证码。',
  replacesController: (requester, controller) =>
    `在 ${requester} 上输入此验证码，将替换当前控制端 ${controller}。`,
  addressDiffers: '该服务端的地址与已保存的控制端不同。',
  keyDiffers: '该服务端的密钥与已保存的控制端不同。',
};

const en: PairingTexts = {
  wrongCode: (left) => `Wrong code. ${left} ${left === 1 ? 'try' : 'tries'} left.`,
  lockedOut: 'Too many wrong codes: the client refuses pairing with this server for 10 minutes.',
  expired: 'The code expired. The client now shows a new code: enter that one.',
  replacesController: (requester, controller) =>
    `Entering this code on ${requester} replaces the current controller ${controller}.`,
  addressDiffers: "This server's address differs from the stored controller's.",
  keyDiffers: "This server's key differs from the stored controller's.",
};

export function pairingTextsFor(language: Language | undefined): PairingTexts {
  return language === 'en' ? en : cn;
}

export interface ConfirmFailure {
  message: string;
  rejects: number; // the dialog's rejections since its request, this one included
}

// rejects: the dialog's rejections before this failure; fallback: the page's "pairing failed" text.
export function confirmFailure(
  texts: PairingTexts,
  failure: unknown,
  rejects: number,
  fallback: string,
): ConfirmFailure {
  if (failure === CONFIRM_REJECTED) {
    const counted = rejects + 1;
    const left = PAIRING_TRIES - counted;
    return { message: left > 0 ? texts.wrongCode(left) : texts.lockedOut, rejects: counted };
  }
  if (failure === CODE_EXPIRED) return { message: texts.expired, rejects };
  // A client that refuses the request after wrong codes has locked this server out.
  if (typeof failure === 'string' && failure.startsWith(NO_CHALLENGE) && rejects > 0)
    return { message: texts.lockedOut, rejects };
  return { message: fullFailureText(failure, fallback), rejects };
}
