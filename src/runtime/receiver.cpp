/*
 * Turns a controller's packets into mouse and keyboard input on this machine and lets go of held
 * input when the controller leaves or falls silent. A packet is decoded, authorised by its secret
 * or by an earlier stamp of the same connection, mapped to physical coordinates under the layout
 * lock, and injected after that lock is released. deliver chooses between the local injector and
 * the helper. Ended connections and silence both finish in release_held. Presses and releases
 * share held_mutex_, which is what keeps the record and the real key state together.
 */
#include "runtime/receiver.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "input/edge_links.hpp"
#include "input/input_vocabulary.hpp"
#include "layout/ids.hpp"

namespace velto::runtime {
namespace {

using layout::Device;
using layout::LayoutState;
using layout::Screen;
using protocol::InputCommand;
using protocol::PointerButton;

std::shared_ptr<spdlog::logger> input_log() { return log::get(log::kInput); }

// How long an authorised source is remembered after its last valid secret: longer than it is
// trusted, so that the end of another connection from its address is told apart from its own.
constexpr std::chrono::seconds kAuthorizedSourceKept{60};

// The age is cut to whole seconds before the comparison: for a period of 60 s, 59.9 s has not
// passed and 60.0 s has.
bool whole_seconds_passed(platform::Clock::Monotonic since, platform::Clock::Monotonic now, std::chrono::seconds period) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= period;
}

// Prefers the first device with the role "local", then simply the first one; null only for an
// empty list. The pointer leads into the vector, so it is valid only while the layout it came from
// stays unchanged.
const Device* choose_device(const std::vector<Device>& devices) {
  auto local = std::find_if(devices.begin(), devices.end(), [](const Device& d) { return d.role == "local"; });
  if (local != devices.end()) return &*local;
  return devices.empty() ? nullptr : &devices.front();
}

// Falls back from the named screen to the primary one and then to the first, so an unknown id
// still lands somewhere. Null only when the device has no screens.
const Screen* choose_screen(const Device& device, const std::string& screen_id) {
  const auto& screens = device.screens;
  auto named = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == screen_id; });
  if (named != screens.end()) return &*named;
  auto primary = std::find_if(screens.begin(), screens.end(), [](const Screen& s) { return s.isPrimary; });
  if (primary != screens.end()) return &*primary;
  return screens.empty() ? nullptr : &screens.front();
}

// Takes the position as a fraction of the layout extent, stretches it to the physical extent and
// adds the origin. With layout width 1920, position 960, physical width 2560 and origin 100: 2560
// * 0.5 + 100 = 1380. Extents below 1 count as 1, which rules out a division by zero. A position
// beyond the extent is not clamped.
std::int32_t scale_axis(std::int32_t physical_extent, std::int32_t physical_origin, std::int32_t position,
                        std::int32_t layout_extent) {
  const double physical = std::max(physical_extent, 1);
  const double layout = std::max(layout_extent, 1);
  return input::round_to_i32(physical * (static_cast<double>(position) / layout) + physical_origin);
}

// Tests the bits that pointer_button_bit sets, so it depends on Left, Right and Middle having the
// values 0, 1 and 2. The first match wins: held = 5 is Left and Middle together and gives Left.
// Back or Forward alone gives none.
std::optional<PointerButton> drag_button_of(std::uint64_t held) {
  if (held & 1u) return PointerButton::Left;
  if (held & 2u) return PointerButton::Right;
  if (held & 4u) return PointerButton::Middle;
  return std::nullopt;
}

// The return after the switch serves a value outside the enumerators listed here.
platform::InjectedButton injected_button(PointerButton button) {
  switch (button) {
    case PointerButton::Left: return platform::InjectedButton::Left;
    case PointerButton::Right: return platform::InjectedButton::Right;
    case PointerButton::Middle: return platform::InjectedButton::Middle;
    case PointerButton::Back: return platform::InjectedButton::Back;
    case PointerButton::Forward: return platform::InjectedButton::Forward;
  }
  return platform::InjectedButton::Left;
}

// Lets the log tell whether a key was sent without printing it.
const char* key_presence(const std::string& key) { return layout::is_blank(key) ? "<none>" : "<set>"; }

// The id a packet names, as the peer chose it.
std::string id_or_none(const std::string& id) {
  return layout::is_blank(id) ? std::string("<none>") : escaped_text(id);
}

// Whether this machine is paired at all: without a cluster and a secret it authorises no one, and
// a connection authorised before it unpaired gets nothing in.
bool holds_credentials(const LayoutState& layout) {
  return !layout::is_blank(layout.clusterId) && !layout::is_blank(layout.pairSecret);
}

}  // namespace

// One bit per button, at the position of its enum value: value 2 gives 1 << 2 = 4. drag_button_of
// reads the same bits.
std::uint64_t pointer_button_bit(PointerButton button) {
  return std::uint64_t{1} << static_cast<unsigned>(button);
}

