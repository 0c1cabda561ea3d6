/*
 * Picks one of two fixed palettes for a theme name and renders a palette as a GTK style sheet,
 * keeping no state between calls.
 */
#include "shell/window_chrome.hpp"

#include <cstdio>

namespace velto::shell {
namespace {

bool equals_ascii_case_insensitive(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only `text` is folded, so `word` must be given in lower case: "DARK" matches the word
    // "dark".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

WindowPalette window_palette(std::string_view theme) {
  if (equals_ascii_case_insensitive(theme, "dark")) {
    return {.dark = true, .caption = {24, 24, 27}, .text = {244, 244, 245}, .border = {63, 63, 70}};
  }
  return {.dark = false, .caption = {251, 251, 252}, .text = {24, 23, 31}, .border = {212, 212, 216}};
}

std::string css_colour(Rgb colour) {
  // Room for "#", six digits and the closing NUL. Each byte prints as exactly two digits, so {24,
  // 24, 27} gives "#18181b".
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

std::string window_palette_css(const WindowPalette& palette) {
  return "window.velto-main { background-color: " + css_colour(palette.caption) +
         "; color: " + css_colour(palette.text) + "; border: 1px solid " + css_colour(palette.border) + "; }\n";
}

}  // namespace velto::shell
