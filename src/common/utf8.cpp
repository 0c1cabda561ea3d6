/*
 * Turns bytes of unknown origin into valid UTF-8 and, building on that, into text whose control
 * characters are spelled out. escaped_text runs its input through lossy_utf8 first, so its own
 * scan can recognise a character by its leading bytes. Both go forward once and return a new
 * string.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace velto {

std::string lossy_utf8(std::string_view bytes) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = at(i);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 1) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t valid = 1;
    if (len > 0) {
      // The second byte has a narrower range after some lead bytes: E0 and F0 would otherwise
      // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (b < 0xC2 || b > 0xF4) len = 0;
      while (len > 0 && valid < len && i + valid < bytes.size()) {
        std::uint8_t c = at(i + valid);
        if (valid == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        ++valid;
      }
    }
    if (len > 0 && valid == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Skips the lead byte and the continuation bytes that fitted: E2 82 41 gives one U+FFFD,
      // then 41 is read afresh. At least 1, so the loop advances.
      i += valid;
    }
  }
  return out;
}

std::string escaped_text(std::string_view bytes, bool quote) {
  const std::string valid = lossy_utf8(bytes);
  std::string out;
  out.reserve(valid.size() + (quote ? 2 : 0));
  if (quote) out += '"';
  auto escape = [&out](unsigned code) {
    char text[16];
    std::snprintf(text, sizeof text, "\\u{%x}", code);
    out += text;
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(valid[i]);
    if (b == '\\' || (quote && b == '"')) {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7f) {
      escape(b);
    } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<std::uint8_t>(valid[i + 1]) <= 0x9F) {
      escape(static_cast<std::uint8_t>(valid[++i]));  // U+0080 to U+009F
    } else if (b == 0xE2 && i + 2 < valid.size() && static_cast<std::uint8_t>(valid[i + 1]) == 0x80 &&
               (static_cast<std::uint8_t>(valid[i + 2]) == 0xA8 || static_cast<std::uint8_t>(valid[i + 2]) == 0xA9)) {
      escape(0x2000u + static_cast<std::uint8_t>(valid[i + 2]) - 0x80u);  // U+2028, U+2029
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  if (quote) out += '"';
  return out;
}

}  // namespace velto
