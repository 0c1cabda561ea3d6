// Text that comes from outside the program (a release manifest's field, a server's answer, a curl
// error, a file name inside a package) as it may appear in an error or on the update card: valid
// UTF-8, at most kOutsideTextLimit characters, a cut one ending in "…".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

inline constexpr std::size_t kOutsideTextLimit = 200;

std::string cut_outside_text(std::string_view text);

}  // namespace velto
