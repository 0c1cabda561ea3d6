#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/xdnd_peer.hpp"

#include <poll.h>

#include <array>
#include <future>

#include "windows_drag/x11_xdnd.hpp"

namespace velto::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

using windows_drag::send_xdnd_message;

void wait_readable(Display* d, int ms) {
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  poll(&fd, 1, ms);
}

Window aware_window_under(Display* d, int x, int y) {
  const Window root = DefaultRootWindow(d);
  const Atom aware = atom(d, "XdndAware");
  Window w = root;
  for (int depth = 0; depth < 16; ++depth) {
    int wx = 0, wy = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, root, w, x, y, &wx, &wy, &child)) return None;
    if (w != root) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data);
      if (data != nullptr) XFree(data);
      if (count == 1) return w;
    }
    if (child == None) return None;
    w = child;
  }
  return None;
}

}  // namespace

XdndSourceResult XdndTestSource::drag(const std::string& uri_list, int x, int y, std::chrono::milliseconds limit) {
  XdndSourceResult result;
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return result;
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PropertyChangeMask;
  const Window source = XCreateWindow(d, root, -50, -50, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                      CWOverrideRedirect | CWEventMask, &attributes);
  const Atom uri = atom(d, "text/uri-list"), selection = atom(d, "XdndSelection");
  const std::array<Atom, 4> types{atom(d, "text/plain"), atom(d, "UTF8_STRING"), atom(d, "STRING"), uri};
  XChangeProperty(d, source, atom(d, "XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(types.data()), static_cast<int>(types.size()));
  XEvent event;
  XChangeProperty(d, source, atom(d, "TEST_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(d, False);
  Time time = CurrentTime;
  for (auto end = Clock::now() + 1s; Clock::now() < end && time == CurrentTime;) {
    if (XCheckTypedWindowEvent(d, source, PropertyNotify, &event)) time = event.xproperty.time;
    else wait_readable(d, 10);
  }
  XSetSelectionOwner(d, selection, source, time);

  const Window target = aware_window_under(d, x, y);
  result.found_target = target != None;
  if (target != None) {
    send_xdnd_message(d, target, atom(d, "XdndEnter"), {static_cast<long>(source), (5L << 24) | 1, 0, 0, 0});
    const auto end = Clock::now() + limit;
    auto next_position = Clock::now();
    while (Clock::now() < end) {
      if (!result.status_seen && Clock::now() >= next_position) {
        send_xdnd_message(d, target, atom(d, "XdndPosition"),
             {static_cast<long>(source), 0, (static_cast<long>(x) << 16) | y, static_cast<long>(time),
              static_cast<long>(atom(d, "XdndActionCopy"))});
        next_position = Clock::now() + 50ms;
      }
      while (XPending(d) > 0) {
        XNextEvent(d, &event);
        if (event.type == ClientMessage && event.xclient.message_type == atom(d, "XdndStatus")) {
          result.status_seen = true;
          result.accepted = (event.xclient.data.l[1] & 1) != 0;
        } else if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& request = event.xselectionrequest;
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = request.requestor;
          reply.xselection.selection = request.selection;
          reply.xselection.target = request.target;
          reply.xselection.time = request.time;
          reply.xselection.property = None;
          if (request.target == uri) {
            XChangeProperty(d, request.requestor, request.property, uri, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
            reply.xselection.property = request.property;
            result.list_served = true;
          }
          XSendEvent(d, request.requestor, False, NoEventMask, &reply);
          XFlush(d);
        }
      }
      Window r = None, c = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
      if (result.status_seen && (mask & Button1Mask) == 0) {
        result.ended_by_release = true;
        break;
      }
      wait_readable(d, 10);
    }
    send_xdnd_message(d, target, atom(d, "XdndLeave"), {static_cast<long>(source), 0, 0, 0, 0});
  }
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  return result;
}

XdndTestTarget::XdndTestTarget(std::string display, int x, int y, int width, int height,
                               std::function<void(const std::string&)> on_list)
    : display_(std::move(display)), on_list_(std::move(on_list)) {
  thread_ = std::jthread([this, x, y, width, height](std::stop_token stop) { run(stop, x, y, width, height); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 5s, [&] { return ready_; });
}

XdndTestTarget::~XdndTestTarget() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

XdndTargetRecord XdndTestTarget::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool XdndTestTarget::wait_for_end(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return record_.uri_list || record_.refused || record_.left; });
}

void XdndTestTarget::run(std::stop_token stop, int x, int y, int width, int height) {
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &attributes);
  const unsigned long version = 5;
  XChangeProperty(d, w, atom(d, "XdndAware"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&version), 1);
  XMapRaised(d, w);
  XSync(d, False);
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();

  const Atom property = atom(d, "TEST_DROP");
  Window source = None;
  XEvent event;
  while (!stop.stop_requested()) {
    while (XPending(d) > 0) {
      XNextEvent(d, &event);
      if (event.type == ClientMessage) {
        const auto& l = event.xclient.data.l;
        const Atom type = event.xclient.message_type;
        if (type == atom(d, "XdndEnter")) {
          source = static_cast<Window>(l[0]);
          std::lock_guard lock(mutex_);
          record_.entered = true;
        } else if (type == atom(d, "XdndPosition")) {
          send_xdnd_message(d, static_cast<Window>(l[0]), atom(d, "XdndStatus"),
               {static_cast<long>(w), 1, 0, 0, static_cast<long>(atom(d, "XdndActionCopy"))});
        } else if (type == atom(d, "XdndLeave")) {
          {
            std::lock_guard lock(mutex_);
            record_.left = true;
          }
          changed_.notify_all();
        } else if (type == atom(d, "XdndDrop")) {
          {
            std::lock_guard lock(mutex_);
            record_.dropped = true;
          }
          XConvertSelection(d, atom(d, "XdndSelection"), atom(d, "text/uri-list"), property, w,
                            static_cast<Time>(l[2]));
          XFlush(d);
        }
      } else if (event.type == SelectionNotify) {
        std::optional<std::string> list;
        if (event.xselection.property != None) {
          Atom type = None;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
          if (data != nullptr) {
            list = std::string(reinterpret_cast<const char*>(data), count);
            XFree(data);
          }
        }
        if (list && on_list_) on_list_(*list);
        send_xdnd_message(d, source, atom(d, "XdndFinished"), {static_cast<long>(w), list ? 1L : 0L, 0, 0, 0});
        {
          std::lock_guard lock(mutex_);
          record_.uri_list = list;
          record_.refused = !list;
        }
        changed_.notify_all();
      }
    }
    wait_readable(d, 20);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace velto::test
