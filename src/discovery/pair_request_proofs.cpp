/*
 * Checks pair requests by having the prover run a handshake with the address and key each one
 * claims. offer answers a request at once or queues it in waiting_; serve picks from there by rank
 * and budget, and start moves the pick to in_flight_, which has one handshake per address.
 * take_proven collects the results, and requests that drop out wait in unproven_ for
 * take_unproven. Announcements only set the rank. The queue moves only inside offer and
 * take_proven, so take_proven must be called regularly. No method locks, so calls must not
 * overlap.
 */
#include "discovery/pair_request_proofs.hpp"

#include <algorithm>
#include <utility>

#include "discovery/local_address.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {

bool TransportProver::connection_open(const transport::TransportPeer& peer) {
  return transport::has_open_connection(handle_, peer);
}

std::uint64_t TransportProver::start(const transport::TransportPeer& peer, std::chrono::milliseconds give_up) {
  return transport::start_proof(handle_, peer, give_up);
}

transport::ProofState TransportProver::take(std::uint64_t id) { return transport::take_proof(handle_, id); }

void TransportProver::abandon(std::uint64_t id) { transport::abandon_proof(handle_, id); }

transport::TransportPeer proof_target(const LanPeer& peer) {
  return {peer.ip + ":" + std::to_string(peer.quic_port), peer.transport_public_key, peer.protocol_version};
}

// Only version 1 passes; a peer that sent 0 qualifies only after stamp_received_peer has made it
// 1.
bool can_be_proven(const LanPeer& peer) {
  return !layout::is_blank(peer.transport_public_key) && peer.quic_port != 0 && peer.protocol_version == 1;
}

// Refills by elapsed time, up to one second's worth: at 4 per second, 1 token and half a second
// give min(4, 1 + 2) = 3. A rate below 1 never reaches a whole token. Asking takes nothing; spend
// is a separate step.
bool PairRequestProofs::Budget::has_room(Monotonic now) {
  const double elapsed = std::chrono::duration<double>(now - filled).count();
  tokens = std::min(per_second, tokens + std::max(elapsed, 0.0) * per_second);
  filled = now;
  return tokens >= 1;
}

PairRequestProofs::PairRequestProofs(HandshakeProver& prover, const platform::Clock& clock, PairProofSettings settings)
    : prover_(prover), clock_(clock), settings_(settings) {
  const auto now = clock_.monotonic();
  // Both budgets start full, so the first requests need not wait for a refill.
  local_budget_ = {settings_.local_per_second, settings_.local_per_second, now};
  other_budget_ = {settings_.other_per_second, settings_.other_per_second, now};
}

void PairRequestProofs::set_local_addresses(std::vector<platform::Ipv4> addresses) {
  local_addresses_ = std::move(addresses);
}

// Two requests are the same claim when address, key and port agree, whatever name or id they
// carry. The address must stay first: heard_announcement searches the ordered table by it.
PairRequestProofs::Claim PairRequestProofs::claim_of(const LanPeer& peer) {
  return {peer.ip, peer.transport_public_key, peer.quic_port};
}

bool PairRequestProofs::is_local(const std::string& address) const {
  const auto parsed = parse_ipv4(address);
  return parsed && std::any_of(local_addresses_.begin(), local_addresses_.end(),
                               [&](platform::Ipv4 own) { return (own >> 8) == (*parsed >> 8); });
}

void PairRequestProofs::forget_stale_announcements(Monotonic now) {
  std::erase_if(announced_, [&](const auto& entry) { return now - entry.second.last >= settings_.announcement_memory; });
}

void PairRequestProofs::heard_announcement(const LanPeer& peer) {
  if (!can_be_proven(peer)) return;
  const auto now = clock_.monotonic();
  forget_stale_announcements(now);
  const auto claim = claim_of(peer);
  if (auto known = announced_.find(claim); known != announced_.end()) {
    // Only the last time moves; the first time is what earns the rank and has to survive repeats.
    known->second.last = now;
    return;
  }
  // An address of this machine's networks has one place of its own, which its longest announcer
  // keeps: announcements from elsewhere cannot keep a server of these networks out. Other addresses
  // share the table's places, the longest announcers staying when it is full.
  const bool local = is_local(peer.ip);
  if (local) {
    // An empty key and port 0 sort before every other claim of the address, so the entry found is
    // this address's first one if it has any.
    const auto at_address = announced_.lower_bound(Claim{peer.ip, {}, 0});
    if (at_address != announced_.end() && std::get<0>(at_address->first) == peer.ip) return;
  } else if (std::count_if(announced_.begin(), announced_.end(), [](const auto& entry) { return !entry.second.local; }) >=
             static_cast<std::ptrdiff_t>(settings_.max_announcers)) {
    return;
  }
  announced_.emplace(claim, Announced{now, now, local});
}

