// Two transports on loopback, each with its own identity folder, and handlers that record what
// arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic_transport/quic_transport.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

// Settings with short time-outs, so the suite stays quick.
transport::TransportSettings quick_settings();

// What a peer received.
class Inbox {
 public:
  void add_datagram(transport::Payload payload);
  void add_message(transport::Payload payload);
  // Waits until at least n datagrams (messages) arrived; false after the time-out.
  bool wait_datagrams(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `payload` arrived as datagram number `from` or later; false after the time-out.
  bool wait_datagram(const transport::Payload& payload, std::size_t from,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<transport::Payload> datagrams() const;
  std::vector<transport::Payload> messages() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<transport::Payload> datagrams_;
  std::vector<transport::Payload> messages_;
};

// One running transport with its identity folder and its inbox.
struct Peer {
  TempDir dir;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  // Decides the answer to each stream message; accepts by default.
  using Decision = std::function<transport::StreamAnswer(const transport::Payload&)>;
  std::shared_ptr<Decision> decide = std::make_shared<Decision>([](const transport::Payload&) { return true; });
  // Whether the datagram handler takes what arrives (a rejecting one stands for an unknown sender).
  std::shared_ptr<std::atomic<bool>> take_datagrams = std::make_shared<std::atomic<bool>>(true);
  transport::QuicTransportHandle handle;

  // Starts (or restarts) the transport with its identity folder on the requested port (0: the
  // first free port of a range this test process has to itself).
  void start(std::uint16_t port = 0, transport::TransportSettings settings = quick_settings());
  void stop();  // drops the handle: the transport ends and frees its port
  transport::TransportPeer as_peer() const;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start();
    b.start();
  }
  Peer a;
  Peer b;
};

// Sends a datagram from `from` to `to` (opening the connection when there is none); true when it
// arrived in time.
bool open_datagram_path(Peer& from, Peer& to, std::size_t already_received = 0);

transport::Payload bytes_of(const std::string& text);
transport::Payload filled(std::size_t size, std::uint8_t seed = 7);

}  // namespace velto::test
