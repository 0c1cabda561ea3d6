#include "discovery/pair_request_proofs.hpp"

#include <algorithm>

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

bool can_be_proven(const LanPeer& peer) {
  return !layout::is_blank(peer.transport_public_key) && peer.quic_port != 0 && peer.protocol_version == 1;
}

bool PairRequestProofs::Budget::take(double per_second, platform::Clock::Monotonic now) {
  const double elapsed = std::chrono::duration<double>(now - filled).count();
  tokens = std::min(per_second, tokens + std::max(elapsed, 0.0) * per_second);
  filled = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

PairRequestProofs::PairRequestProofs(HandshakeProver& prover, const platform::Clock& clock, PairProofSettings settings)
    : prover_(prover), clock_(clock), settings_(settings) {
  const auto now = clock_.monotonic();
  local_budget_ = {settings_.local_per_second, now};
  other_budget_ = {settings_.other_per_second, now};
}

void PairRequestProofs::set_local_addresses(std::vector<platform::Ipv4> addresses) {
  local_addresses_ = std::move(addresses);
}

bool PairRequestProofs::is_local(const std::string& address) const {
  const auto parsed = parse_ipv4(address);
  return parsed && std::any_of(local_addresses_.begin(), local_addresses_.end(),
                               [&](platform::Ipv4 own) { return (own >> 8) == (*parsed >> 8); });
}

ProofOffer PairRequestProofs::offer(PairRequestToProve request) {
  const auto now = clock_.monotonic();
  if (!can_be_proven(request.peer)) return ProofOffer::refused;
  if (prover_.connection_open(proof_target(request.peer))) return ProofOffer::proven;
  const std::string address = request.peer.ip;
  if (auto running = in_flight_.find(address); running != in_flight_.end()) {
    if (running->second.request.peer.transport_public_key == request.peer.transport_public_key &&
        running->second.request.peer.quic_port == request.peer.quic_port) {
      running->second.request = std::move(request);
      return ProofOffer::joined;
    }
    waiting_[address] = std::move(request);
    return ProofOffer::waiting;
  }
  return start(std::move(request), now);
}

ProofOffer PairRequestProofs::start(PairRequestToProve request, platform::Clock::Monotonic now) {
  auto& budget = is_local(request.peer.ip) ? local_budget_ : other_budget_;
  const double rate = &budget == &local_budget_ ? settings_.local_per_second : settings_.other_per_second;
  if (!budget.take(rate, now)) return ProofOffer::refused;
  if (in_flight_.size() >= settings_.max_in_flight) {
    const auto oldest = std::min_element(in_flight_.begin(), in_flight_.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
    prover_.abandon(oldest->second.id);
    waiting_.erase(oldest->first);
    in_flight_.erase(oldest);
  }
  const std::uint64_t id = prover_.start(proof_target(request.peer), settings_.give_up);
  if (id == 0) return ProofOffer::refused;
  std::string address = request.peer.ip;
  in_flight_.emplace(std::move(address), Handshake{id, std::move(request), now});
  return ProofOffer::started;
}

void PairRequestProofs::end(std::map<std::string, Handshake>::iterator handshake, bool abandon,
                            platform::Clock::Monotonic now) {
  if (abandon) prover_.abandon(handshake->second.id);
  const std::string address = handshake->first;
  in_flight_.erase(handshake);
  auto next = waiting_.find(address);
  if (next == waiting_.end()) return;
  PairRequestToProve request = std::move(next->second);
  waiting_.erase(next);
  (void)start(std::move(request), now);
}

std::vector<PairRequestToProve> PairRequestProofs::take_proven() {
  const auto now = clock_.monotonic();
  std::vector<std::pair<platform::Clock::Monotonic, PairRequestToProve>> proven;
  std::vector<std::string> ended;
  std::vector<std::string> expired;
  for (auto& [address, handshake] : in_flight_) {
    const auto state = prover_.take(handshake.id);
    if (state == transport::ProofState::proven) proven.emplace_back(handshake.started, handshake.request);
    if (state != transport::ProofState::pending) {
      ended.push_back(address);
    } else if (now - handshake.started >= settings_.give_up) {
      expired.push_back(address);
    }
  }
  for (const auto& address : ended) end(in_flight_.find(address), false, now);
  for (const auto& address : expired) end(in_flight_.find(address), true, now);
  std::sort(proven.begin(), proven.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PairRequestToProve> out;
  out.reserve(proven.size());
  for (auto& [started, request] : proven) out.push_back(std::move(request));
  return out;
}

}  // namespace velto::discovery