// The lower rank goes first. A claim announced since second 10 precedes one announced since second
// 40, whichever request arrived earlier; claims without a live announcement come after both, by
// arrival. Age is tested here again because offer does not prune the table.
PairRequestProofs::Rank PairRequestProofs::rank_of(const Claim& claim, Monotonic arrived, Monotonic now) {
  const auto known = announced_.find(claim);
  const bool counts = known != announced_.end() && now - known->second.last < settings_.announcement_memory;
  return {counts ? known->second.first : Monotonic::max(), arrived};
}

void PairRequestProofs::left_unproven(PairRequestToProve request, UnprovenReason reason) {
  unproven_.push_back({std::move(request), reason});
}

// On proven the caller must act on its own request, as it is not kept for take_proven. A refused
// request is also reported through take_unproven.
ProofOffer PairRequestProofs::offer(PairRequestToProve request) {
  const auto now = clock_.monotonic();
  if (!can_be_proven(request.peer)) {
    left_unproven(std::move(request), UnprovenReason::no_key);
    return ProofOffer::refused;
  }
  if (prover_.connection_open(proof_target(request.peer))) return ProofOffer::proven;
  const auto claim = claim_of(request.peer);
  // Copies of a request just proven, forged or not, would take its place while they wait: each is
  // answered at once instead, at the address that answered.
  if (auto proven = proven_.find(claim); proven != proven_.end() && now - proven->second < settings_.max_wait)
    return ProofOffer::proven;
  const std::string address = request.peer.ip;
  auto running = in_flight_.find(address);
  if (running != in_flight_.end() && claim_of(running->second.request.peer) == claim) {
    // The newest copy is kept for its other fields, while the handshake, its start and its rank
    // carry on, since the claim is the same.
    running->second.request = std::move(request);
    return ProofOffer::joined;
  }
  if (auto queued = waiting_.find(claim); queued != waiting_.end()) {
    // The arrival time stays, so repeating a request neither extends its wait nor costs it its
    // place.
    queued->second.request = std::move(request);
  } else {
    // Each network's requests have places of their own: forged requests from elsewhere cannot
    // take those of this machine's networks.
    const bool local = is_local(address);
    auto last = waiting_.end();
    Rank last_rank{};
    std::size_t taken = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second.local != local) continue;
      ++taken;
      const auto rank = rank_of(it->first, it->second.arrived, now);
      // Finds the request that would be served last among those of the same network group.
      if (last == waiting_.end() || last_rank < rank) {
        last = it;
        last_rank = rank;
      }
    }
    if (taken >= settings_.max_waiting) {
      // The newcomer must rank strictly ahead to push that one out. With two places held by
      // unannounced requests, a third unannounced one arrived later and is refused, while an
      // announced one takes the place of the later of the two.
      if (rank_of(claim, now, now) >= last_rank) {
        left_unproven(std::move(request), UnprovenReason::too_many);
        return ProofOffer::refused;
      }
      left_unproven(std::move(last->second.request), UnprovenReason::too_many);
      waiting_.erase(last);
    }
    waiting_.emplace(claim, Waiting{std::move(request), now, local});
  }
  serve(now);
  // serve may have started, kept or dropped the request, so the answer is read back from the
  // tables.
  if (waiting_.contains(claim)) return ProofOffer::waiting;
  running = in_flight_.find(address);
  return running != in_flight_.end() && claim_of(running->second.request.peer) == claim ? ProofOffer::started
                                                                                        : ProofOffer::refused;
}