Screen physical_screen_rect(const Screen& screen) { return input::link_physical_rect(screen); }

// Cluster id and secret must both match exactly before the controller list is looked at. After
// that a match by transport key or by device id is enough, and a blank key or id never matches a
// blank entry in the list.
bool authorize_controller(const LayoutState& layout, const std::string& cluster_id, const std::string& pair_secret,
                          const std::string& origin_transport_public_key, const std::string& origin_device_id) {
  if (!holds_credentials(layout)) return false;
  if (cluster_id != layout.clusterId || pair_secret != layout.pairSecret) return false;
  const bool has_key = !layout::is_blank(origin_transport_public_key);
  const bool has_id = !layout::is_blank(origin_device_id);
  for (const auto& controller : layout.pairedControllers) {
    if (has_key && origin_transport_public_key == controller.transportPublicKey) return true;
    if (has_id && origin_device_id == controller.id) return true;
  }
  // A client with a single paired controller also takes a packet that calls itself "local-device",
  // provided it brings a non-blank key, which need not equal the saved one. With two controllers
  // it would be unclear which one is meant, so the case is closed.
  if (layout.machineRole == "client" && layout.pairedControllers.size() == 1 && origin_device_id == "local-device")
    return has_key;
  return false;
}

// Meant for use after authorize_controller has refused: matching credentials then leave only the
// controller list as the cause. The text is also part of the limiter's key, so it must stay free
// of values from the packet, or each variation would count as a new kind of rejection.
std::string rejection_reason(const LayoutState& layout, const std::string& cluster_id, const std::string& pair_secret) {
  if (!holds_credentials(layout))
    return "this device has no pairing configured (empty cluster/secret) — pair it with the controller";
  if (cluster_id == layout.clusterId && pair_secret == layout.pairSecret)
    return "controller is not in this device's paired-controllers list (likely a rotated transport key) — re-pair";
  return "pairing secret/cluster mismatch — controller and this device are not paired with the same credentials; "
         "re-pair them (removing/re-adding the device does NOT re-pair)";
}

// Its three texts differ from those of rejection_reason, so the shared limiter counts refused
// control packets apart from refused input.
std::string control_rejection_reason(const LayoutState& layout, const std::string& cluster_id,
                                     const std::string& pair_secret) {
  if (layout::is_blank(layout.clusterId) || layout::is_blank(layout.pairSecret))
    return "this device has no pairing configured";
  if (cluster_id == layout.clusterId && pair_secret == layout.pairSecret)
    return "controller is not in this device's paired-controllers list";
  return "pairing secret/cluster mismatch";
}

// Starts no thread. The silence watch and the watch for deferred releases are created when they
// are first needed.
InputReceiver::InputReceiver(InjectionTargets targets, const platform::Clock& clock,
                             std::function<discovery::LocalFacts()> local_facts, Settings settings)
    : targets_(std::move(targets)),
      clock_(clock),
      local_facts_(std::move(local_facts)),
      settings_(settings),
      unstamped_(UnstampedInput::Settings{settings.unstamped_wait, settings.unstamped_per_connection}),
      rejection_limiter_(LogLimiter::Settings{settings.rejection_log_period, settings.rejection_log_kinds,
                                              log::kInput, spdlog::level::warn}),
      helper_fallback_limiter_(
          LogLimiter::Settings{settings.helper_fallback_log_period, 256, log::kInput, spdlog::level::info}),
      silence_(settings.silence_release) {}

// Caches the id, since it is needed for packets with a target and finding it means collecting
// system facts. The mutex is held during the lookup, so parallel callers wait for one result
// instead of each making their own. A layout change does not empty the cache; it shows once the
// entry has expired.
std::string InputReceiver::local_device_id(const LayoutState& layout) {
  const auto now = clock_.monotonic();
  std::lock_guard lock(local_id_mutex_);
  // The extra second makes the setting inclusive in whole seconds: with a cache time of 5 s the id
  // is still used at 5.9 s and looked up again at 6.0 s.
  if (local_id_ && !whole_seconds_passed(local_id_->first, now, settings_.local_id_cache + std::chrono::seconds(1)))
    return local_id_->second;
  const auto facts = local_facts_ ? local_facts_() : discovery::system_local_facts(clock_);
  auto id = discovery::describe_local_peer(layout, facts).id;
  local_id_ = std::make_pair(now, id);
  return id;
}

// A blank target addresses whoever receives the packet. Otherwise the target may be the computed
// id or the id of a device the layout marks as local, since the two can differ.
bool InputReceiver::is_for_this_machine(const LayoutState& layout, const std::string& target) {
  if (layout::is_blank(target)) return true;
  if (target == local_device_id(layout)) return true;
  return std::any_of(layout.devices.begin(), layout.devices.end(),
                     [&](const Device& d) { return d.role == "local" && d.id == target; });
}

