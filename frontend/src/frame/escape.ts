// Esc for a dialog: while `active`, the Escape key calls `onEscape` (the dialog's cancel).
// Registered as the dialog is drawn, so a key pressed right after it opens is not missed.

import { useLayoutEffect, useRef } from 'preact/hooks';

export function useEscape(active: boolean, onEscape: () => void): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useLayoutEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      handler.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);
}
