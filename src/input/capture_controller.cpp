/*
 * Decides for each captured mouse or keyboard event whether it stays on this machine or goes to a
 * neighbouring one. While active_ is empty, moves are tested against the edge links and may cross;
 * once it is set, moves shift a position on the client's screen, and buttons, wheel and keys are
 * sent to the client. held_ records what is down over there, and the ways out of the remote state
 * release it and undo the cursor and exclusive grab. Releases are repeated from the releases_
 * queue, since a lost one would leave a key or button stuck. on_tick does the timed work and
 * next_tick_within says when it is next due; start comes first and shutdown last.
 */
#include "input/capture_controller.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/log.hpp"
#include "discovery/host_text.hpp"
#include "input/input_vocabulary.hpp"
#include "layout/hotkey.hpp"
#include "platform/input_injection.hpp"

namespace velto::input {
namespace {

using platform::MouseButton;
using platform::Verdict;

// release_remote walks this list, so a button left out of it would never be released on the
// client.
constexpr MouseButton kReleaseOrder[] = {MouseButton::Left, MouseButton::Right, MouseButton::Middle,
                                         MouseButton::Back, MouseButton::Forward};

// At least 1, so that extent - 1 is never below 0 and the clamps on the position keep a valid
// range: a width of 0 clamps x to 0..0.
double extent(std::int32_t size) { return std::max<double>(size, 1); }

// Rounding happens only here; ActiveRemote keeps the fractions, so slow movement adds up instead
// of being rounded away.
protocol::MouseMoveEvent move_event(const std::string& screen_id, PointD position) {
  return protocol::MouseMoveEvent{screen_id, round_to_i32(position.x), round_to_i32(position.y)};
}

// How long after a crossing the client's state in the transport counts: the record of an earlier
// connection is renewed only once the crossing's first datagram reaches the transport.
constexpr std::chrono::milliseconds kGoneAfterCrossing{250};

// Each list holds the generic code and the left and right ones, because an event may report any of
// them. The Windows key has only the left and right codes.
constexpr std::uint16_t kControlKeys[] = {0x11, 0xA2, 0xA3};
constexpr std::uint16_t kAltKeys[] = {0x12, 0xA4, 0xA5};
constexpr std::uint16_t kShiftKeys[] = {0x10, 0xA0, 0xA1};
constexpr std::uint16_t kWindowsKeys[] = {0x5B, 0x5C};

}  // namespace

// Both ends count as inside: a screen at x 0 with width 1920 takes 0 to 1919, and 1920 belongs to
// the next one.
bool screen_contains(const layout::Screen& s, double x, double y) {
  return x >= s.x && x <= static_cast<double>(s.x) + s.width - 1 && y >= s.y &&
         y <= static_cast<double>(s.y) + s.height - 1;
}

CaptureController::CaptureController(ControllerParts parts, CaptureShared shared)
    : parts_(std::move(parts)), shared_(shared) {}

// The watch is set up before the first check, so a change between the two is noticed. The callback
// only sets a flag and wakes the loop; the check itself is done in on_tick.
void CaptureController::start() {
  desktop_watch_ = parts_.desktop.on_change([this] {
    desktop_changed_ = true;
    parts_.capture.wake();
  });
  check_input_desktop();
}

// Releases what the client still holds, sends the repeats of those releases and then gives the
// cursor and the grab back. Dropping the watch first stops desktop changes from waking a loop that
// is ending.
void CaptureController::shutdown() {
  desktop_watch_.reset();
  if (active_) {
    // A copy, because the reset destroys the original while the releases still need it.
    EdgeLink link = active_->link;
    active_.reset();
    release_remote(link, false);
  }
  held_.clear();
  // The copies still due go out now: the thread ends with this call.
  while (!releases_.empty()) {
    // Takes the earliest copy each time. send_copy puts the following copy of the same release
    // back into the queue, and the loop ends because each release has a fixed number of them.
    auto next = std::min_element(releases_.begin(), releases_.end(),
                                 [](const auto& a, const auto& b) { return a.due < b.due; });
    const auto wait = next->due - parts_.clock.monotonic();
    // Only the short gaps are waited out. A late copy, due after more than release_gap, goes at
    // once so that it does not hold up the shutdown.
    if (wait > std::chrono::nanoseconds::zero() && wait <= parts_.timings.release_gap) {
      std::this_thread::sleep_for(wait);
    }
    // Copied out before the erase, which ends the iterator; send_copy may then add to the same
    // queue.
    RepeatedRelease release = *next;
    releases_.erase(next);
    send_copy(std::move(release), parts_.clock.monotonic());
  }
  key_repeat_.reset();
  restore_local_cursor();
  parts_.capture.leave_exclusive();
  shared_.remote_active = false;
  parts_.drop_catcher.disarm();
  clear_focus_peer(shared_.focus_peer);
}

// The last branch takes whatever is not a mouse event, so a new event type needs its own branch
// before it.
Verdict CaptureController::on_event(const platform::CapturedEvent& event) {
  return std::visit(
      [this](const auto& e) -> Verdict {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, platform::MouseMove>) {
          return on_move(e);
        } else if constexpr (std::is_same_v<E, platform::MouseButtonChange>) {
          return on_button(e);
        } else if constexpr (std::is_same_v<E, platform::MouseWheel>) {
          return on_wheel(e);
        } else {
          return on_key(e);
        }
      },
      event);
}

