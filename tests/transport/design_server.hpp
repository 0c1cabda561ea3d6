// A server that behaves as the design's (the Windows program) does, for driving a real client: it
// puts its identity on an input datagram only once every 2 s, whatever connection the datagram
// goes on; it closes its connection after every refused stream message; it never refreshes what it
// holds; it sends a move before every button and wheel step and a scroll for every wheel step, of
// 0 notches for a partial one; and it auto-repeats the last key pressed while it is held, modifiers
// included, after the keyboard's delay and at its rate, as Windows does. It can lose one key-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "protocol/input_packets.hpp"
#include "transport/loopback_fixture.hpp"

namespace velto::test {

class DesignServer {
 public:
  struct Settings {
    std::string device_id = "peer-server";
    std::string cluster_id = "cluster-a";
    std::string pair_secret = "secret-a";
    std::chrono::milliseconds stamp_period{2000};
    std::chrono::milliseconds repeat_delay{500};    // Windows' default keyboard delay
    std::chrono::milliseconds repeat_interval{33};  // and rate
    std::string screen_id = "display-1";            // the client's screen the moves name
    // Its transport's; close_connections_on_shutdown false makes exit() a crash.
    transport::TransportSettings transport = quick_settings();
  };

  DesignServer(transport::TransportPeer client, Settings settings);
  explicit DesignServer(transport::TransportPeer client) : DesignServer(std::move(client), Settings{}) {}
  ~DesignServer();
  DesignServer(const DesignServer&) = delete;
  DesignServer& operator=(const DesignServer&) = delete;

  std::string key() const;
  std::uint16_t port() const;

  // A key as the keyboard hook sees it: a press starts its auto-repeat, any other press or its
  // release stops it.
  void key(std::uint16_t vk, bool down);
  // The next key-up datagram is not sent (lost on the way); the key counts as released here.
  void lose_next_key_up();
  void move(std::int32_t x, std::int32_t y);
  void button(protocol::PointerButton button, bool down);
  // A wheel delta in 120ths of a notch; the notches are truncated toward zero.
  void wheel(std::int32_t delta);
  // Sends a clipboard text and waits for the answer; closes the connection on a "reject".
  bool send_clipboard(std::uint64_t sequence);

  int closes() const { return closes_.load(); }
  // The server program ends (see Settings::transport); nothing is sent afterwards.
  void exit();
  // Input datagrams sent, repeats included.
  int datagrams() const { return datagrams_.load(); }

 private:
  void send(protocol::InputEvent event);
  void run_repeats(std::stop_token stop);

  transport::TransportPeer client_;
  Settings settings_;
  std::mutex send_order_;  // taken before `mutex_`
  mutable std::mutex mutex_;
  Peer peer_;
  std::optional<std::chrono::steady_clock::time_point> last_stamp_;
  std::pair<std::int32_t, std::int32_t> position_{0, 0};
  bool lose_key_up_ = false;
  std::set<std::uint16_t> held_;
  std::optional<std::uint16_t> repeating_;  // the last key pressed, while held
  std::chrono::steady_clock::time_point repeat_due_;
  std::atomic<int> closes_{0};
  std::atomic<int> datagrams_{0};
  std::condition_variable_any repeat_wake_;
  std::jthread repeats_;  // last: it stops before what it uses goes away
};

}  // namespace velto::test