void InputReceiver::log_rejected_input(const LayoutState& layout, const protocol::InputPacket& packet,
                                       const transport::PeerSocketAddress& source) {
  const auto reason = rejection_reason(layout, packet.cluster_id, packet.pair_secret);
  // Limited per address and reason, because a refused controller may send a packet for each mouse
  // movement.
  const auto pass = rejection_limiter_.admit(source.ip, reason, clock_.monotonic());
  if (!pass) return;
  input_log()->warn("rejected input from controller id={} key={} address={}: {}{}", id_or_none(packet.origin_device_id),
                    key_presence(packet.origin_transport_public_key), source.ip, reason, pass->suffix());
}

// Called for each packet with a valid secret. It keeps two records: one per address and port,
// which lets later packets come without a secret, and one per address, naming the connection that
// stamped last. Locks are taken in the order sources_mutex_, then deferred_mutex_; release_overdue
// is built around that order.
void InputReceiver::remember_authorized_source(const transport::PeerSocketAddress& source) {
  const auto now = clock_.monotonic();
  std::lock_guard lock(sources_mutex_);
  std::erase_if(authorized_sources_, [&](const auto& entry) {
    return whole_seconds_passed(entry.second.at, now, kAuthorizedSourceKept);
  });
  authorized_sources_[{source.ip, source.port}] = AuthorizedSource{source.connection, now};
  latest_stamps_[source.ip] = AuthorizedSource{source.connection, now};
  std::lock_guard deferred(deferred_mutex_);
  // A fresh stamp shows that the controller is back, so a release still pending for an older
  // connection from this address is called off.
  deferred_releases_.erase(source.ip);
}

// Decides whose unstamped input is worth holding: an address saved with a paired controller, or
// one that has a stamp on record. It authorises nothing.
bool InputReceiver::from_paired_controller_address(const LayoutState& layout, const std::string& ip) {
  if (std::any_of(layout.pairedControllers.begin(), layout.pairedControllers.end(),
                  [&](const layout::PairedController& c) { return layout::trim_text(c.ip) == ip; }))
    return true;
  std::lock_guard lock(sources_mutex_);
  return latest_stamps_.count(ip) != 0;
}

// The connection is compared as well, so that a newer connection on the same address and port
// keeps its own entry.
void InputReceiver::forget_authorized_source(const transport::PeerSocketAddress& source) {
  std::lock_guard lock(sources_mutex_);
  auto found = authorized_sources_.find({source.ip, source.port});
  if (found != authorized_sources_.end() && found->second.connection == source.connection) authorized_sources_.erase(found);
}

// Trusts for source_memory, counted from the last packet that carried the secret; packets without
// it do not extend the time.
bool InputReceiver::source_recently_authorized(const transport::PeerSocketAddress& source) {
  const auto now = clock_.monotonic();
  std::lock_guard lock(sources_mutex_);
  auto found = authorized_sources_.find({source.ip, source.port});
  return found != authorized_sources_.end() && found->second.connection == source.connection &&
         !whole_seconds_passed(found->second.at, now, settings_.source_memory);
}

// Records which controller has the focus and how to reach it. A packet without a port or key
// cannot supply that, so the slot keeps its former peer. The early return below saves rewriting
// the slot when id, key and version are unchanged.
void InputReceiver::note_controller_focus(input::FocusPeerSlot& focus, const LayoutState& layout,
                                          const protocol::InputPacket& packet,
                                          const transport::PeerSocketAddress& source) {
  if (packet.origin_port == 0 || layout::is_blank(packet.origin_transport_public_key)) return;
  const auto held = input::focus_peer_snapshot(focus);
  if (!layout::is_blank(packet.origin_device_id) && held && held->deviceId == packet.origin_device_id &&
      held->transportPublicKey == packet.origin_transport_public_key &&
      held->protocolVersion == packet.origin_protocol_version)
    return;
  input::FocusPeer peer;
  // A controller without an id is known by its address. It never takes the early return above, so
  // the slot is rewritten each time, but with the same key it still counts as the same peer and
  // nothing is released.
  peer.deviceId = layout::is_blank(packet.origin_device_id) ? source.ip : packet.origin_device_id;
  peer.address = source.ip + ":" + std::to_string(packet.origin_port);
  peer.transportPublicKey = packet.origin_transport_public_key;
  peer.protocolVersion = packet.origin_protocol_version;
  peer.clusterId = layout.clusterId;
  peer.pairSecret = layout.pairSecret;
  // What another controller left pressed is released before this one takes over.
  if (held && (held->deviceId != peer.deviceId || held->transportPublicKey != peer.transportPublicKey)) release_all();
  input::set_focus_peer(focus, std::move(peer));
}

