// The loading screen and the role onboarding.

import type { TextTable } from '../texts';

export function LoadingScreen({ t }: { t: TextTable }) {
  return (
    <section class="centered-screen">
      <div class="panel loading-panel">
        <div class="eyebrow">velto</div>
        <h1>{t.loading.title}</h1>
        <p class="muted">{t.loading.copy}</p>
      </div>
    </section>
  );
}

export function OnboardingScreen({ t, onChoose }: { t: TextTable; onChoose(role: 'server' | 'client'): void }) {
  return (
    <section class="centered-screen">
      <div class="panel onboarding-panel">
        <div class="eyebrow">{t.onboarding.eyebrow}</div>
        <h1 class="onboarding-title">{t.onboarding.title}</h1>
        <p class="muted">{t.onboarding.copy}</p>
        <div class="role-cards">
          <button type="button" class="role-card" data-role="server" onClick={() => onChoose('server')}>
            <span class="role-label">Server</span>
            <span class="role-title">{t.onboarding.serverTitle}</span>
            <span class="role-copy">{t.onboarding.serverCopy}</span>
          </button>
          <button type="button" class="role-card" data-role="client" onClick={() => onChoose('client')}>
            <span class="role-label">Client</span>
            <span class="role-title">{t.onboarding.clientTitle}</span>
            <span class="role-copy">{t.onboarding.clientCopy}</span>
          </button>
        </div>
      </div>
    </section>
  );
}
