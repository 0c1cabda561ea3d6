#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

#include "platform/x11/x11_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "platform/x11/device_keys.hpp"
#include "platform/x11/held_key_repeat.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/x11_error.hpp"
#include "platform/x11/keyboard_map.hpp"

namespace velto::platform::x11 {
namespace {

constexpr std::uint16_t kVkControl = 0x11, kVkMenu = 0x12, kVkF10 = 0x79;
constexpr std::uint16_t kVkLControl = 0xA2, kVkRControl = 0xA3, kVkLMenu = 0xA4, kVkRMenu = 0xA5;

bool mask_bit(const unsigned char* mask, int mask_len, int bit) {
  if (bit >> 3 >= mask_len) return false;
  return (mask[bit >> 3] & (1u << (bit & 7))) != 0;
}

void set_mask_bit(unsigned char* mask, int bit) { mask[bit >> 3] = static_cast<unsigned char>(mask[bit >> 3] | (1u << (bit & 7))); }

// How a source device reports axes 0 and 1: relative devices give deltas, absolute ones
// (tablets, virtual-machine pointers) give positions in their own range. A relative device can
// still send positions: XTest's absolute moves (VNC servers, our own injector) come from the
// XTest pointer, which is relative; `positions` is learnt from where the pointer went.
struct SourceAxes {
  bool absolute = false;
  double min[2] = {0, 0};
  double max[2] = {0, 0};
  bool has_last[2] = {false, false};
  double last[2] = {0, 0};
  bool positions = false;
  bool steps = false;  // seen to move by steps: while exclusive its moves need no position check
};

bool integral(double value) { return std::floor(value) == value; }

// Whether two points are less than a pixel apart on each axis.
bool within_a_pixel(PhysicalPoint a, PhysicalPoint b) { return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1; }

// The values a raw motion carries on axes 0 and 1, and which of them it carries.
void read_axes(const XIRawEvent& raw, double (&value)[2], bool (&present)[2]) {
  int index = 0;
  for (int axis = 0; axis < raw.valuators.mask_len * 8; ++axis) {
    if (!mask_bit(raw.valuators.mask, raw.valuators.mask_len, axis)) continue;
    if (axis < 2) {
      value[axis] = raw.valuators.values[index];
      present[axis] = true;
    }
    ++index;
  }
}

class X11InputCapture final : public InputCapture {
 public:
  X11InputCapture(std::string display_name, CaptureSettings settings)
      : display_name_(std::move(display_name)),
        settings_(std::move(settings)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11InputCapture() override {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void wake() override {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

  void run(CaptureSink& sink, const std::atomic<bool>& stop, const ReadyReport& ready) override {
    thread_ = std::this_thread::get_id();
    Status opened = open();
    ready(opened);
    if (!opened) {
      close();
      return;
    }
    const int fd = XConnectionNumber(display_.get());
    // A lock or a request to lock is seen at once, not at the next pass.
    ChangeListeners::Token lock_listener;
    if (settings_.session_lock) lock_listener = settings_.session_lock->on_change([this] { wake(); });
    while (!stop.load() && !lost()) {
      if (XPending(display_.get()) == 0 && !lost()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const timespec wait = wait_for_tick(sink);
        ppoll(fds, wake_fd_ >= 0 ? 2 : 1, &wait, nullptr);
        if (fds[1].revents & POLLIN) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto got = read(wake_fd_, &count, sizeof count);
        }
      }
      if (leave_requested_.exchange(false)) leave_exclusive();
      // Only what is queued now, so that a flood of events cannot starve the tick.
      std::vector<XEvent> batch;
      for (int n = XPending(display_.get()); n > 0 && !lost(); --n) read_event(batch);
      anchor_batch(batch);
      last_motion_ = -1;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (is_raw(batch[i], XI_RawMotion)) last_motion_ = static_cast<std::ptrdiff_t>(i);
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        in_batch_ = static_cast<std::ptrdiff_t>(i);
        handle_event(sink, batch[i]);
        if (batch[i].type == GenericEvent && batch[i].xcookie.data != nullptr) {
          XFreeEventData(display_.get(), &batch[i].xcookie);
        }
      }
      if (lost()) break;
      check_lock();
      sink.on_tick();
    }
    if (lost()) {
      log::get(log::kInput)->warn("input capture stopped: the connection to the X display \"{}\" was lost",
                                  display_label());
    }
    leave_exclusive();
    close();
  }

  ExclusiveResult enter_exclusive(PhysicalPoint park) override {
    if (!display_ || lost() || std::this_thread::get_id() != thread_) return ExclusiveResult::Failed;
    Display* d = display_.get();
    park_ = park;
    if (exclusive_.load()) {
      warp_to_park();
      return ExclusiveResult::Entered;
    }
    unsigned char pointer_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease}) set_mask_bit(pointer_bits, type);
    XIEventMask pointer_mask{pointer_id_, sizeof pointer_bits, pointer_bits};
    int result =
        XIGrabDevice(d, pointer_id_, root_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &pointer_mask);
    if (result != GrabSuccess) return grab_failure(result, "pointer");