Verdict CaptureController::on_move(const platform::MouseMove& move) {
  if (left_default_desktop()) return Verdict::Pass;
  const PointD p{move.point.x, move.point.y};
  return active_ ? move_remote(p) : cross_from_local(p, {move.dx, move.dy});
}

// Handles a move while the pointer is local. It crosses when the move pushes through a linked
// edge, and Pass leaves the pointer to this machine. active_ is set last, so a step that fails has
// only the grab and the cursor to undo.
Verdict CaptureController::cross_from_local(PointD point, PointD movement) {
  const Monotonic now = parts_.clock.monotonic();
  // The drop catcher has finished with a drag that was held at the edge, so the crossing stored at
  // that time is carried out now. It is taken out of pending_crossing_ first: if the grab is
  // refused it is gone, and this move goes on as an ordinary one.
  if (parts_.drop_catcher.take_handoff()) {
    if (std::optional<ActiveRemote> held = std::exchange(pending_crossing_, std::nullopt)) {
      const PointD park = edge_park_point(*held);
      if (parts_.capture.enter_exclusive({park.x, park.y}) == platform::ExclusiveResult::Entered) {
        hide_local_cursor();
        warp(park);
        send_move_to(*held, {held->x, held->y});
        last_input_at_ = now;
        log::get(log::kInput)->info("edge drag-drop: crossing to {} after edge read", held->link.target_device_id);
        enter_remote(std::move(*held), park, true);
        return Verdict::Swallow;
      }
    }
  }
  std::optional<PointD> previous = std::exchange(last_local_position_, point);
  // With the move's own movement the point it started from is exact, even when something moved
  // the pointer without an event (a warp) since the last one.
  if (movement.x != 0 || movement.y != 0) previous = PointD{point.x - movement.x, point.y - movement.y};
  // Kept in a local for the whole method, because link below refers into this list.
  const SharedEdgeLinks links = links_now();
  const std::optional<LinkChoice> choice = choose_edge_link(*links, point, previous);
  if (!choice) return Verdict::Pass;
  const EdgeLink& link = (*links)[choice->index];
  const PointD entry = edge_entry_point(link, choice->layout_point, choice->layout_delta);
  // Holds its own copy of the link, so rebuilding the cached links does not affect a crossing
  // under way.
  ActiveRemote remote{link, link.remote_screen, link.remote_screen_id, entry.x, entry.y};
  const PointD park = edge_park_point(remote);

  // With the left button down this may be a file drag, so the catcher is placed at the parking
  // point and gets drag_hold to notice it. Meanwhile the moves are swallowed and nothing crosses.
  if (parts_.cursor.left_button_down() && !parts_.drop_catcher.drag_entered()) {
    // Set by the first push only, so further moves do not extend the wait. Letting go of the left
    // button clears it in on_button.
    if (!hold_started_at_) hold_started_at_ = now;
    if (now - *hold_started_at_ <= parts_.timings.drag_hold) {
      pending_crossing_ = remote;
      parts_.drop_catcher.arm(link.target_device_id, round_to_i32(park.x), round_to_i32(park.y));
      return Verdict::Swallow;
    }
    log::get(log::kInput)->info("edge drag-drop: catcher missed; crossing normally");
    parts_.drop_catcher.disarm();
  }

  // A busy grab (a button held over a window, a locker) counts as not sent: retried on the next push.
  if (parts_.capture.enter_exclusive({park.x, park.y}) != platform::ExclusiveResult::Entered) {
    last_input_at_.reset();
    held_.take_buttons();
    restore_local_cursor();
    return Verdict::Pass;
  }
  // The pointer is hidden before it is warped, so it is not seen jumping to the parking point.
  hide_local_cursor();
  warp(park);
  // The first position doubles as the test of the link: if it cannot be sent, the grab is undone
  // and the move stays local.
  if (!send_move_to(remote, entry)) {
    parts_.capture.leave_exclusive();
    last_input_at_.reset();
    held_.take_buttons();
    restore_local_cursor();
    return Verdict::Pass;
  }
  last_input_at_ = now;
  enter_remote(std::move(remote), park, true);
  return Verdict::Swallow;
}

// Switches the shared state to remote. The grab and the parking of the pointer are the caller's
// part and must be done before, as park becomes the anchor that move_remote measures from.
void CaptureController::enter_remote(ActiveRemote remote, PointD park, bool reset_buttons) {
  // Buttons recorded before the crossing were not pressed on this client, so they must not be
  // released there later.
  if (reset_buttons) held_.take_buttons();
  shared_.remote_active = true;
  focus_remote_device(shared_.focus_peer, remote.link.target_device_id, *parts_.live_layout);
  // Tested before active_ is replaced: entering while already remote keeps the earlier time, from
  // which on_tick counts kGoneAfterCrossing.
  if (!active_) remote_since_ = parts_.clock.monotonic();
  active_ = std::move(remote);
  anchor_ = park;
  move_pending_ = false;
}

