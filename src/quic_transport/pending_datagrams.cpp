#include "quic_transport/pending_datagrams.hpp"

#include <algorithm>

namespace velto::transport {

void PendingDatagrams::drop_expired(Clock::time_point now) {
  dropped_ += std::erase_if(waiting_, [&](const Waiting& w) { return now - w.queued > max_wait_; });
}

bool PendingDatagrams::push(Payload payload, DatagramTraits traits, Clock::time_point now) {
  drop_expired(now);
  if (waiting_.size() >= limit_) {
    auto oldest_move = std::find_if(waiting_.begin(), waiting_.end(),
                                    [](const Waiting& w) { return w.traits.replaceable && !w.traits.identifies; });
    if (oldest_move == waiting_.end()) {
      ++dropped_;
      return false;
    }
    waiting_.erase(oldest_move);
    ++dropped_;
  }
  const bool first_identity = traits.identifies && (waiting_.empty() || !waiting_.front().traits.identifies);
  if (first_identity) {
    waiting_.push_front(Waiting{std::move(payload), traits, now});
  } else {
    waiting_.push_back(Waiting{std::move(payload), traits, now});
  }
  return true;
}

std::vector<Payload> PendingDatagrams::take(Clock::time_point now) {
  drop_expired(now);
  std::vector<Payload> out;
  out.reserve(waiting_.size());
  for (auto& w : waiting_) out.push_back(std::move(w.payload));
  waiting_.clear();
  return out;
}

}  // namespace velto::transport
