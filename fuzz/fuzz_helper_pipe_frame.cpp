// The bytes of the input helper's pipe: frames of a 4-byte little-endian length (1 to 65,536) and
// one InputCommand each. A frame of another length ends the connection.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::protocol;
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 4) {
    const std::uint32_t length = std::uint32_t{rest[0]} | (std::uint32_t{rest[1]} << 8) |
                                 (std::uint32_t{rest[2]} << 16) | (std::uint32_t{rest[3]} << 24);
    rest = rest.subspan(4);
    if (length < 1 || length > 65'536 || length > rest.size()) break;
    if (const auto command = deserialize_input_command(rest.first(length))) {
      velto::fuzz::check_round_trip(
          *command, [](std::span<const std::uint8_t> b) { return deserialize_input_command(b); },
          velto::fuzz::encoder());
    }
    rest = rest.subspan(length);
  }
  return 0;
}