// The local pointer is warped back to the anchor after each move, so its distance from the anchor
// is the movement, which is added to the position on the client. A position beyond the current
// screen leads to another screen of the client, back home, or to a stop at the edge.
Verdict CaptureController::move_remote(PointD point) {
  ActiveRemote& remote = *active_;
  const PointD a = anchor_.value_or(point);
  // The warp to the anchor comes back as a move of its own; without this it would count as input.
  if (std::abs(point.x - a.x) < 0.1 && std::abs(point.y - a.y) < 0.1) return Verdict::Swallow;
  const double dx = point.x - a.x, dy = point.y - a.y;
  remote.x += dx;
  remote.y += dy;
  double w = extent(remote.current_screen.width), h = extent(remote.current_screen.height);

  if (remote.x < 0 || remote.x > w - 1 || remote.y < 0 || remote.y > h - 1) {
    // Into layout coordinates, where the client's screens lie side by side. On a screen at x 1920,
    // a position of 1925 is 3845; a neighbour starting at 3840 takes it over at x 5.
    const double gx = remote.current_screen.x + remote.x, gy = remote.current_screen.y + remote.y;
    bool moved_screen = false;
    parts_.live_layout->read([&](const layout::LayoutState& layout) {
      for (const layout::Device& device : layout.devices) {
        if (device.id != remote.link.target_device_id) continue;
        // Copied on purpose: the id is rewritten without its device prefix to compare with
        // remote.screen_id, and the copy can then be moved into remote.
        for (layout::Screen screen : device.screens) {
          screen.id = unprefixed_screen_id(device.id, screen.id);
          if (screen.id == remote.screen_id || !screen_contains(screen, gx, gy)) continue;
          remote.x = gx - screen.x;
          remote.y = gy - screen.y;
          remote.screen_id = screen.id;
          remote.current_screen = std::move(screen);
          moved_screen = true;
          return;
        }
        return;
      }
    });
    if (moved_screen) {
      w = extent(remote.current_screen.width);
      // Only the screen that was entered leads back, and only through the side it was entered by,
      // with movement towards that side.
      h = extent(remote.current_screen.height);
    } else if (remote.screen_id == remote.link.remote_screen_id) {
      bool back = false;
      switch (remote.link.edge) {
        // The link names the local edge. Leaving through the left one enters the client at its
        // right side, so going right there returns: with width 1920, a step of 5 from 1917 gives
        // 1922, past 1919.
        case Edge::Left: back = dx > 0 && remote.x >= w - 1; break;
        case Edge::Right: back = dx < 0 && remote.x <= 0; break;
        case Edge::Up: back = dy > 0 && remote.y >= h - 1; break;
        case Edge::Down: back = dy < 0 && remote.y <= 0; break;
      }
      if (back) {
        // Keeps the other axis inside the screen; the switch below then puts the pointer exactly
        // on the entry side, from which the local parking point is computed.
        remote.x = std::clamp(remote.x, 0.0, w - 1);
        remote.y = std::clamp(remote.y, 0.0, h - 1);
        switch (remote.link.edge) {
          case Edge::Left: remote.x = w - 1; break;
          case Edge::Right: remote.x = 0; break;
          case Edge::Up: remote.y = h - 1; break;
          case Edge::Down: remote.y = 0; break;
        }
        return_through_entry_edge(w, h);
        return Verdict::Swallow;
      }
    }
  }
  // Overshoot at an outer edge is dropped, so the pointer turns back at once when the direction
  // changes.
  remote.x = std::clamp(remote.x, 0.0, w - 1);
  remote.y = std::clamp(remote.y, 0.0, h - 1);

  const Monotonic now = parts_.clock.monotonic();
  // Too soon after the last send: only the position is kept, and run_timed_sends sends the newest
  // one when the pace allows. Moves in between merge into it.
  if (last_input_at_ && now - *last_input_at_ < parts_.timings.move_pace) {
    move_pending_ = true;
  } else {
    last_input_at_ = now;
    if (!send_remote_move()) {
      // active_ is empty after this, so remote no longer refers to anything and must not be used.
      end_after_failed_send();
      return Verdict::Pass;
    }
  }
  hide_local_cursor();
  warp(a);
  return Verdict::Swallow;
}

// Needs active_ to be set. The pending flag is cleared before sending, as this position includes
// all moves so far.
bool CaptureController::send_remote_move() {
  move_pending_ = false;
  return send_move_to(*active_, {active_->x, active_->y});
}

bool CaptureController::send_move_to(const ActiveRemote& remote, PointD position) {
  return parts_.sender.send(remote.link, move_event(remote.screen_id, position));
}

// Leaves the remote state after a position could not be sent, and marks the device as away so that
// the edge does not lead straight back to it.
void CaptureController::end_after_failed_send() {
  EdgeLink link = active_->link;
  active_.reset();
  shared_.remote_active = false;
  parts_.drop_catcher.disarm();
  clear_focus_peer(shared_.focus_peer);
  last_input_at_.reset();
  move_pending_ = false;
  key_repeat_.reset();
  // Best effort: the client must not keep keys or buttons held down.
  release_remote(link, false);
  restore_local_cursor();
  parts_.capture.leave_exclusive();
  anchor_.reset();
  mark_away(link);
}

