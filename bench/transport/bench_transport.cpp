// Stream throughput (one 48 MiB message, 200 x 1 MiB messages) against a loopback TCP transfer
// measured in the same run. The datagram figures are bench_transport_datagrams'.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_figures.hpp"
#include "quic_transport/quic_transport.hpp"

namespace {

using namespace velto::transport;
using Clock = std::chrono::steady_clock;

using velto::bench::print_bench_line;

// Both ends of the connection in one process, each with a directory of its own so that they do not
// share stored state.
struct Pair {
  std::filesystem::path dir_a, dir_b;
  QuicTransportHandle a, b;

  Pair() {
    // The process id keeps simultaneous runs out of each other's directories.
    auto base = std::filesystem::temp_directory_path() / ("velto-bench-" + std::to_string(::getpid()));
    dir_a = base / "a";
    dir_b = base / "b";
    TransportSettings settings;
    settings.bind_address = "127.0.0.1";
    auto on_datagram = [](Payload, const PeerSocketAddress&) { return false; };
    auto accept = [](Payload, const PeerSocketAddress&) { return true; };
    // Both ends ask for the same port on the same address, so peer_b() reads the port from the
    // running transport instead of assuming 47900.
    auto started_a = start_quic_transport(47900, dir_a, on_datagram, accept, settings);
    auto started_b = start_quic_transport(47900, dir_b, on_datagram, accept, settings);
    if (!started_a || !started_b) {
      std::fprintf(stderr, "failed to start: %s\n", (!started_a ? started_a.error() : started_b.error()).c_str());
      std::exit(1);
    }
    a = *started_a;
    b = *started_b;
  }
  ~Pair() {
    // The handles are dropped before the directories are deleted. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    a = {};
    b = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_a.parent_path(), ec);
  }
  TransportPeer peer_b() const { return {"127.0.0.1:" + std::to_string(b.port()), b.transportPublicKey(), 1}; }
};

// Seconds for the bytes of `messages` messages of `size` bytes over loopback TCP.
double tcp_seconds(std::size_t size, int messages) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // The address was bound with port 0, so the kernel chose a free port; reading it back tells the
  // sender where to connect.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread receiver([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    std::vector<std::uint8_t> buf(1 << 20);
    for (int m = 0; m < messages; ++m) {
      std::size_t got = 0;
      while (got < size) {
        // Never asks for more than the current message still lacks, so the next message's bytes
        // stay in the socket and each message gets its own "ok".
        ssize_t n = ::recv(conn, buf.data(), std::min(buf.size(), size - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::send(conn, "ok", 2, 0);
    }
    ::close(conn);
  });
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<std::uint8_t> payload(size, 0x5a);
  // The clock starts after the connection is made and the payload filled, so only transfer and
  // acknowledgements count.
  auto start = Clock::now();
  for (int m = 0; m < messages; ++m) {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(sock, payload.data() + sent, size - sent, 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Waiting for the two-byte answer means a message counts only once it has been fully received,
    // and the next starts after that.
    char ack[2];
    std::size_t got = 0;
    while (got < 2) {
      ssize_t n = ::recv(sock, ack + got, 2 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  receiver.join();
  ::close(sock);
  ::close(listener);
  return seconds;
}

// Seconds spent in send_stream_payload for `messages` messages of `size` bytes (making each
// message's bytes is not counted, as the TCP baseline sends from one buffer).
double quic_seconds(Pair& pair, std::size_t size, int messages) {
  const Payload payload(size, 0x5a);
  double seconds = 0;
  for (int m = 0; m < messages; ++m) {
    // A send consumes its payload, so each message needs a fresh copy, made before its clock
    // starts.
    Payload copy = payload;
    auto start = Clock::now();
    velto::Status sent = send_stream_payload(pair.a, pair.peer_b(), std::move(copy));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!sent) {
      std::fprintf(stderr, "stream send failed: %s\n", sent.error().c_str());
      // An absurdly long time in place of a result: a failed send shows as a throughput of nearly
      // zero and the run goes on.
      return 1e9;
    }
  }
  return seconds;
}

// Decimal megabytes: 48 MiB is 50,331,648 bytes, so a transfer of 0.1 s gives about 503 MB/s.
double mb_per_s(std::size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

void throughput(Pair& pair) {
  const std::size_t big = 48u << 20;
  // Each QUIC figure is followed at once by its TCP counterpart of the same size and count, so
  // both run under similar machine load.
  double quic_big = quic_seconds(pair, big, 1);
  double tcp_big = tcp_seconds(big, 1);
  print_bench_line("stream_48mib_throughput", mb_per_s(big, quic_big), "MB/s", mb_per_s(big, tcp_big));
  const std::size_t mib = 1u << 20;
  double quic_many = quic_seconds(pair, mib, 200);
  double tcp_many = tcp_seconds(mib, 200);
  print_bench_line("stream_200x1mib_throughput", mb_per_s(200 * mib, quic_many), "MB/s",
                   mb_per_s(200 * mib, tcp_many));
}

}  // namespace

int main() {
  Pair pair;
  // Warm the connection up before measuring.
  (void)quic_seconds(pair, 1 << 20, 5);
  throughput(pair);
  return 0;
}
