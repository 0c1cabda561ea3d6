// The receiving side of shared input: every input datagram a controller sends is decoded,
// authorised against this machine's pairing, checked to be meant for this machine, mapped from the
// layout's screen size to the physical screen and injected, locally through the injector or through
// the input helper while another desktop holds the input.
//
// One InputReceiver lives per process (AppRuntime owns it). Its tables (the connection each source
// address last carried a valid secret on, the cached local id, the warning limiters, the buttons and keys injected input holds)
// last as long as it does.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/log_limiter.hpp"
#include "common/result.hpp"
#include "discovery/local_peer.hpp"
#include "input/focus_peer.hpp"
#include "input/helper_pipe.hpp"
#include "layout/records.hpp"
#include "platform/clock.hpp"
#include "platform/input_injection.hpp"
#include "protocol/helper_command.hpp"
#include "protocol/input_packets.hpp"
#include "quic_transport/quic_transport.hpp"
#include "runtime/controller_silence.hpp"
#include "runtime/unstamped_input.hpp"
#include "windows_input/injection_routines.hpp"

namespace velto::runtime {

inline constexpr const char* kInputProtocol = "velto.input.v1";
inline constexpr const char* kInputControlProtocol = "velto.input-control.v1";


// Where injected input goes: the local injector, the helper, and whether the normal desktop has the
// input. Every member may be empty in tests (no injector: nothing injected locally).
struct InjectionTargets {
  std::function<platform::InputInjector*()> injector;  // opened on first use; null when it cannot be
  std::function<Status(const protocol::InputCommand&)> send_helper_command;
  std::function<bool()> input_desktop_is_default;
};

// Bits of the buttons that injected input holds: 1 left, 2 right, 4 middle, 8 back, 16 forward.
std::uint64_t pointer_button_bit(protocol::PointerButton button);

// The physical rectangle of a screen: position and size times its scale.
layout::Screen physical_screen_rect(const layout::Screen& screen);

// The authorisation of an identified packet against this machine's pairing.
bool authorize_controller(const layout::LayoutState& layout, const std::string& cluster_id,
                          const std::string& pair_secret, const std::string& origin_transport_public_key,
                          const std::string& origin_device_id);

// Why a packet with these credentials was refused, as the rejection warning says it.
std::string rejection_reason(const layout::LayoutState& layout, const std::string& cluster_id,
                             const std::string& pair_secret);
// The short reasons of a refused control packet.
std::string control_rejection_reason(const layout::LayoutState& layout, const std::string& cluster_id,
                                     const std::string& pair_secret);

struct ReceiverSettings {
  std::chrono::seconds source_memory{5};
  std::chrono::seconds local_id_cache{4};
  // Per reason across sources (a device of the layout keeps its own); beyond this many reasons
  // they share one line.
  std::chrono::seconds rejection_log_period{10};
  std::size_t rejection_log_kinds = 256;
  std::chrono::seconds helper_fallback_log_period{10};
  // What a controller that keeps its held input alive holds is released after this long without a
  // datagram from it; a thread of the receiver watches for it unless `watch_silence` is off.
  std::chrono::milliseconds silence_release{750};
  bool watch_silence = true;
  // Input without the stamp on a paired controller's new connection waits this long, and at most
  // this many events per connection, for that connection's stamp.
  std::chrono::milliseconds unstamped_wait{2500};
  std::size_t unstamped_per_connection = 256;
};

// What became of an input datagram: `handled` when it decoded with the right protocol text and was
// judged (whatever the judgement), `accepted` when its sender was authorised and it was meant for
// this machine.
struct InputHandling {
  bool handled = false;
  bool accepted = false;
  bool deferred = false;  // left untouched for a thread that may block (see handle_input_payload)
  explicit operator bool() const { return handled; }
};

class InputReceiver {
 public:
  using Settings = ReceiverSettings;

  InputReceiver(InjectionTargets targets, const platform::Clock& clock = platform::system_clock(),
                std::function<discovery::LocalFacts()> local_facts = {}, Settings settings = {});
  InputReceiver(const InputReceiver&) = delete;
  InputReceiver& operator=(const InputReceiver&) = delete;

  // True for every packet decoded with the right protocol text and judged, whatever the judgement;
  // false for a payload that is neither packet or carries a wrong protocol text. `inline_only`
  // (the network thread) leaves `deferred`, before anything is done, what may block: a control
  // packet, input while the helper has the input desktop or has been written to, and input
  // before the local injector was first opened.
  InputHandling handle_input_payload(Guarded<layout::LayoutState>& live_layout, const layout::LayoutState& default_layout,
                            std::span<const std::uint8_t> payload, const transport::PeerSocketAddress& source,
                            std::atomic<std::uint64_t>& input_events, input::FocusPeerSlot& focus,
                            bool inline_only = false);

  // Maps one event onto the command to inject (none: nothing to inject). Under the live-layout lock.
  std::optional<protocol::InputCommand> map_event_to_command(const std::vector<layout::Device>& live_devices,
                                                            const std::vector<layout::Device>& default_devices,
                                                            const protocol::InputEvent& event);

  // Injects one command: through the helper while another desktop has the input (or for the
  // secure attention sequence), falling back to the local injector when the helper is unreachable.
  // A key-down of a key already held is the controller's repeat: typed again when the key is no
  // modifier and repeats here, nothing otherwise; a release of a key that is not held is dropped.
  void inject_input(const protocol::InputCommand& command);