void PairRequestProofs::serve(Monotonic now) {
  // This first look only tells whether sorting is worth it; the loop below asks again, since each
  // start spends a token.
  const bool local_room = local_budget_.has_room(now), other_room = other_budget_.has_room(now);
  bool could_start = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now - it->second.arrived < settings_.max_wait) {
      could_start = could_start || (it->second.local ? local_room : other_room);
      ++it;
      continue;
    }
    left_unproven(std::move(it->second.request), UnprovenReason::too_many);
    it = waiting_.erase(it);
  }
  if (!could_start) return;
  // Holds copies of the claims, because start and end erase from the tables while the loop runs.
  std::vector<std::pair<Rank, Claim>> order;
  order.reserve(waiting_.size());
  for (const auto& [claim, waiting] : waiting_) {
    if (waiting.local ? local_room : other_room) order.emplace_back(rank_of(claim, waiting.arrived, now), claim);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [rank, claim] : order) {
    auto running = in_flight_.find(std::get<0>(claim));
    // An address has one handshake at a time, and only a strictly better rank may replace it.
    if (running != in_flight_.end() && running->second.rank <= rank) continue;
    auto& budget = waiting_.at(claim).local ? local_budget_ : other_budget_;
    // Goes on instead of stopping, as the other group's budget may still have room.
    if (!budget.has_room(now)) continue;
    // A request before the running handshake of its address takes its place.
    if (running != in_flight_.end()) end(running, true, UnprovenReason::too_many);
    // Paid before the attempt, so one that the prover turns down counts as well.
    budget.spend();
    start(claim, rank, now);
  }
}

// The claim must be in waiting_ and its address must have no running handshake, or the emplace at
// the end would insert nothing and the new id would be lost.
void PairRequestProofs::start(const Claim& claim, Rank rank, Monotonic now) {
  auto queued = waiting_.find(claim);
  PairRequestToProve request = std::move(queued->second.request);
  waiting_.erase(queued);
  if (in_flight_.size() >= settings_.max_in_flight) {
    const auto oldest = std::min_element(in_flight_.begin(), in_flight_.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
    end(oldest, true, UnprovenReason::too_many);
  }
  const std::uint64_t id = prover_.start(proof_target(request.peer), settings_.give_up);
  // An id of 0 means that no handshake began, so there is nothing to take or abandon later.
  if (id == 0) {
    left_unproven(std::move(request), UnprovenReason::too_many);
    return;
  }
  std::string address = request.peer.ip;
  in_flight_.emplace(std::move(address), Handshake{id, std::move(request), now, rank});
}

// The caller sets abandon for a handshake the prover still has pending; one that take reported as
// finished needs none. Without a reason the request counts as proven and is not reported. The
// iterator is invalid afterwards.
void PairRequestProofs::end(std::map<std::string, Handshake>::iterator handshake, bool abandon,
                            std::optional<UnprovenReason> reason) {
  if (abandon) prover_.abandon(handshake->second.id);
  // A key that did not answer loses what it announced: announced again, it starts anew. So a forged
  // announcement buys at most one handshake ahead of the servers that announced after it.
  if (reason == UnprovenReason::no_answer) announced_.erase(claim_of(handshake->second.request.peer));
  if (reason) left_unproven(std::move(handshake->second.request), *reason);
  in_flight_.erase(handshake);
}

std::vector<PairRequestToProve> PairRequestProofs::take_proven() {
  const auto now = clock_.monotonic();
  std::vector<std::pair<Monotonic, PairRequestToProve>> proven;
  // Addresses are gathered first and ended after the loop, because end erases from the map being
  // walked.
  std::vector<std::string> answered, unanswered, expired;
  for (auto& [address, handshake] : in_flight_) {
    const auto state = prover_.take(handshake.id);
    if (state == transport::ProofState::proven) {
      // A copy, since the request in the table is still needed below to record its claim.
      proven.emplace_back(handshake.started, handshake.request);
      answered.push_back(address);
    } else if (state != transport::ProofState::pending) {
      unanswered.push_back(address);
    } else if (now - handshake.started >= settings_.give_up) {
      expired.push_back(address);
    }
  }
  // Proven claims are remembered for max_wait, the longest a copy could have waited, so that offer
  // can answer late copies.
  std::erase_if(proven_, [&](const auto& entry) { return now - entry.second >= settings_.max_wait; });
  for (const auto& address : answered) {
    proven_[claim_of(in_flight_.at(address).request.peer)] = now;
    end(in_flight_.find(address), false, std::nullopt);
  }
  for (const auto& address : unanswered) end(in_flight_.find(address), false, UnprovenReason::no_answer);
  for (const auto& address : expired) end(in_flight_.find(address), true, UnprovenReason::no_answer);
  // Runs after the finished handshakes are gone, so that their addresses and places are free for
  // waiting requests.
  serve(now);
  // The table is ordered by address; the caller gets the requests in the order their handshakes
  // started.
  std::sort(proven.begin(), proven.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PairRequestToProve> out;
  out.reserve(proven.size());
  for (auto& [started, request] : proven) out.push_back(std::move(request));
  return out;
}

// Leaves the list empty, so each dropped request is handed out once.
std::vector<UnprovenRequest> PairRequestProofs::take_unproven() { return std::exchange(unproven_, {}); }

}  // namespace velto::discovery
