// The main view's header: brand with the running and online counts, the tabs, the runtime button.

import type { Tab } from '../page-types';
import type { TextTable } from '../texts';
import { updateAvailableText } from '../texts';

export interface HeaderProps {
  t: TextTable;
  role: 'server' | 'client';
  running: boolean;
  // The line under the name: role, running state, and the online devices or the controller.
  subtitle: string;
  tabs: Tab[];
  currentTab: Tab;
  onTab(tab: Tab): void;
  runtimeBusy: boolean;
  onRuntime(): void;
  // The version of an update that is known and not dismissed.
  updateVersion?: string | null;
}

export function Header(props: HeaderProps) {
  const { t } = props;
  const runtimeLabel = props.runtimeBusy ? t.common.pending : props.running ? t.common.stop : t.common.start;
  const runtimeClass = props.runtimeBusy ? 'busy' : props.running ? 'running' : 'stopped';
  return (
    <header class="app-header">
      <div class="brand">
        <span class="brand-badge">ve</span>
        <div class="brand-text">
          <div class="brand-line">
            <span class="brand-name">Velto</span>
            {props.updateVersion ? (
              <button
                type="button"
                class="update-badge"
                title={updateAvailableText(t, props.updateVersion)}
                aria-label={updateAvailableText(t, props.updateVersion)}
                onClick={() => props.onTab('settings')}
              >
                <svg viewBox="0 0 12 12" aria-hidden="true">
                  <path d="M6 2v6M3.5 5.5 6 8l2.5-2.5M3 10h6" />
                </svg>
              </button>
            ) : null}
          </div>
          <div class="brand-subtitle">{props.subtitle}</div>
        </div>
      </div>
      <div class="header-actions">
        <nav class="tab-bar" aria-label="velto sections">
          {props.tabs.map((tab) => (
            <button
              type="button"
              key={tab}
              class={tab === props.currentTab ? 'tab active' : 'tab'}
              aria-current={tab === props.currentTab ? 'page' : undefined}
              onClick={() => props.onTab(tab)}
            >
              {t.tabs[tab]}
            </button>
          ))}
        </nav>
        <button
          type="button"
          class={`runtime-button ${runtimeClass}`}
          title={runtimeLabel}
          aria-label={runtimeLabel}
          disabled={props.runtimeBusy}
          onClick={props.onRuntime}
        >
          <svg viewBox="0 0 16 16" aria-hidden="true">
            {props.running && !props.runtimeBusy ? (
              <rect x="4" y="4" width="8" height="8" rx="2" />
            ) : (
              <path d="M5 3.5v9l7.5-4.5z" />
            )}
          </svg>
        </button>
      </div>
    </header>
  );
}