  // Releases every key and button that injected input holds and forgets them. Keys and buttons
  // are injected and released under one lock, so a release never takes a press injected after it
  // was decided.
  void release_all();

  // A controller's connection ended. Only when it carried the controller's latest stamp is what the
  // controller held released (and the focus peer cleared): at once, or, while a newer connection
  // from the controller has input waiting for its stamp or the connection's controller keeps its
  // input alive (then for as long as silence would take), once that wait ends without a newer stamp.
  void connection_lost(const transport::PeerSocketAddress& from, input::FocusPeerSlot& focus);
  // Carries out the releases whose wait ended; answers how many. The receiver's own watch calls
  // it; tests call it directly.
  int release_overdue();

  // Releases what is held when the controller holding it keeps its input alive and went quiet;
  // answers whether it did. The receiver's own watch calls it; tests call it directly.
  bool release_if_silent();

  // The id of this machine's local peer record, cached for a few seconds.
  std::string local_device_id(const layout::LayoutState& layout);

  std::uint64_t injected_buttons() const { return injected_buttons_.load(); }
  bool key_held(std::uint16_t key_code) const;

 private:
  InputHandling handle_control_packet(Guarded<layout::LayoutState>& live_layout, std::span<const std::uint8_t> payload,
                             const transport::PeerSocketAddress& source);
  bool is_for_this_machine(const layout::LayoutState& layout, const std::string& target_device_id);
  void log_rejected_input(const layout::LayoutState& layout, const protocol::InputPacket& packet,
                          const transport::PeerSocketAddress& source);
  void remember_authorized_source(const transport::PeerSocketAddress& source);
  void forget_authorized_source(const transport::PeerSocketAddress& source);
  bool source_recently_authorized(const transport::PeerSocketAddress& source);
  void note_controller_focus(input::FocusPeerSlot& focus, const layout::LayoutState& layout,
                             const protocol::InputPacket& packet, const transport::PeerSocketAddress& source);
  // Through the helper or the local injector, as `inject_input` says.
  void deliver(const protocol::InputCommand& command);
  void inject_locally(const protocol::InputCommand& command);
  // A controller's key-down of a key held already. Under `held_mutex_`.
  void repeat_held_key(std::uint16_t key_code);
  // Under `held_mutex_`.
  void release_held();
  // An accepted packet from a controller, before its event is injected; an identified one tells
  // whether its connection's controller keeps what it holds alive.
  void note_controller_datagram(const transport::PeerSocketAddress& source, const protocol::InputPacket& packet);
  void watch_silence(std::stop_token stop);
  bool holds_input() const;
  // Whether the input desktop is the default one (always, without a probe).
  bool on_default_desktop() const;
  // Ends the silence watch's untimed sleep: something is held, or a refreshing controller was heard.
  // Never under `held_mutex_`: the watch takes its own lock first.
  void wake_silence_watch();
  bool from_paired_controller_address(const layout::LayoutState& layout, const std::string& ip);
  void release_for(const transport::PeerSocketAddress& from, input::FocusPeerSlot& focus);
  void watch_deferred_releases(std::stop_token stop);

  InjectionTargets targets_;
  const platform::Clock& clock_;
  std::function<discovery::LocalFacts()> local_facts_;
  Settings settings_;

  std::mutex sources_mutex_;
  // Per source address: the connection that carried its last valid secret, and when. Packets
  // without the secret are taken only on that connection: another one from the same address
  // (a host that took the address over) starts unauthorised.
  struct AuthorizedSource {
    std::uint64_t connection = 0;
    platform::Clock::Monotonic at;
  };
  std::map<std::pair<std::string, std::uint16_t>, AuthorizedSource> authorized_sources_;
  // Per controller address: the connection that carried its latest valid stamp.
  std::map<std::string, AuthorizedSource> latest_stamps_;
  std::mutex unstamped_mutex_;
  UnstampedInput unstamped_;
  // Releases that wait for a newer connection's stamp, per controller address.
  struct DeferredRelease {
    transport::PeerSocketAddress from;
    platform::Clock::Monotonic due;
    input::FocusPeerSlot* focus = nullptr;
  };
  std::mutex deferred_mutex_;
  std::condition_variable_any deferred_wake_;
  std::map<std::string, DeferredRelease> deferred_releases_;
  std::mutex local_id_mutex_;
  std::optional<std::pair<platform::Clock::Monotonic, std::string>> local_id_;
  LogLimiter rejection_limiter_;
  LogLimiter helper_fallback_limiter_;

  std::atomic<std::uint64_t> injected_buttons_{0};
  std::atomic<bool> injected_locally_{false};
  std::atomic<bool> sent_to_helper_{false};
  std::pair<std::int32_t, std::int32_t> last_injected_point_{0, 0};  // under the live-layout lock
  // The held-input lock: the keys held, the silence record, and every injection and release of a
  // key or button. The watch takes it inside its own lock: nothing takes the watch's lock under it.
  mutable std::mutex held_mutex_;
  std::bitset<65536> held_keys_;
  ControllerSilence silence_;
  std::mutex watch_mutex_;
  std::condition_variable_any watch_wake_;
  std::atomic<bool> watch_idle_{false};  // the watch sleeps until woken
  std::jthread deferred_watch_;  // with the silence watch last: they stop before what they use goes
  std::jthread silence_watch_;
};

}  // namespace velto::runtime
