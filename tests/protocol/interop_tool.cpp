// A command-line bridge for the python interop check:
//   interop_tool encode <sample>   prints the hex of our encoding of a named sample record
//   interop_tool decode <record>   reads hex from stdin, decodes it as <record>, prints our
//                                  re-encoding as hex (or "error: ..." and exit code 1)
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "protocol/protocol.hpp"
#include "sample_records.hpp"

namespace {

using namespace velto::protocol;
using velto::Result;

// The interop peer has a second screen to the left of the main one.
LanPeer two_screen_peer() {
  // sample_peer supplies every member, so only the screen list and its count differ from the
  // one-screen record.
  LanPeer peer = test::sample_peer();
  LanPeerScreen main_screen = test::sample_screen();
  // sample_screen sits at x -1920 with width 1920. Moving the main screen to 0 while the side
  // screen keeps -1920 makes the side screen end exactly where the main one begins.
  main_screen.x = 0;
  LanPeerScreen side = test::sample_screen();
  side.id = "display-2";
  side.name = "Side";
  side.scale = 1.25;
  side.is_primary = false;
  // The count is a member of its own, not taken from the list, so it has to be changed together
  // with screens.
  peer.screen_count = 2;
  peer.screens = {main_screen, side};
  return peer;
}

// The total of 300 matches the 300 data bytes of file-chunk and the end offset of file-finish.
FileTransferPacket sample_file(std::string kind) { return test::sample_file_packet(std::move(kind), 300); }

// Builds the record for one sample name and returns its encoding. The names are tested in turn,
// and one that matches nothing reaches the failure at the end.
Result<Bytes> sample(const std::string& name) {
  if (name == "discovery-announce" || name == "discovery-pair-confirm") {
    DiscoveryPacket packet;
    packet.protocol = "velto.discovery.v1";
    packet.kind = name == "discovery-announce" ? "announce" : "pair-confirm";
    packet.peer = two_screen_peer();
    // The announce sample leaves these three members at their defaults, so the pair covers the
    // record both with and without them.
    if (name == "discovery-pair-confirm") {
      packet.pairing_code = "123456";
      packet.pair_cluster_id = "cluster-0123456789abcdef0123456789abcdef";
      packet.pair_secret = std::string(64, 'f');
    }
    return encode(packet);
  }
  if (name == "input-short" || name == "input-full" || name == "input-refreshing") {
    InputPacket packet;
    packet.protocol = "velto.input.v1";
    packet.target_device_id = "peer-b";
    packet.origin_port = 47834;
    packet.event = MouseMoveEvent{"display-1", 200, -5};
    // input-short keeps the sender members at their defaults. The other two samples set them and
    // swap the mouse move for a scroll, and they differ from each other only in
    // refreshes_held_input.
    if (name != "input-short") {
      packet.origin_device_id = "peer-a";
      packet.origin_transport_public_key = "pk";
      packet.cluster_id = "c1";
      packet.pair_secret = "s1";
      packet.event = ScrollEvent{0, -3};
      packet.refreshes_held_input = name == "input-refreshing";
    }
    return encode(packet);
  }
  if (name == "input-control") {
    InputControlPacket packet;
    packet.protocol = "velto.input-control.v1";
    packet.target_device_id = "peer-b";
    // This record has an encoder with its own name instead of an encode overload, which is also
    // why reencode_input_control exists.
    return encode_input_control_packet(packet);
  }
  // Each name maps to one command. command-move and command-drag share their coordinates and
  // differ only in the optional button.
  static const std::map<std::string, InputCommand> commands = {
      {"command-move", MouseMoveCommand{10, 20, std::nullopt}},
      {"command-drag", MouseMoveCommand{10, 20, PointerButton::Right}},
      {"command-button", MouseButtonCommand{PointerButton::Forward, true, 0, 5}},
      {"command-scroll", ScrollCommand{-1, 2}},
      {"command-key", KeyCommand{65, false}},
      {"command-release-all", ReleaseAllCommand{}},
      {"command-secure-attention", SecureAttentionCommand{}},
  };
  if (const auto command = commands.find(name); command != commands.end()) return encode(command->second);
  if (name == "clipboard-text") {
    ClipboardPacket packet = test::sample_clipboard_packet();
    // The signature is computed from the same "hi" that fills formats and text; change all three
    // together.
    packet.signature = clipboard_text_fingerprint("hi");
    packet.formats = {{std::string(kClipboardPlainText), "hi", std::nullopt}};
    packet.text = "hi";
    return encode(packet);
  }
  if (name == "clipboard-image") {
    ClipboardPacket packet = test::sample_clipboard_packet();
    const ClipboardImage image{2, 1, "/wAA/wD/AP8="};
    // One image value feeds the signature, the format entry and the image member, so they cannot
    // drift apart.
    packet.signature = clipboard_image_fingerprint(image);
    packet.formats = {{std::string(kClipboardImageRgba), "", image}};
    packet.image = image;
    return encode(packet);
  }
  if (name == "file-start") return encode(sample_file("start"));
  if (name == "file-chunk") {
    FileTransferPacket packet = sample_file("chunk");
    // The cast keeps the low eight bits: i runs 0 to 255, then 256 becomes 0 and 299 becomes 43,
    // so each byte value occurs at least once.
    for (int i = 0; i < 300; ++i) packet.data.push_back(static_cast<std::uint8_t>(i));
    return encode(packet);
  }
  if (name == "file-finish") {
    FileTransferPacket packet = sample_file("finish");
    // The finish record stands after one chunk, index 0 with 300 bytes, so its index is 1 and its
    // offset equals the total.
    packet.chunk_index = 1;
    packet.offset = 300;
    packet.drag_drop = true;
    return encode(packet);
  }
  if (name == "drag-start") {
    DragControlPacket packet = test::sample_drag_control_packet("start");
    packet.files = {{"file-1-00", "notes.txt", 300}, {"file-1-01", "photo.png", 70000}};
    return encode(packet);
  }
  return velto::fail("unknown sample " + name);
}

// Works for the record types that have an encode overload. A decoding failure is handed on
// unchanged, so the tool prints the decoder's own message.
template <class Record>
Result<Bytes> reencode(const Result<Record>& record) {
  // The record may be dereferenced only after this check, since a failed result holds no value.
  if (!record) return record.failure();
  return encode(*record);
}

Result<Bytes> reencode_input_control(const Result<InputControlPacket>& record) {
  if (!record) return record.failure();
  return encode_input_control_packet(*record);
}

// Takes record names, which are broader than the sample names: the output of clipboard-text and
// clipboard-image is decoded as clipboard, and that of the command samples as input-command.
Result<Bytes> roundtrip(const std::string& record, const Bytes& bytes) {
  if (record == "discovery") return reencode(deserialize_discovery_packet(bytes));
  if (record == "input") return reencode(deserialize_input_packet(bytes));
  if (record == "input-control") return reencode_input_control(deserialize_input_control_packet(bytes));
  if (record == "input-command") return reencode(deserialize_input_command(bytes));
  if (record == "clipboard") return reencode(deserialize_clipboard_packet(bytes));
  if (record == "file-transfer") return reencode(deserialize_file_transfer_packet(bytes));
  if (record == "drag-control") return reencode(deserialize_drag_control_packet(bytes));
  return velto::fail("unknown record " + record);
}

std::string to_hex(const Bytes& bytes) {
  std::string out;
  // Room for two digits and the terminating zero that snprintf writes.
  char digits[3];
  for (const auto byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    out += digits;
  }
  return out;
}

Bytes from_hex(const std::string& text) {
  Bytes out;
  // Testing i + 1 keeps both digits inside the text and avoids subtracting from an unsigned size
  // when it is empty. A single left-over character, such as a carriage return, is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: interop_tool encode <sample> | decode <record>\n";
    return 2;
  }
  const std::string mode = argv[1];
  // Starts as a failure, so a mode that matches neither branch below is reported like any other
  // error.
  Result<Bytes> result = velto::fail("unknown mode " + mode);
  if (mode == "encode") {
    result = sample(argv[2]);
  } else if (mode == "decode") {
    std::string hex;
    // Only the first line of input is read. An empty line yields no bytes, which still go to the
    // decoder.
    std::getline(std::cin, hex);
    result = roundtrip(argv[2], from_hex(hex));
  }
  if (!result) {
    // Errors share stdout with the hex, so a caller tells them apart by the prefix or the exit
    // code; wrong usage goes to stderr with code 2.
    std::cout << "error: " << result.error() << "\n";
    return 1;
  }
  std::cout << to_hex(*result) << "\n";
  return 0;
}