// Handles one datagram from decoding to injection. The layout lambda decides and maps; events are
// injected only after it returns, so the layout is not locked while an injector or the helper
// works. Early input held for this connection is injected before the packet that brought the
// stamp.
InputHandling InputReceiver::handle_input_payload(Guarded<LayoutState>& live_layout, const LayoutState& default_layout,
                                         std::span<const std::uint8_t> payload,
                                         const transport::PeerSocketAddress& source,
                                         std::atomic<std::uint64_t>& input_events, input::FocusPeerSlot& focus,
                                         bool inline_only) {
  // The inline path is limited to work that stays in the local injector: default desktop, helper
  // never used, injector used before. Otherwise the third flag hands the packet back before it has
  // been decoded or has changed anything.
  if (inline_only) {
    if (!on_default_desktop() || sent_to_helper_.load() || !injected_locally_.load()) return {false, false, true};
  }
  auto decoded = protocol::deserialize_input_packet(payload);
  if (!decoded) {
    // What is not an input packet may be a control packet, whose write to the helper can take a
    // while, so it is not handled inline.
    if (inline_only) return {false, false, true};
    return handle_control_packet(live_layout, payload, source);
  }
  const protocol::InputPacket& packet = *decoded;
  if (packet.protocol != kInputProtocol) return {};

  // Recognised as input but not yet accepted; `accepted` is set only after the authorisation and
  // the target check have passed.
  InputHandling handling{true, false};
  // Input that waited for this connection's stamp goes first, in the order it came.
  std::vector<std::pair<protocol::InputPacket, std::optional<InputCommand>>> waited;
  auto command = live_layout.read([&](const LayoutState& layout) -> std::optional<InputCommand> {
    const auto now = clock_.monotonic();
    std::vector<protocol::InputPacket> waiting;
    // A packet with a secret is checked in full each time and renews the stamp. One without it
    // rests on the stamp its own connection left earlier.
    if (!layout::is_blank(packet.pair_secret)) {
      if (!authorize_controller(layout, packet.cluster_id, packet.pair_secret, packet.origin_transport_public_key,
                                packet.origin_device_id)) {
        // Its secret no longer holds here: what its connection sends without one is not taken either.
        forget_authorized_source(source);
        log_rejected_input(layout, packet, source);
        return std::nullopt;
      }
      remember_authorized_source(source);
      std::lock_guard lock(unstamped_mutex_);
      waiting = unstamped_.take(source.ip, source.connection, now);
    } else if (!holds_credentials(layout) || !source_recently_authorized(source)) {
      // Datagrams may arrive out of order, so input can overtake the packet with the secret. It is
      // held for a known address and reported as not accepted; elsewhere it is dropped.
      if (from_paired_controller_address(layout, source.ip)) {
        std::lock_guard lock(unstamped_mutex_);
        unstamped_.hold(source.ip, source.connection, packet, now);
      }
      return std::nullopt;
    }
    // Mapping keeps state, namely the last point and the pressed buttons, so the early packets
    // must be mapped in order and before the current one. If a move to (300, 200) and a click were
    // waiting, the click gets that point only because the move was mapped first.
    for (const protocol::InputPacket& early : waiting) {
      if (!is_for_this_machine(layout, early.target_device_id)) continue;
      waited.emplace_back(early, map_event_to_command(layout.devices, default_layout.devices, early.event));
    }
    // Ends only the current packet. Early input already collected in `waited` is still injected
    // below.
    if (!is_for_this_machine(layout, packet.target_device_id)) return std::nullopt;
    handling.accepted = true;
    note_controller_focus(focus, layout, packet, source);
    return map_event_to_command(layout.devices, default_layout.devices, packet.event);
  });
  // The datagram is noted even when it maps to no command, since it shows that the controller is
  // alive; input_events counts injected ones only.
  for (const auto& [early, early_command] : waited) {
    note_controller_datagram(source, early);
    if (!early_command) continue;
    inject_input(*early_command);
    input_events.fetch_add(1);
  }
  if (handling.accepted) note_controller_datagram(source, packet);
  // An accepted move has no command when the layout offers no screen to map it to. The packet
  // still counts as accepted.
  if (!command) return handling;
  inject_input(*command);
  input_events.fetch_add(1);
  return handling;
}

