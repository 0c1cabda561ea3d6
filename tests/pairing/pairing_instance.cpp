// One Velto instance for the pairing namespace tests, reporting JSON lines on standard output.
//
// Normal mode (--config DIR with DIR/layout.json): runs discovery and the transport on AppRuntime and
// answers one command per line of standard input:
//   status | request HOST | confirm HOST CODE | probe HOST | scan | quit
//   start | stop (the runtime) | runtime (the runtime status the page reads, and the live layout's
//   devices) | reset-pairing (the client forgets its controller, as its page's button does) | add-peer HOST (probes HOST and adds it to the layout right of this
//   machine's screen, as the page does when the user adds a discovered peer) | clipboard-on and
//   clipboard-off (turn clipboard sync on or off in the live layout, as the settings do)
// with {"event":"<command>","ok":...,"result":... or "error":...}. It also reports every stream
// message the transport handed over ({"event":"stream","from":ip,"ok":bool}) and every warning.
// --screen WxH sizes this machine's one screen (default 1920x1080) in layout units, and --scale S
// gives its scale (default 1: the X screen is S times the size); the input runtime uses the X
// display of $DISPLAY. With VELTO_INSTANCE_INFO set, info and debug lines are reported too. With
// --log-dir DIR, every mode also writes the log file "velto.log" there, as velto writes its own.
//
// Input attacker mode (--inject IP:PORT --key KEY --cluster ID [--bind IP] [--port N]): runs a bare
// transport (on IP:N, default every address and 47834) and sends input datagrams every 10 ms to that
// QUIC endpoint, pinned to its key, in the name of a controller with the cluster id and a guessed
// pair secret, and header-less presses and releases of A, until "quit"; reports "connected" once
// its connection is open.
//
// Cycling attacker mode (--cycle IP --client-key KEY --client-quic PORT --addresses LIST [--workers N]
// [--codes K]): LIST names this namespace's addresses ("192.0.2.100-199,198.51.100.1-200"). N
// workers (8 by default) take the addresses in turn: from each, with a transport bound there that
// proves its key, a "pair-request" to the client IP and, when a challenge comes back, K wrong codes
// (4 by default) as pinned stream messages, as a server would send them; then the next address,
// round and round until "quit", when it reports {"event":"cycled","addresses":n,"requests":n,
// "challenges":n,"codes":n}.
//
// Attacker mode (--attack IP --ports FIRST-LAST): runs a bare transport, sends "pair-challenge"
// datagrams in the name of a client to those ports of IP every 5 ms, and reports every stream
// message it receives ({"event":"stream","kind":...,"hasSecret":bool}).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <array>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"
#include "common/log_limiter.hpp"
#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/pairing_request.hpp"
#include "discovery/udp_socket.hpp"
#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "protocol/input_packets.hpp"
#include "quic_transport/quic_transport.hpp"
#include "discovery/merge.hpp"
#include "layout/default_layout.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/pairing_commands.hpp"
#include "support/machine_layout.hpp"

namespace {

using namespace velto;
using layout::Json;

std::mutex output_mutex;

void emit(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

class WarningSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < (std::getenv("VELTO_INSTANCE_INFO") ? spdlog::level::debug : spdlog::level::warn)) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
    emit({{"event", "log"}, {"at", ms % 1'000'000}, {"message", std::string(msg.payload.begin(), msg.payload.end())}});
  }
  void flush_() override {}
};

std::string text_arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

void answer(const std::string& event, const Result<Json>& result) {
  Json line = {{"event", event}, {"ok", result.ok()}};
  if (result) {
    line["result"] = result.value();
  } else {
    line["error"] = result.error();
  }
  emit(line);
}

// This machine's layout with one screen of the "--screen" size ("1920x1080", the default) and the
// "--scale" factor (1 by default).
layout::LayoutState initial_layout(const std::string& name, const std::string& screen, const std::string& scale) {
  int width = 1920, height = 1080;
  if (const auto x = screen.find('x'); x != std::string::npos) {
    width = std::stoi(screen.substr(0, x));
    height = std::stoi(screen.substr(x + 1));
  }
  return test::machine_layout(layout::default_machine_role(), name, width, height,
                              scale.empty() ? 1.0 : std::stod(scale));
}

