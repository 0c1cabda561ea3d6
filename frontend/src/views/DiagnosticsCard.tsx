// The diagnostics card: read every 5 s while the settings show, refreshed, copied or the log folder
// opened on request.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { PageActions } from '../page-types';
import * as api from '../shell/api';
import { inDesktopShell } from '../shell/shell';
import type { DiagnosticInfo } from '../shell/types';
import { diagnosticsHintText, type TextTable } from '../texts';
import { shortFailureText } from '../failure';
import { DIAGNOSTICS_INTERVAL_MS } from '../constants';

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await api.writeClipboardText(text);
  }
}

// `updateFailure`: the updater's own text of the last failed check, added to the copied report.
export function DiagnosticsCard({
  t,
  actions,
  peerCount,
  updateFailure,
}: {
  t: TextTable;
  actions: PageActions;
  peerCount: number;
  updateFailure?: string | null;
}) {
  const [diagnostics, setDiagnosticsValue] = useState<DiagnosticInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const alive = useRef(true);
  const latest = useRef<DiagnosticInfo | null>(null);
  const setDiagnostics = (info: DiagnosticInfo) => {
    latest.current = info;
    setDiagnosticsValue(info);
  };

  useEffect(() => {
    alive.current = true;
    const read = () =>
      api
        .readDiagnosticInfo()
        .then((info) => alive.current && setDiagnostics(info))
        .catch(() => {});
    void read();
    const timer = setInterval(() => void read(), DIAGNOSTICS_INTERVAL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  const busyStep = async (step: () => Promise<void>, fallback: string) => {
    setBusy(true);
    setMessage(null);
    try {
      await step();
    } catch (failure) {
      if (alive.current) actions.showError(shortFailureText(failure, fallback));
    }
    if (alive.current) setBusy(false);
  };

  const refresh = () =>
    busyStep(async () => {
      const info = await api.readDiagnosticInfo();
      if (alive.current) setDiagnostics(info);
    }, t.errors.updateRuntime);

  const copy = () =>
    busyStep(async () => {
      let info = latest.current;
      if (!info) {
        info = await api.readDiagnosticInfo();
        if (alive.current) setDiagnostics(info);
      }
      await copyText(updateFailure ? `${info.report}\nupdate check: ${updateFailure}` : info.report);
      if (alive.current) setMessage(t.settings.diagnosticsCopied);
    }, t.errors.writeClipboard);

  const openLogs = () => busyStep(() => api.openLogDirectory(), t.errors.updateRuntime);

  return (
    <article class="card" data-card="diagnostics">
      <div class="card-title-row">
        <h3 class="card-title">{t.settings.diagnostics}</h3>
        <button type="button" class="button" data-action="refresh-diagnostics" disabled={busy} onClick={() => void refresh()}>
          {busy ? t.common.refreshing : t.common.refresh}
        </button>
      </div>
      <p class="muted">{t.settings.diagnosticsCopy}</p>
      <dl class="info-list">
        <dt>{t.settings.peers}</dt>
        <dd data-figure="peers">{diagnostics ? diagnostics.peerCount : peerCount}</dd>
        <dt>{t.settings.logDirectory}</dt>
        <dd data-figure="log-dir">{diagnostics?.logDir || '--'}</dd>
      </dl>
      {diagnostics ? <p class="muted" data-line="diagnostics-hints">{diagnosticsHintText(t, diagnostics)}</p> : null}
      <div class="button-row">
        <button type="button" class="button" data-action="copy-diagnostics" disabled={busy} onClick={() => void copy()}>
          {t.settings.copyDiagnostics}
        </button>
        <button
          type="button"
          class="button"
          data-action="open-logs"
          disabled={busy || !inDesktopShell()}
          onClick={() => void openLogs()}
        >
          {t.settings.openLogDirectory}
        </button>
      </div>
      {message !== null ? <p class="diagnostics-message">{message}</p> : null}
    </article>
  );
}
