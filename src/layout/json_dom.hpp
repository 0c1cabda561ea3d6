// Private to the layout module: parsing JSON text into a value that keeps a key given twice as two
// members (nlohmann keeps only the last), so that the record readers can refuse duplicates.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "layout/json.hpp"

namespace velto::layout::detail {

// One JSON value and nothing but whitespace after it; a byte-order mark fails.
Result<Json> parse_keeping_duplicates(std::string_view text);

}  // namespace velto::layout::detail