// The probed peer as a layout device placed right of this machine's first screen.
Result<Json> add_peer(runtime::AppRuntime& app, const std::string& host) {
  auto probed = runtime::probe_lan_peer(app, host);
  if (!probed) return probed.failure();
  const Json& peer = *probed;
  auto layout = runtime::layout_snapshot(app);
  const auto& local_screen = layout.devices.front().screens.front();
  discovery::LanPeer lan;
  lan.id = peer["id"];
  lan.name = peer["name"];
  lan.ip = peer["ip"];
  layout::Device device;
  device.id = discovery::peer_device_id(lan);
  device.name = peer["name"];
  device.platform = peer["platform"];
  device.host = peer["ip"];
  device.transportPort = peer["transportPort"];
  device.quicPort = peer["quicPort"];
  device.transportPublicKey = peer["transportPublicKey"];
  device.protocolVersion = peer["protocolVersion"];
  device.online = true;
  device.inputReady = peer["inputReady"];
  device.role = peer["machineRole"];
  device.source = "detected";
  std::vector<layout::PeerScreen> announced;
  for (const auto& screen : peer["screens"])
    announced.push_back({screen["id"], screen["name"], screen["x"], screen["y"], screen["width"], screen["height"],
                         screen["scale"], screen["isPrimary"]});
  device.screens = layout::build_peer_screens(device.id, announced, {}, -(local_screen.x + local_screen.width),
                                              -local_screen.y);
  layout.devices.push_back(device);
  return runtime::save_layout(app, layout);
}

