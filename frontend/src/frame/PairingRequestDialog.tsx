// A client's dialog for a server's pairing request: the code to type on the server, and rejection.

import type { PairingStatus } from '../shell/types';
import type { TextTable } from '../texts';
import { CloseIcon } from './ErrorDialog';

export function PairingRequestDialog(props: {
  t: TextTable;
  pairing: PairingStatus;
  dismissing: boolean;
  onDismiss(): void;
}) {
  const { t, pairing } = props;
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
        <p class="muted">{`${pairing.requesterName || t.roles.server} · ${pairing.requesterIp}`}</p>
        <div class="pairing-code">{pairing.code}</div>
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