// Passes an authorised control packet on to the helper as a secure attention request. There is no
// fallback on the stamp here: the packet itself must carry valid credentials.
InputHandling InputReceiver::handle_control_packet(Guarded<LayoutState>& live_layout,
                                                   std::span<const std::uint8_t> payload,
                                                   const transport::PeerSocketAddress& source) {
  auto decoded = protocol::deserialize_input_control_packet(payload);
  if (!decoded) return {};
  const protocol::InputControlPacket& packet = *decoded;
  const InputHandling handling = live_layout.read([&](const LayoutState& layout) -> InputHandling {
    local_device_id(layout);
    if (packet.protocol != kInputControlProtocol) return {};
    if (!authorize_controller(layout, packet.cluster_id, packet.pair_secret, packet.origin_transport_public_key,
                              packet.origin_device_id)) {
      const auto reason = control_rejection_reason(layout, packet.cluster_id, packet.pair_secret);
      if (const auto pass = rejection_limiter_.admit(source.ip, reason, clock_.monotonic()))
        input_log()->warn("rejected input control from controller id={} key={} address={}: {}{}",
                          id_or_none(packet.origin_device_id), key_presence(packet.origin_transport_public_key),
                          source.ip, reason, pass->suffix());
      return {true, false};
    }
    if (!is_for_this_machine(layout, packet.target_device_id)) return {true, false};
    return {true, true};
  });
  if (!handling.accepted) return handling;
  // The secure attention sequence only ever goes to the helper; the write may take a while, so it
  // happens outside the layout lock that the capture thread takes.
  Status sent = targets_.send_helper_command ? targets_.send_helper_command(protocol::SecureAttentionCommand{})
                                             : Status(fail("input helper is not available"));
  if (!sent) {
    // The reason given to the limiter is a fixed text; the helper's error appears only in the
    // message, so changing errors do not get around the limit.
    if (const auto pass = rejection_limiter_.admit(source.ip, "secure attention unreachable", clock_.monotonic()))
      input_log()->warn("SecureAttention control from {} could not reach input service: {}{}", source.to_string(),
                        sent.error(), pass->suffix());
  }
  // Still reports the packet as accepted when the helper could not be reached, as acceptance is
  // about the sender.
  return handling;
}

// Has side effects: a button event updates injected_buttons_ and a move updates
// last_injected_point_, and later events read both. A move that follows a left press therefore
// carries Left as its drag button.
std::optional<InputCommand> InputReceiver::map_event_to_command(const std::vector<Device>& live_devices,
                                                                const std::vector<Device>& default_devices,
                                                                const protocol::InputEvent& event) {
  return std::visit(
      [&](const auto& e) -> std::optional<InputCommand> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, protocol::MouseButtonEvent>) {
          const auto bit = pointer_button_bit(e.button);
          if (e.down)
            injected_buttons_.fetch_or(bit);
          else
            injected_buttons_.fetch_and(~bit);
          // A button event brings no position, so it gets the point of the last mapped move.
          // Before the first move that is whatever the member started with.
          return protocol::MouseButtonCommand{e.button, e.down, last_injected_point_.first,
                                              last_injected_point_.second};
        } else if constexpr (std::is_same_v<E, protocol::ScrollEvent>) {
          return protocol::ScrollCommand{e.delta_x, e.delta_y};
        } else if constexpr (std::is_same_v<E, protocol::KeyEvent>) {
          return protocol::KeyCommand{e.key_code, e.down};
        } else {
          const Device* device = choose_device(live_devices);
          if (device == nullptr) return std::nullopt;
          const Screen* layout_screen = choose_screen(*device, e.screen_id);
          if (layout_screen == nullptr) return std::nullopt;
          Screen physical = physical_screen_rect(*layout_screen);
          // Positions are measured on the live layout's screen, while the physical rectangle comes
          // from the default layout when it has a matching screen. The live screen's own rectangle
          // is the fallback.
          if (const Device* stored = choose_device(default_devices)) {
            if (const Screen* stored_screen = choose_screen(*stored, e.screen_id))
              physical = physical_screen_rect(*stored_screen);
          }
          // Example: e.x = 480 on a layout width of 1920 is a quarter; on a physical screen 3840
          // wide that starts at x = 1920 this gives 3840 * 0.25 + 1920 = 2880.
          const std::int32_t x = scale_axis(physical.width, physical.x, e.x, layout_screen->width);
          const std::int32_t y = scale_axis(physical.height, physical.y, e.y, layout_screen->height);
          last_injected_point_ = {x, y};
          return protocol::MouseMoveCommand{x, y, drag_button_of(injected_buttons_.load())};
        }
      },
      event);
}

bool InputReceiver::key_held(std::uint16_t key_code) const {
  std::lock_guard lock(held_mutex_);
  return held_keys_.test(key_code);
}

