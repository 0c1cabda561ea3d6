// What unpaired hosts that withhold the first bytes of every stream make a transport hold: hostile
// QUIC clients (the tests' own) open streams of 16 MB and never send their first bytes, so the
// victim can only keep what arrives out of order, within the flow windows it grants. Each attack
// meets a fresh victim in a child process of its own, so its memory is measured alone: its
// resident growth at the peak, against the 64 MiB it must stay under, and once the connections
// ended (after the idle time-out; the minute of the target scaled down to the moment they are
// gone), against 16 MiB.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_figures.hpp"
#include "../process_memory.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/quic_transport.hpp"
#include "quic_transport/tls.hpp"
#include "transport/flow_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto::transport;
using velto::bench::read_all;
using velto::bench::write_all;
using velto::test::FlowClient;
using Clock = std::chrono::steady_clock;

struct Attack {
  const char* name;
  int hosts;
  int connections_per_host;
  // Each connection first sends messages in order that the victim reads and refuses.
  bool refused_first;
  // Its streams leave a gap after every byte they send (see FlowClient::open_fragmented_stream).
  bool fragmented = false;
  // Withheld streams per connection, and how long each is (more but shorter streams make the
  // victim keep a buffer of its own for each).
  int streams = 2;
  std::size_t stream_bytes = 16'000'000;
};

// The child: a transport with the shipped settings that takes nothing from these hosts (a judge
// that takes 'u'-led messages as unproven, a handler that refuses them). Reports its port, then
// answers each request byte: 'r' resets the peak and gives the resident size, 'm' the peak, 'n'
// the resident size, 'c' the incoming connections open.
int run_victim(const fs::path& root, int to_parent, int from_parent) {
  TransportSettings settings;
  settings.bind_address = "127.0.0.1";
  settings.stream_judge = [](std::span<const std::uint8_t> first) {
    using Verdict = StreamJudgement::Verdict;
    if (!first.empty() && first[0] == 'u') return StreamJudgement{Verdict::unproven, 512u << 10, {}};
    return StreamJudgement{};
  };
  auto started = start_quic_transport(
      48'900, root / "victim-identity", [](Payload, const PeerSocketAddress&) { return false; },
      [](Payload, const PeerSocketAddress&) { return StreamAnswer(false); }, settings);
  if (!started) {
    std::fprintf(stderr, "victim transport: %s\n", started.error().c_str());
    return 1;
  }
  const std::uint16_t port = started->port();
  if (!write_all(to_parent, &port, sizeof port)) return 1;
  char request = 0;
  while (read_all(from_parent, &request, 1)) {
    long value = -1;
    if (request == 'r') {
      velto::bench::reset_peak_rss();
      value = velto::bench::status_kib("VmRSS");
    } else if (request == 'm') {
      value = velto::bench::status_kib("VmHWM");
    } else if (request == 'n') {
      value = velto::bench::status_kib("VmRSS");
    } else if (request == 'c') {
      value = static_cast<long>(started->counters()->incoming_connections.load());
    }
    if (!write_all(to_parent, &value, sizeof value)) return 1;
  }
  return 0;
}

long ask(int to_child, int from_child, char request) {
  long value = -1;
  if (!write_all(to_child, &request, 1) || !read_all(from_child, &value, sizeof value)) return -1;
  return value;
}

Payload led_by(char first, std::size_t size) {
  Payload payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  payload[0] = static_cast<std::uint8_t>(first);
  return payload;
}

// A victim in its child process, with the pipes it answers on.
struct Victim {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  std::uint16_t port = 0;
};

