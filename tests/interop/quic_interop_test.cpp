// Velto's QUIC transport against an independent stack (quinn + rustls, tests/interop/peer):
// pinned handshakes both ways, datagrams, 1 MiB and 48 MiB stream messages, refused pins, and
// identity files that the other stack accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer_process.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/temp_dir.hpp"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using test::PeerProcess;

constexpr const char* kPinMismatch = "peer certificate does not match the pinned transport certificate";
constexpr size_t kOneMiB = 1u << 20;

// The content the peer sends and expects (see message_byte in peer/src/main.rs).
std::uint8_t message_byte(size_t offset) {
  return static_cast<std::uint8_t>((offset % 251) ^ ((offset >> 12) & 0xff));
}

Payload message(size_t length) {
  Payload bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = message_byte(i);
  return bytes;
}

bool is_intact(const Payload& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != message_byte(i)) return false;
  }
  return true;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string peer_program() {
  const char* path = std::getenv("VELTO_INTEROP_PEER");
  return path ? path : "";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// What our endpoint's two handlers received.
class Inbox {
 public:
  void add_datagram(const Payload& payload) {
    std::lock_guard lock(mutex_);
    if (payload.size() == 1000 && is_intact(payload)) ++valid_datagrams_;
    changed_.notify_all();
  }
  bool add_stream(const Payload& payload) {
    bool intact = is_intact(payload);
    std::lock_guard lock(mutex_);
    streams_.push_back(std::to_string(payload.size()) + (intact ? " ok" : " reject"));
    changed_.notify_all();
    return intact;
  }
  size_t wait_for_datagrams(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return valid_datagrams_ >= count; });
    return valid_datagrams_;
  }
  std::vector<std::string> streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t valid_datagrams_ = 0;
  std::vector<std::string> streams_;
};

class QuicInterop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(peer_program().empty()) << "VELTO_INTEROP_PEER is not set"; }

  // Our endpoint on loopback, with its identity in `dir`.
  QuicTransportHandle start_ours(const std::filesystem::path& dir) {
    TransportSettings settings;
    settings.bind_address = "127.0.0.1";
    // Room for a 48 MiB message on a loaded CI machine (the defaults are checked elsewhere): with
    // every core busy a lost answer waits out an inflated probe time-out of seconds.
    settings.stream_send_timeout = 60s;
    settings.ack_timeout = 20s;
    auto handle = start_quic_transport(
        0, dir, [this](Payload payload, const PeerSocketAddress&) {
          inbox_.add_datagram(payload);
          return true;
        },
        [this](Payload payload, const PeerSocketAddress&) { return inbox_.add_stream(payload); }, settings);
    EXPECT_TRUE(handle.ok()) << (handle.ok() ? "" : handle.error());
    return handle ? handle.value() : QuicTransportHandle{};
  }

  // The Rust peer serving the identity in `dir` (made there when missing); its address.
  std::string start_rust_server(std::optional<PeerProcess>& process, const std::filesystem::path& dir,
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serve", "--dir", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process.emplace(peer_program(), args);
    auto line = process->wait_for_line([](const std::string& l) { return starts_with(l, "listening "); }, 10s);
    EXPECT_TRUE(line) << process->transcript();
    return line ? line->substr(std::string("listening ").size()) : "";
  }

  PeerProcess run_rust_client(const std::string& address, const std::filesystem::path& pin_file,
                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"connect", "--addr", address, "--pin-file", pin_file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return PeerProcess(peer_program(), args);
  }

  test::TempDir temp_;
  Inbox inbox_;
};

TEST_F(QuicInterop, RustClientCompletesPinnedExchangeWithOurServer) {
  auto ours = start_ours(temp_.path() / "ours");
  ASSERT_TRUE(ours.valid());
  // Pin what peers learn about us (transportPublicKey), not the file beside it.
  auto pinned = decode_base64(ours.transportPublicKey());
  ASSERT_TRUE(pinned.ok());
  write_file(temp_.path() / "pin.der", *pinned);

  auto client = run_rust_client("127.0.0.1:" + std::to_string(ours.port()), temp_.path() / "pin.der",
                                {"--datagrams", "20", "--datagram-size", "1000", "--streams",
                                 std::to_string(kOneMiB) + "," + std::to_string(kMaxStreamPayload),
                                 "--reject-probe"});
  EXPECT_EQ(client.wait_exit(60s), 0) << client.transcript();
  EXPECT_EQ(inbox_.wait_for_datagrams(20, 3s), 20u) << client.transcript();
  EXPECT_EQ(inbox_.streams(), (std::vector<std::string>{"1048576 ok", "50331648 ok", "1000 reject"}));
}

