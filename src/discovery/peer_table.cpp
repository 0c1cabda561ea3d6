#include "discovery/peer_table.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {
namespace {

bool announces_change(const LanPeer& before, const LanPeer& after) {
  return before.input_ready != after.input_ready || before.pairing_required != after.pairing_required ||
         before.ip != after.ip || before.transport_port != after.transport_port || before.quic_port != after.quic_port;
}

// The line of a peer's change, at most one per address and kind in the limiter's period.
template <typename... Args>
void log_peer_line(const PeerTableSettings& settings, spdlog::level::level_enum level, const std::string& ip,
                   std::string_view kind, LogLimiter::Instant now, fmt::format_string<Args...> format, Args&&... args) {
  auto logger = log::get(log::kLib);
  if (!logger->should_log(level)) return;
  const auto pass = settings.lines->admit(ip, kind, now, level);
  if (!pass) return;
  logger->log(level, "{}{}", fmt::format(format, std::forward<Args>(args)...), pass->suffix());
}

}  // namespace

std::uint64_t peer_age_ms(const LanPeer& peer, std::uint64_t now) {
  return now > peer.last_seen_ms ? now - peer.last_seen_ms : 0;
}

void remove_stale_peers(std::vector<LanPeer>& list, std::uint64_t now, const PeerTableSettings& settings) {
  for (const auto& peer : list) {
    const auto age = peer_age_ms(peer, now);
    if (age <= settings.ttl_ms) continue;
    log_peer_line(settings, spdlog::level::info, peer.ip, "peer stale", std::chrono::steady_clock::now(),
                  "discovery peer stale id={} name={} ip={} last_seen_age_ms={} ttl_ms={}", escaped_text(peer.id),
                  escaped_text(peer.name), peer.ip, age, settings.ttl_ms);
  }
  std::erase_if(list, [&](const LanPeer& peer) { return peer_age_ms(peer, now) > settings.ttl_ms; });
}

namespace {

// Whether a record said it within the hold. A time ahead of now (the clock was set back) counts as
// not: the peer's next record says it again, while holding could last as long as the step.
bool said_within_hold(std::uint64_t said_ms, std::uint64_t now, const PeerTableSettings& settings) {
  return said_ms != 0 && said_ms <= now && now - said_ms < settings.flag_hold_ms;
}

}  // namespace

LanPeer judged_peer(LanPeer entry, std::uint64_t now, const PeerTableSettings& settings) {
  // Whether the other side was said within the hold.
  const auto said_lately = [&](std::uint64_t said_ms) { return said_within_hold(said_ms, now, settings); };
  if (!entry.input_ready && said_lately(entry.said_ready_ms)) entry.input_ready = true;
  if (entry.pairing_required && said_lately(entry.said_paired_ms)) entry.pairing_required = false;
  if (entry.sharing_stopped && said_lately(entry.said_sharing_ms)) entry.sharing_stopped = false;
  if (entry.protocol_version != 1 && said_lately(entry.said_version_ms)) entry.protocol_version = 1;
  return entry;
}

