// The settings tab: the role card and the configuration card's language and theme rows. The other
// cards come with the settings view.

import type { PageActions, UpdateActions } from '../App';
import { APP_VERSION } from '../constants';
import { inDesktopShell } from '../shell/shell';
import { badgeText, isBusy, isDismissed, latestVersionShown, type UpdateFlow } from '../update';
import type { AppSnapshot, Language, ThemeMode } from '../shell/types';
import type { TextTable } from '../texts';
import { PageHeading } from './PageHeading';
import { PortField } from './PortField';
import { applyPortEdit } from '../port';

interface Choice<T extends string> {
  value: T;
  label: string;
}

function Segmented<T extends string>(props: {
  label: string;
  choices: Choice<T>[];
  current: T;
  onChoose(value: T): void;
}) {
  return (
    <div class="setting-row">
      <span class="setting-label">{props.label}</span>
      <div class="segmented" role="group" aria-label={props.label}>
        {props.choices.map((choice) => (
          <button
            type="button"
            key={choice.value}
            class={choice.value === props.current ? 'segment active' : 'segment'}
            aria-pressed={choice.value === props.current}
            onClick={() => props.onChoose(choice.value)}
          >
            {choice.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export interface SettingsViewProps {
  t: TextTable;
  appState: AppSnapshot;
  actions: PageActions;
  autostartEnabled: boolean;
  portableMode: boolean;
  updateFlow: UpdateFlow;
  updateActions: UpdateActions;
}

function UpdateCard({ t, flow, actions, portableMode }: {
  t: TextTable;
  flow: UpdateFlow;
  actions: UpdateActions;
  portableMode: boolean;
}) {
  const busy = isBusy(flow);
  const latest = latestVersionShown(flow, APP_VERSION);
  const copy = portableMode
    ? t.settings.portableUpdateCopy
    : inDesktopShell()
      ? t.settings.updatesCopy
      : t.settings.updatesBrowserCopy;
  const badgeClass = flow.state === 'available' ? 'good' : flow.state === 'error' ? 'bad' : '';
  return (
    <article class="card update-card" data-card="updates" data-update-state={flow.state}>
      <div class="card-title-row">
        <h3 class="card-title">{t.settings.updates}</h3>
        <span class={`update-status ${badgeClass}`.trim()}>{badgeText(flow, t)}</span>
      </div>
      <p class="muted">{copy}</p>
      <dl class="info-list">
        <dt>{t.settings.currentVersion}</dt>
        <dd data-version="current">v{APP_VERSION}</dd>
        <dt>{t.settings.latestVersion}</dt>
        <dd data-version="latest">{latest !== null ? `v${latest}` : '--'}</dd>
      </dl>
      {flow.message !== null ? (
        <p class={flow.state === 'error' ? 'update-message error' : 'update-message'}>{flow.message}</p>
      ) : null}
      <div class="button-row">
        <button type="button" class="button" data-update-action="check" disabled={busy} onClick={actions.check}>
          {flow.state === 'checking' ? t.settings.checkingUpdate : t.settings.checkUpdate}
        </button>
        <button
          type="button"
          class="button primary"
          data-update-action="install"
          disabled={!flow.info || busy}
          onClick={actions.install}
        >
          {flow.state === 'installing' ? t.settings.installingUpdate : t.settings.installUpdate}
        </button>
        {flow.info ? (
          <button
            type="button"
            class="button"
            data-update-action="dismiss"
            disabled={isDismissed(flow) || busy}
            onClick={actions.dismiss}
          >
            {t.settings.dismissUpdate}
          </button>
        ) : null}
        <button
          type="button"
          class="button"
          data-update-action="releases"
          disabled={flow.state === 'installing'}
          onClick={actions.openReleases}
        >
          {t.settings.openReleases}
        </button>
      </div>
    </article>
  );
}

export function SettingsView(props: SettingsViewProps) {
  const { t, appState, actions, autostartEnabled } = props;
  const layout = appState.layout;
  const role = layout.machineRole === 'client' ? 'client' : 'server';
  return (
    <section class="view-section" data-view="settings">
      <PageHeading eyebrow={t.settings.eyebrow} title={t.settings.title} subtitle={t.settings.subtitle} />
      <div class="settings-grid">
        <div class="settings-column">
          <article class="card">
            <h3 class="card-title">{t.settings.roleTitle}</h3>
            <div class="segmented" role="group" aria-label={t.settings.roleTitle}>
              {(['server', 'client'] as const).map((value) => (
                <button
                  type="button"
                  key={value}
                  class={value === role ? 'segment active' : 'segment'}
                  aria-pressed={value === role}
                  onClick={() => actions.chooseRole(value)}
                >
                  {t.roles[value]}
                </button>
              ))}
            </div>
            <p class="muted">{t.settings.roleCopy}</p>
          </article>
          <article class="card" data-card="transport">
            <h3 class="card-title">{t.settings.transport}</h3>
            <p class="muted">{t.settings.transportCopy}</p>
            <Segmented<'auto' | 'fixed'>
              label={t.settings.portMode}
              choices={[
                { value: 'auto', label: t.settings.autoPort },
                { value: 'fixed', label: t.settings.fixedPort },
              ]}
              current={layout.transportPortMode}
              onChoose={(transportPortMode) => actions.edit((current) => ({ ...current, transportPortMode }))}
            />
            <div class="setting-row">
              <label class="setting-label" for="settings-port">
                {t.settings.portValue}
              </label>
              <PortField
                id="settings-port"
                port={layout.transportPort}
                placeholder={t.settings.portPlaceholder}
                onCommit={(value) => actions.edit((current) => applyPortEdit(current, value))}
              />
            </div>
          </article>
          <article class="card">
            <h3 class="card-title">{t.settings.appearanceTitle}</h3>
            <Segmented<Language>
              label={t.settings.language}
              choices={[
                { value: 'cn', label: t.settings.simplifiedChinese },
                { value: 'en', label: t.settings.english },
              ]}
              current={layout.language}
              onChoose={(language) => actions.edit((current) => ({ ...current, language }))}
            />
            <Segmented<ThemeMode>
              label={t.settings.theme}
              choices={[
                { value: 'system', label: t.settings.system },
                { value: 'dark', label: t.settings.dark },
                { value: 'light', label: t.settings.light },
              ]}
              current={layout.themeMode}
              onChoose={(themeMode) => actions.edit((current) => ({ ...current, themeMode }))}
            />
            <div class="setting-row">
              <span class="setting-label">{t.settings.autostart}</span>
              <span class="setting-value" data-autostart={autostartEnabled ? 'on' : 'off'}>
                {autostartEnabled ? t.settings.autostartOn : t.settings.autostartOff}
              </span>
            </div>
          </article>
        </div>
        <div class="settings-column">
          <UpdateCard t={t} flow={props.updateFlow} actions={props.updateActions} portableMode={props.portableMode} />
        </div>
      </div>
    </section>
  );
}
