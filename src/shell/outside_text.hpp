// Text that comes from outside the program (a server's answer, a curl error) as it may appear in an
// error, the log or the diagnostics: valid UTF-8, at most kOutsideTextLimit characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::shell {

inline constexpr std::size_t kOutsideTextLimit = 200;

// The text cut after kOutsideTextLimit characters, at a character boundary.
std::string cut_outside_text(std::string_view text);

}  // namespace velto::shell
