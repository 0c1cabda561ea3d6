// Screen-switch directions, carried out on the capture thread: to the neighbouring local screen in
// that direction (back where the cursor was on it, else its centre), else into the remote screen
// linked on that side, at its centre; any direction while remote returns control to local.
#include <algorithm>

#include "common/log.hpp"
#include "input/capture_controller.hpp"

namespace velto::input {
namespace {

// Without a device in the role "local" the first one stands in; null means the list is empty. The
// pointer aims into the given vector, which must outlive it.
const layout::Device* local_or_first(const std::vector<layout::Device>& devices) {
  auto it = std::find_if(devices.begin(), devices.end(), [](const layout::Device& d) { return d.role == "local"; });
  if (it != devices.end()) return &*it;
  return devices.empty() ? nullptr : &devices.front();
}

}  // namespace

void CaptureController::handle_screen_switch() {
  const Monotonic now = parts_.clock.monotonic();
  // The exchange reads and clears the request in one step, so it is handled once; of several
  // posted before this call, the last one remains.
  std::uint8_t direction = shared_.pending_switch.exchange(kNoPendingSwitch);
  bool retrying = false;
  if (direction == kNoPendingSwitch) {
    if (!switch_retry_) return;
    if (now > switch_retry_->until) {
      log::get(log::kInput)->warn("screen switch {} dropped: the keyboard stayed busy",
                                  edge_name(static_cast<Edge>(switch_retry_->direction)));
      switch_retry_.reset();
      return;
    }
    direction = switch_retry_->direction;
    retrying = true;
  } else {
    // A new request replaces a waiting retry and later gets a deadline of its own.
    switch_retry_.reset();
  }
  // The four edges are 0 to 3; a larger number must not reach the cast.
  if (direction > 3) return;
  const Edge edge = static_cast<Edge>(direction);
  const std::optional<platform::CursorPoint> cursor = parts_.cursor.position();

  if (active_) {
    log::get(log::kInput)->info("screen switch returning to local");
    return_to_local(false);
    return;
  }
  auto ignored = [&] {
    log::get(log::kInput)->warn("screen switch {} ignored: no matching online target", edge_name(edge));
  };
  // A private copy: the pointers into it below hold until the end of the call, whatever happens to
  // the shared layout.
  const layout::LayoutState live = parts_.live_layout->copy();
  const layout::Device* local = local_or_first(live.devices);
  const layout::Device* stored_local = local_or_first(parts_.default_layout.devices);

  // Takes the rectangle from the stored layout by screen id, since the cursor is tested against
  // those same rectangles below. A screen that is not stored uses its live one.
  auto physical_of = [&](const layout::Screen& screen) {
    if (stored_local != nullptr) {
      for (const layout::Screen& stored : stored_local->screens) {
        if (stored.id == screen.id) return link_physical_rect(stored);
      }
    }
    return link_physical_rect(screen);
  };
  std::optional<std::string> current_id;
  if (local != nullptr) {
    if (cursor && stored_local != nullptr) {
      for (const layout::Screen& stored : stored_local->screens) {
        if (!screen_contains(link_physical_rect(stored), cursor->x, cursor->y)) continue;
        auto same = std::find_if(local->screens.begin(), local->screens.end(),
                                 [&](const layout::Screen& s) { return s.id == stored.id; });
        // A stored screen that is gone from the live layout is passed over, and the search goes
        // on.
        if (same != local->screens.end()) {
          current_id = same->id;
          break;
        }
      }
    }
    if (!current_id && cursor) {
      for (const layout::Screen& s : local->screens) {
        if (screen_contains(s, cursor->x, cursor->y)) {
          current_id = s.id;
          break;
        }
      }
    }
    // The cursor is unknown or on none of the screens: assume the primary screen, else the first.
    if (!current_id) {
      auto primary = std::find_if(local->screens.begin(), local->screens.end(),
                                  [](const layout::Screen& s) { return s.isPrimary; });
      if (primary != local->screens.end()) {
        current_id = primary->id;
      } else if (!local->screens.empty()) {
        current_id = local->screens.front().id;
      }
    }
  }
  const layout::Screen* reference = nullptr;
  if (local != nullptr) {
    for (const layout::Screen& s : local->screens) {
      if (current_id && s.id == *current_id) {
        reference = &s;
        break;
      }
    }
    if (reference == nullptr) {
      auto primary = std::find_if(local->screens.begin(), local->screens.end(),
                                  [](const layout::Screen& s) { return s.isPrimary; });
      if (primary != local->screens.end()) {
        reference = &*primary;
      } else if (!local->screens.empty()) {
        reference = &local->screens.front();
      }
    }
  }
  // Null here means there is no local screen at all, so the links alone decide.
  if (reference != nullptr) {
    for (const layout::Screen& candidate : local->screens) {
      // Neighbours are judged by their live layout positions, while the move uses physical_of. If
      // several touch this edge, the first in the list wins.
      if (candidate.id == reference->id || touching_edge(*reference, candidate) != edge) continue;
      const layout::Screen rect = physical_of(candidate);
      const double w = rect.width, h = rect.height;
      // The centre, held on the last pixel at most: a width of 1920 gives an offset of 960, a
      // width of 1 gives min(0, 0.5) = 0.
      PointD target{rect.x + std::min(std::max(w - 1, 0.0), w * 0.5), rect.y + std::min(std::max(h - 1, 0.0), h * 0.5)};
      // The cursor was read before any move, so this is the spot being left. If it could not be
      // read, an older remembered spot stays.
      if (cursor) screen_positions_[reference->id] = PointD{static_cast<double>(cursor->x), static_cast<double>(cursor->y)};
      if (auto remembered = screen_positions_.find(candidate.id); remembered != screen_positions_.end()) {
        target = remembered->second;
      }
      log::get(log::kInput)->info("screen switch moving local cursor to ({:.0f}, {:.0f})", target.x, target.y);
      warp(target);
      return;
    }
  }

  const std::vector<EdgeLink> links =
      build_edge_links(live, parts_.default_layout.devices, parts_.local_peer_id(live));
  const EdgeLink* chosen = nullptr;
  if (current_id) {
    for (const EdgeLink& link : links) {
      if (link.local_screen_layout.id == *current_id && link.edge == edge) {
        chosen = &link;
        break;
      }
    }
  }
  // The current screen has no link on that side, so any local screen's link there will do: with
  // two stacked screens and a remote right of the upper one, "right" also works from the lower
  // one.
  if (chosen == nullptr) {
    for (const EdgeLink& link : links) {
      if (link.edge == edge) {
        chosen = &link;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    ignored();
    return;
  }
  // Counted from the remote screen's own corner, so unlike the local target no screen x or y is
  // added.
  const double w = chosen->remote_screen.width, h = chosen->remote_screen.height;
  ActiveRemote remote{*chosen, chosen->remote_screen, chosen->remote_screen_id,
                      std::min(w - 1, std::max(0.0, w * 0.5)), std::min(h - 1, std::max(0.0, h * 0.5))};
  if (!retrying) log::get(log::kInput)->info("screen switch entering device={}", chosen->target_device_id);
  const PointD park = edge_park_point(remote);
  // The grab comes before hiding, warping and sending, so a Busy answer leaves nothing to undo.
  const platform::ExclusiveResult entered = parts_.capture.enter_exclusive({park.x, park.y});
  if (entered == platform::ExclusiveResult::Busy) {
    // The hotkey's own grab holds the keyboard until its keys are released: try again next pass.
    if (!switch_retry_) switch_retry_ = SwitchRetry{direction, now + parts_.timings.switch_retry};
    return;
  }
  switch_retry_.reset();
  if (entered == platform::ExclusiveResult::Entered) {
    hide_local_cursor();
    warp(park);
    // The first move must go out before enter_remote takes over; if it fails, the grab is given
    // back and local control is restored below.
    if (send_move_to(remote, {remote.x, remote.y})) {
      // Unlike an edge crossing, the input time and the held buttons stay as they were.
      enter_remote(std::move(remote), park, false);
      expect_switch_trigger(direction, now);
      return;
    }
    parts_.capture.leave_exclusive();
  }
  // Shared by a refused grab and a failed first move: forget the input time, empty the held
  // buttons and bring the cursor back.
  last_input_at_.reset();
  held_.take_buttons();
  restore_local_cursor();
}

}  // namespace velto::input
