// Text that must be UTF-8 (logs, error texts, status files) made from bytes that may not be.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, as a lossy decoder would.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velto
