// What the root view hands the header and the views: the tab shown, and the operations on the page's
// state and on updates. The views import these types; App imports the views.

import type { LayoutState } from './shell/types';

export type Tab = 'layout' | 'devices' | 'settings';

export interface PageActions {
  edit(change: (layout: LayoutState) => LayoutState): void;
  // Changes the held layout without saving it (a screen being dragged).
  hold(change: (layout: LayoutState) => LayoutState): void;
  chooseRole(role: 'server' | 'client'): void;
  showError(message: string | null): void;
  setNotice(notice: string | null): void;
}

export interface UpdateActions {
  check(): void;
  install(): void;
  dismiss(): void;
  openReleases(): void;
}
