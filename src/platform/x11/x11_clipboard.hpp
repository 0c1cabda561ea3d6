// The CLIPBOARD selection through raw Xlib, on a thread of its own with its own connection. As
// owner it serves TARGETS, TIMESTAMP, UTF8_STRING, TEXT, STRING, "text/plain;charset=utf-8",
// image/png and image/bmp from stored bytes, switching to INCR above the server's request size.
// As reader it converts under a time-out (INCR included) while it keeps serving its own content.
// XFixes reports every owner change, which advances the generation.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"

namespace velto::platform::x11 {

struct X11ClipboardSettings {
  // How long a conversion, or the wait for one INCR chunk, may take.
  std::chrono::milliseconds read_timeout{1000};
  // Largest content read from another owner.
  std::size_t max_read_bytes = 96u << 20;
  // Contents above this many bytes (and above the server's request size) are served with INCR.
  std::size_t incr_threshold = 256u << 10;
};

// `display_name` empty means $DISPLAY. Without a display every operation fails with the
// "not supported" text.
std::unique_ptr<ClipboardFacility> make_x11_clipboard(std::string display_name, X11ClipboardSettings settings = {});

}  // namespace velto::platform::x11
