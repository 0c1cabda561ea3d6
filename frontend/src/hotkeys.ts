// Hotkey texts: recording one from a key press, normalising, and showing it as key caps.

import { mentionsWindows, windowsOrLinux } from './platform';

export type MetaKeyName = 'command' | 'win' | 'meta';

// The local platform text (lower case) decides the meta key's name and how caps are written.
export function metaKeyName(platform: string): MetaKeyName {
  const text = platform.toLowerCase();
  if (text.includes('mac') || text.includes('darwin')) return 'command';
  if (mentionsWindows(text)) return 'win';
  return 'meta';
}

export function usesTextKeyCaps(platform: string): boolean {
  return windowsOrLinux(platform);
}

export function normalizeHotkey(text: string): string {
  const normalized = text.trim().toLowerCase().replace(/\s+/g, '');
  return normalized === '' ? 'alt+shift+k' : normalized;
}

const MODIFIER_KEYS = new Set([
  'alt', 'altgraph', 'cmd', 'command', 'control', 'ctrl', 'meta', 'os', 'shift', 'super', 'win', 'windows',
]);

const CODE_NAMES: Record<string, string> = {
  Space: 'space',
  Tab: 'tab',
  Enter: 'enter',
  NumpadEnter: 'enter',
  Escape: 'escape',
  ScrollLock: 'scrolllock',
  ArrowUp: 'up',
  ArrowDown: 'down',
  ArrowLeft: 'left',
  ArrowRight: 'right',
};

const KEY_NAMES: Record<string, string> = {
  ' ': 'space',
  space: 'space',
  spacebar: 'space',
  tab: 'tab',
  enter: 'enter',
  return: 'enter',
  esc: 'escape',
  escape: 'escape',
  scrolllock: 'scrolllock',
  scroll: 'scrolllock',
  scrlk: 'scrolllock',
  arrowup: 'up',
  up: 'up',
  arrowdown: 'down',
  down: 'down',
  arrowleft: 'left',
  left: 'left',
  arrowright: 'right',
  right: 'right',
};

const FUNCTION_KEY = /^f([1-9]|1[0-9]|2[0-4])$/;

function keyName(code: string, key: string): string | null {
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1].toLowerCase();
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  match = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (match) return `f${match[1]}`;
  if (code in CODE_NAMES) return CODE_NAMES[code];
  const lower = key.toLowerCase();
  if (/^[a-z0-9]$/.test(lower) || FUNCTION_KEY.test(lower)) return lower;
  return KEY_NAMES[lower] ?? null;
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// The hotkey text one key press gives, or null when the recorder should keep waiting.
export function hotkeyFromKeyPress(press: KeyPress, meta: MetaKeyName): string | null {
  if (press.key === 'Backspace' || press.key === 'Delete') return 'disabled';
  if (MODIFIER_KEYS.has(press.key.toLowerCase())) return null;
  const name = keyName(press.code, press.key);
  if (name === null) return null;
  const anyModifier = press.ctrlKey || press.altKey || press.shiftKey || press.metaKey;
  if (!anyModifier && !FUNCTION_KEY.test(name) && name !== 'scrolllock') return null;
  const parts: string[] = [];
  if (press.ctrlKey) parts.push('ctrl');
  if (press.altKey) parts.push('alt');
  if (press.shiftKey) parts.push('shift');
  if (press.metaKey) parts.push(meta);
  parts.push(name);
  return parts.join('+');
}

const META_WORDS = new Set(['cmd', 'command', 'meta', 'os', 'super', 'win', 'windows']);

const TEXT_CAPS: Record<string, [string, string]> = {
  command: ['Meta', '⌘'],
  cmd: ['Meta', '⌘'],
  meta: ['Meta', '⌘'],
  shift: ['Shift', '⇧'],
  alt: ['Alt', '⌥'],
  option: ['Alt', '⌥'],
  control: ['Ctrl', '⌃'],
  ctrl: ['Ctrl', '⌃'],
  win: ['Win', 'Win'],
  windows: ['Win', 'Win'],
  space: ['Space', 'Space'],
  enter: ['Enter', 'Enter'],
  escape: ['Esc', 'Esc'],
  up: ['↑', '↑'],
  down: ['↓', '↓'],
  left: ['←', '←'],
  right: ['→', '→'],
  disabled: ['Off', 'Off'],
};

// The key caps of a stored hotkey text.
export function hotkeyCaps(hotkey: string, platform: string): string[] {
  const meta = metaKeyName(platform);
  const text = usesTextKeyCaps(platform);
  return hotkey
    .trim()
    .toLowerCase()
    .replace(/\s+/g, '')
    .split('+')
    .filter((part) => part !== '')
    .map((part) => (META_WORDS.has(part) ? meta : part))
    .map((part) => {
      const caps = TEXT_CAPS[part];
      if (caps) return text ? caps[0] : caps[1];
      return part.toUpperCase();
    });
}
