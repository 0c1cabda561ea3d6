// The one error dialog, closed by its button or Esc. Messages that name an operating-system
// permission pane offer a relaunch.

import type { TextTable } from '../texts';
import { useEscape } from './escape';

const PERMISSION_PANES = ['辅助功能', '输入监控', 'Accessibility', 'Input Monitoring'];

export function offersRelaunch(message: string): boolean {
  return PERMISSION_PANES.some((pane) => message.includes(pane));
}

// The cross of a dialog's close button.
export function CloseIcon() {
  return (
    <svg viewBox="0 0 10 10" aria-hidden="true">
      <line x1="2" y1="2" x2="8" y2="8" />
      <line x1="8" y1="2" x2="2" y2="8" />
    </svg>
  );
}

export interface ErrorDialogProps {
  t: TextTable;
  message: string;
  relaunching: boolean;
  onClose(): void;
  onRelaunch(): void;
}

export function ErrorDialog({ t, message, relaunching, onClose, onRelaunch }: ErrorDialogProps) {
  useEscape(true, onClose);
  return (
    <div class="backdrop error-backdrop">
      <div class="dialog error-dialog" role="alertdialog" aria-modal="true" aria-labelledby="error-title">
        <button type="button" class="dialog-close" title={t.errors.close} aria-label={t.errors.close} onClick={onClose}>
          <CloseIcon />
        </button>
        <h2 id="error-title">{t.errors.title}</h2>
        <p class="error-message">{message}</p>
        {offersRelaunch(message) ? (
          <button type="button" class="button primary" disabled={relaunching} onClick={onRelaunch}>
            <svg viewBox="0 0 16 16" aria-hidden="true" class="button-icon">
              <path d="M13 8a5 5 0 1 1-1.5-3.55M13 2.5v3h-3" />
            </svg>
            {relaunching ? t.common.relaunching : t.common.relaunch}
          </button>
        ) : null}
      </div>
    </div>
  );
}
