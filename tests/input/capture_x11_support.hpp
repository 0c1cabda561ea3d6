// Helpers of the capture and cursor tests: a shared Xvfb whose framebuffer the test can read (to
// see the software cursor), a second X client that plays the user's devices through XTest, and an
// observer window standing for another program.
#pragma once

// Include after GoogleTest and the Velto headers: the X headers define None, Bool, Status ...
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/input_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace velto::test {

// Records every event; runs the tasks posted to it on the capture thread at the next tick.
class RecordingSink final : public platform::CaptureSink {
 public:
  platform::Verdict on_event(const platform::CapturedEvent& event) override {
    if (on_each_) on_each_(event);
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    return platform::Verdict::Swallow;
  }
  // Runs on the capture thread for each event before it is recorded (as a controller would act on
  // it there). Set it while the capture thread is held or before it starts.
  void set_on_each(std::function<void(const platform::CapturedEvent&)> on_each) { on_each_ = std::move(on_each); }
  void on_tick() override {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  std::vector<platform::CapturedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::CapturedEvent> events_;
  std::deque<std::function<void()>> tasks_;
  std::function<void(const platform::CapturedEvent&)> on_each_;
};

// Holds the capture thread in its sink from construction until `release` (or the end of the hold),
// so that the events made meanwhile are read in one batch.
class CaptureHold {
 public:
  CaptureHold(RecordingSink& sink, platform::InputCapture& capture) : go_(release_.get_future().share()) {
    auto held = std::make_shared<std::promise<void>>();
    auto is_held = held->get_future();
    sink.post([held, go = go_] {
      held->set_value();
      go.wait();
    });
    capture.wake();
    is_held.wait();
  }
  ~CaptureHold() { release(); }
  CaptureHold(const CaptureHold&) = delete;
  CaptureHold& operator=(const CaptureHold&) = delete;
  void release() {
    if (std::exchange(released_, true)) return;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> go_;
  bool released_ = false;
};

// The capture thread, running until the fixture ends.
class CaptureThread {
 public:
  CaptureThread(platform::InputCapture& capture, platform::CaptureSink& sink) {
    std::promise<velto::Status> ready;
    auto report = ready.get_future();
    thread_ = std::thread([&capture, &sink, this, promise = std::move(ready)]() mutable {
      capture.run(sink, stop_, [&](const velto::Status& status) { promise.set_value(status); });
      returned_ = true;
    });
    if (report.wait_for(std::chrono::seconds(5)) == std::future_status::ready) status_ = report.get();
  }
  ~CaptureThread() {
    stop_ = true;
    thread_.join();
  }
  const std::optional<velto::Status>& status() const { return status_; }
  // Whether run has returned on its own (the stop flag is only set by the destructor).
  bool returned() const { return returned_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> returned_{false};
  std::thread thread_;
  std::optional<velto::Status> status_;
};


// Test suites sharing one Xvfb whose screen is also an XWD file, to see the software cursor.
class FramebufferXvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    framebuffer_ = new TempDir();
    server_ = new Xvfb(3840, 1080, framebuffer_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete framebuffer_;
    framebuffer_ = nullptr;
  }

  // Pixels that are not black in the 48x48 box whose top-left corner is (x - 8, y - 8).
  static int lit_pixels_near(int x, int y) {
    std::ifstream file(server_->framebuffer_file(), std::ios::binary);
    std::vector<unsigned char> header(100);
    if (!file.read(reinterpret_cast<char*>(header.data()), 100)) return -1;
    auto field = [&](int index) {
      const unsigned char* p = header.data() + index * 4;
      return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    };
    const std::uint32_t header_size = field(0), bytes_per_line = field(12), colours = field(19);
    const std::streamoff pixels = header_size + colours * 12;
    const int width = server_->width(), height = server_->height();
    int lit = 0;
    for (int row = std::max(0, y - 8); row < std::min(height, y + 40); ++row) {
      std::vector<std::uint32_t> line(48);
      const int left = std::max(0, x - 8);
      const int count = std::min(48, width - left);
      file.seekg(pixels + static_cast<std::streamoff>(row) * bytes_per_line + left * 4);
      if (!file.read(reinterpret_cast<char*>(line.data()), count * 4)) return -1;
      for (int i = 0; i < count; ++i) lit += (line[static_cast<std::size_t>(i)] & 0xffffff) != 0 ? 1 : 0;
    }
    return lit;
  }

  static inline TempDir* framebuffer_ = nullptr;
  static inline Xvfb* server_ = nullptr;
};

// Polls `done` every 2 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The user's mouse and keyboard, played through XTest from a connection of its own.
class FakeDevices {
 public:
  explicit FakeDevices(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~FakeDevices() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  FakeDevices(const FakeDevices&) = delete;
  FakeDevices& operator=(const FakeDevices&) = delete;

  Display* display() const { return display_; }
  void move_by(int dx, int dy) { done(XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime)); }
  void button(unsigned button, bool down) { done(XTestFakeButtonEvent(display_, button, down, CurrentTime)); }
  void key(unsigned keycode, bool down) { done(XTestFakeKeyEvent(display_, keycode, down, CurrentTime)); }
  void tap(unsigned keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }
  // Puts the pointer somewhere to start from; this is setup, not input (a warp makes no raw event).
  void place_pointer(int x, int y) {
    XWarpPointer(display_, None, XDefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

 private:
  void done(int) { XSync(display_, False); }
  Display* display_;
};

// Another program: a full-screen window with a visible cursor that takes the keyboard focus and
// counts the pointer and key events it is given.
class ObserverWindow {
 public:
  explicit ObserverWindow(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    const int screen = XDefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = XBlackPixel(display_, screen);
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    attributes.cursor = XCreateFontCursor(display_, XC_left_ptr);
    window_ = XCreateWindow(display_, XDefaultRootWindow(display_), 0, 0,
                            static_cast<unsigned>(XDisplayWidth(display_, screen)),
                            static_cast<unsigned>(XDisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            nullptr, CWOverrideRedirect | CWBackPixel | CWEventMask | CWCursor, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~ObserverWindow() { XCloseDisplay(display_); }
  ObserverWindow(const ObserverWindow&) = delete;
  ObserverWindow& operator=(const ObserverWindow&) = delete;

  // Pointer and key events received so far (after a round trip, so nothing is still on its way).
  int input_events() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case MotionNotify:
        case ButtonPress:
        case ButtonRelease:
        case KeyPress:
        case KeyRelease:
          ++count_;
          break;
        default:
          break;
      }
    }
    return count_;
  }

 private:
  Display* display_;
  Window window_ = 0;
  int count_ = 0;
};

}  // namespace velto::test
