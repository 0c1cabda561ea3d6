// The colours of the main window's frame, chosen from the page's theme. Pure: the GTK shell applies
// them through GTK's dark preference and a style sheet on the window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::shell {

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct WindowPalette {
  bool dark = false;  // the dark preference of the toolkit
  Rgb caption;
  Rgb text;
  Rgb border;
  bool operator==(const WindowPalette&) const = default;
};

// The dark palette for "dark" in any ASCII letter case, the light one for every other text.
WindowPalette window_palette(std::string_view theme);

// "#rrggbb".
std::string css_colour(Rgb colour);

// The style sheet that colours a window with the palette (background, text and its border).
std::string window_palette_css(const WindowPalette& palette);

}  // namespace velto::shell
