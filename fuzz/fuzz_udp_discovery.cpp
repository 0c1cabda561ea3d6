// A UDP datagram on the discovery port.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::protocol;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)recognize_udp_datagram(bytes);
  // Decoding is tried whatever the recognizer said. A datagram that does not decode is a normal
  // outcome, and the run ends without a finding.
  if (const auto packet = deserialize_discovery_packet(bytes)) {
    velto::fuzz::check_round_trip(
        *packet, [](std::span<const std::uint8_t> b) { return deserialize_discovery_packet(b); },
        velto::fuzz::encoder());
  }
  return 0;
}
