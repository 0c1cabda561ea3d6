// Copy on the server, pasteable on the client while the server controls it: a 100-byte text and a
// 3840x2160 image, each the median of 20 runs, against moving the same bytes as one stream message
// on the same transports. Each machine has its own Xvfb, X11 clipboard, watcher and receiving side;
// the copying and the pasting program are further X connections on those displays.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "clipboard/receiver.hpp"
#include "clipboard/sender.hpp"
#include "platform/x11/x11_clipboard.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace velto;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
// Text copies, image copies and stream baselines all take this many samples, so every ratio
// compares medians of equal weight.
constexpr int kRuns = 20;

// Sorts its own copy, so the caller's order stays. With 20 samples it returns index 10, the
// eleventh smallest, without averaging the middle two. It needs at least one sample.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void print(const char* name, double value, double baseline) {
  std::printf("bench: %s %.2f ms baseline %.2f ratio %.3f\n", name, value, baseline, value / baseline);
  std::fflush(stdout);
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The transport and sync callbacks capture this, so a Machine has to stay at one address for its
// whole life.
struct Machine {
  explicit Machine(std::string name, std::uint16_t port) : id(std::move(name)) {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/velto-bench-clipboard-XXXXXX";
    dir = mkdtemp(pattern);
    auto started = transport::start_quic_transport(
        port, dir, [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
        [this](transport::Payload payload, const transport::PeerSocketAddress&) {
          auto packet = protocol::deserialize_clipboard_packet(payload);
          if (!packet) return true;  // a baseline message
          clipboard::ClipboardSequenceKey key;
          // The key is copied out before the next statement moves the packet away. A packet
          // without formats keeps the default key.
          if (!packet->formats.empty()) key = std::make_pair(packet->origin_id, packet->sequence);
          return receiver.receive_clipboard_packet(std::move(*packet), key, id);
        });
    if (!started) {
      std::fprintf(stderr, "transport: %s\n", started.error().c_str());
      std::exit(1);
    }
    handle = *started;
  }
  // Members are destroyed only after this body, so both resets are explicit: sync sends through
  // handle and goes first, then the transport is let go before the directory it was given is
  // deleted.
  ~Machine() {
    sync.reset();
    handle = transport::QuicTransportHandle();
    std::filesystem::remove_all(dir);
  }
  transport::TransportPeer as_peer() const {
    return {"127.0.0.1:" + std::to_string(handle.port()), handle.transportPublicKey(), 1};
  }
  // Needs the other machine's transport already started, since its port and key are read here. The
  // focus is set before the sync exists because the sync asks for it through a callback.
  void watch(const Machine& other) {
    const auto to = other.as_peer();
    focus = input::FocusPeer{other.id, to.address, to.transportPublicKey, "cluster", "secret", 1};
    clipboard::ClipboardSenderSettings settings{
        id,
        handle.transportPublicKey(),
        [this](const transport::TransportPeer& peer, transport::Payload payload) {
          return transport::send_stream_payload(handle, peer, std::move(payload));
        },
        [this] { return focus; },
        {},
        shared,
        transport_packets,
        clipboard_packets,
        platform::system_clock()};
    sync = std::make_unique<clipboard::ClipboardSync>(std::move(settings), *facility,
                                                      std::make_shared<std::atomic<bool>>(false));
  }

  std::string id;
  // Declaration order matters from here on: the facility connects to this display, and the
  // receiver refers to the facility and the shared state. Destruction runs the other way, so the X
  // server outlives its users.
  test::Xvfb xvfb{320, 240};
  std::unique_ptr<platform::ClipboardFacility> facility = platform::x11::make_x11_clipboard(xvfb.display());
  clipboard::ClipboardSharedState shared;
  clipboard::ClipboardReceiver receiver{*facility, shared};
  std::atomic<std::uint64_t> transport_packets{0}, clipboard_packets{0};
  std::filesystem::path dir;
  transport::QuicTransportHandle handle;
  std::optional<input::FocusPeer> focus;
  std::unique_ptr<clipboard::ClipboardSync> sync;
};

// A screenshot-like 4K image whose first pixel carries the run number.
platform::RgbaImage screenshot(int run) {
  platform::RgbaImage image{3840, 2160, std::vector<std::uint8_t>(3840u * 2160u * 4u)};
  std::uint8_t* p = image.rgba.data();
  for (std::uint32_t y = 0; y < 2160; ++y) {
    for (std::uint32_t x = 0; x < 3840; ++x, p += 4) {
      // Adding the run shifts red across the whole picture, so successive images differ
      // everywhere. The cast wraps: in run 1 the column x = 3839 gives 255 + 1, stored as 0.
      p[0] = static_cast<std::uint8_t>(x / 15 + run), p[1] = static_cast<std::uint8_t>(y / 9);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xf0), p[3] = 255;
    }
  }
  image.rgba[0] = static_cast<std::uint8_t>(run);
  return image;
}