void CaptureController::mark_away(const EdgeLink& link) {
  // What discovery heard of it goes first, so that a merge of the layout meanwhile does not show
  // it online again.
  if (parts_.peer_went_away) parts_.peer_went_away(link);
  parts_.sender.mark_offline(link.target_device_id);
  // Otherwise links_now could go on serving links built before the device was marked offline.
  parts_.link_cache.clear();
}

// Parks the client's pointer out of the way, releases what is held there and brings the local
// pointer back at the matching edge point. w and h are the size of the client's current screen.
void CaptureController::return_through_entry_edge(double w, double h) {
  ActiveRemote remote = std::move(*active_);
  const PointD park = edge_park_point(remote);
  const std::int32_t x = round_to_i32(remote.x), y = round_to_i32(remote.y);
  const std::int32_t wi = static_cast<std::int32_t>(w), hi = static_cast<std::int32_t>(h);
  const std::int32_t hw = wi / 2, hh = hi / 2;
  // Keeps 64 pixels from the ends: width 1920 gives 64 to 1855, so x 10 becomes 64 and x 1900
  // becomes 1855. On a small screen both bounds meet in the middle: width 100 gives 50 and 50, so
  // the lower never exceeds the upper.
  const std::int32_t lo_x = std::min(std::max(hw, 0), 64), hi_x = std::max(wi - 65, std::max(hw, 0));
  const std::int32_t lo_y = std::min(std::max(hh, 0), 64), hi_y = std::max(hi - 65, std::max(hh, 0));
  const std::int32_t clamp_x = x < lo_x ? lo_x : std::min(x, hi_x);
  const std::int32_t clamp_y = y < lo_y ? lo_y : std::min(y, hi_y);
  // The right side at the pointer's own height, whichever edge was used. For 1920x1080 and y 1070
  // this is (1919, 1015); on macOS the edges other than Left choose their own place below.
  PointD final_position{static_cast<double>(std::max(wi - 1, 0)), static_cast<double>(clamp_y)};
  if (discovery::equals_ignoring_ascii_case(remote.link.platform, "macos")) {
    switch (remote.link.edge) {
      case Edge::Left: break;
      case Edge::Right: final_position = {static_cast<double>(lo_x), static_cast<double>(std::max(hi - 1, 0))}; break;
      case Edge::Up: final_position = {static_cast<double>(clamp_x), static_cast<double>(std::max(hi - 1, 0))}; break;
      case Edge::Down: final_position = {static_cast<double>(std::max(wi - 1, 0)), static_cast<double>(lo_y)}; break;
    }
  }
  // The result is not looked at: the return goes ahead even when the client cannot be reached.
  send_move_to(remote, final_position);

  active_.reset();
  shared_.remote_active = false;
  parts_.drop_catcher.disarm();
  if (parts_.drop_catcher.drag_entered() && parts_.cursor.left_button_down()) {
    parts_.drop_catcher.release_left_button();
  }
  const EdgeLink& link = remote.link;
  // Read before release_remote, which empties held_.
  const bool pulling = held_.button_held(MouseButton::Left);
  if (pulling) {
    // The drag continues on the other side: its left button stays down on purpose.
    parts_.drop_catcher.spawn_drag_pull({link.local_device_id, link.target_device_id, link.address,
                                         link.transport_public_key, link.protocol_version, link.cluster_id,
                                         link.pair_secret});
  }
  release_remote(link, pulling);
  last_input_at_.reset();
  move_pending_ = false;
  key_repeat_.reset();
  restore_local_cursor();
  parts_.capture.leave_exclusive();
  // Only after the grab has ended, so the pointer appears at the edge it crossed and not where it
  // was parked.
  warp(park);
  anchor_.reset();
}

// The way back without an edge: by hotkey, on leaving the default desktop, or when the client or
// the grab is lost. It also works when already local and may be repeated, as left_default_desktop
// does on each event. clear_focus false keeps the focus peer.
void CaptureController::return_to_local(bool clear_focus) {
  if (std::optional<ActiveRemote> remote = std::exchange(active_, std::nullopt)) {
    release_remote(remote->link, false);
  } else {
    held_.clear();
  }
  shared_.remote_active = false;
  last_input_at_.reset();
  move_pending_ = false;
  key_repeat_.reset();
  switch_retry_.reset();
  switch_trigger_.reset();
  restore_local_cursor();
  parts_.capture.leave_exclusive();
  anchor_.reset();
  // The pointer has not been followed while remote, so the old point must not serve as the start
  // of the next local move.
  last_local_position_.reset();
  if (clear_focus) clear_focus_peer(shared_.focus_peer);
}

