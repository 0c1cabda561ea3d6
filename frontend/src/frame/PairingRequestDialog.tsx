// A client's dialog for servers' pairing requests: each pending requester with its name, address and
// the code to type on it, a wrong code it sent with how many of its tries it has used, what confirming
// would replace on a paired client, why codes are not taken for now, and rejection. PairingNotices
// says the last on the client's window while no request is pending.

import type { Language, PairingRequest, PairingStatus } from '../shell/types';
import type { TextTable } from '../texts';
import { pairingNotices, pairingTextsFor } from '../pairing';
import { CloseIcon } from './ErrorDialog';

export function PairingNotices(props: { t: TextTable; language: Language; pairing: PairingStatus }) {
  const notices = pairingNotices(pairingTextsFor(props.language), props.pairing, props.t.roles.server);
  if (notices.length === 0) return null;
  return (
    <div class="pairing-notices" role="status">
      {notices.map((notice) => (
        <p class="pairing-warning" key={notice}>
          {notice}
        </p>
      ))}
    </div>
  );
}

// The requests of the status; a status without the list names its one request in its own fields.
export function pendingRequests(pairing: PairingStatus): PairingRequest[] {
  if (pairing.requests && pairing.requests.length > 0) return pairing.requests;
  if (pairing.code === '') return [];
  return [
    {
      code: pairing.code,
      requesterName: pairing.requesterName,
      requesterIp: pairing.requesterIp,
      expiresAtMs: pairing.expiresAtMs,
      controllerName: '',
      addressDiffers: false,
      keyDiffers: false,
    },
  ];
}

export function PairingRequestDialog(props: {
  t: TextTable;
  language: Language;
  pairing: PairingStatus;
  dismissing: boolean;
  onDismiss(): void;
}) {
  const { t, pairing } = props;
  const texts = pairingTextsFor(props.language);
  return (
    <div class="backdrop">
      <div class="dialog pairing-request-dialog" role="dialog" aria-modal="true" aria-labelledby="pairing-request-title">
        <button
          type="button"
          class="dialog-close"
          title={t.devices.closePairing}
          aria-label={t.devices.closePairing}
          disabled={props.dismissing}
          onClick={props.onDismiss}
        >
          <CloseIcon />
        </button>
        <div class="eyebrow">{t.devices.pairingEyebrow}</div>
        <h2 id="pairing-request-title">{t.devices.clientPairingTitle}</h2>
        {pendingRequests(pairing).map((request) => {
          const requester = `${request.requesterName || t.roles.server} · ${request.requesterIp}`;
          return (
            <div class="pairing-request" key={request.requesterIp} data-requester={request.requesterIp}>
              <p class="muted">{requester}</p>
              <div class="pairing-code">{request.code}</div>
              {request.addressDiffers ? <p class="pairing-error">{texts.addressDiffers}</p> : null}
              {request.keyDiffers ? <p class="pairing-error">{texts.keyDiffers}</p> : null}
              {(request.wrongCodes ?? 0) > 0 ? (
                <p class="pairing-error" data-note="wrong-code">
                  {texts.wrongCode(request.wrongCodes ?? 0, request.wrongCodeLimit ?? 0)}
                </p>
              ) : null}
              {request.controllerName !== '' ? (
                <p class="pairing-warning">{texts.replacesController(requester, request.controllerName)}</p>
              ) : null}
            </div>
          );
        })}
        <PairingNotices t={t} language={props.language} pairing={pairing} />
        <p class="muted">{t.devices.clientPairingCopy}</p>
        <button
          type="button"
          class="button danger"
          data-action="dismiss-pairing"
          disabled={props.dismissing}
          onClick={props.onDismiss}
        >
          {props.dismissing ? t.devices.dismissingPairing : t.devices.dismissPairing}
        </button>
      </div>
    </div>
  );
}
