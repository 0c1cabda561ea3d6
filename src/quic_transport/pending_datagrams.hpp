// Datagrams that wait while the connection to their peer opens: in order, at most `limit` of them
// and none older than `max_wait`. Past the limit the oldest that give way (moves, repeats) do,
// never another; a datagram that identifies its sender goes ahead of those waiting, so
// that the peer reads it first on the new connection.
//
// Datagrams carried over from a connection that ended before it could send them come first, in
// their order; since the peer authorises each connection by the identity it reads on it, they
// are held back until a datagram that identifies the sender goes ahead of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "quic_transport/quic_transport.hpp"

namespace velto::transport {

// A datagram with what the transport may do with it and when it was first queued.
struct QueuedDatagram {
  Payload payload;
  DatagramTraits traits;
  std::chrono::steady_clock::time_point queued;
};

// Whether the datagram may give way to others when its queue is full: a move or a repeat, which
// a later datagram supersedes or an earlier one already said, unless it carries its sender's
// identity. Keys, buttons and wheel notches never give way to them.
bool gives_way(const QueuedDatagram& datagram);
// The oldest datagram that gives way: a repeat, or a move that another move follows. A move that
// a key, button or wheel notch follows stays, as a button goes down or up, or a notch turns,
// where that move left the pointer (a drag's last move before its release); end() when none.
std::deque<QueuedDatagram>::iterator oldest_giving_way(std::deque<QueuedDatagram>& queue);

// Queues a datagram on an open connection's queue of unsent ones. Past `limit` the oldest one
// that gives way makes room; when none may, the queue grows, up to `hard_limit`, where the oldest
// move or repeat goes, else the oldest of all: a release that stays without its press does no
// harm, a press without its release would. Returns how many were dropped.
std::size_t queue_unsent(std::deque<QueuedDatagram>& queue, QueuedDatagram datagram, std::size_t limit,
                         std::size_t hard_limit);

class PendingDatagrams {
 public:
  using Clock = std::chrono::steady_clock;

  PendingDatagrams(std::size_t limit, std::chrono::milliseconds max_wait) : limit_(limit), max_wait_(max_wait) {}

  // Queues one datagram; false when it was dropped (the queue is full of datagrams that may not
  // give way).
  bool push(Payload payload, DatagramTraits traits, Clock::time_point now);
  // Queues, ahead of everything pushed since, the datagrams that waited unsent on an ended
  // connection, oldest first, with the times they were first queued. Moves older than
  // `move_age` are worthless and dropped; keys, buttons and the rest wait as if queued now.
  void carry(std::vector<QueuedDatagram> carried, Clock::time_point now, std::chrono::milliseconds move_age);
  // Whether take() hands anything out: false while carried datagrams wait for an identifying one.
  bool ready(Clock::time_point now);
  // Everything still young enough, in sending order; the queue is empty afterwards. Empty, with
  // the queue kept, while not ready.
  std::vector<QueuedDatagram> take(Clock::time_point now);
  std::size_t size() const { return waiting_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  using Waiting = QueuedDatagram;
  void drop_expired(Clock::time_point now);

  std::size_t limit_;
  std::chrono::milliseconds max_wait_;
  std::deque<Waiting> waiting_;
  std::size_t dropped_ = 0;
  bool awaiting_identity_ = false;
};

}  // namespace velto::transport
