// One Velto discovery instance for the namespace tests: runs discovery and the QUIC transport on the
// layout in --config DIR/layout.json and reports on standard output as JSON lines:
//   {"event":"started","localId":...,"port":...,"quicPort":...,"key":...}
//   {"event":"state","peers":[...],"devices":[...],"controllers":[...],"transport":{...}} every --report-ms
//   {"event":"datagram","from":"ip:port","size":n} for every QUIC datagram received
// It ends on SIGTERM, on "quit" on standard input, or when standard input closes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "discovery/local_peer.hpp"
#include "discovery/start.hpp"
#include "layout/json.hpp"

namespace {

using namespace velto;

// Runs discovery on a saved layout and alternates between reading commands and printing the state.
// main() owns the layout, the peer table, the transport slot and the flags, and the context refers
// to the flags, so a command changes a running instance. Output comes from the main loop and from
// the datagram handler, and both go through emit(), which this mutex keeps to one line at a time.
// Discovery must have started before the transport handle is copied, and it is stopped before the
// transport is shut down.
std::mutex output_mutex;
// Set by the signal handler and read by the main loop, hence atomic.
std::atomic<bool> quit{false};

// Writes one complete line under the lock, so that two reports never mix. std::endl flushes it,
// since a reader on a pipe would otherwise wait until the buffer fills.
void emit(const nlohmann::json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

nlohmann::json state_json(const layout::LayoutState& layout, const std::vector<discovery::LanPeer>& peers,
                          const std::optional<transport::QuicTransportHandle>& handle) {
  nlohmann::json out = {{"event", "state"}, {"peers", nlohmann::json::array()}, {"devices", nlohmann::json::array()},
                        {"controllers", nlohmann::json::array()}};
  for (const auto& peer : peers) {
    out["peers"].push_back({{"id", peer.id}, {"name", peer.name}, {"ip", peer.ip}, {"clusterId", peer.cluster_id},
                            {"machineRole", peer.machine_role}, {"inputReady", peer.input_ready},
                            {"transportPublicKey", peer.transport_public_key}, {"quicPort", peer.quic_port}});
  }
  for (const auto& device : layout.devices) {
    out["devices"].push_back({{"id", device.id}, {"host", device.host}, {"role", device.role},
                              {"transportPublicKey", device.transportPublicKey}, {"online", device.online}});
  }
  for (const auto& controller : layout.pairedControllers) {
    out["controllers"].push_back({{"id", controller.id}, {"ip", controller.ip}, {"host", controller.host},
                                  {"transportPublicKey", controller.transportPublicKey}});
  }
  // The transport part appears only when there is a handle with counters, so a reader has to test
  // for it first. The counters are loaded one after another and need not belong to the same
  // instant.
  if (handle && handle->counters()) {
    const auto& counters = *handle->counters();
    out["transport"] = {{"connectAttempts", counters.connect_attempts.load()},
                        {"connectAttemptsPeak", counters.connect_attempts_peak.load()},
                        {"outgoingPeak", counters.outgoing_peak.load()},
                        {"datagramsDropped", counters.datagrams_dropped.load()}};
  }
  return out;
}

// Gives the value after the first match. The bound i + 1 < argc means that a name at the very end,
// without a value, yields the fallback. The value has to start with a number, because std::stoi
// throws otherwise.
int int_arg(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

std::string text_arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

// A flag has no value after it, so here the last argument is examined too.
bool flag_arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The handler only stores to the atomic; the loop ends when it next tests the flag. A signal
  // that interrupts poll() makes it return -1, so one more state is printed first.
  std::signal(SIGTERM, [](int) { quit = true; });
  // Without --config the path is empty and layout.json is looked for in the working directory.
  const std::filesystem::path config = text_arg(argc, argv, "--config");
  const auto layout_path = config / "layout.json";
  std::ifstream file(layout_path);
  std::stringstream text;
  text << file.rdbuf();
  auto layout = layout::deserialize_layout_state_text(text.str());
  if (!layout) {
    emit({{"event", "error"}, {"message", layout.error()}});
    // Status 2 stands for an unreadable layout and 1 for discovery that did not start.
    return 2;
  }

  Guarded<layout::LayoutState> live(layout.value());
  discovery::DiscoveryState state;
  discovery::PeerTable peers;
  discovery::TransportSlot transport;
  // --receive sets only the starting value; the commands "receive on" and "receive off" change it
  // later.
  std::atomic<bool> receive_only{flag_arg(argc, argv, "--receive")};
  std::atomic<bool> upgrading{false};
  std::atomic<bool> sharing{true};
  std::atomic<std::uint64_t> transport_packets{0};
  discovery::DiscoveryContext context{
      .layout = live,
      .layout_path = layout_path,
      .state = state,
      .peers = peers,
      .transport = transport,
      .receive_only = receive_only,
      .upgrading = upgrading,
      .sharing = sharing,
      .transport_packets = transport_packets,
      .make_handlers = [] {
        // The first handler reports each datagram by sender and size, never by content, and
        // returns true. The second ignores what it gets and returns false.
        return discovery::IncomingHandlers{
            [](transport::Payload payload, const transport::PeerSocketAddress& from) {
              emit({{"event", "datagram"}, {"from", from.to_string()}, {"size", payload.size()}});
              return true;
            },
            [](transport::Payload, const transport::PeerSocketAddress&) { return false; }};
      },
  };
  context.settings.announce_interval_ms = int_arg(argc, argv, "--announce-ms", 3000);
  // The same peer settings are passed to current_lan_peers() in the loop, so the printed list
  // follows this time-to-live.
  context.settings.peers.ttl_ms = static_cast<std::uint64_t>(int_arg(argc, argv, "--ttl-ms", 90000));
  const int report_ms = int_arg(argc, argv, "--report-ms", 250);

  if (auto started = discovery::start_discovery(context); !started) {
    emit({{"event", "error"}, {"message", started.error()}});
    return 1;
  }
  // Copied once, so every state line shows the counters of this handle. The slot is read again at
  // the end to shut down whatever it holds then.
  const auto handle = transport.copy();
  const auto local = discovery::describe_local_peer(live.copy());
  emit({{"event", "started"},
        {"localId", local.id},
        {"port", live.copy().devices.empty() ? 0 : live.copy().devices.front().transportPort},
        {"quicPort", handle ? handle->port() : 0},
        {"key", handle ? handle->transportPublicKey() : ""}});

  while (!quit) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // The timeout sets the pace of the reports. Input ends the wait early, so a command is
    // followed at once by a state line. Closed input also wakes poll(); getline then fails and the
    // loop ends.
    if (poll(&input, 1, report_ms) > 0) {
      std::string command;
      if (!std::getline(std::cin, command) || command == "quit") break;
      if (command == "receive on") receive_only = true;
      if (command == "receive off") receive_only = false;
    }
    emit(state_json(live.copy(),
                    discovery::current_lan_peers(peers, velto::platform::system_clock(), context.settings.peers),
                    handle));
  }
  discovery::stop_discovery(state);
  if (auto running = transport.copy()) running->shutdown();
  return 0;
}