// Moves and scrolls go straight to deliver. Keys and buttons are first entered as held or let go,
// because release_held and the silence watch rely on that record.
void InputReceiver::inject_input(const InputCommand& command) {
  const auto* key = std::get_if<protocol::KeyCommand>(&command);
  const auto* button = std::get_if<protocol::MouseButtonCommand>(&command);
  if (key == nullptr && button == nullptr) {
    // A scroll of no steps is a controller's keep-alive: it only feeds the silence watch.
    if (const auto* scroll = std::get_if<protocol::ScrollCommand>(&command);
        scroll != nullptr && scroll->delta_x == 0 && scroll->delta_y == 0)
      return;
    deliver(command);
    return;
  }
  bool pressed = false;
  {
    // Held through deliver. If a release ran between the record and the injection, it would clear
    // the record first and the key would then go down with nothing left to release it.
    std::lock_guard lock(held_mutex_);
    if (key != nullptr) {
      // The event changes nothing: a second "down" of a held key is auto-repeat, and an "up" of a
      // key that is not held is dropped. The latter happens when release_all came before the
      // controller's own "up".
      if (held_keys_.test(key->key_code) == key->down) {
        if (key->down) repeat_held_key(key->key_code);
        return;
      }
      held_keys_.set(key->key_code, key->down);
    } else {
      // Again here, where a release decided meanwhile cannot slip between the record and the press.
      const auto bit = pointer_button_bit(button->button);
      if (button->down)
        injected_buttons_.fetch_or(bit);
      else
        injected_buttons_.fetch_and(~bit);
    }
    pressed = key != nullptr ? key->down : button->down;
    deliver(command);
  }
  // Outside the block because the watch takes watch_mutex_ first and held_mutex_ second; waking it
  // with held_mutex_ still locked would reverse that order and could deadlock.
  if (pressed) wake_silence_watch();
}

// Runs with held_mutex_ already locked by inject_input, so it must not take that lock itself.
void InputReceiver::repeat_held_key(std::uint16_t key_code) {
  // A modifier is never typed again: a stream of its taps would open menus and overviews. The
  // helper's desktop gets no repeats.
  if (input::is_modifier_key(key_code) || !on_default_desktop()) return;
  platform::InputInjector* injector = targets_.injector ? targets_.injector() : nullptr;
  if (injector == nullptr) return;
  if (auto done = injector->repeat_key(key_code); !done) windows_input::warn_injection_refused("key", done.error);
}

// Away from the default desktop input goes to the helper, and to the local injector only if the
// helper fails. A secure attention command always tries the helper; if that fails, inject_locally
// has no branch for it and injects nothing.
void InputReceiver::deliver(const InputCommand& command) {
  const bool secure_attention = std::holds_alternative<protocol::SecureAttentionCommand>(command);
  if (secure_attention || !on_default_desktop()) {
    Status sent = targets_.send_helper_command ? targets_.send_helper_command(command)
                                               : Status(fail("input helper is not available"));
    if (sent) {
      // Remembered so that release_held also tells the helper to let go. It also closes the inline
      // path in handle_input_payload.
      sent_to_helper_.store(true);
      return;
    }
    // The sender is left empty on purpose of the key: the helper's absence is one condition,
    // whichever controller's input met it.
    if (helper_fallback_limiter_.admit("", "helper unavailable", clock_.monotonic()))
      input_log()->info(
          "input helper unavailable ({}); injecting locally. Lock-screen / UAC input needs the Velto input service "
          "— install it from Settings if clicks and keys stop working while the screen is locked.",
          sent.error());
  }
  inject_locally(command);
}

void InputReceiver::inject_locally(const InputCommand& command) {
  platform::InputInjector* injector = targets_.injector ? targets_.injector() : nullptr;
  if (injector == nullptr) return;
  // Set before the injection, so a release that follows knows the injector may be holding
  // something.
  injected_locally_.store(true);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, protocol::MouseMoveCommand>) {
          windows_input::move_cursor_absolute(*injector, c.x, c.y);
        } else if constexpr (std::is_same_v<C, protocol::MouseButtonCommand>) {
          // The point (0, 0) is read as "no position": the button then acts where the cursor
          // already is.
          if (c.x != 0 || c.y != 0) windows_input::move_cursor_absolute(*injector, c.x, c.y);
          if (auto done = injector->button(injected_button(c.button), c.down); !done)
            windows_input::warn_injection_refused("mouse button", done.error);
        } else if constexpr (std::is_same_v<C, protocol::ScrollCommand>) {
          if (c.delta_y != 0) injector->wheel_vertical(c.delta_y);
          if (c.delta_x != 0) injector->wheel_horizontal(c.delta_x);
        } else if constexpr (std::is_same_v<C, protocol::KeyCommand>) {
          windows_input::inject_key(*injector, c.key_code, c.down);
        }
      },
      command);
}