// Started before the attackers hold anything, so that no victim shares their pages.
Victim start_victim(const fs::path& root) {
  Victim victim;
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return victim;
  victim.pid = ::fork();
  if (victim.pid == 0) {
    // The pipes of the victims started before stay open in this one otherwise, and theirs would
    // never see their end.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != up[1] && fd != down[0]) ::close(fd);
    }
    ::_exit(run_victim(root, up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  victim.to = down[1];
  victim.from = up[0];
  if (!read_all(victim.from, &victim.port, sizeof victim.port)) victim.port = 0;
  return victim;
}

// Runs one attack on a fresh victim; false when it could not be carried out.
bool run_attack(const Attack& attack, const Victim& victim, const TlsCredentials& credentials,
                const std::shared_ptr<const Payload>& withheld) {
  auto finish = [&](bool ok) {
    ::close(victim.to);
    ::close(victim.from);
    int status = 0;
    ::waitpid(victim.pid, &status, 0);
    return ok;
  };
  const std::uint16_t port = victim.port;
  if (port == 0) return finish(false);
  const auto ask_victim = [&](char request) { return ask(victim.to, victim.from, request); };
  const long start_kib = ask_victim('r');

  std::vector<std::unique_ptr<FlowClient>> clients;
  for (int h = 0; h < attack.hosts; ++h) {
    const std::string ip = "127.0.1." + std::to_string(10 + h);
    for (int c = 0; c < attack.connections_per_host; ++c) {
      clients.push_back(std::make_unique<FlowClient>(ip, port, credentials));
      if (!clients.back()->connected()) {
        std::fprintf(stderr, "%s: client %zu did not connect\n", attack.name, clients.size());
        return finish(false);
      }
    }
  }
  if (attack.refused_first) {
    // Every connection in turn, all of them kept answering meanwhile: 8 messages each.
    const auto refused = std::make_shared<const Payload>(led_by('u', 500u << 10));
    std::vector<std::int64_t> current(clients.size(), -1);
    std::vector<int> sent(clients.size(), 0);
    const auto all_refused = [&] { return std::all_of(sent.begin(), sent.end(), [](int n) { return n == 8; }); };
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !all_refused() && Clock::now() < deadline;) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        FlowClient& client = *clients[i];
        // Refused as a whole or reset once the unproven share is full: taken and dropped either way.
        if (current[i] >= 0 && (client.answer(current[i]) == "reject" || client.stream_refused(current[i]))) {
          current[i] = -1;
          ++sent[i];
        }
        if (current[i] < 0 && sent[i] < 8) current[i] = client.open_stream(refused, true);
        client.pump(std::chrono::milliseconds(0));
      }
    }
    if (!all_refused()) {
      const auto closed = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->closed(); });
      std::fprintf(stderr, "%s: not every in-order message was refused (%td connections closed%s%s)\n", attack.name,
                   closed, closed > 0 ? ", the first: " : "",
                   closed > 0 ? (*std::find_if(clients.begin(), clients.end(), [](const auto& c) { return c->closed(); }))
                                    ->close_reason()
                                    .c_str()
                              : "");
      return finish(false);
    }
  }
  std::shared_ptr<const Payload> payload = withheld;
  if (attack.stream_bytes != withheld->size()) {
    auto bytes = led_by('x', attack.stream_bytes);
    FlowClient::mark_withheld(bytes);
    payload = std::make_shared<const Payload>(std::move(bytes));
  }
  for (auto& client : clients) {
    for (int s = 0; s < attack.streams; ++s) {
      if (attack.fragmented) {
        client->open_fragmented_stream(attack.stream_bytes);
      } else {
        client->open_stream(payload, false);
      }
    }
  }
  // Each client writes all its connection window lets it, or all its streams hold.
  const auto all_written = [&] {
    return std::all_of(clients.begin(), clients.end(), [&](const auto& c) {
      return c->connection_window_left() == 0 ||
             c->connection_window_left() + static_cast<std::uint64_t>(attack.streams) * attack.stream_bytes <=
                 c->initial_connection_window();
    });
  };
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); !all_written() && Clock::now() < deadline;) {
    for (auto& client : clients) client->pump(std::chrono::milliseconds(1));
  }
  if (!all_written()) {
    std::size_t left = 0;
    for (const auto& client : clients) left += client->connection_window_left();
    std::fprintf(stderr, "%s: not every client wrote all its windows let it (%zu KiB left of %zu KiB)\n", attack.name,
                 left >> 10, (clients.size() * clients.front()->initial_connection_window()) >> 10);
  }
  // Held a moment as the attackers would hold it.
  for (int round = 0; round < 20; ++round) {
    for (auto& client : clients) client->pump(std::chrono::milliseconds(1));
  }
  const long peak_kib = ask_victim('m');
  if (const auto closed = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->closed(); }))
    std::fprintf(stderr, "%s: the victim closed %td of the %zu connections\n", attack.name, closed, clients.size());
  clients.clear();  // the hosts fall silent: their connections end by the idle time-out
  for (const auto deadline = Clock::now() + std::chrono::seconds(40);
       ask_victim('c') > 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the heap is trimmed shortly after the last one ended
  const long after_kib = ask_victim('n');

  const std::string name = std::string("flow_") + attack.name;
  velto::bench::print_bench_line((name + "_peak_growth").c_str(), static_cast<double>(peak_kib - start_kib) / 1024.0,
                                 "MiB", 64.0);
  velto::bench::print_bench_line((name + "_growth_after").c_str(), static_cast<double>(after_kib - start_kib) / 1024.0,
                                 "MiB", 16.0);
  return finish(true);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("velto-bench-flow-" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto identity = load_or_create_transport_identity(root / "attacker-identity");
  if (!identity) return 1;
  auto credentials = TlsCredentials::for_identity(identity.value());
  if (!credentials) return 1;
  const Attack attacks[] = {
      {"one_host_8_connections", 1, 8, false},
      {"20_hosts", 20, 1, false},
      {"64_connections", 8, 8, false},
      {"64_connections_refused_first", 8, 8, true},
      {"64_connections_fragmented", 8, 8, false, true},
      {"64_connections_64_short_streams", 8, 8, false, false, 64, 1100},
  };
  std::vector<Victim> victims;
  for (std::size_t i = 0; i < std::size(attacks); ++i) victims.push_back(start_victim(root / std::to_string(i)));
  auto bytes = led_by('x', 16'000'000);
  FlowClient::mark_withheld(bytes);
  const auto withheld = std::make_shared<const Payload>(std::move(bytes));
  bool ok = true;
  for (std::size_t i = 0; i < std::size(attacks); ++i) ok = run_attack(attacks[i], victims[i], **credentials, withheld) && ok;
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
