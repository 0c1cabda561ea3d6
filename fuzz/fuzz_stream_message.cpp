// A QUIC stream message: discovery, drag control, file transfer or clipboard.
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using velto::protocol::MsgpackReader;
using velto::protocol::ValueKind;

// A run of byte elements taken at once, and skipped, ends where reading value after value ends,
// with the same bytes.
void check_byte_run(std::span<const std::uint8_t> bytes) {
  MsgpackReader slow(bytes);
  std::vector<std::uint8_t> expected;
  while (slow.remaining() > 0) {
    const std::uint8_t marker = bytes[slow.position()];
    if (marker >= 0x80 && (marker != 0xcc || slow.remaining() < 2)) break;
    const auto head = slow.read_head();
    if (!head || head->kind != ValueKind::Unsigned) std::abort();
    expected.push_back(static_cast<std::uint8_t>(head->unsigned_value));
  }
  for (const std::size_t limit : {bytes.size(), expected.size() / 2 + 1}) {
    const std::size_t want = std::min(limit, expected.size());
    MsgpackReader fast(bytes);
    std::vector<std::uint8_t> taken(limit);
    if (fast.take_byte_run(taken.data(), limit) != want) {
      std::fprintf(stderr, "a byte run takes another number of elements\n");
      std::abort();
    }
    if (!std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(want), taken.begin())) {
      std::fprintf(stderr, "a byte run takes other bytes\n");
      std::abort();
    }
    MsgpackReader skipping(bytes);
    if (skipping.take_byte_run(nullptr, limit) != want || skipping.position() != fast.position()) {
      std::fprintf(stderr, "skipping a byte run ends elsewhere\n");
      std::abort();
    }
  }
}

}  // namespace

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
  const auto file = deserialize_file_transfer_packet(bytes);
  if (file) {
    check_round_trip(*file, [](std::span<const std::uint8_t> b) { return deserialize_file_transfer_packet(b); },
                     encoder());
  }
  // Read into one packet again and again, as the stream dispatch reads: the same as a fresh read.
  static FileTransferPacket reused;
  const bool into = deserialize_file_transfer_packet_into(bytes, reused).ok();
  if (into != file.ok() || (into && reused != *file)) {
    std::fprintf(stderr, "reading into a used packet differs from a fresh read\n");
    std::abort();
  }
  // Byte runs from the first bytes on, and from behind the first array16 header (a chunk's data).
  for (std::size_t start = 0; start < std::min<std::size_t>(size, 16); ++start) check_byte_run(bytes.subspan(start));
  const auto array16 =
      static_cast<std::size_t>(std::find(bytes.begin(), bytes.end(), std::uint8_t{0xdc}) - bytes.begin());
  if (size - array16 > 3) check_byte_run(bytes.subspan(array16 + 3));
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