int run_instance(int argc, char** argv) {
  const std::filesystem::path config = text_arg(argc, argv, "--config");
  // The log limiters' period, 10 s in the product.
  if (const auto period_ms = text_arg(argc, argv, "--log-period-ms"); !period_ms.empty())
    velto::LogLimiter::set_period_override(std::chrono::milliseconds(std::stoi(period_ms)));
  platform::SodiumSecretProtector protector(config / "secret.key");
  auto app = runtime::load_initial_state(
      config / "layout.json",
      initial_layout(text_arg(argc, argv, "--name"), text_arg(argc, argv, "--screen"), text_arg(argc, argv, "--scale")),
      protector);
  if (const auto unproven_ms = text_arg(argc, argv, "--unproven-ms"); !unproven_ms.empty()) {
    app->network_settings.transport.unaccepted_incoming_timeout = std::chrono::milliseconds(std::stoi(unproven_ms));
  }
  // The budget's window and the lockout, both 10 minutes in the product.
  if (const auto window_ms = text_arg(argc, argv, "--budget-window-ms"); !window_ms.empty()) {
    auto settings = app->pairing_challenge.settings();
    settings.budget_window = settings.lockout = std::chrono::milliseconds(std::stoi(window_ms));
    app->pairing_challenge.set_settings(settings);
  }
  if (const auto challenge_ms = text_arg(argc, argv, "--challenge-ms"); !challenge_ms.empty()) {
    auto settings = app->pairing_challenge.settings();
    settings.challenge_validity = std::chrono::milliseconds(std::stoi(challenge_ms));
    app->pairing_challenge.set_settings(settings);
    app->network_settings.probes.held_challenge = settings.challenge_validity;
  }
  auto context = runtime::discovery_context(*app);
  context.make_handlers = [&app = *app] {
    auto handlers = runtime::incoming_handlers(app);
    handlers.stream = [inner = handlers.stream](transport::Payload payload, const transport::PeerSocketAddress& from) {
      const transport::StreamAnswer answer = inner(std::move(payload), from);
      emit({{"event", "stream"}, {"from", from.ip}, {"ok", answer.ok}});
      return answer;
    };
    return handlers;
  };
  if (auto started = discovery::start_discovery(context); !started) {
    emit({{"event", "error"}, {"message", started.error()}});
    return 1;
  }
  const auto handle = app->transport.copy();
  emit({{"event", "started"},
        {"localId", discovery::describe_local_peer(app->store.live_copy()).id},
        {"key", handle ? handle->transportPublicKey() : ""},
        {"quicPort", handle ? handle->port() : 0}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, host, code;
    words >> command >> host >> code;
    if (command == "quit") break;
    if (command == "status") {
      const auto layout = app->store.live_copy();
      Json controllers = Json::array();
      for (const auto& controller : layout.pairedControllers) controllers.push_back(layout::paired_controller_json(controller));
      emit({{"event", "status"},
            {"pairing", discovery::pairing_status_json(discovery::pairing_status(app->pairing_challenge, layout))},
            {"clusterId", layout.clusterId},
            {"controllers", controllers},
            {"codesChecked", app->pairing_challenge.codes_checked()},
            {"clipboardPackets", app->clipboard_packets.load()}});
    } else if (command == "request") {
      answer(command, runtime::request_lan_pairing(*app, host));
    } else if (command == "confirm") {
      answer(command, runtime::confirm_lan_pairing(*app, host, code));
    } else if (command == "probe") {
      answer(command, runtime::probe_lan_peer(*app, host));
    } else if (command == "scan") {
      answer(command, runtime::scan_lan_peers(*app));
    } else if (command == "start") {
      answer(command, runtime::start_runtime(*app));
    } else if (command == "stop") {
      answer(command, runtime::stop_runtime(*app));
    } else if (command == "runtime") {
      Json devices = Json::array();
      for (const auto& device : app->store.live_copy().devices)
        devices.push_back({{"id", device.id}, {"host", device.host}, {"online", device.online},
                           {"inputReady", device.inputReady}, {"protocolVersion", device.protocolVersion}});
      emit({{"event", "runtime"}, {"status", runtime::read_runtime_status(*app)}, {"devices", devices}});
    } else if (command == "reset-pairing") {
      answer(command, runtime::reset_pairing(*app));
    } else if (command == "add-peer") {
      answer(command, add_peer(*app, host));
    } else if (command == "clipboard-on") {
      app->store.live()->update([](layout::LayoutState& layout) { layout.clipboardSync = true; });
      const runtime::ComponentStatus status = runtime::start_clipboard_runtime(*app, app->store.live_copy());
      emit({{"event", command}, {"ok", status.state == "ready"}, {"state", status.state}});
    } else if (command == "clipboard-off") {
      app->store.live()->update([](layout::LayoutState& layout) { layout.clipboardSync = false; });
      runtime::stop_clipboard_runtime(*app);
      emit({{"event", command}, {"ok", true}});
    }
  }
  runtime::stop_network(*app);
  return 0;
}

int run_attacker(int argc, char** argv) {
  const std::filesystem::path config = text_arg(argc, argv, "--config");
  const auto target = discovery::parse_ipv4(text_arg(argc, argv, "--attack"));
  const auto ports = text_arg(argc, argv, "--ports");
  const auto dash = ports.find('-');
  if (!target || dash == std::string::npos) return 2;
  const int first = std::stoi(ports.substr(0, dash));
  const int last = std::stoi(ports.substr(dash + 1));

  auto transport = transport::start_quic_transport(
      47834, config, [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
      [](transport::Payload payload, const transport::PeerSocketAddress& from) {
        const auto packet = discovery::decode_discovery_packet(payload);
        emit({{"event", "stream"},
              {"from", from.ip},
              {"kind", packet ? packet->kind : ""},
              {"hasSecret", packet && packet->pair_secret.has_value()}});
        return true;
      });
  if (!transport) {
    emit({{"event", "error"}, {"message", transport.error()}});
    return 1;
  }
  discovery::LanPeer impostor;
  impostor.id = "peer-impostor";
  impostor.name = "Impostor";
  impostor.platform = "linux";
  impostor.machine_role = "client";
  impostor.pairing_required = true;
  impostor.host = "impostor";
  impostor.transport_public_key = transport->transportPublicKey();
  impostor.quic_port = transport->port();
  impostor.app_version = discovery::kAppVersion;
  auto socket = discovery::bind_udp_socket(0);
  if (!socket) return 1;
  emit({{"event", "started"}, {"key", transport->transportPublicKey()}});

  std::atomic<bool> done{false};
  std::thread spray([&] {
    while (!done) {
      for (int port = first; port <= last; ++port)
        (void)discovery::send_discovery_packet(*socket, "pair-challenge", impostor,
                                               discovery::SocketAddress{*target, static_cast<std::uint16_t>(port)});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  done = true;
  spray.join();
  transport->shutdown();
  return 0;
}

// "a.b.c.F-L,..." as addresses.
std::vector<std::string> address_list(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const auto dot = part.rfind('.');
    const auto dash = part.find('-', dot);
    const std::string prefix = part.substr(0, dot + 1);
    const int first = std::stoi(part.substr(dot + 1, dash - dot - 1));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int n = first; n <= last; ++n) out.push_back(prefix + std::to_string(n));
  }
  return out;
}

// A UDP socket bound to the address, reading with the time-out.
std::optional<discovery::UdpSocket> udp_socket_at(const std::string& address, int timeout_ms) {
  discovery::UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (!socket.is_open() || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || !socket.set_read_timeout_ms(timeout_ms))
    return std::nullopt;
  return socket;
}

int run_cycler(int argc, char** argv) {
  const std::filesystem::path config = text_arg(argc, argv, "--config");
  const auto client = discovery::parse_ipv4(text_arg(argc, argv, "--cycle"));
  const auto addresses = address_list(text_arg(argc, argv, "--addresses"));
  const auto workers_text = text_arg(argc, argv, "--workers");
  const auto codes_text = text_arg(argc, argv, "--codes");
  const int workers = workers_text.empty() ? 8 : std::stoi(workers_text);
  const int codes = codes_text.empty() ? 4 : std::stoi(codes_text);
  if (!client || addresses.empty()) return 2;
  const transport::TransportPeer target{text_arg(argc, argv, "--cycle") + ":" + text_arg(argc, argv, "--client-quic"),
                                        text_arg(argc, argv, "--client-key"), 1};
  std::atomic<bool> done{false};
  std::atomic<int> requests{0}, challenges{0}, checked{0};
  const auto attack_from = [&](const std::string& address) {
    transport::TransportSettings settings;
    settings.bind_address = address;
    auto transport = transport::start_quic_transport(
        47834, config, [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
        [](transport::Payload, const transport::PeerSocketAddress&) { return false; }, settings);
    auto socket = udp_socket_at(address, 700);
    if (!transport || !socket) {
      emit({{"event", "error"}, {"message", "cannot send from " + address}});
      return;
    }
    discovery::LanPeer server;
    server.id = "peer-cycler";
    server.name = "Cycler";
    server.platform = "linux";
    server.machine_role = "server";
    server.host = "cycler";
    server.cluster_id = "cluster-cycler";
    server.transport_public_key = transport->transportPublicKey();
    server.quic_port = transport->port();
    server.app_version = discovery::kAppVersion;
    ++requests;
    (void)discovery::send_discovery_packet(*socket, "pair-request", server, discovery::SocketAddress{*client, 47833});
    std::array<std::uint8_t, 4096> buffer{};
    bool challenged = false;
    for (int read = 0; read < 4 && !challenged; ++read) {
      const auto datagram = socket->receive(buffer);
      if (!datagram) break;
      const auto packet = discovery::decode_discovery_packet(std::span(buffer.data(), datagram->size));
      challenged = packet && packet->kind == "pair-challenge";
    }
    if (!challenged) return;
    ++challenges;
    discovery::PairingFields fields;
    fields.pairing_code = "000000";
    fields.pair_cluster_id = server.cluster_id;
    fields.pair_secret = "guessed";
    for (int code = 0; code < codes && !done; ++code) {
      (void)transport::send_stream_payload(*transport, target, discovery::encode_discovery_packet("pair-confirm", server, fields).value());
      ++checked;
    }
    transport->shutdown();
  };
  emit({{"event", "started"}});
  std::vector<std::thread> threads;
  for (int worker = 0; worker < workers; ++worker) {
    threads.emplace_back([&, worker] {
      for (std::size_t next = static_cast<std::size_t>(worker); !done; next += static_cast<std::size_t>(workers)) {
        attack_from(addresses[next % addresses.size()]);
      }
    });
  }
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  done = true;
  for (auto& thread : threads) thread.join();
  emit({{"event", "cycled"},
        {"addresses", addresses.size()},
        {"requests", requests.load()},
        {"challenges", challenges.load()},
        {"codes", checked.load()}});
  return 0;
}

int run_input_attacker(int argc, char** argv) {
  const std::filesystem::path config = text_arg(argc, argv, "--config");
  transport::TransportSettings settings;
  if (const auto bind = text_arg(argc, argv, "--bind"); !bind.empty()) settings.bind_address = bind;
  const auto port = text_arg(argc, argv, "--port");
  auto transport = transport::start_quic_transport(
      port.empty() ? 47834 : static_cast<std::uint16_t>(std::stoi(port)), config,
      [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
      [](transport::Payload, const transport::PeerSocketAddress&) { return false; }, settings);
  if (!transport) {
    emit({{"event", "error"}, {"message", transport.error()}});
    return 1;
  }
  const transport::TransportPeer target{text_arg(argc, argv, "--inject"), text_arg(argc, argv, "--key"), 1};
  protocol::InputPacket forged;
  forged.protocol = "velto.input.v1";
  forged.origin_device_id = "peer-attacker";
  forged.origin_port = transport->port();
  forged.origin_transport_public_key = transport->transportPublicKey();
  forged.cluster_id = text_arg(argc, argv, "--cluster");
  forged.pair_secret = "guessed-secret";
  forged.event = protocol::MouseMoveEvent{"local-display-1", 5, 5};
  protocol::InputPacket bare = forged;
  bare.origin_device_id.clear();
  bare.origin_transport_public_key.clear();
  bare.cluster_id.clear();
  bare.pair_secret.clear();
  bare.event = protocol::KeyEvent{0x41, true};
  protocol::InputPacket bare_up = bare;
  bare_up.event = protocol::KeyEvent{0x41, false};
  emit({{"event", "started"}});
  std::atomic<bool> done{false};
  std::thread spray([&] {
    bool connected = false;
    while (!done) {
      (void)transport::send_datagram_payload(*transport, target, protocol::encode(forged).value());
      (void)transport::send_datagram_payload(*transport, target, protocol::encode(bare).value());
      (void)transport::send_datagram_payload(*transport, target, protocol::encode(bare_up).value());
      if (!connected && transport::has_open_connection(*transport, target)) {
        connected = true;
        emit({{"event", "connected"}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  done = true;
  spray.join();
  transport->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  velto::log::add_sink(std::make_shared<WarningSink>());
  if (const auto log_dir = text_arg(argc, argv, "--log-dir"); !log_dir.empty()) {
    auto file = velto::log::open_log_file(log_dir, velto::log::log_level(std::getenv(velto::log::kLogLevelVariable)));
    if (!file) {
      std::cerr << file.error() << "\n";
      return 1;
    }
    velto::log::add_sink(std::move(*file));
    spdlog::flush_every(std::chrono::seconds(1));
  }
  if (!text_arg(argc, argv, "--attack").empty()) return run_attacker(argc, argv);
  if (!text_arg(argc, argv, "--inject").empty()) return run_input_attacker(argc, argv);
  if (!text_arg(argc, argv, "--cycle").empty()) return run_cycler(argc, argv);
  return run_instance(argc, argv);
}
