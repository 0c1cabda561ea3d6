/*
 * Runs real QUIC transports on loopback and records what reaches their handlers, so tests can
 * block until something arrives. The handlers lock the inbox, append and notify; the wait calls
 * sleep on the same mutex and condition variable. A peer must be started before its address or
 * handle is used.
 */
#include "loopback_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace velto::test {

transport::TransportSettings quick_settings() {
  transport::TransportSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(3000);
  settings.keep_alive = std::chrono::milliseconds(1000);
  settings.connect_timeout = std::chrono::milliseconds(1000);
  settings.mute_window = std::chrono::milliseconds(1000);
  settings.stream_send_timeout = std::chrono::milliseconds(5000);
  settings.bind_address = "127.0.0.1";
  return settings;
}

void Inbox::add_datagram(transport::Payload payload) {
  std::lock_guard lock(mutex_);
  // Entries are appended and never removed, so the counts and start indexes that tests wait on
  // keep their meaning.
  datagrams_.push_back(std::move(payload));
  changed_.notify_all();
}

void Inbox::add_message(transport::Payload payload) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(payload));
  changed_.notify_all();
}

bool Inbox::wait_datagrams(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return datagrams_.size() >= n; });
}

bool Inbox::wait_datagram(const transport::Payload& payload, std::size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // The size check keeps the start iterator within the vector: with from = 3 and three datagrams
    // the search is skipped, with four it looks at index 3.
    return datagrams_.size() > from &&
           std::find(datagrams_.begin() + static_cast<std::ptrdiff_t>(from), datagrams_.end(), payload) != datagrams_.end();
  });
}

bool Inbox::wait_messages(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

std::vector<transport::Payload> Inbox::datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

std::vector<transport::Payload> Inbox::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void Peer::start(std::uint16_t port, transport::TransportSettings settings) {
  // Each test process starts its search in its own range, so parallel suites rarely meet.
  if (port == 0) port = static_cast<std::uint16_t>(20'000 + (::getpid() % 1'000) * 40);
  // The handlers capture these shared pointers by value, so they stay valid apart from the Peer,
  // and a test that assigns through them changes a running transport.
  auto inbox_ref = inbox;
  auto decide_ref = decide;
  auto take_ref = take_datagrams;
  auto started = transport::start_quic_transport(
      port, dir.path(), [inbox_ref, take_ref](transport::Payload payload, const transport::PeerSocketAddress&) {
        // Recorded even when the flag makes the handler refuse it.
        inbox_ref->add_datagram(std::move(payload));
        return take_ref->load();
      },
      [inbox_ref, decide_ref](transport::Payload payload, const transport::PeerSocketAddress&) {
        // Decided before the payload is moved away, so a message shows up in the inbox only once
        // its decision has returned.
        transport::StreamAnswer answer = (*decide_ref)(payload);
        inbox_ref->add_message(std::move(payload));
        return answer;
      },
      settings);
  ASSERT_TRUE(started.ok()) << started.error();
  handle = started.value();
}

void Peer::stop() { handle = transport::QuicTransportHandle(); }

transport::TransportPeer Peer::as_peer() const {
  return transport::TransportPeer{"127.0.0.1:" + std::to_string(handle.port()), handle.transportPublicKey(), 1};
}

bool open_datagram_path(Peer& from, Peer& to, std::size_t already_received) {
  // The datagram waits while the connection opens.
  if (!transport::send_datagram_payload(from.handle, to.as_peer(), bytes_of("open")).ok()) return false;
  // Counts from the inbox's beginning: after 2 earlier datagrams pass 2, or the wait for a third
  // ends at once.
  return to.inbox->wait_datagrams(already_received + 1, std::chrono::seconds(5));
}

transport::Payload bytes_of(const std::string& text) { return transport::Payload(text.begin(), text.end()); }

transport::Payload filled(std::size_t size, std::uint8_t seed) {
  transport::Payload out(size);
  // Wraps modulo 256: seed 7 gives 7, 38, 69, and index 9 gives 286 - 256 = 30.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

}  // namespace velto::test
