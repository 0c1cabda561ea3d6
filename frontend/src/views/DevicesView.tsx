// The devices tab's frame; the device list and pairing come with the devices view.

import type { TextTable } from '../texts';
import { PageHeading } from './PageHeading';

export function DevicesView({ t }: { t: TextTable }) {
  return (
    <section class="view-section" data-view="devices">
      <PageHeading eyebrow={t.devices.eyebrow} title={t.devices.title} subtitle={t.devices.subtitle} />
    </section>
  );
}
