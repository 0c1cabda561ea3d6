#include "shell/outside_text.hpp"

namespace velto::shell {

std::string cut_outside_text(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == kOutsideTextLimit) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

}  // namespace velto::shell