TEST_F(QuicInterop, OurClientCompletesPinnedExchangeWithRustServer) {
  std::optional<PeerProcess> rust;
  auto address = start_rust_server(rust, temp_.path() / "rust");
  ASSERT_FALSE(address.empty());
  auto ours = start_ours(temp_.path() / "ours");
  ASSERT_TRUE(ours.valid());
  TransportPeer peer{address, encode_base64(read_file(temp_.path() / "rust" / kCertificateFileName)), 1};

  auto first = send_stream_payload(ours, peer, message(kOneMiB));
  ASSERT_TRUE(first.ok()) << first.error() << "\n" << rust->transcript();
  // The stream send left an open connection, so these datagrams go out on it.
  for (int i = 0; i < 20; ++i) {
    auto sent = send_datagram_payload(ours, peer, message(1000));
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  EXPECT_EQ(rust->wait_for_count("datagram 1000 valid", 20, 5s), 20u) << rust->transcript();

  auto large = send_stream_payload(ours, peer, message(kMaxStreamPayload));
  // The peer's own timing of that message, for the failure message.
  rust->wait_for_line([](const std::string& l) { return starts_with(l, "stream-took 50331648 "); }, 30s);
  EXPECT_TRUE(large.ok()) << large.error() << "\n" << rust->transcript();
  auto altered = message(1000);
  altered[500] ^= 0xff;
  auto rejected = send_stream_payload(ours, peer, altered);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "QUIC stream receiver rejected payload: reject");
  EXPECT_EQ(rust->wait_for_count("stream 50331648 ok", 1, 5s), 1u) << rust->transcript();

  // A rejected send drops its connection; the next one opens another, which shutdown then closes.
  auto after_reject = send_stream_payload(ours, peer, message(1000));
  EXPECT_TRUE(after_reject.ok()) << after_reject.error();
  ours.shutdown();
  ours = QuicTransportHandle{};
  auto closed = rust->wait_for_line(
      [](const std::string& l) { return starts_with(l, "closed ") && l.find("shutdown") != std::string::npos; }, 5s);
  ASSERT_TRUE(closed) << rust->transcript();
  // quinn's words for an application close with code 0 and the reason "shutdown".
  EXPECT_NE(closed->find("closed by peer: shutdown (code 0)"), std::string::npos) << *closed;
}

TEST_F(QuicInterop, RustClientRefusesOurServerUnderAnotherPin) {
  auto ours = start_ours(temp_.path() / "ours");
  ASSERT_TRUE(ours.valid());
  auto stranger = generate_transport_identity();
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  write_file(temp_.path() / "stranger.der", stranger->certificate);

  auto client = run_rust_client("127.0.0.1:" + std::to_string(ours.port()), temp_.path() / "stranger.der",
                                {"--streams", "1000"});
  EXPECT_EQ(client.wait_exit(20s), 1) << client.transcript();
  EXPECT_NE(client.transcript().find(kPinMismatch), std::string::npos) << client.transcript();
  EXPECT_TRUE(inbox_.streams().empty());
}

TEST_F(QuicInterop, OurClientRefusesRustServerUnderAnotherPin) {
  auto ours = start_ours(temp_.path() / "ours");
  ASSERT_TRUE(ours.valid());
  struct Case {
    const char* name;
    std::vector<std::string> serve_args;  // how the Rust peer makes its certificate
  };
  // The second peer holds our very key under a certificate of its own: only the whole
  // certificate is the pin.
  for (const Case& c : {Case{"a stranger", {}},
                        Case{"our key under another certificate", {"--key-from", (temp_.path() / "ours").string()}}}) {
    SCOPED_TRACE(c.name);
    std::optional<PeerProcess> rust;
    auto address = start_rust_server(rust, temp_.path() / c.name, c.serve_args);
    ASSERT_FALSE(address.empty());
    auto presented = read_file(temp_.path() / c.name / kCertificateFileName);
    ASSERT_NE(encode_base64(presented), ours.transportPublicKey());
    TransportPeer peer{address, ours.transportPublicKey(), 1};

    auto sent = send_stream_payload(ours, peer, message(1000));
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(starts_with(sent.error(), "failed to connect QUIC to " + address + ": ")) << sent.error();
    EXPECT_NE(sent.error().find(kPinMismatch), std::string::npos) << sent.error();
    EXPECT_EQ(rust->wait_for_count("stream 1000 ok", 1, 0ms), 0u) << rust->transcript();
  }
}

TEST_F(QuicInterop, RustServesOurIdentityFiles) {
  // Our key files must suit other TLS stacks; a careless PKCS#8 form is refused for about half
  // of all keys, so several identities are checked.
  std::vector<std::string> rejected;
  for (int i = 0; i < 12; ++i) {
    auto dir = temp_.path() / ("identity-" + std::to_string(i));
    auto identity = load_or_create_transport_identity(dir);
    ASSERT_TRUE(identity.ok()) << identity.error();
    std::optional<PeerProcess> rust;
    rust.emplace(peer_program(), std::vector<std::string>{"serve", "--dir", dir.string()});
    auto line = rust->wait_for_line([](const std::string& l) { return starts_with(l, "listening "); }, 10s);
    if (!line) rejected.push_back(rust->transcript());
    // The peer must serve the files unchanged, not replace them.
    EXPECT_EQ(encode_base64(read_file(dir / kCertificateFileName)), identity->transportPublicKey);
  }
  if (!rejected.empty()) ADD_FAILURE() << rejected.size() << " of 12 refused, first:\n" << rejected.front();

  // And a client of ours pins that identity and reaches the Rust peer that holds it.
  auto dir = temp_.path() / "identity-0";
  std::optional<PeerProcess> rust;
  auto address = start_rust_server(rust, dir);
  ASSERT_FALSE(address.empty());
  auto ours = start_ours(temp_.path() / "ours");
  ASSERT_TRUE(ours.valid());
  TransportPeer peer{address, encode_base64(read_file(dir / kCertificateFileName)), 1};
  auto sent = send_stream_payload(ours, peer, message(kOneMiB));
  EXPECT_TRUE(sent.ok()) << sent.error() << "\n" << rust->transcript();
}

}  // namespace
}  // namespace velto::transport