void record_peer_seen(std::vector<LanPeer>& list, LanPeer peer, const platform::Clock& clock,
                      const PeerTableSettings& settings, HeldKey held) {
  const auto now = layout::now_ms(clock);
  remove_stale_peers(list, now, settings);
  const auto instant = clock.monotonic();
  auto known = std::find_if(list.begin(), list.end(), [&](const LanPeer& entry) { return entry.id == peer.id; });
  const bool same_key = known != list.end() && known->transport_public_key == peer.transport_public_key;
  if (known != list.end() && !same_key && held == HeldKey::kept && !layout::is_blank(known->transport_public_key)) {
    // Another key under a known id is another host claiming that id: it does not take the place.
    log_peer_line(settings, spdlog::level::debug, peer.ip, "peer ignored", instant,
                  "discovery peer ignored id={} ip={}: another key than the one held for that id",
                  escaped_text(peer.id), peer.ip);
    return;
  }
  // What the records of this key said before carries over; another key's records count for nothing.
  const auto said = [&](bool says, std::uint64_t LanPeer::*when) {
    peer.*when = says ? now : same_key ? (*known).*when : 0;
  };
  said(peer.input_ready, &LanPeer::said_ready_ms);
  said(!peer.pairing_required, &LanPeer::said_paired_ms);
  said(!peer.sharing_stopped, &LanPeer::said_sharing_ms);
  said(peer.protocol_version == 1, &LanPeer::said_version_ms);
  // The screens place the peer's edges: others than the entry's records have been saying replace
  // them only once none has said those for the hold, so a forger cannot move the edges while the
  // peer announces, and the peer's own new screens count from its second record on.
  if (same_key && peer.screens != known->screens && said_within_hold(known->said_screens_ms, now, settings)) {
    peer.screens = known->screens;
    peer.said_screens_ms = known->said_screens_ms;
  } else {
    peer.said_screens_ms = now;
  }
  if (known != list.end()) {
    const LanPeer shown = judged_peer(peer, now, settings);
    if (announces_change(judged_peer(*known, now, settings), shown)) {
      log_peer_line(settings, spdlog::level::info, peer.ip, "peer updated", instant,
                    "discovery peer updated id={} name={} ip={} discovery_port={} quic_port={} input_ready={} "
                    "pairing_required={}",
                    escaped_text(peer.id), escaped_text(peer.name), peer.ip, peer.transport_port, peer.quic_port,
                    shown.input_ready, shown.pairing_required);
    }
    // An announcement from where this machine's probe was answered keeps that standing.
    if (known->answered_probe && known->ip == peer.ip) peer.answered_probe = true;
    *known = std::move(peer);
    return;
  }
  if (!list.empty() && list.size() >= settings.capacity) {
    // Strangers' entries go first: any host can announce as many of them as the table holds.
    auto oldest = std::min_element(list.begin(), list.end(), [](const LanPeer& a, const LanPeer& b) {
      return std::pair(a.saved, a.last_seen_ms) < std::pair(b.saved, b.last_seen_ms);
    });
    if (oldest != list.end() - 1) *oldest = std::move(list.back());
    list.pop_back();
  }
  log_peer_line(settings, spdlog::level::debug, peer.ip, "peer found", instant,
                "discovery peer found id={} name={} ip={} discovery_port={} quic_port={} input_ready={} "
                "pairing_required={}",
                escaped_text(peer.id), escaped_text(peer.name), peer.ip, peer.transport_port, peer.quic_port,
                peer.input_ready, peer.pairing_required);
  list.push_back(std::move(peer));
}

void record_discovered_peer(PeerTable& table, LanPeer peer, const platform::Clock& clock,
                            const PeerTableSettings& settings, HeldKey held) {
  table.update([&](std::vector<LanPeer>& list) { record_peer_seen(list, std::move(peer), clock, settings, held); });
}

void forget_peers_at(PeerTable& table, const std::string& ip) {
  if (layout::is_blank(ip)) return;
  table.update([&](std::vector<LanPeer>& list) { std::erase_if(list, [&](const LanPeer& peer) { return peer.ip == ip; }); });
}

void prune_stale_peers(PeerTable& table, const platform::Clock& clock, const PeerTableSettings& settings) {
  const auto now = layout::now_ms(clock);
  table.update([&](std::vector<LanPeer>& list) { remove_stale_peers(list, now, settings); });
}

std::vector<LanPeer> current_lan_peers(PeerTable& table, const platform::Clock& clock,
                                       const PeerTableSettings& settings) {
  const auto now = layout::now_ms(clock);
  return table.update([&](std::vector<LanPeer>& list) {
    remove_stale_peers(list, now, settings);
    std::vector<LanPeer> judged;
    judged.reserve(list.size());
    for (const auto& entry : list) judged.push_back(judged_peer(entry, now, settings));
    return judged;
  });
}

std::vector<LanPeer> fresh_discovered_peers(const std::vector<LanPeer>& entries, const std::string& local_id,
                                            std::uint64_t now, const PeerTableSettings& settings) {
  std::vector<LanPeer> fresh;
  for (const auto& peer : entries) {
    if (peer.id != local_id && peer_age_ms(peer, now) <= settings.ttl_ms) fresh.push_back(judged_peer(peer, now, settings));
  }
  return fresh;
}

}  // namespace velto::discovery