// Lifts everything the client holds, keys first and then buttons, and empties held_ by doing so.
// The link is passed in because active_ may already be empty. With keep_left the left button stays
// down there but is no longer tracked here.
void CaptureController::release_remote(const EdgeLink& link, bool keep_left) {
  held_refresh_due_.reset();
  keep_alive_due_.reset();
  const std::vector<HeldInput::Key> keys = held_.take_keys();
  // A modifier pressed and released with nothing between is a tap, which opens menus: a key that
  // types nothing goes between.
  if (std::any_of(keys.begin(), keys.end(), [](const HeldInput::Key& k) { return is_modifier_key(k.key); })) {
    parts_.sender.send_key(link, platform::kMenuMaskVk, true);
    send_key_release(link, platform::kMenuMaskVk, platform::kMenuMaskVk);
  }
  // Released with the code its press was sent with, so the same key comes up on the client.
  for (const HeldInput::Key& key : keys) send_key_release(link, key.key, key.sent_code);
  const std::uint64_t buttons = held_.take_buttons();
  for (MouseButton button : kReleaseOrder) {
    if ((buttons & button_bit(button)) == 0) continue;
    if (keep_left && button == MouseButton::Left) continue;
    send_button_release(link, button);
  }
}

// The copies are scheduled even when this send fails; one of them may still get through.
void CaptureController::send_key_release(const EdgeLink& link, std::uint16_t key, std::uint16_t code) {
  if (!parts_.sender.send_key(link, key, false, code)) {
    log::get(log::kInput)->debug("key release {} to {} was not sent", code, link.target_device_id);
  }
  schedule_copies({.due = {}, .link = link, .is_key = true, .code = code});
}

void CaptureController::send_button_release(const EdgeLink& link, MouseButton button) {
  if (!parts_.sender.send(link, protocol::MouseButtonEvent{wire_button(button), false})) {
    log::get(log::kInput)->debug("button release to {} was not sent", link.target_device_id);
  }
  schedule_copies({.due = {}, .link = link, .is_key = false, .button = button});
}

// Queues the repeats of a release that was just sent, which counts as the first. Older copies for
// the same key or button are replaced, so the queue holds one entry for each.
void CaptureController::schedule_copies(RepeatedRelease release) {
  cancel_copies(release.is_key, release.code, release.button);
  release.sent = 1;
  if (release.sent >= parts_.timings.release_copies + parts_.timings.release_late_copies) return;
  release.due = parts_.clock.monotonic() + copy_gap(release.sent);
  releases_.push_back(std::move(release));
}

// The quick copies come at a fixed gap, the late ones at a doubling one. With release_copies 3 and
// two late copies, the waits after sends 1 to 4 are gap, gap, late gap and twice the late gap. The
// limit of 16 keeps the shift within an int.
std::chrono::milliseconds CaptureController::copy_gap(int sent) const {
  const int late = sent - std::max(parts_.timings.release_copies, 1);
  if (late < 0) return parts_.timings.release_gap;
  return parts_.timings.release_late_gap * (1 << std::min(late, 16));
}

void CaptureController::send_copy(RepeatedRelease release, Monotonic now) {
  // A copy of a letter's release may give way on a slow link: a letter left down on the client
  // changes nothing else. A modifier or a button left down changes all that follows (the words
  // typed after a lost Shift-up come in capitals), so the copies of their releases wait as keys do.
  if (release.is_key) {
    const Sending sending = is_modifier_key(release.code) ? Sending::event : Sending::repeat;
    parts_.sender.send_key(release.link, release.code, false, release.code, sending);
  } else {
    parts_.sender.send(release.link, protocol::MouseButtonEvent{wire_button(release.button), false});
  }
  // Counted whether or not the send succeeded, so the copies come to an end on a dead link too.
  if (++release.sent >= parts_.timings.release_copies + parts_.timings.release_late_copies) return;
  // Counted from now and not from the time it was due, so a loop that ran late does not send the
  // rest in a burst.
  release.due = now + copy_gap(release.sent);
  releases_.push_back(std::move(release));
}

// Called on each press that was sent: a copy still in the queue would otherwise lift the key or
// button that has just gone down again. Only code or button counts, not the link.
void CaptureController::cancel_copies(bool is_key, std::uint16_t code, MouseButton button) {
  std::erase_if(releases_, [&](const RepeatedRelease& r) {
    return r.is_key == is_key && (is_key ? r.code == code : r.button == button);
  });
}

Verdict CaptureController::on_button(const platform::MouseButtonChange& change) {
  // Done before the remote check below, because a drag waiting at the edge is still in the local
  // state when the button is let go.
  if (change.button == MouseButton::Left && !change.down) {
    parts_.drop_catcher.disarm();
    parts_.drop_catcher.clear_drag_entered();
    pending_crossing_.reset();
    hold_started_at_.reset();
  }
  if (!forward_pointer_position()) return Verdict::Pass;
  const EdgeLink link = active_->link;
  if (!change.down) {
    // When the send fails, held_ keeps the button, so leaving the client releases it again.
    if (!parts_.sender.send(link, protocol::MouseButtonEvent{wire_button(change.button), false})) return Verdict::Pass;
    held_.release_button(change.button);
    schedule_copies({.due = {}, .link = link, .is_key = false, .button = change.button});
    return Verdict::Swallow;
  }
  if (!parts_.sender.send(link, protocol::MouseButtonEvent{wire_button(change.button), true})) return Verdict::Pass;
  cancel_copies(false, 0, change.button);
  held_.press_button(change.button);
  // Started by the first thing held and not pushed back by later presses, which could otherwise
  // delay the refresh again and again.
  if (!held_refresh_due_) held_refresh_due_ = parts_.clock.monotonic() + parts_.timings.held_refresh;
  if (peer_watches_silence()) send_keep_alive(parts_.clock.monotonic());
  return Verdict::Swallow;
}

