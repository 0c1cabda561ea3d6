// Host names of saved devices and controllers, resolved off the responder's thread: a name that has
// no answer (or a slow resolver) never holds up announcing, answering probes or stopping.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/local_address.hpp"

namespace velto::discovery {

struct NameResolverSettings {
  std::chrono::milliseconds limit{1'000};   // a look-up that takes longer counts as failed
  std::chrono::milliseconds cache{10'000};  // how long an answer (or a failure) is kept
};

class NameResolver {
 public:
  // Blocking look-up of one name; the system resolver by default.
  using Lookup = std::function<std::optional<Ipv4>(const std::string& name)>;
  explicit NameResolver(NameResolverSettings settings = {}, Lookup lookup = {});

  // The address the name resolved to, when known. Never waits: an unknown or expired name starts a
  // look-up on a thread of its own (at most one per name at a time), whose answer later calls see.
  std::optional<Ipv4> cached(const std::string& name);

  // "host:port" targets with every host name replaced by its cached address; names without one are
  // left out this time.
  std::vector<std::string> literal_targets(const std::vector<std::string>& targets);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::optional<Ipv4> address;
    Clock::time_point expires{};
    Clock::time_point started{};
    bool pending = false;
  };
  // Shared with the look-up threads, which may outlive the resolver.
  struct State {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
  };
  NameResolverSettings settings_;
  Lookup lookup_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velto::discovery
