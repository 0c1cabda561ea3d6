// The page's bridge messages: JSON text from the web view. A message that reads names a command and
// carries an object of arguments.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/page_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  auto read = read_bridge_message(parsed);
  if (!read) return 0;
  if (read->command.empty() || !read->args.is_object()) std::abort();
  (void)is_shell_operation(read->command);
  return 0;
}
