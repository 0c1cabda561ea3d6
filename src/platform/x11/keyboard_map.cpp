/*
 * Keeps a client-side copy of the X server's keymap together with the current group and modifiers,
 * so that keycodes are turned into keysyms without asking the server each time. The constructor
 * subscribes to XKB notices and reads both; handle_event() then updates the state from the notice
 * itself and fetches the keymap anew when it changed. Events must therefore be passed in for the
 * answers to stay current. Without XKB no map is loaded and lookups give 0.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include "platform/x11/keyboard_map.hpp"

namespace velto::platform::x11 {
namespace {

constexpr unsigned kStateDetails = XkbModifierStateMask | XkbGroupStateMask;
constexpr unsigned kMapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;

}  // namespace

KeyboardMap::KeyboardMap(_XDisplay* display) : display_(display) {
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) {
    xkb_event_ = -1;
    return;
  }
  // Notices are selected before the first read, so a change made in between still arrives as an
  // event.
  XkbSelectEvents(display_, XkbUseCoreKbd, kMapEvents, kMapEvents);
  XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, kStateDetails, kStateDetails);
  load();
  read_state();
}

KeyboardMap::~KeyboardMap() {
  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
}

bool KeyboardMap::handle_event(const _XEvent& event) {
  if (xkb_event_ < 0 || event.type != xkb_event_) return false;
  const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
  switch (xkb.any.xkb_type) {
    case XkbStateNotify:
      group_ = static_cast<unsigned>(xkb.state.group);
      modifiers_ = xkb.state.mods;
      break;
    case XkbMapNotify:
      // Xlib has a keymap cache of its own, which XkbKeysymToModifiers in load() uses, so it is
      // refreshed first.
      XkbRefreshKeyboardMapping(const_cast<XkbMapNotifyEvent*>(&xkb.map));
      load();
      break;
    case XkbNewKeyboardNotify:
      load();
      break;
    default:
      break;
  }
  return true;
}

void KeyboardMap::reload() {
  if (xkb_event_ >= 0) load();
}

void KeyboardMap::load() {
  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
  // This may come back null; the lookups check for that and answer 0.
  xkb_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbVirtualModsMask,
                   XkbUseCoreKbd);
  num_lock_mask_ = XkbKeysymToModifiers(display_, XK_Num_Lock);
  ++loads_;
  // One identity per group, built from the unshifted level, so a group switch needs no new load.
  for (unsigned group = 0; group < identities_.size(); ++group) {
    identities_[group] = key_identity([&](unsigned keycode) { return keysym_in_group(keycode, group, 0); });
  }
}

void KeyboardMap::read_state() {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
  group_ = state.group;
  modifiers_ = state.mods;
}

KeySymValue KeyboardMap::keysym_in_group(unsigned keycode, unsigned group, unsigned level) const {
  // The XKB macros below index the map's arrays without a range check, so the keycode is checked
  // first.
  if (xkb_ == nullptr || xkb_->map == nullptr || keycode < xkb_->min_key_code || keycode > xkb_->max_key_code) {
    return 0;
  }
  const auto code = static_cast<KeyCode>(keycode);
  const unsigned groups = XkbKeyNumGroups(xkb_, code);
  if (groups == 0) return 0;
  // On a key with two groups, group 2 becomes 0 and group 3 becomes 1.
  group %= groups;  // the usual wrap of a group the key does not have
  // Groups of one key can differ in width, so the level is checked after the wrap.
  if (level >= XkbKeyGroupWidth(xkb_, code, group)) return 0;
  return static_cast<KeySymValue>(XkbKeySymEntry(xkb_, code, level, group));
}

KeySymValue KeyboardMap::keysym(unsigned keycode, unsigned level) const { return keysym_in_group(keycode, group_, level); }

KeySymValue KeyboardMap::translate(unsigned keycode) const {
  if (xkb_ == nullptr) return 0;
  unsigned consumed = 0;
  KeySym keysym = NoSymbol;
  // Unlike keysym(), this lets the held modifiers choose the level. The core state packs both
  // values: modifiers 1 with group 1 give 0x2001.
  if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(keycode), XkbBuildCoreState(modifiers_, group_), &consumed,
                           &keysym)) {
    return 0;
  }
  return static_cast<KeySymValue>(keysym);
}

}  // namespace velto::platform::x11
