import { describe, expect, it } from 'vitest';
import { hotkeyCaps, hotkeyFromKeyPress, metaKeyName, normalizeHotkey, usesTextKeyCaps, type KeyPress } from './hotkeys';

const press = (key: string, code: string, mods: string = ''): KeyPress => ({
  key,
  code,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('m'),
});

describe('platform rules', () => {
  it.each([
    ['macintel', 'command', false],
    ['darwin', 'command', false],
    ['windows', 'win', true],
    ['win32', 'win', true],
    ['linux', 'meta', true],
    ['linux x86_64', 'meta', true],
    ['', 'meta', false],
  ])('%j: meta is %j, text caps %j', (platform, meta, text) => {
    expect(metaKeyName(platform)).toBe(meta);
    expect(usesTextKeyCaps(platform)).toBe(text);
  });
});

describe('hotkeyFromKeyPress', () => {
  it.each<[string, KeyPress, string, string | null]>([
    ['Backspace turns the shortcut off', press('Backspace', 'Backspace'), 'win', 'disabled'],
    ['Delete turns it off even with modifiers', press('Delete', 'Delete', 'c'), 'win', 'disabled'],
    ['Shift alone waits', press('Shift', 'ShiftLeft', 's'), 'win', null],
    ['AltGraph alone waits', press('AltGraph', 'AltRight', 'a'), 'win', null],
    ['Meta alone waits', press('Meta', 'MetaLeft', 'm'), 'command', null],
    ['K alone waits', press('k', 'KeyK'), 'win', null],
    ['F9 alone', press('F9', 'F9'), 'win', 'f9'],
    ['F24 alone', press('F24', 'F24'), 'win', 'f24'],
    ['ScrollLock alone', press('ScrollLock', 'ScrollLock'), 'win', 'scrolllock'],
    ['Ctrl+Alt+K', press('k', 'KeyK', 'ca'), 'win', 'ctrl+alt+k'],
    ['Win+Shift+Left', press('ArrowLeft', 'ArrowLeft', 'sm'), 'win', 'shift+win+left'],
    ['Cmd+Shift+digit from the code, not the shifted key', press('#', 'Digit3', 'sm'), 'command', 'shift+command+3'],
    ['letter from the code on another keyboard layout', press('ф', 'KeyA', 'c'), 'meta', 'ctrl+a'],
    ['NumpadEnter', press('Enter', 'NumpadEnter', 'a'), 'win', 'alt+enter'],
    ['Space by code', press(' ', 'Space', 'c'), 'win', 'ctrl+space'],
    ['unknown code falls back to the key: spacebar', press('Spacebar', '', 'c'), 'win', 'ctrl+space'],
    ['unknown code falls back to the key: return', press('Return', 'Unidentified', 'a'), 'win', 'alt+enter'],
    ['unknown code falls back to the key: scroll', press('Scroll', ''), 'win', 'scrolllock'],
    ['unknown code falls back to the key: esc', press('Esc', '', 'c'), 'win', 'ctrl+escape'],
    ['unknown code falls back to the key: up', press('Up', '', 'a'), 'win', 'alt+up'],
    ['unknown code falls back to the key: f12', press('F12', ''), 'win', 'f12'],
    ['a key without a name', press('PageDown', 'PageDown', 'c'), 'win', null],
    ['F25 has no name', press('F25', 'F25', 'c'), 'win', null],
  ])('%s', (_name, keyPress, meta, hotkey) => {
    expect(hotkeyFromKeyPress(keyPress, meta as 'win' | 'command' | 'meta')).toBe(hotkey);
  });
});

describe('hotkey texts', () => {
  it.each([
    ['  Alt + Shift + K ', 'alt+shift+k'],
    ['', 'alt+shift+k'],
    ['   ', 'alt+shift+k'],
    ['CTRL+F9', 'ctrl+f9'],
  ])('normalizeHotkey(%j) is %j', (text, normalized) => {
    expect(normalizeHotkey(text)).toBe(normalized);
  });

  it.each<[string, string, string[]]>([
    ['shift+win+left', 'windows', ['Shift', 'Win', '←']],
    ['super+k', 'windows', ['Win', 'K']],
    ['meta+k', 'windows', ['Win', 'K']],
    ['ctrl+alt+k', 'macintel', ['⌃', '⌥', 'K']],
    ['cmd+shift+space', 'macintel', ['⌘', '⇧', 'Space']],
    ['win+enter', 'macintel', ['⌘', 'Enter']],
    ['option+escape', 'macintel', ['⌥', 'Esc']],
    ['super+k', 'linux', ['Meta', 'K']],
    ['Control + Alt + Down', 'linux', ['Ctrl', 'Alt', '↓']],
    ['disabled', 'linux', ['Off']],
    ['alt++up', 'linux', ['Alt', '↑']],
    ['ctrl+f9', 'unknown', ['⌃', 'F9']],
    ['', 'linux', []],
  ])('caps of %j on %j', (hotkey, platform, caps) => {
    expect(hotkeyCaps(hotkey, platform)).toEqual(caps);
  });
});
