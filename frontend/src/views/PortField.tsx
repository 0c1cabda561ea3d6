// The discovery port field. What is typed stays in the field; the port is stored when the field loses
// the focus or on Enter, so the digits typed on the way (5, 50, 500) never reach the layout and the
// runtime restarts once.

import { useEffect, useState } from 'preact/hooks';

export function PortField(props: {
  id: string;
  port: number;
  placeholder: string;
  onCommit(fieldValue: string): void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  // A stored port that changes (a save's answer, a poll) shows once nothing is being typed.
  useEffect(() => setDraft(null), [props.port]);

  const commit = () => {
    if (draft === null) return;
    setDraft(null);
    props.onCommit(draft);
  };

  return (
    <input
      id={props.id}
      class="text-input port-input"
      type="number"
      min={1024}
      max={65535}
      inputMode="numeric"
      placeholder={props.placeholder}
      value={draft ?? String(props.port)}
      onInput={(event) => setDraft((event.currentTarget as HTMLInputElement).value)}
      onBlur={commit}
      onKeyDown={(event) => {
        if (event.key === 'Enter') commit();
      }}
    />
  );
}
