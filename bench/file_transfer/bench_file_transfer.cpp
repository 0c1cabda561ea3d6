// One 256 MiB file sent over loopback QUIC (a "start", 1,024 acknowledged 256 KiB chunks, a
// "finish", written to a partial file and moved into place) against the same bytes sent as 256
// acknowledged 1 MiB stream messages on the same transports in the same run; and how much the
// receiving process's resident memory grows during the file transfer. The file's figure counts file
// bytes, the baseline's the bytes on the stream: with random content a chunk takes about 1.5 bytes
// on the wire per file byte, so about 0.67 is the ratio's ceiling. The receiver runs in a child
// process of its own, so its memory is measured alone.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../bench_figures.hpp"
#include "../process_memory.hpp"
#include "file_transfer/receiver.hpp"
#include "file_transfer/sender.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/user_folders.hpp"
#include "quic_transport/quic_transport.hpp"

namespace {

namespace fs = std::filesystem;
namespace ft = velto::file_transfer;
using namespace velto::transport;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kMessageBytes = 1u << 20;

using velto::bench::read_all;
using velto::bench::reset_peak_rss;
using velto::bench::status_kib;
using velto::bench::write_all;

struct Started {
  std::uint16_t port = 0;
  char key[1024] = {};
};

// The child: a transport whose stream handler hands file-transfer packets to a receiver and
// accepts every other message. Reports its port and key, then, on each request byte, its resident
// growth since the last request.
int run_receiver(const fs::path& root, int to_parent, int from_parent) {
  velto::platform::fake::FakeUserFolders folders(root / "Downloads", std::nullopt);
  velto::platform::fake::FakeAppDirs app_dirs(root);
  ft::FileTransferReceiver receiver(folders, app_dirs);
  auto started = start_quic_transport(
      48'600, root / "receiver-identity", [](Payload, const PeerSocketAddress&) { return false; },
      [&receiver](Payload payload, const PeerSocketAddress&) {
        // Read as the stream dispatch reads it: into one packet per worker thread.
        thread_local velto::protocol::FileTransferPacket packet;
        if (!velto::protocol::deserialize_file_transfer_packet_into(payload, packet)) return true;
        const auto f = receiver.resolve_transfer_folders(packet);
        return f && receiver.handle_file_transfer_message(packet, *f);
      },
      [] {
        TransportSettings s;
        s.bind_address = "127.0.0.1";
        return s;
      }());
  if (!started) {
    std::fprintf(stderr, "receiver transport: %s\n", started.error().c_str());
    return 1;
  }
  Started info;
  info.port = started->port();
  std::snprintf(info.key, sizeof info.key, "%s", started->transportPublicKey().c_str());
  if (!write_all(to_parent, &info, sizeof info)) return 1;
  char request = 0;
  while (read_all(from_parent, &request, 1)) {
    if (request == 'r') {
      reset_peak_rss();
      const long base = status_kib("VmRSS");
      if (!write_all(to_parent, &base, sizeof base)) return 1;
    } else if (request == 'm') {
      const long peak = status_kib("VmHWM");
      if (!write_all(to_parent, &peak, sizeof peak)) return 1;
    }
  }
  return 0;
}

long ask(int to_child, int from_child, char request) {
  long value = -1;
  if (!write_all(to_child, &request, 1) || !read_all(from_child, &value, sizeof value)) return -1;
  return value;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("velto-bench-ft-" + std::to_string(::getpid()));
  fs::create_directories(root);
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::_exit(run_receiver(root, up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  int status = 0;
  auto finish = [&](int code) {
    ::close(down[1]);
    ::waitpid(child, &status, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return code;
  };

  Started info;
  if (!read_all(up[0], &info, sizeof info)) return finish(1);
  TransportSettings settings;
  settings.bind_address = "127.0.0.1";
  auto sender = start_quic_transport(
      48'700, root / "sender-identity", [](Payload, const PeerSocketAddress&) { return false; },
      [](Payload, const PeerSocketAddress&) { return false; }, settings);
  if (!sender) {
    std::fprintf(stderr, "sender transport: %s\n", sender.error().c_str());
    return finish(1);
  }
  const TransportPeer peer{"127.0.0.1:" + std::to_string(info.port), info.key, 1};

  // The file, with random bytes (the wire writes a byte of 128 or more in 2 bytes).
  const fs::path file = root / "payload.bin";
  {
    std::mt19937_64 random(0x5eed);
    std::vector<std::uint64_t> block((1u << 20) / sizeof(std::uint64_t));
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  // Warm the connection, then the baseline: the same bytes as 1 MiB stream messages.
  if (auto warm = send_stream_payload(*sender, peer, Payload(1024, 1)); !warm) {
    std::fprintf(stderr, "warm-up: %s\n", warm.error().c_str());
    return finish(1);
  }
  Payload message(kMessageBytes, 0xa5);
  const auto baseline_start = Clock::now();
  for (std::size_t sent = 0; sent < kFileBytes; sent += kMessageBytes) {
    if (auto ok = send_stream_payload(*sender, peer, message); !ok) {
      std::fprintf(stderr, "baseline send: %s\n", ok.error().c_str());
      return finish(1);
    }
  }
  const double baseline_s = std::chrono::duration<double>(Clock::now() - baseline_start).count();

  auto files = ft::check_outgoing_paths({file.string()});
  if (!files) return finish(1);
  const ft::TransferTarget target{"peer-receiver", "Receiver", peer.address, peer.transportPublicKey, "cluster",
                                  "secret", 1};
  ft::SendContext context{
      .origin_id = "peer-bench",
      .target = target,
      .mode = ft::TransferMode::normal,
      .send_packet = [&](const velto::protocol::FileTransferPacket& packet) {
        return ft::send_file_transfer_packet(*sender, target, packet);
      },
  };
  const long rss_before = ask(down[1], up[0], 'r');
  const auto file_start = Clock::now();
  auto result = ft::send_outgoing_files(context, *files);
  const double file_s = std::chrono::duration<double>(Clock::now() - file_start).count();
  const long rss_peak = ask(down[1], up[0], 'm');
  if (!result) {
    std::fprintf(stderr, "file send: %s\n", result.error().c_str());
    return finish(1);
  }
  const auto arrived = root / "Downloads" / "Velto Transfers" / "payload.bin";
  std::error_code ec;
  if (fs::file_size(arrived, ec) != kFileBytes) {
    std::fprintf(stderr, "the file did not arrive whole\n");
    return finish(1);
  }

  const double mib = static_cast<double>(kFileBytes) / (1u << 20);
  velto::bench::print_bench_line("file_256mib_throughput", mib / file_s, "MiB/s", mib / baseline_s);
  // Against the 32 MiB the growth must stay under.
  velto::bench::print_bench_line("file_256mib_rss_growth", static_cast<double>(rss_peak - rss_before) / 1024.0,
                                 "MiB", 32.0);
  return finish(0);
}
