// The capture controller: the sink of the local input capture on a server. It decides for every
// local event whether it stays local, goes to the controlled client, or starts or ends remote
// control: edge crossing with the drag hold, the remote cursor across the client's screens, the
// return through the entry edge, screen-switch directions and hotkeys, the input-desktop check, and
// the timed sends (repeated releases, the trailing move, key repeats). Everything runs on the
// capture thread; only the shared records are touched by other threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "input/capture_runtime.hpp"
#include "input/edge_links.hpp"
#include "input/held_input.hpp"
#include "input/input_sender.hpp"

namespace velto::input {

// Whether the point lies on the screen's pixels (x from its x to x + width - 1, y likewise).
bool screen_contains(const layout::Screen& screen, double x, double y);

struct ControllerParts {
  platform::InputCapture& capture;
  platform::Cursor& cursor;
  platform::InputDesktop& desktop;
  platform::DropCatcher& drop_catcher;
  const platform::Clock& clock;
  InputSender& sender;
  EdgeLinkCache& link_cache;
  layout::SharedLayout live_layout;
  layout::LayoutState default_layout;
  LocalPeerId local_peer_id;
  std::optional<platform::KeyRepeatInfo> key_repeat;
  CaptureTimings timings;
  // Control came back from a peer the transport took for gone (see CaptureBackends).
  std::function<void(const EdgeLink&)> peer_went_away = {};
};

class CaptureController final : public platform::CaptureSink {
 public:
  CaptureController(ControllerParts parts, CaptureShared shared);

  // The first input-desktop check, before capture runs.
  void start();
  // After capture ended: releases what is still held remote, shows the cursor, clears the shared
  // records and disarms the drop catcher.
  void shutdown();

  platform::Verdict on_event(const platform::CapturedEvent& event) override;
  void on_tick() override;
  std::optional<std::chrono::microseconds> next_tick_within() override;

  // Ends remote control from anywhere (hotkey, screen switch, desktop change, lost exclusive mode).
  void return_to_local(bool clear_focus);

  const std::optional<ActiveRemote>& active_remote() const { return active_; }
  const HeldInput& held() const { return held_; }
  std::optional<PointD> anchor() const { return anchor_; }

 private:
  using Monotonic = platform::Clock::Monotonic;

  // A release sent again later, against a lost datagram.
  struct RepeatedRelease {
    Monotonic due;
    EdgeLink link;
    bool is_key = true;
    std::uint16_t code = 0;  // key: the code that went out
    platform::MouseButton button = platform::MouseButton::Left;
    int sent = 0;  // copies sent so far, the release itself included
  };
  struct KeyRepeat {
    std::uint16_t key = 0;
    std::uint16_t sent_code = 0;
    Monotonic due;
  };
  struct SwitchRetry {
    std::uint8_t direction = kNoPendingSwitch;
    Monotonic until;
  };
  // The key of the hotkey that entered a remote, while its press may still come in after the entry.
  struct SwitchTrigger {
    std::uint16_t key = 0;
    Monotonic until;
  };

  platform::Verdict on_move(const platform::MouseMove& move);
  platform::Verdict on_button(const platform::MouseButtonChange& change);
  platform::Verdict on_wheel(const platform::MouseWheel& wheel);
  platform::Verdict on_key(const platform::KeyChange& key);

  platform::Verdict cross_from_local(PointD point, PointD movement);
  platform::Verdict move_remote(PointD point);
  void return_through_entry_edge(double w, double h);
  void end_after_failed_send();
  // Control came back from the link's peer for its absence (a failed send, or the transport took
  // it for gone): it is offline, and not entered again, until discovery reports it again.
  void mark_away(const EdgeLink& link);

  void handle_screen_switch();
  void check_input_desktop();
  // The probe is asked when it reported a change, and on a timer when it cannot report them or
  // has not answered the default desktop.
  bool desktop_timed() const { return !desktop_watch_ || !desktop_default_; }
  void run_timed_sends();
  // Sends the downs of the held keys a client may be told again, and the position while a button
  // is held: without them a client cannot tell a quiet hold from a lost release.
  void refresh_held(Monotonic now);
  // A peer that releases what a quiet controller holds: this program, on Linux.
  bool peer_watches_silence() const;
  // A scroll of no steps, which injects nothing: it only tells the peer that this side still holds.
  void send_keep_alive(Monotonic now);
  // Before a key-down that types: the downs of the held modifiers again, no-ops where they are
  // still down, so that a modifier the peer let go of is back before the key.
  void send_held_modifiers(const EdgeLink& link, std::uint16_t key);

  bool send_remote_move();
  bool send_move_to(const ActiveRemote& remote, PointD position);
  // Sends a key-up or button-up now and schedules its copies.
  void send_key_release(const EdgeLink& link, std::uint16_t key, std::uint16_t code);
  void send_button_release(const EdgeLink& link, platform::MouseButton button);
  void schedule_copies(RepeatedRelease release);
  // Sends one more copy of a release and schedules the next while copies are left.
  void send_copy(RepeatedRelease release, Monotonic now);
  // How long after the `sent`th copy of a release the next one goes.
  std::chrono::milliseconds copy_gap(int sent) const;
  // True when the input desktop is no longer the default one: control went back to local.
  bool left_default_desktop();
  // The move that goes before a button or wheel step; false when the event stays local.
  bool forward_pointer_position();
  void cancel_copies(bool is_key, std::uint16_t code, platform::MouseButton button);
  // Key-ups for every held key and button-ups for every held button (the left one kept when
  // `keep_left`), then forgets them.
  void release_remote(const EdgeLink& link, bool keep_left);
  void enter_remote(ActiveRemote remote, PointD park, bool reset_buttons);

  void hide_local_cursor();
  void restore_local_cursor();
  void warp(PointD point);
  SharedEdgeLinks links_now();
  bool modifier_held(std::span<const std::uint16_t> codes) const;
  bool hotkey_pressed(std::uint16_t key) const;
  // After a switch into a remote: the hotkey's own press, read late, is not a second hotkey.
  void expect_switch_trigger(std::uint8_t direction, Monotonic now);

  ControllerParts parts_;
  CaptureShared shared_;
  bool desktop_default_ = true;
  std::shared_ptr<void> desktop_watch_;         // while set, the probe reports its changes
  std::atomic<bool> desktop_changed_{false};    // it did since the last check
  Monotonic last_peer_check_{};
  std::optional<Monotonic> last_desktop_check_;
  std::optional<ActiveRemote> active_;
  std::optional<PointD> anchor_;
  std::optional<PointD> last_local_position_;
  std::optional<Monotonic> last_input_at_;
  Monotonic remote_since_{};  // when control last went remote
  bool move_pending_ = false;  // a paced move was skipped and not sent since
  HeldInput held_;
  std::map<std::string, PointD> screen_positions_;
  std::optional<ActiveRemote> pending_crossing_;
  std::optional<Monotonic> hold_started_at_;
  int cursor_hide_count_ = 0;
  std::set<std::uint16_t> local_keys_down_;  // every key seen down, for the hotkey modifiers
  std::map<std::uint16_t, Monotonic> last_key_down_;
  std::optional<SwitchTrigger> switch_trigger_;
  std::vector<RepeatedRelease> releases_;
  std::optional<KeyRepeat> key_repeat_;
  std::optional<Monotonic> held_refresh_due_;
  std::optional<Monotonic> keep_alive_due_;
  std::optional<SwitchRetry> switch_retry_;
};

}  // namespace velto::input