bool CaptureController::left_default_desktop() {
  if (desktop_default_) return false;
  return_to_local(true);
  return true;
}

// Sends the current position ahead of a button or wheel event, because a paced move may still be
// waiting and the click would land at an older place. False means the event is not for the client.
bool CaptureController::forward_pointer_position() {
  if (left_default_desktop() || !active_ || !send_remote_move()) return false;
  last_input_at_ = parts_.clock.monotonic();
  return true;
}

Verdict CaptureController::on_wheel(const platform::MouseWheel& wheel) {
  if (!forward_pointer_position()) return Verdict::Pass;
  return parts_.sender.send(active_->link, wire_scroll(wheel)) ? Verdict::Swallow : Verdict::Pass;
}

// After a switch by hotkey, the press of its main key may still arrive here and would be typed on
// the client. This remembers the key for switch_trigger so that on_key can swallow it. Directions
// 0 to 3 are left, right, up and down; any other leaves key at 0 and nothing is expected.
void CaptureController::expect_switch_trigger(std::uint8_t direction, Monotonic now) {
  std::uint16_t key = 0;
  parts_.live_layout->read([&](const layout::LayoutState& layout) {
    const layout::ScreenSwitchHotkeys& keys = layout.screenSwitchHotkeys;
    const std::string* texts[] = {&keys.left, &keys.right, &keys.up, &keys.down};
    if (direction > 3) return;
    if (std::optional<layout::Hotkey> hotkey = layout::keyboard_hook_hotkey(*texts[direction]))
      key = layout::hotkey_virtual_key(hotkey->key);
  });
  if (key == 0) return;
  // Its press was read already: nothing to wait for.
  if (auto seen = last_key_down_.find(key); seen != last_key_down_.end() && now - seen->second <= parts_.timings.switch_trigger) return;
  switch_trigger_ = SwitchTrigger{key, now + parts_.timings.switch_trigger};
}

bool CaptureController::modifier_held(std::span<const std::uint16_t> codes) const {
  return std::any_of(codes.begin(), codes.end(), [&](std::uint16_t c) { return local_keys_down_.count(c) != 0; });
}

// True when the key and the held modifiers match one of the four switch hotkeys, on a server only.
bool CaptureController::hotkey_pressed(std::uint16_t key) const {
  const bool control = modifier_held(kControlKeys);
  const bool alt = modifier_held(kAltKeys);
  const bool shift = modifier_held(kShiftKeys);
  const bool windows = modifier_held(kWindowsKeys);
  return parts_.live_layout->read([&](const layout::LayoutState& layout) {
    if (layout.machineRole != "server") return false;
    const layout::ScreenSwitchHotkeys& keys = layout.screenSwitchHotkeys;
    for (const std::string* text : {&keys.left, &keys.right, &keys.up, &keys.down}) {
      std::optional<layout::Hotkey> hotkey = layout::keyboard_hook_hotkey(*text);
      if (!hotkey || layout::hotkey_virtual_key(hotkey->key) != key) continue;
      // Modifiers must match exactly: a hotkey with Ctrl and Alt does not fire while Shift is down
      // as well.
      if (hotkey->control == control && hotkey->alt == alt && hotkey->shift == shift && hotkey->meta == windows) {
        return true;
      }
    }
    return false;
  });
}

