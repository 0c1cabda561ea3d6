// Local input capture: the seam that stands where low-level mouse and keyboard hooks would.
// `InputCapture::run` is the body of the capture (hook) thread: it starts watching, gives its
// ready report once, then hands every local event to a `CaptureSink` and ticks it after each batch
// of events, when the sink's next timed work is due, at once after `wake`, and at least every
// `tick_interval`, until the stop flag is set. The sink answers pass or swallow;
// swallowing only takes effect while exclusive mode holds the local input away from every other
// program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "common/result.hpp"
#include "platform/session_lock.hpp"

namespace velto::platform {

// A point in physical pixels of the virtual desktop.
struct PhysicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

// The pointer moved, or was pushed against an edge it rests on. `point` is the hook point: where
// the pointer would be without clamping (past the edge for a push), or, in exclusive mode, the
// park point plus the movement. `dx` and `dy` are the movement itself, in physical pixels.
struct MouseMove {
  PhysicalPoint point;
  double dx = 0;
  double dy = 0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseButtonChange {
  MouseButton button = MouseButton::Left;
  bool down = false;
  bool operator==(const MouseButtonChange&) const = default;
};

// One wheel step: `delta` in 120 units per notch, positive up (vertical) or right (horizontal).
struct MouseWheel {
  std::int32_t delta = 0;
  bool horizontal = false;
  bool operator==(const MouseWheel&) const = default;
};

// A key as a Windows virtual-key code. `system` marks what Windows reports as a system key
// (F10, or any key while Alt is held without Control). `forward` is false for the release of a
// key whose press went to a remote that was already told of the release: the sink only learns
// that the key is up.
struct KeyChange {
  std::uint16_t vk = 0;
  bool down = false;
  bool system = false;
  bool forward = true;
  bool operator==(const KeyChange&) const = default;
};

using CapturedEvent = std::variant<MouseMove, MouseButtonChange, MouseWheel, KeyChange>;

enum class Verdict : std::uint8_t { Pass, Swallow };

// Receives the events on the capture thread, one at a time, in the order they happened.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual Verdict on_event(const CapturedEvent& event) = 0;
  // Called once per pass of the capture loop.
  virtual void on_tick() = 0;
  // Asked before each wait: how soon the sink wants the next tick (timed work is due then). None:
  // only events, `wake` and the tick interval bring the next one.
  virtual std::optional<std::chrono::microseconds> next_tick_within() { return std::nullopt; }
};

enum class ExclusiveResult : std::uint8_t {
  Entered,
  Busy,    // another program holds the input (a button held over a window, a locker): retry later
  Failed,  // not possible at all (not on the capture thread, not running)
};

struct CaptureSettings {
  CaptureSettings() = default;
  explicit CaptureSettings(std::chrono::milliseconds tick) : tick_interval(tick) {}

  // The longest wait between two passes.
  std::chrono::milliseconds tick_interval{20};
  // Exclusive mode ends when the session locks or is asked to lock; none: not watched.
  std::shared_ptr<const SessionLockWatch> session_lock;
  // Where the keys whose auto-repeat is off while they are still held from a remote are recorded,
  // to be turned on again at the next start after a crash; empty: not recorded.
  std::filesystem::path key_repeat_record;
};

// Called once by `run` with success, or with the text that says why capture could not start.
using ReadyReport = std::function<void(const Status&)>;

class InputCapture {
 public:
  virtual ~InputCapture() = default;

  // Blocks on the calling thread until `stop` is set (or at once after a failed start). Exclusive
  // mode is left before it returns. When the connection to the display server is lost, it returns
  // on its own (after its ready report, with the failure, when that was not given yet): capture
  // has then stopped and the caller reports it.
  virtual void run(CaptureSink& sink, const std::atomic<bool>& stop, const ReadyReport& ready) = 0;

  // Exclusive mode, called only on the capture thread (from the sink): every later local event
  // reaches only the sink, the cursor is hidden and parked at `park`, and moves arrive as `park`
  // plus the movement. Entering again while exclusive moves the park point.
  virtual ExclusiveResult enter_exclusive(PhysicalPoint park) = 0;
  // Gives the input back to the local programs and shows the cursor; nothing when not exclusive.
  // From another thread it takes effect within one pass of the loop.
  virtual void leave_exclusive() = 0;
  // Exclusive mode can also end without `leave_exclusive`: the backend gives the input back on its
  // own when the display connection is lost, the session locks or the screen saver's time-out is
  // reached. A sink that holds input for a remote checks this on every tick and returns to local.
  virtual bool exclusive() const = 0;
  // From any thread: the loop makes a pass now (the stop flag or something the sink's tick does
  // was set, or the sink's next timed work moved closer).
  virtual void wake() {}
};

}  // namespace velto::platform
