// Identifiers, slugs, random values, the clock, this machine's name and the portable marker.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/machine_name.hpp"
#include "platform/random.hpp"

namespace velto::layout {

// 2·n lower-case hexadecimal digits from the system's generator; fails when the generator fails
// (a guessable secret is worse than an error).
Result<std::string> random_hex(std::size_t byte_count, platform::RandomSource& random = platform::system_random());
// "cluster-" and 32 hexadecimal digits.
Result<std::string> new_cluster_id(platform::RandomSource& random = platform::system_random());
// Six decimal digits: 4 random bytes as an unsigned number, modulo 1,000,000.
Result<std::string> random_pairing_code(platform::RandomSource& random = platform::system_random());
// The six-digit text of a number: 42 gives "000042".
std::string pairing_code_from(std::uint32_t value);

// Milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t now_ms(const platform::Clock& clock = platform::system_clock());

// Appends one character per Unicode scalar: A-Z lower-cased, a-z and 0-9 kept, anything else "-".
void slugify(std::string_view text, std::string& out);
// Trimmed, slugified, "-" removed at both ends; may be empty.
std::string make_slug(std::string_view text);

// The layout id of a discovered peer, from its announced id, name and ip; never empty.
std::string peer_device_id(std::string_view id, std::string_view name, std::string_view ip);
// The layout id of a peer's screen: the device id, "-" and a slug of the screen's id or name.
std::string peer_screen_id(std::string_view device_id, std::string_view screen_id, std::string_view screen_name,
                           std::size_t index);

// COMPUTERNAME, else HOSTNAME (untrimmed, empty counts), else the trimmed output of "hostname".
std::optional<std::string> local_machine_name(const platform::MachineNameSources& sources);

// The machine name, looked up once on first use and never refreshed.
class MachineNameCache {
 public:
  explicit MachineNameCache(const platform::MachineNameSources& sources) : sources_(sources) {}
  const std::optional<std::string>& value();

 private:
  const platform::MachineNameSources& sources_;
  std::once_flag once_;
  std::optional<std::string> value_;
};

// The process's cache over the system's sources.
const std::optional<std::string>& cached_machine_name();

// Whether a regular file "portable.ini" lies beside the running executable.
// Fails with "failed to read current exe path: {}".
Result<bool> is_portable_mode(const platform::AppDirs& dirs = platform::system_app_dirs());

// One Unicode scalar read from UTF-8 text.
struct Utf8Scalar {
  char32_t value;
  std::size_t length;
  bool valid = true;
};
// Decodes one UTF-8 scalar at text[pos]; an invalid byte counts as one U+FFFD of length 1.
Utf8Scalar decode_utf8(std::string_view text, std::size_t pos);
bool is_unicode_space(char32_t c);

// Unicode white space at both ends removed.
std::string trim_text(std::string_view text);
bool is_blank(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace velto::layout
