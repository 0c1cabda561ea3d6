// A QUIC stream message: discovery, drag control, file transfer or clipboard.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::protocol;
  using velto::fuzz::check_round_trip;
  using velto::fuzz::encoder;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)recognize_stream_message(bytes, true);
  if (const auto drag = deserialize_drag_control_packet(bytes)) {
    check_round_trip(*drag, [](std::span<const std::uint8_t> b) { return deserialize_drag_control_packet(b); },
                     encoder());
  }
  if (const auto file = deserialize_file_transfer_packet(bytes)) {
    check_round_trip(*file, [](std::span<const std::uint8_t> b) { return deserialize_file_transfer_packet(b); },
                     encoder());
  }
  if (const auto clipboard = deserialize_clipboard_packet(bytes)) {
    check_round_trip(*clipboard, [](std::span<const std::uint8_t> b) { return deserialize_clipboard_packet(b); },
                     encoder());
    if (clipboard_packet_encoded_size(*clipboard) != encode(*clipboard).value().size()) {
      std::fprintf(stderr, "clipboard size estimate is off\n");
      std::abort();
    }
  }
  return 0;
}
