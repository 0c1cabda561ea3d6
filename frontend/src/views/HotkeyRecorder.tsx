// A button that shows a stored hotkey as key caps and, while recording, turns the next key press
// that names a hotkey into one. A press, a focus move outside it or leaving the window ends the
// recording without a change.

import { useEffect, useRef } from 'preact/hooks';
import { hotkeyCaps, hotkeyFromKeyPress, type MetaKeyName } from '../hotkeys';

export function HotkeyRecorder(props: {
  hotkey: string;
  platform: string;
  meta: MetaKeyName;
  recording: boolean;
  recordingText: string;
  label: string;
  onToggle(): void;
  onRecorded(hotkey: string): void;
  onCancel(): void;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    if (!props.recording) return;
    // The listeners go with the next effect run; until then a recording that ended ignores presses.
    const onKey = (event: KeyboardEvent) => {
      if (!latest.current.recording) return;
      const hotkey = hotkeyFromKeyPress(event, latest.current.meta);
      if (hotkey === null) return;
      event.preventDefault();
      event.stopPropagation();
      latest.current.onRecorded(hotkey);
    };
    const outside = (event: Event) => {
      if (!latest.current.recording) return;
      const target = event.target as Node | null;
      if (button.current && target && button.current.contains(target)) return;
      latest.current.onCancel();
    };
    const onBlur = () => latest.current.recording && latest.current.onCancel();
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('focusin', outside, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', outside, true);
      document.removeEventListener('focusin', outside, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [props.recording]);

  return (
    <button
      type="button"
      ref={button}
      class={props.recording ? 'hotkey-recorder recording' : 'hotkey-recorder'}
      aria-pressed={props.recording}
      aria-label={props.label}
      onClick={props.onToggle}
    >
      {props.recording ? (
        props.recordingText
      ) : (
        <span class="key-caps">
          {hotkeyCaps(props.hotkey, props.platform).map((cap, index) => (
            <kbd key={index}>{cap}</kbd>
          ))}
        </span>
      )}
    </button>
  );
}
