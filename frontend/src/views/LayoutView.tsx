// The layout tab's frame; the editor itself comes with the layout editor.

import type { TextTable } from '../texts';
import { PageHeading } from './PageHeading';

export function LayoutView({ t, saving }: { t: TextTable; saving: boolean }) {
  return (
    <section class="view-section" data-view="layout">
      <PageHeading eyebrow={t.layout.eyebrow} title={t.layout.title}>
        <span class={saving ? 'status-pill saving' : 'status-pill'}>{saving ? t.common.saving : t.common.synced}</span>
      </PageHeading>
    </section>
  );
}
