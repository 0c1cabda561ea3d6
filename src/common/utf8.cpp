#include "common/utf8.hpp"

#include <cstdint>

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
      i += valid;
    }
  }
  return out;
}

}  // namespace velto
