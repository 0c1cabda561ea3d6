/*
 * Runs the server's half of pairing: it gets a challenge from a client over UDP, then sends the
 * typed code and the pair secret over QUIC to the key in that challenge, and probes the client for
 * the result. Requesting and confirming are separate calls joined by the held-challenge slot,
 * which the caller owns and passes to both. Confirming without a usable held challenge runs the
 * UDP exchange itself. Failures travel back as results, and the two public commands log those of
 * the steps they run, so the helpers do not log them again.
 */
#include "discovery/pairing_server.hpp"

#include <algorithm>

#include <spdlog/fmt/fmt.h>

#include "common/log.hpp"
#include "discovery/host_text.hpp"
#include "discovery/ports.hpp"

namespace velto::discovery {
namespace {

constexpr const char* kRequestNotServer = "只有服务端可以发起配对。";
constexpr const char* kConfirmNotServer = "只有服务端可以确认配对。";
constexpr const char* kTransportNotRunning = "QUIC 传输未启动，无法安全确认配对。";
constexpr const char* kClientTooOld = "客户端暂不支持安全配对确认，请升级客户端后重试。";
constexpr const char* kNotAccepted = "配对未被客户端接受，请检查验证码后重试。";

// An empty role passes, but a stated one must be "client". After that one sign is enough: the peer
// asks for pairing, shares this server's non-empty cluster id, or names a key. A peer with no
// role, no pairing flag, another cluster and a blank key is refused.
bool is_acceptable_challenge(const LanPeer& local, const LanPeer& peer) {
  if (!peer.machine_role.empty() && peer.machine_role != "client") return false;
  if (peer.pairing_required) return true;
  const auto cluster = trim(local.cluster_id);
  if (!cluster.empty() && cluster == peer.cluster_id) return true;
  return !is_blank(peer.transport_public_key);
}

// The key and port become the QUIC target, so a confirmation cannot be addressed without them. The
// version must be exactly 1; a higher one is refused too.
bool can_take_secure_confirmation(const LanPeer& client) {
  return !is_blank(client.transport_public_key) && client.protocol_version == 1 && client.quic_port != 0;
}

// The challenge ages from the first request of the exchange: the client may have opened it then and
// answered only a later one, so it never outlives the client's.
Result<LanPeer> ask_and_hold(const LanPeer& local, std::string_view host_text, std::uint16_t port,
                             HeldChallengeSlot& held, const ProbeEnvironment& env) {
  // Taken before the exchange. If the answer comes 3 seconds after the first request, the
  // challenge is already 3 seconds old when it is held.
  const auto asked_at = env.network->clock().monotonic();
  auto client = exchange_pair_request(local, host_text, port, env);
  // Only a success replaces the held challenge; a failed exchange leaves the earlier one in place.
  if (client) held.set(HeldChallenge{trim(host_text), *client, asked_at});
  return client;
}

// The held challenge for the host while it is valid; else a new one, which makes a typed code stale
// when the held one was for this host.
Result<LanPeer> challenge_for_confirm(const LanPeer& local, std::string_view host_text, std::uint16_t port,
                                      HeldChallengeSlot& held, const ProbeEnvironment& env) {
  const auto kept = held.copy();
  // Hosts are compared as typed, after trimming, so a name and its IP address count as two hosts.
  // With nothing held this is false, and the age computed next has no effect.
  const bool same_host = kept && kept->host == trim(host_text);
  const auto age = env.network->clock().monotonic() - (kept ? kept->asked_at : platform::Clock::Monotonic{});
  if (same_host && age < env.timings.held_challenge) return kept->client;
  auto client = ask_and_hold(local, host_text, port, held, env);
  if (!client) return client.failure();
  // Checked after the exchange, so the new challenge is already held when the user types the new
  // code. For a host with none held, the typed code goes on with the fresh challenge: a client
  // whose challenge is still live keeps its code when asked again, so the code can still fit.
  if (same_host) return fail(kPairingCodeExpired);
  return client;
}

Result<LanPeer> confirm_steps(const layout::LayoutState& layout, const LanPeer& local, std::string_view host_text,
                              std::string_view code, std::uint16_t port, const PairConfirmSender& send,
                              HeldChallengeSlot& held, const ProbeEnvironment& env) {
  auto client = challenge_for_confirm(local, host_text, port, held, env);
  if (!client) return client.failure();
  // Checked before the pair secret is put into a payload.
  if (!can_take_secure_confirmation(*client)) return fail(kClientTooOld);

  PairingFields fields;
  fields.pairing_code = trim(code);
  fields.pair_cluster_id = local.cluster_id;
  fields.pair_secret = trim(layout.pairSecret);
  auto payload = encode_discovery_packet("pair-confirm", local, fields, env.network->clock());
  if (!payload) return payload.failure();

  transport::TransportPeer target{fmt::format("{}:{}", client->ip, client->quic_port), client->transport_public_key,
                                  client->protocol_version};
  // A failed send returns with the challenge still held, so another code can be tried against the
  // same key and port.
  if (auto sent = send(target, std::move(payload.value())); !sent)
    return fail("failed to send encrypted pairing confirmation: " + sent.error());

  // The client took the code: its challenge is gone.
  held.set(std::nullopt);
  // The acknowledged send alone does not count as paired: the client must also stop reporting that
  // it needs pairing. As the slot is already empty, a failure from here on makes the next
  // confirmation ask for a new challenge.
  auto probed = probe_lan_host(local, host_text, port, env);
  if (!probed) return probed.failure();
  if (probed->pairing_required) return fail(kNotAccepted);
  return probed;
}

}  // namespace

Result<LanPeer> exchange_pair_request(const LanPeer& local, std::string_view host_text, std::uint16_t port,
                                      const ProbeEnvironment& env) {
  auto& network = *env.network;
  const auto& clock = network.clock();
  const auto split = split_host_and_port(trim(host_text));
  // A port typed with the host is the only one tried: "host:4000" asks port 4000 and ignores the
  // port argument.
  const auto ports = split.port ? std::vector<std::uint16_t>{*split.port} : candidate_discovery_ports(port);
  auto opened = network.open_socket();
  if (!opened) return fail("failed to open UDP pairing socket: " + opened.error());
  auto& socket = *opened.value();
  if (auto status = socket.set_read_timeout_ms(env.timings.pairing_receive_timeout_ms); !status)
    return fail("failed to set UDP pairing timeout: " + status.error());

  // A probe beside the request: a client that answers it but sends no challenge is up and reachable.
  // Both go again each read time-out: a client flooded by others drops part of what it receives, and
  // asking again keeps the code it shows.
  HostSender sending(socket, network, local, split.host, ports, {"pair-request", "probe"},
                     std::chrono::milliseconds(env.timings.pairing_receive_timeout_ms));
  std::optional<LanPeer> client;
  bool answered_probe = false;
  listen_for_answers(
      socket, clock, env.timings.pairing_listen,
      [&](auto bytes, const Datagram& datagram) {
        auto packet = decode_discovery_packet(bytes);
        if (!packet) return false;
        const auto sender_ip = datagram.sender.ip_text();
        // Judged by the address the datagram came from, not by anything the packet claims.
        const bool from_host = sending.is_address(datagram.sender.ip);
        auto received = stamp_received_peer(std::move(*packet), sender_ip, local.id, clock);
        // Replies from other machines are not counted, since this flag only chooses the failure
        // message for the host being paired.
        if (received && received->kind == "reply" && from_host) answered_probe = true;
        if (!received || received->kind != "pair-challenge" || !is_acceptable_challenge(local, received->peer))
          return false;
        // Placed after the acceptance test, so the warning is logged only for challenges that
        // would otherwise have been taken.
        if (!from_host) {
          log::get(log::kLib)->warn("ignoring pairing challenge from {} while pairing {}: not an address of that host",
                                    datagram.sender.text(), split.host);
          return false;
        }
        client = std::move(received->peer);
        return true;
      },
      [&] { sending.after_read(); });
  // A challenge wins over the probe's answer; the flag matters only when none was taken.
  if (client) return std::move(*client);
  if (answered_probe) return fail(fmt::format("no pairing challenge received from {}; {}", split.host, kClientAnswersWithoutChallenge));
  return fail(fmt::format("no pairing challenge received from {}; make sure the client is running and reachable",
                          split.host));
}

Result<LanPeer> request_pairing(const layout::LayoutState& layout, const LanPeer& local, std::string_view host_text,
                                HeldChallengeSlot& held, const ProbeEnvironment& env) {
  // The role is checked before any socket is opened.
  if (layout.machineRole != "server") return fail(kRequestNotServer);
  auto client = ask_and_hold(local, host_text, discovery_port_for_sending(layout), held, env);
  if (!client) log::get(log::kLib)->warn("LAN pairing request failed host={}: {}", host_text, client.error());
  return client;
}

Result<LanPeer> confirm_pairing(const layout::LayoutState& layout, const std::optional<AdvertisedTransport>& transport,
                                std::string_view host_text, std::string_view code, const PairConfirmSender& send,
                                const LocalFacts& facts, HeldChallengeSlot& held, const ProbeEnvironment& env) {
  if (layout.machineRole != "server") return fail(kConfirmNotServer);
  // Without QUIC the code and secret have no way to the client, so this stops before a challenge
  // is asked for.
  if (!transport) return fail(kTransportNotRunning);
  const auto local = local_peer_for_sending(layout, transport, facts);
  auto probed = confirm_steps(layout, local, host_text, code, discovery_port_for_sending(layout), send, held, env);
  // The two refusals above return earlier and write no log line.
  if (!probed) log::get(log::kLib)->warn("LAN pairing confirm failed host={}: {}", host_text, probed.error());
  return probed;
}

}  // namespace velto::discovery
