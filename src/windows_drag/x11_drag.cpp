/*
 * Runs an XDND drag by polling instead of reacting to input events. Each round reads the queued
 * messages, asks the server for the pointer and the Escape key, and lets next_drag_step() decide
 * between going on, cancelling and dropping. While it goes on, the window under the pointer gets
 * enter, position and leave messages; after a drop, the loop serves the selection until the target
 * reports that it has finished. Button queries and injection use handles of their own behind a
 * mutex, and each drag opens its own display connection on the session's thread.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include "windows_drag/x11_drag.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/log.hpp"
#include "platform/input_injection.hpp"
#include "platform/x11/x11_error.hpp"
#include "windows_drag/uri_list.hpp"
#include "windows_drag/x11_xdnd.hpp"

namespace velto::windows_drag {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kWindowsDrag); }


// The XDND version a window announces, 0 when it takes no drops.
int xdnd_version(Display* d, const XdndAtoms& atoms, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) != Success) {
    return 0;
  }
  int version = 0;
  if (data != nullptr && type == XA_ATOM && format == 32 && count == 1) {
    // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits, so the
    // value must be read as one.
    version = static_cast<int>(reinterpret_cast<unsigned long*>(data)[0]);
  }
  if (data != nullptr) XFree(data);
  return version;
}

struct DropTarget {
  Window window = None;
  int version = 0;
};

// The innermost window under the root point that takes XDND drops, walking down from the root.
DropTarget target_under(Display* d, const XdndAtoms& atoms, Window root, int x, int y, Window own) {
  Window w = root;
  // The bound ends the walk even if the window tree keeps changing while it is being read.
  for (int depth = 0; depth < 32; ++depth) {
    int wx = 0, wy = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, root, w, x, y, &wx, &wy, &child)) return {};
    if (w != root && w != own) {
      // The first window on the way down that announces version 3 or later ends the walk, so a
      // top-level window that does so is chosen without looking at its children.
      if (const int version = xdnd_version(d, atoms, w); version >= 3) return {w, version};
    }
    if (child == None) return {};
    w = child;
  }
  return {};
}

// A server timestamp: the time of a property change on our own window.
Time server_time(Display* d, Window w, Atom property) {
  // Appending zero bytes changes nothing but still makes the server send a PropertyNotify with its
  // current time. The window must have PropertyChangeMask selected, or the event never comes and
  // the wait below runs its full second before falling back to CurrentTime.
  XChangeProperty(d, w, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  const auto end = Clock::now() + 1s;
  XEvent event;
  while (Clock::now() < end) {
    if (XCheckTypedWindowEvent(d, w, PropertyNotify, &event)) return event.xproperty.time;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 10);
  }
  return CurrentTime;
}

// Both handles are opened on first use and kept. If opening fails they stay empty, so the next
// call tries again. The mutex is needed because the button is injected both by the callers of the
// drag source and by its drag thread.
class X11DragPlatform final : public DragPlatform {
 public:
  explicit X11DragPlatform(std::string display_name) : display_name_(std::move(display_name)) {}

  bool left_button_down() override {
    std::lock_guard lock(mutex_);
    if (!query_) query_ = platform::x11::open_display(display_name_);
    // An unreachable display counts as "not held", which makes the drag source treat the session's
    // button as synthetic.
    if (!query_) return false;
    Window root_return = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(query_.get(), DefaultRootWindow(query_.get()), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  }

  void inject_left_button(bool down) override {
    std::lock_guard lock(mutex_);
    if (!injector_) {
      auto opened = platform::open_input_injector(display_name_);
      if (!opened) {
        logger()->warn("native drag: input injection is not available: {}", opened.error());
        return;
      }
      injector_ = std::move(*opened);
    }
    injector_->button(platform::MouseButton::Left, down);
  }

  DragOutcome run_drag(DragSession& session, std::chrono::milliseconds file_wait) override;

 private:
  std::string display_name_;
  std::mutex mutex_;
  platform::x11::DisplayHandle query_;
  std::unique_ptr<platform::InputInjector> injector_;
};

// One drag from start to end. It owns the source window but only borrows the display and the
// session, which must both outlive it because the destructor still talks to the display.
class XdndDrag {
 public:
  XdndDrag(Display* d, DragSession& session, std::chrono::milliseconds file_wait)
      : d_(d),
        atoms_(d),
        time_property_(XInternAtom(d, "VELTO_DRAG_TIME", False)),
        session_(session),
        file_wait_(file_wait),
        root_(DefaultRootWindow(d)) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PropertyChangeMask;
    // The window is never mapped. It exists to own the selection and to receive the target's
    // messages, and its event mask is what server_time() relies on.
    source_ = XCreateWindow(d, root_, -100, -100, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    escape_ = XKeysymToKeycode(d, XK_Escape);
  }
  ~XdndDrag() {
    XDestroyWindow(d_, source_);
    XFlush(d_);
  }

  DragOutcome run() {
    // A real timestamp is taken first because the selection is claimed with it, and the same time
    // goes out in the position and drop messages.
    time_ = server_time(d_, source_, time_property_);
    XSetSelectionOwner(d_, atoms_.selection, source_, time_);
    // XSetSelectionOwner reports no failure itself, so ownership has to be read back. Without it,
    // the target's request for the files would go to another client.
    if (XGetSelectionOwner(d_, atoms_.selection) != source_) return DragOutcome::failed;
    while (true) {
      drain_events();
      Window root_return = None, child = None;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d_, root_, &root_return, &child, &x, &y, &wx, &wy, &mask)) return DragOutcome::failed;
      const DragStep step = next_drag_step(session_, escape_down(), (mask & Button1Mask) != 0);
      if (step == DragStep::cancel) {
        leave();
        return DragOutcome::cancelled;
      }
      // A drop waits a little for the answer to the last position.
      const bool answer_due = awaiting_ && Clock::now() - awaiting_since_ < 1s;
      // While an answer is due, a drop step neither drops nor moves on: the loop keeps reading
      // messages, so a status still under way can set accepted_. After one second the drop goes
      // ahead with the last known answer.
      if (step == DragStep::drop && !answer_due) return drop();
      if (step == DragStep::proceed) follow(x, y);
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
  }

 private:
  bool escape_down() {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    // The key map has one bit for each keycode: keycode 9 is byte 1, bit 1. A keycode of 0 means
    // that no key produces Escape, and the test is then false.
    return escape_ != 0 && (keys[escape_ / 8] & (1 << (escape_ % 8))) != 0;
  }

  void follow(int x, int y) {
    const DropTarget under = target_under(d_, atoms_, root_, x, y, source_);
    if (under.window != target_.window) {
      // Must run before target_ is replaced, since it tells the old target that the drag has left.
      // It also clears accepted_ and awaiting_, so one window's answer is not taken for another's.
      leave();
      target_ = under;
      if (target_.window != None) {
        const long version = std::min<long>(target_.version, kXdndVersion);
        // The version sits in the top byte, so 5 becomes 0x05000000. The low bit stays clear
        // because the single offered type fits into the message itself.
        send_xdnd_message(d_, target_.window, atoms_.enter,
                          {static_cast<long>(source_), version << 24, static_cast<long>(atoms_.uri_list), 0, 0});
      }
      // Forces a position message to the new target even if the pointer has not moved, for example
      // when a window opens beneath it.
      last_x_ = last_y_ = -1;
    }
    // Only one position is outstanding at a time. Moves made before the status arrives are not
    // queued; the next round after it sends just the latest point.
    if (target_.window == None || awaiting_ || (x == last_x_ && y == last_y_)) return;
    // The point is packed into one value: x = 300, y = 200 gives 0x012C00C8. The mask keeps a
    // negative y from overwriting the x half.
    send_xdnd_message(d_, target_.window, atoms_.position,
                      {static_cast<long>(source_), 0, (static_cast<long>(x) << 16) | (y & 0xffff),
                       static_cast<long>(time_), static_cast<long>(atoms_.action_copy)});
    last_x_ = x;
    last_y_ = y;
    awaiting_ = true;
    awaiting_since_ = Clock::now();
  }

  void leave() {
    if (target_.window != None)
      send_xdnd_message(d_, target_.window, atoms_.leave, {static_cast<long>(source_), 0, 0, 0, 0});
    target_ = {};
    accepted_ = awaiting_ = false;
  }

  DragOutcome drop() {
    // Without a target that has accepted, there is nobody to drop on, and the drag counts as
    // cancelled rather than failed.
    if (target_.window == None || !accepted_) {
      leave();
      return DragOutcome::cancelled;
    }
    send_xdnd_message(d_, target_.window, atoms_.drop, {static_cast<long>(source_), 0, static_cast<long>(time_), 0, 0});
    // The target asks for the list (served once the files are complete) and then says it is done.
    auto deadline = Clock::now() + file_wait_ + 5s;
    while (!finished_ && Clock::now() < deadline) {
      // Answering a request may itself have taken up to file_wait_, so the target gets the full
      // time again to read the list and report back.
      if (drain_events()) deadline = Clock::now() + file_wait_ + 5s;
      if (session_.cancelled.load()) {
        leave();
        return DragOutcome::cancelled;
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    if (!finished_) leave();
    // A target that finishes without having been given the list took no files, so that counts as
    // failed.
    return finished_ && list_served_ ? DragOutcome::dropped : DragOutcome::failed;
  }

  // Handles what is queued; true when a selection request was answered.
  bool drain_events() {
    bool served = false;
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == ClientMessage && event.xclient.window == source_) {
        const auto& data = event.xclient.data.l;
        // A late message from a window the pointer has already left must not change the state of
        // the current target.
        if (static_cast<Window>(data[0]) != target_.window) continue;
        if (event.xclient.message_type == atoms_.status) {
          accepted_ = (data[1] & 1) != 0;
          awaiting_ = false;
        } else if (event.xclient.message_type == atoms_.finished) {
          finished_ = true;
        }
      } else if (event.type == SelectionRequest) {
        serve(event.xselectionrequest);
        served = true;
      }
    }
    return served;
  }

  void serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // None tells the requestor that it was refused. It stays that way unless a branch below has
    // written the data, so unknown targets and other selections still get a reply and need not
    // wait for a timeout.
    reply.xselection.property = None;
    // Old clients may send no property, and the convention is then to use the target atom as the
    // property name.
    const Atom property = request.property == None ? request.target : request.property;
    if (request.selection == atoms_.selection && request.target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.uri_list};
      XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    } else if (request.selection == atoms_.selection && request.target == atoms_.uri_list) {
      // The drag loop stands still during this wait, so no messages are read or sent until it
      // returns.
      if (session_.wait_until_all_complete(file_wait_)) {
        const std::string list = uri_list_of(session_.paths());
        XChangeProperty(d_, request.requestor, property, atoms_.uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.xselection.property = property;
        list_served_ = true;
      } else {
        logger()->warn("native drag: files not complete, refusing the drop target's request");
      }
    }
    // Sent after the property is written, because the requestor reads the property as soon as this
    // event arrives.
    XSendEvent(d_, request.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_;
  XdndAtoms atoms_;
  Atom time_property_;
  DragSession& session_;
  std::chrono::milliseconds file_wait_;
  Window root_;
  Window source_ = None;
  KeyCode escape_ = 0;
  Time time_ = CurrentTime;
  DropTarget target_;
  bool accepted_ = false;
  bool awaiting_ = false;
  bool finished_ = false;
  bool list_served_ = false;
  Clock::time_point awaiting_since_{};
  int last_x_ = -1, last_y_ = -1;
};

DragOutcome X11DragPlatform::run_drag(DragSession& session, std::chrono::milliseconds file_wait) {
  // Other clients' windows can vanish between two calls, and Xlib's default handler ends the
  // process on the resulting error.
  platform::x11::install_error_handler();
  platform::x11::DisplayHandle display = platform::x11::open_display(display_name_);
  if (!display) {
    logger()->warn("native drag: cannot open the display");
    return DragOutcome::failed;
  }
  // Declared after the display handle, so it is destroyed first and can still remove its window.
  XdndDrag drag(display.get(), session, file_wait);
  return drag.run();
}

}  // namespace

std::unique_ptr<DragPlatform> make_x11_drag_platform(const std::string& display_name) {
  return std::make_unique<X11DragPlatform>(display_name);
}

}  // namespace velto::windows_drag
