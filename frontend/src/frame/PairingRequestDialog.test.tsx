import { render } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { PairingRequestDialog } from './PairingRequestDialog';
import type { PairingRequest, PairingStatus } from '../shell/types';
import { textsFor } from '../texts';
import { pairingTextsFor } from '../pairing';

const request = (over: Partial<PairingRequest>): PairingRequest => ({
  code: '123456',
  requesterName: 'Desk',
  requesterIp: '192.0.2.10',
  expiresAtMs: 0,
  controllerName: '',
  addressDiffers: false,
  keyDiffers: false,
  ...over,
});

function shown(pairing: PairingStatus, language: 'cn' | 'en' = 'en') {
  const view = render(
    <PairingRequestDialog
      t={textsFor(language)}
      language={language}
      pairing={pairing}
      dismissing={false}
      onDismiss={() => {}}
    />,
  );
  return [...view.container.querySelectorAll('.pairing-request')].map((entry) => ({
    requester: entry.getAttribute('data-requester'),
    lines: [...entry.querySelectorAll('p, .pairing-code')].map((line) => line.textContent),
  }));
}

const status = (requests: PairingRequest[] | undefined, single = requests?.[0]): PairingStatus => ({
  state: 'requested',
  code: single?.code ?? '',
  requesterName: single?.requesterName ?? '',
  requesterIp: single?.requesterIp ?? '',
  expiresAtMs: 0,
  detail: '',
  requests,
});

describe('pairing request dialog', () => {
  const en = pairingTextsFor('en');

  it('lists each pending requester with its name, address and own code', () => {
    expect(
      shown(status([request({}), request({ code: '654321', requesterName: '', requesterIp: '192.0.2.11' })])),
    ).toEqual([
      { requester: '192.0.2.10', lines: ['Desk · 192.0.2.10', '123456'] },
      { requester: '192.0.2.11', lines: ['Server · 192.0.2.11', '654321'] },
    ]);
  });

  it('says at once, in either language, that a code from that server was wrong and how many of its tries it used', () => {
    const tried = status([
      request({ wrongCodes: 1, wrongCodeLimit: 5 }),
      request({ code: '654321', requesterIp: '192.0.2.11', wrongCodes: 0, wrongCodeLimit: 5 }),
    ]);
    expect(shown(tried)).toEqual([
      { requester: '192.0.2.10', lines: ['Desk · 192.0.2.10', '123456', 'A code entered on this server was wrong (1 of 5 tries used).'] },
      { requester: '192.0.2.11', lines: ['Desk · 192.0.2.11', '654321'] },
    ]);
    expect(shown(status([request({ wrongCodes: 4, wrongCodeLimit: 5 })]), 'cn')[0].lines).toEqual([
      'Desk · 192.0.2.10',
      '123456',
      '在此服务端输入的验证码不正确（已用 4/5 次机会）。',
    ]);
  });

  it('on a paired client says what differs and that the code replaces the controller', () => {
    const impostor = request({ requesterIp: '192.0.2.66', controllerName: 'Desk', addressDiffers: true, keyDiffers: true });
    expect(shown(status([impostor]))).toEqual([
      {
        requester: '192.0.2.66',
        lines: [
          'Desk · 192.0.2.66',
          '123456',
          en.addressDiffers,
          en.keyDiffers,
          en.replacesController('Desk · 192.0.2.66', 'Desk'),
        ],
      },
    ]);
    const own = request({ controllerName: 'Desk' });
    expect(shown(status([own]), 'cn')[0].lines).toEqual([
      'Desk · 192.0.2.10',
      '123456',
      pairingTextsFor('cn').replacesController('Desk · 192.0.2.10', 'Desk'),
    ]);
  });

  it('shows the single request of a status without the list', () => {
    expect(shown(status(undefined, request({})))).toEqual([
      { requester: '192.0.2.10', lines: ['Desk · 192.0.2.10', '123456'] },
    ]);
  });

  it('lists every request when several are pending and the single fields are empty', () => {
    const several = { ...status([request({}), request({ code: '654321', requesterIp: '192.0.2.11' })]), code: '', requesterName: '', requesterIp: '' };
    expect(shown(several).map((entry) => entry.lines[1])).toEqual(['123456', '654321']);
  });

  it('says why codes are not taken for now, beside the requests', () => {
    const locked: PairingStatus = {
      ...status([request({})]),
      lockouts: [{ requesterIp: '192.0.2.66', requesterName: 'Desk', untilMs: new Date(2024, 0, 1, 8, 30, 0).getTime() }],
    };
    const view = render(
      <PairingRequestDialog t={textsFor('en')} language="en" pairing={locked} dismissing={false} onDismiss={() => {}} />,
    );
    expect(view.container.querySelector('.pairing-notices')?.textContent).toBe(
      en.lockedOut('Desk · 192.0.2.66', '08:30:00'),
    );
  });
});