Verdict CaptureController::on_key(const platform::KeyChange& key) {
  // Tracked from the events themselves: while remote the keyboard is grabbed.
  const Monotonic now = parts_.clock.monotonic();
  if (key.down) {
    // Recorded before any return below, so that modifiers pressed while local are known once the
    // pointer is remote.
    local_keys_down_.insert(key.vk);
    last_key_down_[key.vk] = now;
  } else {
    local_keys_down_.erase(key.vk);
  }
  if (!key.forward) return Verdict::Pass;
  if (switch_trigger_ && switch_trigger_->until < now) switch_trigger_.reset();
  if (left_default_desktop() || !active_) return Verdict::Pass;
  // The awaited key ends the wait either way, but only its press is swallowed; a release goes on
  // to the client path.
  if (switch_trigger_ && switch_trigger_->key == key.vk) {
    switch_trigger_.reset();
    if (key.down) return Verdict::Swallow;
  }
  const EdgeLink link = active_->link;
  if (key.down && hotkey_pressed(key.vk)) {
    log::get(log::kInput)->info("screen switch hotkey returning to local from keyboard hook");
    return_to_local(false);
    return Verdict::Swallow;
  }
  if (key.down) {
    // Repeats the held modifiers first, so that a lost modifier press does not change what this
    // key types.
    if (peer_watches_silence() && !is_modifier_key(key.vk)) send_held_modifiers(link, key.vk);
    std::optional<std::uint16_t> sent = parts_.sender.send_key(link, key.vk, true);
    if (!sent) return Verdict::Pass;
    // Copies are queued under the code that was sent, which may differ from key.vk, so the
    // cancelling uses that code too.
    cancel_copies(true, *sent, MouseButton::Left);
    held_.press_key(key.vk, *sent);
    if (!held_refresh_due_) held_refresh_due_ = parts_.clock.monotonic() + parts_.timings.held_refresh;
    if (peer_watches_silence()) send_keep_alive(parts_.clock.monotonic());
    if (parts_.key_repeat && parts_.key_repeat->repeats(key.vk)) {
      // One key repeats at a time: a later press that repeats takes over, with the full delay
      // before its first repeat.
      key_repeat_ = KeyRepeat{key.vk, *sent, parts_.clock.monotonic() + parts_.key_repeat->delay};
    }
    return Verdict::Swallow;
  }
  // The code of the press is looked up so that the release matches it; a key not recorded as held
  // leaves the choice to the sender.
  std::optional<std::uint16_t> press_code;
  for (const HeldInput::Key& held : held_.keys()) {
    if (held.key == key.vk) press_code = held.sent_code;
  }
  std::optional<std::uint16_t> sent = parts_.sender.send_key(link, key.vk, false, press_code);
  if (!sent) return Verdict::Pass;
  held_.release_key(key.vk);
  if (key_repeat_ && key_repeat_->key == key.vk) key_repeat_.reset();
  schedule_copies({.due = {}, .link = link, .is_key = true, .code = *sent});
  return Verdict::Swallow;
}

// Checks first whether the remote state still holds (desktop, grab, client) and only then does the
// timed sends, so moves and key repeats do not go to a client that has just been left.
void CaptureController::on_tick() {
  const Monotonic now = parts_.clock.monotonic();
  // Either asks at a fixed interval or waits for the watch to report a change, depending on
  // desktop_timed().
  const bool desktop_due = desktop_timed() ? !last_desktop_check_ || now - *last_desktop_check_ >= parts_.timings.desktop_check
                                           : desktop_changed_.load();
  if (desktop_due) {
    check_input_desktop();
    if (!desktop_default_) return_to_local(true);
  }
  // The backend gave up exclusive mode on its own (connection lost, a session lock).
  if (active_ && !parts_.capture.exclusive()) {
    log::get(log::kInput)->info("exclusive input ended; returning to local");
    return_to_local(true);
  }
  // The client ended its connection, its port is closed (it crashed), or it went silent.
  if (active_ && now - remote_since_ >= kGoneAfterCrossing && now - last_peer_check_ >= parts_.timings.peer_check) {
    last_peer_check_ = now;
    if (parts_.sender.peer_gone(active_->link, parts_.timings.peer_silence)) {
      log::get(log::kInput)->info("controlled peer {} is gone; returning to local", active_->link.address);
      // Copied first, because return_to_local empties active_ and mark_away still needs the link.
      const EdgeLink link = active_->link;
      return_to_local(true);
      mark_away(link);
    }
  }
  handle_screen_switch();
  run_timed_sends();
}

void CaptureController::check_input_desktop() {
  last_desktop_check_ = parts_.clock.monotonic();
  desktop_changed_ = false;  // before asking, so that a change while it answers is not lost
  std::optional<std::string> name = parts_.desktop.input_desktop_name();
  // A desktop whose name cannot be read counts as not the default one, so input stays local.
  desktop_default_ = name && discovery::equals_ignoring_ascii_case(*name, platform::kDefaultInputDesktop);
  input_desktop_is_default().store(desktop_default_);
}

void CaptureController::run_timed_sends() {
  const Monotonic now = parts_.clock.monotonic();
  // The due entries are moved out before any is sent, because send_copy adds to releases_ and must
  // not do so while it is being walked.
  std::vector<RepeatedRelease> due;
  std::erase_if(releases_, [&](RepeatedRelease& r) {
    if (r.due > now) return false;
    due.push_back(std::move(r));
    return true;
  });
  for (RepeatedRelease& release : due) send_copy(std::move(release), now);
  // The copies above go out in the local state too: most releases are followed by the return home,
  // and they are what makes up for a lost one.
  if (!active_) return;
  if (move_pending_ && last_input_at_ && now - *last_input_at_ >= parts_.timings.move_pace) {
    last_input_at_ = now;
    if (!send_remote_move()) {
      end_after_failed_send();
      return;
    }
  }
  if (key_repeat_ && key_repeat_->due <= now) {
    if (peer_watches_silence()) send_held_modifiers(active_->link, key_repeat_->key);
    if (!parts_.sender.send_key(active_->link, key_repeat_->key, true, key_repeat_->sent_code)) {
      key_repeat_.reset();
      return;
    }
    // Behind by more than one interval (a stalled loop): carry on from now, without a burst.
    key_repeat_->due += parts_.key_repeat->interval;
    // With an interval of 30 ms and a repeat due at 100, running at 110 sets the next to 130;
    // running at 200 finds 130 already past and sets 230.
    if (key_repeat_->due <= now) key_repeat_->due = now + parts_.key_repeat->interval;
  }
  if (keep_alive_due_) {
    // With nothing held there is nothing that silence could leave stuck, so the keep-alive stops
    // until the next press.
    if (held_.empty() || !peer_watches_silence()) {
      keep_alive_due_.reset();
    } else if (*keep_alive_due_ <= now) {
      send_keep_alive(now);
    }
  }
  refresh_held(now);
}