    unsigned char key_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease}) set_mask_bit(key_bits, type);
    XIEventMask key_mask{keyboard_id_, sizeof key_bits, key_bits};
    result =
        XIGrabDevice(d, keyboard_id_, root_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &key_mask);
    if (result != GrabSuccess) {
      if (lingering_buttons_.empty()) XIUngrabDevice(d, pointer_id_, CurrentTime);
      XFlush(d);
      return grab_failure(result, "keyboard");
    }
    // Keys and buttons still held from the last exclusive spell belong to this one again.
    exclusive_keys_.insert(lingering_keys_.begin(), lingering_keys_.end());
    lingering_keys_.clear();
    exclusive_buttons_.insert(lingering_buttons_.begin(), lingering_buttons_.end());
    lingering_buttons_.clear();
    save_lock_state();
    XFixesHideCursor(d, root_);
    cursor_hidden_ = true;
    exclusive_ = true;
    grab_ended_at_.reset();
    saver_activated_ = false;
    lock_requests_seen_ = lock_requests();
    warp_to_park();
    return ExclusiveResult::Entered;
  }

  void leave_exclusive() override {
    if (!exclusive_.load()) return;
    // The connection belongs to the capture thread: from elsewhere, ask the loop to do it.
    if (std::this_thread::get_id() != thread_) {
      leave_requested_ = true;
      wake();
      return;
    }
    if (!display_ || lost()) {
      exclusive_ = false;
      return;
    }
    Display* d = display_.get();
    batch_pointer_.reset();  // the sink puts the pointer back on the edge next
    // A show without its hide raises BadMatch, so the flag keeps the pair balanced.
    if (cursor_hidden_) XFixesShowCursor(d, root_);
    cursor_hidden_ = false;
    restore_lock_state();
    // The keyboard is the local programs' again at once. A key pressed for the remote and still
    // held would repeat into the one with the focus: its auto-repeat is off until it is released.
    // That does not stop a repeat XKB already began, and XKB repeats per device: the key is also
    // let go on the device that pressed it (the event that makes is ours, and is not handed on).
    // A key that does not repeat (a modifier, a lock) stays down: Ctrl held across the return
    // applies to what is typed here next.
    lingering_keys_ = std::move(exclusive_keys_);
    exclusive_keys_.clear();
    const std::set<unsigned> repeating = held_repeat_ ? held_repeat_->turn_off(lingering_keys_) : std::set<unsigned>{};
    for (unsigned keycode : repeating) {
      const auto source = key_sources_.find(keycode);
      if (source != key_sources_.end() && device_keys_ && device_keys_->send(source->second, keycode, false)) {
        own_releases_.insert(keycode);
      }
    }
    // Keys read from here on whose events the server made before this went to the grab, not to
    // the program with the focus: they are played again (see replay_grabbed_key).
    grab_ended_at_ = NextRequest(d);
    XIUngrabDevice(d, keyboard_id_, CurrentTime);
    // A release of a button whose press went to the remote would reach a local program: the
    // pointer stays ours until those buttons are up.
    lingering_buttons_ = std::move(exclusive_buttons_);
    exclusive_buttons_.clear();
    if (lingering_buttons_.empty()) XIUngrabDevice(d, pointer_id_, CurrentTime);
    // Once exclusive() answers false, another program (a screen locker) can grab.
    XSync(d, False);
    exclusive_ = false;
  }

  bool exclusive() const override { return exclusive_.load(); }

 private:
  bool lost() const { return display_ && connection_lost(display_.get()); }

  // Until the sink's next timed work, to the microsecond, and never longer than the tick interval.
  timespec wait_for_tick(CaptureSink& sink) const {
    std::chrono::microseconds wait = settings_.tick_interval;
    if (std::optional<std::chrono::microseconds> within = sink.next_tick_within()) {
      wait = std::clamp(*within, std::chrono::microseconds::zero(), wait);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count() * 1000)};
  }

  Status open() {
    display_ = open_display(display_name_);
    if (!display_) {
      return fail("input capture failed: cannot open the X display \"" + display_label() + "\"");
    }
    Display* d = display_.get();
    root_ = XDefaultRootWindow(d);
    int event_base = 0, error_base = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
      return fail("input capture failed: the X server has no XInput extension");
    }
    // Announcing 2.1 or later keeps raw events coming while another client holds a grab.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
      return fail("input capture failed: XInput 2.1 or later is required");
    }
    int fixes_event = 0, fixes_error = 0, fixes_major = 4, fixes_minor = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &fixes_error) ||
        !XFixesQueryVersion(d, &fixes_major, &fixes_minor) || fixes_major < 4) {
      return fail("input capture failed: XFIXES 4.0 or later is required");
    }
    if (!find_master_devices()) return fail("input capture failed: no master pointer and keyboard");
    keyboard_ = std::make_unique<KeyboardMap>(d);
    if (!keyboard_->available()) return fail("input capture failed: the X server has no XKEYBOARD extension");
    held_repeat_ = std::make_unique<HeldKeyRepeat>(d, settings_.key_repeat_record);
    device_keys_ = std::make_unique<DeviceKeys>(d);
    int saver_error = 0;
    has_screen_saver_ = XScreenSaverQueryExtension(d, &saver_event_, &saver_error) != 0;
    // The saver's activation (its idle time-out reached, or forced) is notified: no polling.
    if (has_screen_saver_) XScreenSaverSelectInput(d, root_, ScreenSaverNotifyMask);

    unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease}) {
      set_mask_bit(raw_bits, type);
    }
    unsigned char hierarchy_bits[XIMaskLen(XI_LASTEVENT)] = {};
    set_mask_bit(hierarchy_bits, XI_HierarchyChanged);
    set_mask_bit(hierarchy_bits, XI_DeviceChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw_bits, raw_bits},
                            {XIAllDevices, sizeof hierarchy_bits, hierarchy_bits}};
    XISelectEvents(d, root_, masks, 2);
    XSelectInput(d, root_, StructureNotifyMask);
    read_root_size();
    load_button_map();
    if (auto pointer = query_pointer()) tracked_ = *pointer;
    XSync(d, False);
    if (lost()) return fail("input capture failed: the connection to the X display was lost");
    return success();
  }

  void close() {
    device_keys_.reset();
    held_repeat_.reset();
    keyboard_.reset();
    display_.reset();
    exclusive_ = false;
    cursor_hidden_ = false;
    pointer_id_ = keyboard_id_ = 0;
    sources_.clear();
    held_keys_.clear();
    pressed_.clear();
    exclusive_keys_.clear();
    lingering_keys_.clear();
    key_sources_.clear();
    own_releases_.clear();
    grab_ended_at_.reset();
    exclusive_buttons_.clear();
    lingering_buttons_.clear();
  }

  std::string display_label() const {
    if (!display_name_.empty()) return display_name_;
    const char* env = std::getenv("DISPLAY");
    return env != nullptr ? env : "";
  }

  // The first master pointer and the keyboard paired with it.
  bool find_master_devices() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_.get(), XIAllMasterDevices, &count);
    if (info == nullptr) return false;
    for (int i = 0; i < count && pointer_id_ == 0; ++i) {
      if (info[i].use != XIMasterPointer) continue;
      pointer_id_ = info[i].deviceid;
      keyboard_id_ = info[i].attachment;
    }
    XIFreeDeviceInfo(info);
    return pointer_id_ != 0 && keyboard_id_ != 0;
  }

  void read_root_size() {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_.get(), root_, &attributes)) {
      root_width_ = attributes.width;
      root_height_ = attributes.height;
    }
  }

  // Raw events carry the physical button; local programs see it through the pointer's button map
  // (a left-handed map swaps 1 and 3, natural scrolling 4 and 5).
  void load_button_map() {
    unsigned char map[256] = {};
    const int count = XGetPointerMapping(display_.get(), map, sizeof map);
    button_map_.assign(map, map + std::max(count, 0));
  }

  // Takes the next event off the queue with its extension data, so that a whole batch can be seen
  // before any of it is handled.
  void read_event(std::vector<XEvent>& batch) {
    XEvent event;
    XNextEvent(display_.get(), &event);
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
      if (!XGetEventData(display_.get(), &event.xcookie)) event.xcookie.data = nullptr;
    } else if (event.type == GenericEvent) {
      event.xcookie.data = nullptr;
    }
    batch.push_back(event);
  }

  bool is_raw(const XEvent& event, int type) const {
    return event.type == GenericEvent && event.xcookie.extension == xi_opcode_ && event.xcookie.data != nullptr &&
           event.xcookie.evtype == type;
  }

  // The tracked point is where the last batch left the pointer; something may have moved it since
  // without an event (a warp). The moves read now would all start from that old point, so
  // the server's position after them is asked for: when the moves do not lead there from the
  // tracked point, they are put back from it.
  // While exclusive the moves of a source known to move by steps are park point plus movement:
  // where the pointer is does not matter, and nothing is asked.
  void anchor_batch(std::vector<XEvent>& batch) {
    warped_batch_ = false;
    batch_pointer_.reset();
    std::size_t motions = 0, unchecked = 0;
    for (const XEvent& event : batch) {
      if (!is_raw(event, XI_RawMotion)) continue;
      ++motions;
      if (!needs_position(static_cast<const XIRawEvent*>(event.xcookie.data)->sourceid)) ++unchecked;
    }
    if (motions == 0 || unchecked == motions) return;
    const unsigned long query_serial = NextRequest(display_.get());
    std::optional<PhysicalPoint> now = query_pointer();
    if (!now) return;
    // Events the server made before it answered were counted in the answer: they join the batch.
    // Those read along with the answer but made after it (their serial is the query's or later)
    // were not, and wait for the next batch.
    while (!lost() && XEventsQueued(display_.get(), QueuedAlready) > 0) {
      XEvent next;
      XPeekEvent(display_.get(), &next);
      if (next.xany.serial >= query_serial) break;
      read_event(batch);
    }
    // Nothing left behind the answer: the batch's last move can take it as where it left the pointer.
    if (!lost() && XEventsQueued(display_.get(), QueuedAlready) == 0) batch_pointer_ = now;
    // The batch's moves read as steps from the tracked point, and as positions.
    PhysicalPoint forward = tracked_, as_positions = tracked_, total{0, 0}, last{0, 0};
    std::optional<int> source_id;
    bool one_source = true, learnt_positions = false;
    for (const XEvent& event : batch) {
      if (!is_raw(event, XI_RawMotion)) continue;
      const auto& raw = *static_cast<const XIRawEvent*>(event.xcookie.data);
      const SourceAxes& source = axes_of(raw.sourceid);
      if (source.absolute) return;  // positions anchor themselves
      learnt_positions = learnt_positions || source.positions;
      one_source = one_source && (!source_id || *source_id == raw.sourceid);
      source_id = raw.sourceid;
      double value[2] = {0, 0};
      bool present[2] = {false, false};
      read_axes(raw, value, present);
      if (present[0]) as_positions.x = value[0];
      if (present[1]) as_positions.y = value[1];
      forward = clamped({forward.x + value[0], forward.y + value[1]});
      total = {total.x + value[0], total.y + value[1]};
      last = {value[0], value[1]};
    }
    const bool steps_lead_there = within_a_pixel(forward, *now);
    if (learnt_positions) {
      // XTest's absolute and relative moves come from one pointer: a source learnt to move to
      // positions moves by steps again when its moves do not end where the pointer is read as
      // positions, but lead there read as steps. Its moves are then read as such, a push past an
      // edge included. Otherwise positions anchor themselves.
      if (one_source && as_positions != *now && steps_lead_there) {
        SourceAxes& source = axes_of(*source_id);
        source.positions = false;
        source.steps = true;
      }
      return;
    }
    if (last == *now) return;  // a position from a device not yet known to send them
    if (steps_lead_there) return;
    tracked_ = clamped({now->x - total.x, now->y - total.y});
    warped_batch_ = true;
  }

  void handle_event(CaptureSink& sink, XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingKeyboard) keyboard_->reload();
      if (event.xmapping.request == MappingPointer) load_button_map();
      return;
    }
    if (keyboard_->handle_event(event)) return;
    if (has_screen_saver_ && event.type == saver_event_ + ScreenSaverNotify) {
      const int state = reinterpret_cast<const XScreenSaverNotifyEvent*>(&event)->state;
      if (state == ScreenSaverOn || state == ScreenSaverCycle) saver_activated_ = true;
      return;
    }
    if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
      root_width_ = event.xconfigure.width;
      root_height_ = event.xconfigure.height;
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_ || event.xcookie.data == nullptr) return;
    const int type = event.xcookie.evtype;
    if (type == XI_HierarchyChanged || type == XI_DeviceChanged) {
      sources_.clear();
    } else {
      handle_raw(sink, type, *static_cast<XIRawEvent*>(event.xcookie.data));
    }
  }

  void handle_raw(CaptureSink& sink, int type, const XIRawEvent& raw) {
    switch (type) {
      case XI_RawMotion:
        return handle_motion(sink, raw);
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        return handle_button(sink, raw.detail, type == XI_RawButtonPress);
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        replay_grabbed_key(static_cast<unsigned>(raw.detail), type == XI_RawKeyPress, raw.sourceid, raw.serial);
        return handle_key(sink, static_cast<unsigned>(raw.detail), type == XI_RawKeyPress, raw.sourceid);
      default:
        return;
    }
  }

  PhysicalPoint clamped(PhysicalPoint point) const {
    return {std::clamp(point.x, 0.0, std::max(root_width_ - 1, 0) * 1.0),
            std::clamp(point.y, 0.0, std::max(root_height_ - 1, 0) * 1.0)};
  }

  std::optional<PhysicalPoint> query_pointer() {
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_.get(), root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      return std::nullopt;
    }
    return PhysicalPoint{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

  // The pointer is followed through the event stream: the last queried position plus each move,
  // clamped to the screen, and queried again when the queue has run empty. Events read together
  // thus keep their own points, and a push past an edge reaches past it by the push.
  void handle_motion(CaptureSink& sink, const XIRawEvent& raw) {
    double value[2] = {0, 0};
    bool present[2] = {false, false};
    read_axes(raw, value, present);
    if (!present[0] && !present[1]) return;  // only scroll or pressure axes moved
    SourceAxes& source = axes_of(raw.sourceid);
    const PhysicalPoint before = tracked_;
    double delta[2] = {0, 0};
    PhysicalPoint point = before;
    if (source.absolute) {
      // An absolute device reports where it is: its movement is the change, in screen pixels.
      const int extent[2] = {root_width_, root_height_};
      for (int axis = 0; axis < 2; ++axis) {
        if (!present[axis]) continue;
        double range = source.max[axis] - source.min[axis];
        if (source.has_last[axis] && range > 0) delta[axis] = (value[axis] - source.last[axis]) * extent[axis] / range;
        source.last[axis] = value[axis];
        source.has_last[axis] = true;
      }
      point = {before.x + delta[0], before.y + delta[1]};
      tracked_ = clamped(point);
      if (in_batch_ == last_motion_ && XEventsQueued(display_.get(), QueuedAfterReading) == 0) {
        auto now = pointer_after_batch();
        if (now && XEventsQueued(display_.get(), QueuedAlready) == 0) tracked_ = *now;
      }
    } else {
      const PhysicalPoint relative{before.x + value[0], before.y + value[1]};
      const PhysicalPoint as_position{present[0] ? value[0] : before.x, present[1] ? value[1] : before.y};
      std::optional<PhysicalPoint> now;
      const bool last = in_batch_ == last_motion_;
      if (last && needs_position(raw.sourceid) && XEventsQueued(display_.get(), QueuedAfterReading) == 0) {
        now = pointer_after_batch();
        // Events that came in while waiting for the answer were already counted in it.
        if (XEventsQueued(display_.get(), QueuedAlready) != 0) now.reset();
      }
      bool stale = false;
      if (now) {
        const PhysicalPoint relative_lands = clamped(relative);
        const bool relative_fits = within_a_pixel(relative_lands, *now);
        const bool position_fits = integral(value[0]) && integral(value[1]) && as_position == clamped(as_position) &&
                                   as_position == *now;
        if (position_fits && (!relative_fits || relative_lands != relative)) {
          source.positions = true;
          source.steps = false;
        } else if (relative_fits && !position_fits) {
          source.positions = false;
          source.steps = true;
        } else if (!relative_fits && !position_fits) {
          stale = true;  // something moved the pointer without an event (a warp)
        }
        // After a warp the batch was put back from the server's position, which a push past an
        // edge leaves clamped: the last move reaches on from there.
        if (warped_batch_ && relative_fits) stale = true;
      }
      if (last) warped_batch_ = false;
      if (source.positions) {
        point = as_position;
        delta[0] = as_position.x - before.x;
        delta[1] = as_position.y - before.y;
      } else {
        delta[0] = value[0];
        delta[1] = value[1];
        point = stale ? pushed_from(*now, delta[0], delta[1]) : relative;
      }
      tracked_ = now ? *now : clamped(point);
    }
    if (exclusive_.load()) {
      sink.on_event(MouseMove{{park_.x + delta[0], park_.y + delta[1]}, delta[0], delta[1]});
      return;
    }
    sink.on_event(MouseMove{point, delta[0], delta[1]});
  }

  // Whether a move of this source needs the pointer's position: not while exclusive once it is known
  // to move by steps.
  bool needs_position(int source_id) {
    if (!exclusive_.load()) return true;
    const SourceAxes& source = axes_of(source_id);
    return source.absolute || source.positions || !source.steps;
  }

  // The pointer where the batch's moves left it: the answer taken for the batch, else asked now.
  // While exclusive the sink re-warps the pointer after each move, so only a fresh answer holds.
  std::optional<PhysicalPoint> pointer_after_batch() {
    std::optional<PhysicalPoint> known = std::exchange(batch_pointer_, std::nullopt);
    if (known && !exclusive_.load()) return known;
    return query_pointer();
  }

  // A position the server clamped, pushed on past the edge it rests on by the movement.
  PhysicalPoint pushed_from(PhysicalPoint point, double dx, double dy) const {
    if ((dx > 0 && point.x >= root_width_ - 1) || (dx < 0 && point.x <= 0)) point.x += dx;
    if ((dy > 0 && point.y >= root_height_ - 1) || (dy < 0 && point.y <= 0)) point.y += dy;
    return point;
  }

  SourceAxes& axes_of(int source_id) {
    auto found = sources_.find(source_id);
    if (found != sources_.end()) return found->second;
    SourceAxes axes;
    int count = 0;
    if (XIDeviceInfo* info = XIQueryDevice(display_.get(), source_id, &count)) {
      for (int i = 0; i < info[0].num_classes; ++i) {
        if (info[0].classes[i]->type != XIValuatorClass) continue;
        const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(info[0].classes[i]);
        if (valuator->number > 1) continue;
        axes.absolute = valuator->mode == XIModeAbsolute;
        axes.min[valuator->number] = valuator->min;
        axes.max[valuator->number] = valuator->max;
      }
      XIFreeDeviceInfo(info);
    }
    return sources_.emplace(source_id, axes).first->second;
  }

  void handle_button(CaptureSink& sink, int physical, bool down) {
    int detail = physical;
    if (physical >= 1 && static_cast<std::size_t>(physical) <= button_map_.size()) {
      detail = button_map_[static_cast<std::size_t>(physical - 1)];
    }
    // Buttons 4 to 7 are the wheel, one press per notch; their releases carry nothing.
    if (detail >= 4 && detail <= 7) {
      if (!down) return;
      const bool horizontal = detail >= 6;
      const std::int32_t delta = (detail == 4 || detail == 7) ? 120 : -120;
      sink.on_event(MouseWheel{delta, horizontal});
      return;
    }
    MouseButton button;
    switch (detail) {
      case 1: button = MouseButton::Left; break;
      case 2: button = MouseButton::Middle; break;
      case 3: button = MouseButton::Right; break;
      case 8: button = MouseButton::Back; break;
      case 9: button = MouseButton::Forward; break;
      default: return;  // 0 is a disabled button
    }
    const auto number = static_cast<unsigned>(detail);
    if (down) {
      // Not the left button: one held across the return carries a drag back, which needs the pointer.
      if (exclusive_.load() && button != MouseButton::Left) exclusive_buttons_.insert(number);
    } else {
      exclusive_buttons_.erase(number);
      if (lingering_buttons_.erase(number) != 0) {
        if (lingering_buttons_.empty() && !exclusive_.load()) {
          XIUngrabDevice(display_.get(), pointer_id_, CurrentTime);
          XFlush(display_.get());
        }
        return;  // its press went to the remote, which was sent the release on the return
      }
    }
    sink.on_event(MouseButtonChange{button, down});
  }

  // A key pressed or released right after a return, before the server ended the grab, went to the
  // grab: the program with the focus never saw it. It is played again on its own device: a press
  // as a release and a press (the device holds the key, and a press of a held key makes no event),
  // a release as a release. A key whose press went to the remote needs nothing.
  void replay_grabbed_key(unsigned keycode, bool down, int source, unsigned long serial) {
    if (exclusive_.load() || !grab_ended_at_ || serial >= *grab_ended_at_ || !device_keys_) return;
    if (lingering_keys_.count(keycode) != 0) return;
    if (down) device_keys_->send(source, keycode, false);
    device_keys_->send(source, keycode, down);
  }

  void handle_key(CaptureSink& sink, unsigned keycode, bool down, int source) {
    std::uint16_t vk = 0;
    if (down) {
      key_sources_[keycode] = source;
      vk = vk_for_keycode(keycode, keyboard_->keysym(keycode, 0), keyboard_->translate(keycode), keyboard_->identity());
      if (vk == 0) return;
      pressed_[keycode] = vk;
      if (exclusive_.load()) exclusive_keys_.insert(keycode);
      held_keys_.insert(vk);
    } else {
      // The release made at the return: the key is still held, and its own release comes later.
      if (own_releases_.erase(keycode) != 0) return;
      // Released as the key it was pressed as, whatever the keymap says now.
      auto found = pressed_.find(keycode);
      if (found != pressed_.end()) {
        vk = found->second;
        pressed_.erase(found);
      } else {  // pressed before capture began
        vk = vk_for_keycode(keycode, keyboard_->keysym(keycode, 0), keyboard_->translate(keycode),
                            keyboard_->identity());
        if (vk == 0) return;
      }
      held_keys_.erase(vk);
      exclusive_keys_.erase(keycode);
      if (held_repeat_) held_repeat_->restore(keycode);
      if (lingering_keys_.erase(keycode) != 0) {
        // Its press went to the remote, which was sent the release on the return.
        sink.on_event(KeyChange{vk, false, is_system_key(vk), false});
        return;
      }
    }
    sink.on_event(KeyChange{vk, down, is_system_key(vk)});
  }

  // Windows calls a key a system key when Alt is held (Alt itself included) without Control, and F10.
  bool is_system_key(std::uint16_t vk) const {
    const bool control = held(kVkControl) || held(kVkLControl) || held(kVkRControl);
    if (control) return false;
    const bool is_alt = vk == kVkMenu || vk == kVkLMenu || vk == kVkRMenu;
    return vk == kVkF10 || is_alt || held(kVkMenu) || held(kVkLMenu) || held(kVkRMenu);
  }

  bool held(std::uint16_t vk) const { return held_keys_.count(vk) != 0; }

  // The grab does not stop XKB: Caps Lock, Num Lock and the group typed for the remote would stay
  // changed here. They are put back as they were when exclusive mode began.
  void save_lock_state() {
    XkbStateRec state{};
    saved_lock_state_ = XkbGetState(display_.get(), XkbUseCoreKbd, &state) == Success;
    saved_locked_modifiers_ = state.locked_mods;
    saved_locked_group_ = state.locked_group;
  }

  void restore_lock_state() {
    if (!saved_lock_state_) return;
    XkbLockModifiers(display_.get(), XkbUseCoreKbd, 0xFF, saved_locked_modifiers_);
    XkbLockGroup(display_.get(), XkbUseCoreKbd, saved_locked_group_);
    saved_lock_state_ = false;
  }

  std::uint64_t lock_requests() const {
    return settings_.session_lock ? settings_.session_lock->state().lock_requests : 0;
  }

  // While exclusive, a screen locker could not take the input: leave when the session locks or is
  // asked to, and when the screen saver comes on (its idle time-out). Each is learnt from an event.
  void check_lock() {
    const bool saver = std::exchange(saver_activated_, false);
    if (!exclusive_.load()) return;
    const char* reason = nullptr;
    if (settings_.session_lock) {
      const SessionLockState state = settings_.session_lock->state();
      if (state.locked) reason = "the session is locked";
      if (state.lock_requests != lock_requests_seen_) reason = "the session was asked to lock";
      lock_requests_seen_ = state.lock_requests;
    }
    if (reason == nullptr && saver) reason = "the screen saver's idle time-out was reached";
    if (reason == nullptr) return;
    log::get(log::kInput)->info("leaving exclusive input: {}", reason);
    leave_exclusive();
  }

  void warp_to_park() {
    batch_pointer_.reset();
    XWarpPointer(display_.get(), None, root_, 0, 0, 0, 0, static_cast<int>(std::lround(park_.x)),
                 static_cast<int>(std::lround(park_.y)));
    XFlush(display_.get());
    tracked_ = clamped({std::round(park_.x), std::round(park_.y)});
  }

  ExclusiveResult grab_failure(int result, const char* device) {
    if (result == AlreadyGrabbed || result == GrabFrozen) return ExclusiveResult::Busy;
    log::get(log::kInput)->warn("exclusive input failed: the {} grab answered {}", device, result);
    return ExclusiveResult::Failed;
  }

  const std::string display_name_;
  const CaptureSettings settings_;
  const int wake_fd_;  // written by `wake`, watched with the display connection
  DisplayHandle display_;
  std::unique_ptr<KeyboardMap> keyboard_;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int pointer_id_ = 0;
  int keyboard_id_ = 0;
  int root_width_ = 0;
  int root_height_ = 0;
  bool has_screen_saver_ = false;
  std::vector<unsigned char> button_map_;
  std::atomic<std::thread::id> thread_;
  std::atomic<bool> exclusive_{false};
  std::atomic<bool> leave_requested_{false};
  bool cursor_hidden_ = false;
  bool saved_lock_state_ = false;
  unsigned saved_locked_modifiers_ = 0;
  unsigned saved_locked_group_ = 0;
  int saver_event_ = 0;            // the screen saver extension's first event code
  bool saver_activated_ = false;    // the screen saver came on since the last pass
  std::uint64_t lock_requests_seen_ = 0;
  PhysicalPoint park_;
  PhysicalPoint tracked_;
  bool warped_batch_ = false;        // the batch being handled was put back after a warp
  std::optional<PhysicalPoint> batch_pointer_;  // the pointer after the batch, asked for it
  std::ptrdiff_t in_batch_ = -1;     // the index of the event being handled in its batch
  std::ptrdiff_t last_motion_ = -1;  // and that of the batch's last move
  std::unordered_map<int, SourceAxes> sources_;
  std::set<std::uint16_t> held_keys_;
  std::map<unsigned, std::uint16_t> pressed_;  // keycode -> virtual key it was pressed as
  std::set<unsigned> exclusive_keys_;          // pressed while exclusive and still down
  std::set<unsigned> lingering_keys_;          // those, after exclusive mode ended
  std::set<unsigned> exclusive_buttons_;       // buttons pressed while exclusive and still down
  std::set<unsigned> lingering_buttons_;       // those, after exclusive mode ended: the pointer stays grabbed
  std::map<unsigned, int> key_sources_;         // keycode -> the device that pressed it last
  std::set<unsigned> own_releases_;             // released at the return on their device: one event to skip
  std::optional<unsigned long> grab_ended_at_;  // the serial of the last keyboard ungrab
  std::unique_ptr<HeldKeyRepeat> held_repeat_;
  std::unique_ptr<DeviceKeys> device_keys_;
};

}  // namespace

std::unique_ptr<InputCapture> make_x11_input_capture(std::string display_name, CaptureSettings settings) {
  return std::make_unique<X11InputCapture>(std::move(display_name), std::move(settings));
}

}  // namespace velto::platform::x11
