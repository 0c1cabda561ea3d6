#include "common/outside_text.hpp"

#include "common/utf8.hpp"

namespace velto {

std::string cut_outside_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::size_t characters = 0;
  std::size_t keep = 0;  // the bytes of the first kOutsideTextLimit - 1 characters
  for (std::size_t at = 0; at < valid.size(); ++at) {
    if ((static_cast<unsigned char>(valid[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (++characters == kOutsideTextLimit) keep = at;
  }
  if (characters <= kOutsideTextLimit) return valid;
  return valid.substr(0, keep) + "…";
}

}  // namespace velto