// Decides whether the end of a connection means that the controller has gone. The end of a
// connection that did not stamp last is ignored, a controller that may be reconnecting gets a
// deferred release, and otherwise held input is released at once.
void InputReceiver::connection_lost(const transport::PeerSocketAddress& from, input::FocusPeerSlot& focus) {
  const auto now = clock_.monotonic();
  bool latest = false;
  {
    std::lock_guard lock(sources_mutex_);
    auto found = authorized_sources_.find({from.ip, from.port});
    if (found != authorized_sources_.end() && found->second.connection == from.connection) authorized_sources_.erase(found);
    auto stamped = latest_stamps_.find(from.ip);
    // If connection 7 stamped and then 8 did, the end of 7 finds 8 here: `latest` is false and
    // what 8 holds stays down.
    latest = stamped != latest_stamps_.end() && stamped->second.connection == from.connection;
  }
  std::optional<platform::Clock::Monotonic> newer_waits;
  {
    std::lock_guard lock(unstamped_mutex_);
    unstamped_.drop(from.ip, from.connection);
    // Input waiting from another connection at this address hints that a replacement is under way,
    // so its stamp is given until that wait runs out.
    if (latest) newer_waits = unstamped_.waiting_until(from.ip, from.connection, now);
  }
  // The end of a connection that never carried the controller's stamp, or of one that a newer
  // stamped connection replaced, says nothing about the controller.
  if (!latest) return;
  bool refreshing = false;
  {
    std::lock_guard lock(held_mutex_);
    refreshing = silence_.refreshing(from.ip, from.connection);
  }
  // A controller that keeps its input alive replaces a connection that stalled (an outage) with a
  // newer one, whose first stamp may come after the old one's end: the release waits as long as
  // silence would, and that stamp takes it off. What it let go of meanwhile goes on silence.
  if (refreshing) {
    // The later of the two times counts. With a silence limit of 3 s and input that waits 1 s
    // more, the release is due in 3 s.
    const auto quiet = now + silence_.limit();
    newer_waits = newer_waits ? std::max(*newer_waits, quiet) : quiet;
  }
  if (!newer_waits) {
    release_for(from, focus);
    return;
  }
  std::lock_guard lock(deferred_mutex_);
  // One entry per address, so a later loss replaces an earlier one. It stores a plain pointer to
  // the focus slot, which must therefore outlive the wait.
  deferred_releases_[from.ip] = DeferredRelease{from, *newer_waits, &focus};
  // Checked under deferred_mutex_, so two losses at once cannot start two threads.
  if (!deferred_watch_.joinable())
    deferred_watch_ = std::jthread([this](std::stop_token stop) { watch_deferred_releases(stop); });
  deferred_wake_.notify_all();
}

// Looks at the stamp again, since a newer connection may have stamped after the release was
// decided; then nothing happens. Erasing the stamp makes sure one ended connection releases once.
void InputReceiver::release_for(const transport::PeerSocketAddress& from, input::FocusPeerSlot& focus) {
  {
    std::lock_guard lock(sources_mutex_);
    auto stamped = latest_stamps_.find(from.ip);
    if (stamped == latest_stamps_.end() || stamped->second.connection != from.connection) return;
    latest_stamps_.erase(stamped);
  }
  input_log()->info("controller connection from {} ended; releasing held input", from.to_string());
  // The compared prefix ends in a colon, so an address does not match a longer one that merely
  // begins with it.
  const auto held = input::focus_peer_snapshot(focus);
  // The focus peer's address carries the port the controller announced; its connection may come
  // from another one, so the host decides.
  if (held && held->address.rfind(from.ip + ":", 0) == 0) input::clear_focus_peer(focus);
  release_all();
}

// Moves the due entries out under the lock and releases after it. release_for takes
// sources_mutex_, while remember_authorized_source takes deferred_mutex_ with sources_mutex_ held;
// keeping the lock here could deadlock the two.
int InputReceiver::release_overdue() {
  std::vector<DeferredRelease> due;
  {
    std::lock_guard lock(deferred_mutex_);
    const auto now = clock_.monotonic();
    std::erase_if(deferred_releases_, [&](const auto& entry) {
      // An entry due exactly now is taken, which matches the watch: it sleeps only while more than
      // zero time is left.
      if (entry.second.due > now) return false;
      due.push_back(entry.second);
      return true;
    });
  }
  for (const DeferredRelease& release : due) release_for(release.from, *release.focus);
  return static_cast<int>(due.size());
}

