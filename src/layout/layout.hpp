// The shared data model and layout store:
// - records.hpp: LayoutState, Device, Screen, PairedController, ModifierMap, ScreenSwitchHotkeys;
// - json.hpp: their compact and indented JSON forms and the readers of text and values;
// - ids.hpp: random values, cluster ids, pairing codes, now_ms, slugs, peer ids, the machine name;
// - hotkey.hpp: the hotkey words;
// - default_layout.hpp: the default layout of this machine, the screens of a peer;
// - normalize.hpp: normalising a stored layout;
// - store.hpp: layout.json, the live and default layouts, reload and save.
#pragma once

#include "layout/default_layout.hpp"
#include "layout/hotkey.hpp"
#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "layout/normalize.hpp"
#include "layout/records.hpp"
#include "layout/store.hpp"
