// A QUIC datagram of the input channels.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::protocol;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)recognize_quic_datagram(bytes);
  // The recognizer's answer is not used: both decoders get every datagram, and one that reads as
  // both is checked as both.
  if (const auto input = deserialize_input_packet(bytes)) {
    velto::fuzz::check_round_trip(
        *input, [](std::span<const std::uint8_t> b) { return deserialize_input_packet(b); }, velto::fuzz::encoder());
  }
  // Control packets are written by an encoder of their own, so the shared `encoder()` is replaced
  // here.
  if (const auto control = deserialize_input_control_packet(bytes)) {
    velto::fuzz::check_round_trip(
        *control, [](std::span<const std::uint8_t> b) { return deserialize_input_control_packet(b); },
        [](const InputControlPacket& p) { return encode_input_control_packet(p); });
  }
  return 0;
}
