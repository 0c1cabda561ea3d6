// Datagrams that wait while the connection to their peer opens: in order, at most `limit` of them
// and none older than `max_wait`. Past the limit the oldest replaceable datagrams (pointer moves)
// give way, never another; a datagram that identifies its sender goes ahead of those waiting, so
// that the peer reads it first on the new connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "quic_transport/quic_transport.hpp"

namespace velto::transport {

class PendingDatagrams {
 public:
  using Clock = std::chrono::steady_clock;

  PendingDatagrams(std::size_t limit, std::chrono::milliseconds max_wait) : limit_(limit), max_wait_(max_wait) {}

  // Queues one datagram; false when it was dropped (the queue is full of datagrams that may not
  // give way).
  bool push(Payload payload, DatagramTraits traits, Clock::time_point now);
  // Everything still young enough, in sending order; the queue is empty afterwards.
  std::vector<Payload> take(Clock::time_point now);
  std::size_t size() const { return waiting_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  struct Waiting {
    Payload payload;
    DatagramTraits traits;
    Clock::time_point queued;
  };
  void drop_expired(Clock::time_point now);

  std::size_t limit_;
  std::chrono::milliseconds max_wait_;
  std::deque<Waiting> waiting_;
  std::size_t dropped_ = 0;
};

}  // namespace velto::transport
