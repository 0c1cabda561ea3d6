// The drag source on X11: an XDND (version 5) drag from a window of velto's own that offers the
// session's files as text/uri-list, following the pointer by polling it (a held button belongs to
// whichever window it was pressed over, so no grab is taken), and answering the target's request
// for the list only once every file is complete.
#pragma once

#include <memory>
#include <string>

#include "windows_drag/drag_source.hpp"

namespace velto::windows_drag {

// The X11 platform of the drag source on the display ("" = $DISPLAY).
std::unique_ptr<DragPlatform> make_x11_drag_platform(const std::string& display_name);

}  // namespace velto::windows_drag
