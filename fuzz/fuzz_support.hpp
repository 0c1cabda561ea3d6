// Shared by the fuzz targets: a decoded record must encode, and its encoding must decode to a
// record that encodes to the same bytes. Any other outcome is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "protocol/protocol.hpp"

namespace velto::fuzz {

template <class Record, class Decode, class Encode>
void check_round_trip(const Record& record, Decode&& decode, Encode&& encode) {
  const auto first = encode(record);
  if (!first) {
    std::fprintf(stderr, "a decoded record does not encode: %s\n", first.error().c_str());
    std::abort();
  }
  const auto again = decode(std::span<const std::uint8_t>(*first));
  if (!again) {
    std::fprintf(stderr, "our own encoding does not decode: %s\n", again.error().c_str());
    std::abort();
  }
  const auto second = encode(*again);
  if (!second || *second != *first) {
    std::fprintf(stderr, "re-encoding changes the bytes\n");
    std::abort();
  }
}

inline auto encoder() {
  return [](const auto& record) { return protocol::encode(record); };
}

}  // namespace velto::fuzz
