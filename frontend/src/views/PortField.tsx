// The discovery port field. What is typed stays in the field; the port is stored when the field loses
// the focus or on Enter, so the digits typed on the way (5, 50, 500) never reach the layout and the
// runtime restarts once.

import { useState } from 'preact/hooks';

export function PortField(props: {
  id: string;
  port: number;
  placeholder: string;
  onCommit(fieldValue: string): void;
}) {
  // What is typed, and the stored port it was typed over: a stored port that changes meanwhile (a
  // save's answer) replaces it.
  const [typed, setTyped] = useState<{ text: string; over: number } | null>(null);
  const draft = typed !== null && typed.over === props.port ? typed.text : null;

  const commit = () => {
    if (draft === null) return;
    setTyped(null);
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
      onInput={(event) => setTyped({ text: (event.currentTarget as HTMLInputElement).value, over: props.port })}
      onBlur={commit}
      onKeyDown={(event) => {
        if (event.key === 'Enter') commit();
      }}
    />
  );
}