// Sleeps without a limit while nothing is pending, otherwise until the earliest release is due. A
// stop request ends either sleep.
void InputReceiver::watch_deferred_releases(std::stop_token stop) {
  std::unique_lock lock(deferred_mutex_);
  while (!stop.stop_requested()) {
    if (deferred_releases_.empty()) {
      deferred_wake_.wait(lock, stop, [this] { return !deferred_releases_.empty(); });
      continue;
    }
    const auto next = std::min_element(deferred_releases_.begin(), deferred_releases_.end(),
                                       [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    const auto left = next->second.due - clock_.monotonic();
    if (left > platform::Clock::Monotonic::duration::zero()) {
      // A stamp meanwhile takes the release off, and a new one may be due sooner: checked again then.
      deferred_wake_.wait_for(lock, stop, left, [] { return false; });
      continue;
    }
    // release_overdue locks deferred_mutex_ itself, so it must be free here. The map may change
    // meanwhile, which is why the loop looks everything up again.
    lock.unlock();
    release_overdue();
    lock.lock();
  }
}

void InputReceiver::release_all() {
  std::lock_guard lock(held_mutex_);
  release_held();
}

// The caller must hold held_mutex_. It is separate from release_all so that release_if_silent can
// check and release under a single lock.
void InputReceiver::release_held() {
  // The record is cleared first and whatever follows, so the next "down" of a key counts as a new
  // press and not as a repeat.
  injected_buttons_.store(0);
  held_keys_.reset();
  // Only what injected something holds anything: an injector or a helper never used is not opened.
  if (injected_locally_.load()) {
    if (platform::InputInjector* injector = targets_.injector ? targets_.injector() : nullptr) injector->release_all();
  }
  // Both targets may be told, since input can have gone to each in turn. The helper's answer is
  // dropped: nothing is retried here.
  if (sent_to_helper_.load() && targets_.send_helper_command)
    (void)targets_.send_helper_command(protocol::ReleaseAllCommand{});
}

// Feeds the silence watch: a packet with the secret declares whether its controller keeps held
// input refreshed, and each accepted packet restarts the quiet time. The watch is woken only when
// a release time comes into being, not for each datagram.
void InputReceiver::note_controller_datagram(const transport::PeerSocketAddress& source,
                                             const protocol::InputPacket& packet) {
  bool became_refreshing = false;
  {
    std::lock_guard lock(held_mutex_);
    const bool was_refreshing = silence_.release_due().has_value();
    // Only an accepted packet gets here: one with the identity declares, for its connection.
    if (!layout::is_blank(packet.pair_secret))
      silence_.declare(source.ip, source.connection, packet.refreshes_held_input);
    silence_.heard(source.ip, source.connection, clock_.monotonic());
    // The thread starts with the first controller that refreshes its input; without one, silence
    // has no meaning to watch for. held_mutex_ keeps it to one thread.
    if (settings_.watch_silence && !silence_watch_.joinable() && silence_.refreshing(source.ip, source.connection))
      silence_watch_ = std::jthread([this](std::stop_token stop) { watch_silence(stop); });
    became_refreshing = !was_refreshing && silence_.release_due().has_value();
  }
  // A controller just found refreshing may already hold something; any other datagram leaves the
  // watch asleep (it wakes for a press or a button, and at the release it waits for).
  if (became_refreshing) wake_silence_watch();
}

// Without a probe in the targets the desktop counts as the default one, which sends input to the
// local injector.
bool InputReceiver::on_default_desktop() const {
  return !targets_.input_desktop_is_default || targets_.input_desktop_is_default();
}

bool InputReceiver::holds_input() const {
  std::lock_guard lock(held_mutex_);
  return held_keys_.any() || injected_buttons_.load() != 0;
}

// The flag is read without a lock so that presses stay cheap while the watch is already on a timed
// sleep. Changing it under watch_mutex_ keeps the signal from falling between the watch's checks
// and its wait. Callers must not hold held_mutex_.
void InputReceiver::wake_silence_watch() {
  if (!watch_idle_.load()) return;
  std::lock_guard lock(watch_mutex_);
  watch_idle_ = false;
  watch_wake_.notify_one();
}

bool InputReceiver::release_if_silent() {
  // One lock from the check to the release: a press injected meanwhile waits, and is kept.
  std::lock_guard lock(held_mutex_);
  // Read again under the lock, because a datagram may have moved the release since the watch
  // looked. Without a release time, before it, or with nothing held, the answer is false.
  const auto due = silence_.release_due();
  if (!due || clock_.monotonic() < *due) return false;
  if (held_keys_.none() && injected_buttons_.load() == 0) return false;
  input_log()->info("controller {} went quiet; releasing held input", silence_.last_controller());
  release_held();
  return true;
}

void InputReceiver::watch_silence(std::stop_token stop) {
  // Sleeps until the release would be due, and while nothing is held or the controller does not
  // keep its input alive, until that changes: an idle receiver costs no wake-ups.
  std::unique_lock lock(watch_mutex_);
  while (!stop.stop_requested()) {
    watch_idle_ = true;  // before the checks, so that a change after them wakes the wait
    std::optional<platform::Clock::Monotonic> due;
    {
      std::lock_guard held(held_mutex_);
      due = silence_.release_due();
    }
    // holds_input locks held_mutex_ itself, so the block above has to end first.
    if (!due || !holds_input()) {
      watch_wake_.wait(lock, stop, [this] { return !watch_idle_.load(); });
      continue;
    }
    // From here the watch wakes by time, so wake_silence_watch can return early and presses skip
    // watch_mutex_.
    watch_idle_ = false;
    // Hearing the controller again just moves the release later: the next round finds time left
    // and sleeps once more.
    const auto left = *due - clock_.monotonic();
    if (left > platform::Clock::Monotonic::duration::zero()) {
      // The controller may be heard meanwhile, which moves the release: it is checked again then.
      watch_wake_.wait_for(lock, stop, left, [] { return false; });
      continue;
    }
    // Called with watch_mutex_ held, which sets the lock order: watch_mutex_ before held_mutex_.
    // After a release nothing is held, so the next round goes back to the open-ended wait.
    release_if_silent();
  }
}

}  // namespace velto::runtime