// Median of the time to send `bytes` as one acknowledged stream message.
double stream_baseline(Machine& from, Machine& to, std::size_t bytes) {
  std::vector<double> samples;
  for (int run = 0; run < kRuns; ++run) {
    // Filled before the clock starts, so allocating a large payload does not count as sending
    // time.
    transport::Payload payload(bytes, static_cast<std::uint8_t>(run));
    const auto start = Steady::now();
    if (auto sent = transport::send_stream_payload(from.handle, to.as_peer(), std::move(payload)); !sent) {
      std::fprintf(stderr, "baseline send: %s\n", sent.error().c_str());
      std::exit(1);
    }
    samples.push_back(ms_since(start));
  }
  return median(samples);
}

}  // namespace

int main() {
  // Spreads concurrent runs over different ports: process 1234 gives 234 * 40, so 39360 here and
  // 39380 for the client. The highest possible pair is 49960 and 49980, within 16 bits.
  const std::uint16_t port = static_cast<std::uint16_t>(30'000 + (::getpid() % 500) * 40);
  Machine server("peer-server", port);
  Machine client("peer-client", static_cast<std::uint16_t>(port + 20));
  if (!server.xvfb.running() || !client.xvfb.running()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  server.watch(client);
  client.watch(server);
  auto copier = platform::x11::make_x11_clipboard(server.xvfb.display());
  auto paster = platform::x11::make_x11_clipboard(client.xvfb.display());
  // Opens the connection both ways before anything is timed.
  stream_baseline(server, client, 100);

  std::vector<double> text_ms;
  std::size_t text_packet_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    // The run number makes each text unique, so a leftover from the previous run cannot pass as
    // this one's arrival.
    std::string text = "run " + std::to_string(run) + " ";
    text.resize(100, 'x');
    if (!copier->write_text(text)) return 1;
    const auto start = Steady::now();
    // A failed read counts as an empty text and is simply tried again until the time limit.
    while (paster->read_text().value_or("") != text) {
      if (ms_since(start) > 10'000) {
        std::fprintf(stderr, "text run %d never arrived\n", run);
        return 1;
      }
      std::this_thread::sleep_for(1ms);
    }
    text_ms.push_back(ms_since(start));
    std::this_thread::sleep_for(200ms);  // the copy and its echo check settle before the next
  }
  {
    // Only serves to build a packet like the timed ones and take its encoded size, so the baseline
    // carries the packet's overhead too. The callbacks stay empty, and server.focus is set because
    // watch ran earlier.
    clipboard::ClipboardSenderSettings probe{"peer-server", server.handle.transportPublicKey(), {}, {}, {},
                                             server.shared, server.transport_packets, server.clipboard_packets,
                                             platform::system_clock()};
    text_packet_bytes = protocol::clipboard_packet_encoded_size(
        clipboard::build_clipboard_packet(probe, *server.focus, std::string(100, 'x'), "text:", 1));
  }
  print("clipboard_text_ms", median(text_ms), stream_baseline(server, client, text_packet_bytes));

  std::vector<double> image_ms;
  std::size_t image_packet_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Numbers run from 1 to 20, and the image is generated before the clock starts.
    const auto image = screenshot(run + 1);
    if (!copier->write_image(image)) return 1;
    // The pasting program reads only after the client's clipboard changed owner since the copy.
    std::uint64_t seen = paster->generation();
    const auto start = Steady::now();
    while (true) {
      // Polling the generation avoids fetching some 33 MB of pixels at each look, which would
      // itself disturb the timing.
      if (const auto now = paster->generation(); now != seen) {
        seen = now;
        auto pasted = paster->read_image();
        // A change of owner alone proves nothing, so the first pixel and the width must match this
        // run. Any other image leaves seen at the current generation, and the loop waits for the
        // next change.
        if (pasted && pasted->rgba[0] == static_cast<std::uint8_t>(run + 1) && pasted->width == 3840) break;
        // Forgets the generation after a failed read so the next look tries again: at generation
        // 7, seen becomes 0 and 7 differs from it.
        if (!pasted) seen = 0;
      }
      if (ms_since(start) > 30'000) {
        std::fprintf(stderr, "image run %d never arrived\n", run);
        return 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    image_ms.push_back(ms_since(start));
    std::this_thread::sleep_for(300ms);
  }
  // The 33,177,600 pixel bytes divide evenly by 3, so the text is exactly 44,236,800 bytes and the
  // sum 44,237,200. Each step fits in 32 bits.
  image_packet_bytes = 3840u * 2160u * 4u / 3u * 4u + 400;  // base64 pixels and the packet's other fields
  print("clipboard_image_4k_ms", median(image_ms), stream_baseline(server, client, image_packet_bytes));
  return 0;
}