bool CaptureController::peer_watches_silence() const { return active_ && refreshes_held_input(active_->link); }

// A scroll by zero moves nothing but still shows the client that this side is alive. The next one
// is scheduled whether or not this one was sent.
void CaptureController::send_keep_alive(Monotonic now) {
  keep_alive_due_ = now + parts_.timings.keep_alive;
  parts_.sender.send(active_->link, protocol::ScrollEvent{0, 0}, Sending::repeat);
}

// Leaves out the key about to be sent, so that it does not go down twice.
void CaptureController::send_held_modifiers(const EdgeLink& link, std::uint16_t key) {
  for (const HeldInput::Key& held : held_.keys()) {
    if (held.key != key && is_modifier_key(held.key)) parts_.sender.send_key(link, held.key, true, held.sent_code, Sending::lead);
  }
}

void CaptureController::refresh_held(Monotonic now) {
  if (held_.empty()) {
    held_refresh_due_.reset();
    return;
  }
  if (!held_refresh_due_ || *held_refresh_due_ > now) return;
  held_refresh_due_ = now + parts_.timings.held_refresh;
  // Held modifiers only: another key's down types it again on a receiver that injects every
  // down, and a Linux peer has the keep-alive.
  for (const HeldInput::Key& key : held_.keys()) {
    if (is_modifier_key(key.key)) parts_.sender.send_key(active_->link, key.key, true, key.sent_code);
  }
  // For buttons only the position is sent again, not the press, which the client could take for
  // another click.
  if (held_.buttons() != 0) {
    last_input_at_ = now;
    if (!send_remote_move()) end_after_failed_send();
  }
}

// The time until on_tick has work to do, or none when nothing is timed. The conditions mirror
// those in on_tick and its helpers: a timer added there must be added here, or it waits for the
// next event.
std::optional<std::chrono::microseconds> CaptureController::next_tick_within() {
  std::optional<Monotonic> next;
  auto consider = [&](Monotonic t) { next = next ? std::min(*next, t) : t; };
  for (const RepeatedRelease& r : releases_) consider(r.due);
  if (active_ && move_pending_ && last_input_at_) consider(*last_input_at_ + parts_.timings.move_pace);
  if (active_ && key_repeat_) consider(key_repeat_->due);
  if (active_ && held_refresh_due_ && !held_.empty()) consider(*held_refresh_due_);
  if (active_ && keep_alive_due_ && !held_.empty()) consider(*keep_alive_due_);
  if (desktop_timed() && last_desktop_check_) consider(*last_desktop_check_ + parts_.timings.desktop_check);
  if (active_) {
    // The later of the two times, because on_tick asks for both to have passed.
    consider(std::max(last_peer_check_ + parts_.timings.peer_check, remote_since_ + kGoneAfterCrossing));
  }
  if (switch_retry_) consider(parts_.clock.monotonic() + parts_.timings.busy_tick);
  if (!next) return std::nullopt;
  const auto left = *next - parts_.clock.monotonic();
  // Something overdue gives zero and not a negative wait.
  return std::max(std::chrono::duration_cast<std::chrono::microseconds>(left), std::chrono::microseconds::zero());
}

// The cursor is hidden only when the counter falls below 0, so hiding is repeated until then, at
// most 8 times. From a counter of 2 the calls return 1, 0 and -1, and the 3 recorded here is how
// often restore_local_cursor must show it again.
void CaptureController::hide_local_cursor() {
  if (cursor_hide_count_ != 0) return;
  while (cursor_hide_count_ < 8) {
    const int counter = parts_.cursor.show_cursor(false);
    ++cursor_hide_count_;
    if (counter < 0) break;
  }
}

void CaptureController::restore_local_cursor() {
  for (; cursor_hide_count_ > 0; --cursor_hide_count_) parts_.cursor.show_cursor(true);
}

void CaptureController::warp(PointD point) { parts_.cursor.warp({round_to_i32(point.x), round_to_i32(point.y)}); }

// try_read may find the layout busy; built then stays empty, which tells the cache that no list
// was made, unlike a list without links.
SharedEdgeLinks CaptureController::links_now() {
  return parts_.link_cache.lookup(parts_.clock.monotonic(), [&] {
    std::optional<std::vector<EdgeLink>> built;
    parts_.live_layout->try_read([&](const layout::LayoutState& layout) {
      built = build_edge_links(layout, parts_.default_layout.devices, parts_.local_peer_id(layout));
    });
    return built;
  });
}

}  // namespace velto::input
