// Text that must be UTF-8 (logs, error texts, status files) made from bytes that may not be.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, as a lossy decoder would.
std::string lossy_utf8(std::string_view bytes);

// Text another program or host chose, made safe to write into a log line or an error text: valid
// UTF-8 (as lossy_utf8), with a backslash doubled and every control character (C0, DEL, C1, the line
// and paragraph separators) written as "\u{hex}", so that it can never start a line of its own.
// With `quote` set, '"' is escaped too and the result is put in double quotes.
std::string escaped_text(std::string_view bytes, bool quote = false);

}  // namespace velto
