// The catcher window on X11: an override-redirect window that takes XDND (version 5) drops, run by
// a thread with its own display connection. Show and hide arrive as commands on a queue the thread
// polls. The first position of a drag offering text/uri-list has its list read (converting
// XdndSelection before any drop) and is answered with a refusal; the catcher then cancels the
// source's drag by injected Escape and left-button release (XTest). Root coordinates are the
// physical pixels the catcher is armed with.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "windows_drop_catcher/catcher.hpp"

namespace velto::drop_catcher {

class X11CatcherWindow;

// Starts the window thread on the display ("" = $DISPLAY) and attaches it to the catcher once
// the window exists ("edge catcher: ready"); it runs until the returned object is dropped. Fails
// (with the catcher left without a window) when the display, the window or XTest is not there.
Result<std::shared_ptr<X11CatcherWindow>> start_x11_drop_catcher(EdgeDropCatcher& catcher,
                                                                const std::string& display_name);

}  // namespace velto::drop_catcher
