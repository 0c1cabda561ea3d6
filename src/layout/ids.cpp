/*
 * Makes the ids, names and codes the layout uses, and holds the UTF-8 helpers they rest on.
 * decode_utf8 reads one character at a time for the validity check, trimming and slugs; the peer
 * ids are built from slugs, with fixed or numbered texts when a slug is empty. Random ids and
 * pairing codes draw on the given RandomSource and pass its failure on. The cached machine name is
 * the one state kept.
 */
#include "layout/ids.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace velto::layout {
namespace {

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xf];
  }
  return text;
}

}  // namespace

// The position must lie inside the text. Bad input gives U+FFFD with length 1 and valid false, so
// a caller's loop moves on one byte and still ends.
Utf8Scalar decode_utf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || pos + length > text.size()) return {0xfffd, 1, false};
  if (length == 1) return {lead, 1};
  // The mask strips the length bits from the first byte, leaving 0x1f for two bytes, 0x0f for
  // three and 0x07 for four. For C3 A9 the value is 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t value = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return {0xfffd, 1, false};
    value = (value << 6) | (byte(pos + i) & 0x3f);
  }
  // The smallest value each length may carry, which refuses overlong forms: C0 80 decodes to 0,
  // below 0x80. Surrogates and values above 0x10ffff are refused too.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {0xfffd, 1, false};
  return {value, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Scalar scalar = decode_utf8(text, pos);
    if (!scalar.valid) return false;
    pos += scalar.length;
  }
  return true;
}

std::string trim_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, length, valid] = decode_utf8(text, start);
    if (!is_unicode_space(c)) break;
    start += length;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    auto [c, length, valid] = decode_utf8(text, pos);
    pos += length;
    // The end moves only past a character that is not a space, so inner spaces stay and the
    // trailing run is cut: " a b " gives start 1 and end 4.
    if (!is_unicode_space(c)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

// Two hex digits per byte, so 16 bytes give 32 characters.
Result<std::string> random_hex(std::size_t byte_count, platform::RandomSource& random) {
  std::vector<std::uint8_t> bytes(byte_count, 0);
  if (auto filled = random.fill(bytes); !filled) return filled.failure();
  return hex_text(bytes);
}

Result<std::string> new_cluster_id(platform::RandomSource& random) {
  auto hex = random_hex(16, random);
  if (!hex) return hex.failure();
  return "cluster-" + *hex;
}

// The remainder has at most six digits, which with the terminator fits the buffer. 42 gives
// "000042" and 1234567 gives "234567".
std::string pairing_code_from(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000u));
  return text;
}

Result<std::string> random_pairing_code(platform::RandomSource& random) {
  std::array<std::uint8_t, 4> bytes{};
  if (auto filled = random.fill(bytes); !filled) return filled.failure();
  // Assembled lowest byte first by shifts, so the result does not depend on the machine's byte
  // order: 1, 2, 0, 0 gives 513.
  std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                        (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return pairing_code_from(value);
}

std::uint64_t now_ms(const platform::Clock& clock) {
  std::int64_t ms = clock.now_ms();
  // A time before the epoch becomes 0; the cast alone would turn it into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Appends to out without clearing it. One dash stands for one character, not one byte, and runs
// are kept: "a  b" gives "a--b".
void slugify(std::string_view text, std::string& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, length, valid] = decode_utf8(text, pos);
    pos += length;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
  }
}

std::string make_slug(std::string_view text) {
  std::string slug;
  slugify(trim_text(text), slug);
  std::size_t start = slug.find_first_not_of('-');
  // Nothing but dashes counts as an empty slug, on which the callers fall back.
  if (start == std::string::npos) return {};
  std::size_t end = slug.find_last_not_of('-');
  return slug.substr(start, end - start + 1);
}

std::string peer_device_id(std::string_view id, std::string_view name, std::string_view ip) {
  // The choice looks at blankness, not at the slug: an id of "!!!" is chosen over a good name and
  // ends as "peer-device".
  std::string_view chosen = !is_blank(id) ? id : !is_blank(name) ? name : ip;
  std::string slug = make_slug(chosen);
  return slug.empty() ? "peer-device" : slug;
}

// Device "desk" with screen "DP-1" gives "desk-dp-1". With no usable text the index decides, so
// index 0 gives "desk-display-1" and the id then changes with the order.
std::string peer_screen_id(std::string_view device_id, std::string_view screen_id, std::string_view screen_name,
                           std::size_t index) {
  std::string numbered = std::string(device_id) + "-display-" + std::to_string(index + 1);
  std::string_view chosen = !is_blank(screen_id) ? screen_id : screen_name;
  if (is_blank(chosen)) return numbered;
  std::string slug = make_slug(chosen);
  return slug.empty() ? numbered : std::string(device_id) + "-" + slug;
}

std::optional<std::string> local_machine_name(const platform::MachineNameSources& sources) {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    // A value from the environment is returned untrimmed; the command's output is trimmed below
    // because it ends in a line break.
    if (auto value = sources.environment(variable); value && is_valid_utf8(*value)) return value;
  }
  auto output = sources.run_hostname();
  if (!output || output->exit_code != 0 || !is_valid_utf8(output->standard_output)) return std::nullopt;
  return trim_text(output->standard_output);
}

const std::optional<std::string>& MachineNameCache::value() {
  // Concurrent first callers wait for one lookup, and a result of none is cached as well. The
  // returned reference lives as long as the cache.
  std::call_once(once_, [this] { value_ = local_machine_name(sources_); });
  return value_;
}

const std::optional<std::string>& cached_machine_name() {
  static MachineNameCache cache(platform::system_machine_name_sources());
  return cache.value();
}

Result<bool> is_portable_mode(const platform::AppDirs& dirs) {
  auto exe = dirs.executable_path();
  if (!exe) return fail("failed to read current exe path: " + exe.error());
  std::filesystem::path folder = exe->parent_path();
  if (folder.empty()) return false;
  std::error_code ec;
  // With the error code argument a failed file check gives false instead of throwing, so an
  // unreadable folder counts as not portable.
  return std::filesystem::is_regular_file(folder / "portable.ini", ec);
}

}  // namespace velto::layout
