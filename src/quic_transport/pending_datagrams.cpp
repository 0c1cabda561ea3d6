/*
 * Holds datagrams until they can be sent and picks which to drop when there are too many. The free
 * functions make that choice for a plain queue; PendingDatagrams uses the same choice and adds
 * expiry and the wait for an identity. Its push and carry fill the queue, and take empties it once
 * ready allows. Time comes in as an argument, so the class reads no clock of its own.
 */
#include "quic_transport/pending_datagrams.hpp"

#include <algorithm>
#include <iterator>

namespace velto::transport {

bool gives_way(const QueuedDatagram& d) {
  return (d.traits.replaceable || d.traits.repeats) && !d.traits.identifies;
}

std::deque<QueuedDatagram>::iterator oldest_giving_way(std::deque<QueuedDatagram>& queue) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (!gives_way(*it)) continue;
    if (!it->traits.replaceable) return it;
    const auto next = std::next(it);
    // In the queue move A, key, move B, move C, the key pins A, and B is returned because C
    // supersedes it. A move at the very end stays as well, being the latest position.
    if (next != queue.end() && next->traits.replaceable) return it;
  }
  return queue.end();
}

std::size_t queue_unsent(std::deque<QueuedDatagram>& queue, QueuedDatagram datagram, std::size_t limit,
                         std::size_t hard_limit) {
  // The new datagram joins before the choice, so it can make the move before it droppable, or be
  // dropped itself if it is the only repeat.
  queue.push_back(std::move(datagram));
  if (queue.size() <= limit) return 0;
  auto oldest = oldest_giving_way(queue);
  if (oldest == queue.end()) {
    if (queue.size() <= hard_limit) return 0;
    // At the hard limit even a move pinned by a key may go, before any key does.
    oldest = std::find_if(queue.begin(), queue.end(), gives_way);
    if (oldest == queue.end()) oldest = queue.begin();
  }
  queue.erase(oldest);
  return 1;
}

void PendingDatagrams::drop_expired(Clock::time_point now) {
  dropped_ += std::erase_if(waiting_, [&](const Waiting& w) { return now - w.queued > max_wait_; });
}

bool PendingDatagrams::push(Payload payload, DatagramTraits traits, Clock::time_point now) {
  drop_expired(now);
  if (waiting_.size() >= limit_) {
    auto oldest_move = oldest_giving_way(waiting_);
    // The identity that carried datagrams wait for always gets in: the oldest of them gives way.
    if (oldest_move == waiting_.end() && traits.identifies && awaiting_identity_) oldest_move = waiting_.begin();
    if (oldest_move == waiting_.end()) {
      ++dropped_;
      return false;
    }
    waiting_.erase(oldest_move);
    ++dropped_;
  }
  // Only the first identity jumps the queue; a later one lines up at the back, so the identities
  // keep their order.
  const bool first_identity = traits.identifies && (waiting_.empty() || !waiting_.front().traits.identifies);
  if (first_identity) {
    waiting_.push_front(Waiting{std::move(payload), traits, now});
    awaiting_identity_ = false;
  } else {
    waiting_.push_back(Waiting{std::move(payload), traits, now});
  }
  return true;
}

void PendingDatagrams::carry(std::vector<QueuedDatagram> carried, Clock::time_point now,
                             std::chrono::milliseconds move_age) {
  // Moves are judged by their original queue time and keep it; the others restart their wait
  // below, or drop_expired could remove them for time spent on the ended connection.
  dropped_ += std::erase_if(carried, [&](const QueuedDatagram& d) { return d.traits.replaceable && now - d.queued > move_age; });
  if (carried.empty()) return;
  for (auto& d : carried) {
    if (!d.traits.replaceable) d.queued = now;
  }
  // An identifying datagram already at the front stays there; the carried ones follow it.
  const bool identified = !waiting_.empty() && waiting_.front().traits.identifies;
  if (!identified && !carried.front().traits.identifies) awaiting_identity_ = true;
  waiting_.insert(waiting_.begin() + (identified ? 1 : 0), std::make_move_iterator(carried.begin()),
                  std::make_move_iterator(carried.end()));
  // Past the limit the oldest that give way do first, then the oldest of the rest: a release that
  // stays without its press does no harm, a press without its release would.
  while (waiting_.size() > limit_) {
    auto oldest = oldest_giving_way(waiting_);
    // An identity that was already waiting at the front is spared, and the oldest behind it goes.
    if (oldest == waiting_.end()) oldest = waiting_.begin() + (identified ? 1 : 0);
    waiting_.erase(oldest);
    ++dropped_;
  }
}

bool PendingDatagrams::ready(Clock::time_point now) {
  drop_expired(now);
  // Once everything has expired, no carried datagram is left to hold back, and a flag left set
  // would block later pushes that need no new identity.
  if (waiting_.empty()) awaiting_identity_ = false;
  return !awaiting_identity_;
}

std::vector<QueuedDatagram> PendingDatagrams::take(Clock::time_point now) {
  if (!ready(now)) return {};
  std::vector<QueuedDatagram> out(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return out;
}

}  // namespace velto::transport
