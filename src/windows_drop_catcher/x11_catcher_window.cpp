/*
 * Runs an X11 drop target on a thread with its own display connection and turns the XDND messages
 * it receives into calls on the catcher. Other threads never touch that connection: they queue
 * show and hide commands and wake the thread through an eventfd, which it polls beside the X
 * socket. Input injection goes through a separate injector that several threads may use, so a
 * mutex guards it. A drag passes through enter, position, then leave or drop, and the enter
 * message decides whether later steps fetch a file list.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include "windows_drop_catcher/x11_catcher_window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "platform/input_injection.hpp"
#include "platform/x11/x11_error.hpp"
#include "windows_drag/uri_list.hpp"
#include "windows_drag/x11_xdnd.hpp"

namespace velto::drop_catcher {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kDropCatcher); }

constexpr std::uint16_t kEscapeKey = 27;

// The coordinates and nudge matter for show only; a hide ignores them.
struct Command {
  enum Kind { show, hide } kind = hide;
  std::int32_t x = 0, y = 0;
  bool nudge = false;
};

}  // namespace

class X11CatcherWindow final : public CatcherWindow {
 public:
  X11CatcherWindow(EdgeDropCatcher& catcher, std::string display_name,
                   std::unique_ptr<platform::InputInjector> injector)
      : catcher_(catcher),
        display_name_(std::move(display_name)),
        injector_(std::move(injector)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11CatcherWindow() override {
    // Detaching comes first so the catcher stops posting to an object that is going away. The stop
    // request must precede the wake, because the loop checks for it only after poll returns. The
    // eventfd is closed last, once the thread no longer polls it.
    catcher_.attach_window(nullptr);
    thread_.request_stop();
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Status start() {
    std::promise<Status> ready;
    auto started = ready.get_future();
    // Capturing the promise by reference works because start() waits for the result before its
    // frame ends.
    thread_ = std::jthread([this, &ready](std::stop_token stop) { run(stop, ready); });
    Status status = started.get();
    if (!status) {
      thread_.join();
      return status;
    }
    catcher_.attach_window(this);
    logger()->info("edge catcher: ready");
    return success();
  }

  void post_show(std::int32_t x, std::int32_t y, bool nudge) override { post({Command::show, x, y, nudge}); }
  void post_hide() override { post({Command::hide, 0, 0, false}); }

  void cancel_local_drag() override {
    // One lock spans all three injections, so a nudge or release from another thread cannot fall
    // between them.
    std::lock_guard lock(injector_mutex_);
    injector_->key(kEscapeKey, true);
    injector_->key(kEscapeKey, false);
    injector_->button(platform::MouseButton::Left, false);
  }
  void release_left_button() override {
    std::lock_guard lock(injector_mutex_);
    injector_->button(platform::MouseButton::Left, false);
  }

 private:
  void post(Command command) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(command);
    }
    wake();
  }
  // An eventfd adds up its writes, so several wakes may reach the loop as one; that is why each
  // pass empties the whole queue.
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

  void run(std::stop_token stop, std::promise<Status>& ready) {
    // Xlib's default handler ends the process on a protocol error, which a drag source whose
    // window has vanished can cause.
    platform::x11::install_error_handler();
    platform::x11::DisplayHandle display = platform::x11::open_display(display_name_);
    // Without the eventfd the loop's unlimited poll could not be woken for commands or the stop
    // request, so this counts as a failed start.
    if (!display || wake_fd_ < 0) {
      logger()->warn("edge catcher: cannot open the display");
      ready.set_value(fail("edge catcher: cannot open the display"));
      return;
    }
    Display* d = display.get();
    d_ = d;
    atoms_.emplace(d);
    property_ = XInternAtom(d, "VELTO_EDGE_DROP", False);

    const int screen = DefaultScreen(d);
    XColor colour{};
    // Multiplying by 257 stretches 8 bits to X's 16-bit channels: 255 becomes 65535, and the red
    // part 48 becomes 12336.
    colour.red = static_cast<unsigned short>(((kCatcherColour >> 16) & 0xff) * 257);
    colour.green = static_cast<unsigned short>(((kCatcherColour >> 8) & 0xff) * 257);
    colour.blue = static_cast<unsigned short>((kCatcherColour & 0xff) * 257);
    XAllocColor(d, DefaultColormap(d, screen), &colour);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager from placing or decorating the window. It starts
    // unmapped and off-screen until a show command arrives.
    attributes.override_redirect = True;
    attributes.background_pixel = colour.pixel;
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, RootWindow(d, screen), -10000, -10000, kCatcherWidth, kCatcherHeight, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    if (window_ == None) {
      logger()->warn("edge catcher: CreateWindowExW failed");
      ready.set_value(fail("edge catcher: window creation failed"));
      return;
    }
    XStoreName(d, window_, "VeltoEdgeDropCatcher");
    // Xlib takes format-32 property data as an array of longs, even where a long is 64 bits wide,
    // hence the type. Drag sources look for this property before they send any XDND message.
    const unsigned long version = windows_drag::kXdndVersion;
    XChangeProperty(d, window_, atoms_->aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XSync(d, False);
    ready.set_value(success());

    while (!stop.stop_requested() && !platform::x11::connection_lost(d)) {
      // Commands run before XPending because their XSync can pull events into Xlib's own queue,
      // where poll on the socket would not see them. A command posted after this call leaves the
      // eventfd readable, so the poll below returns at once.
      run_commands();
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == ClientMessage && event.xclient.window == window_) on_message(event.xclient);
      }
      // Commands and the stop request come with a wake, and a lost connection reads as readable:
      // nothing needs a time-out.
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = read(wake_fd_, &count, sizeof count);
      }
    }
    XDestroyWindow(d, window_);
    XFlush(d);
    d_ = nullptr;
  }

  void run_commands() {
    std::deque<Command> commands;
    {
      // Swapping the queue out keeps posting threads from waiting on X round trips.
      std::lock_guard lock(queue_mutex_);
      commands.swap(queue_);
    }
    for (const Command& command : commands) {
      if (command.kind == Command::show) {
        // Centres the window on the point: for (1919, 500) the top-left corner is (1901, 390).
        XMoveResizeWindow(d_, window_, command.x - kCatcherWidth / 2, command.y - kCatcherHeight / 2, kCatcherWidth,
                          kCatcherHeight);
        XMapRaised(d_, window_);
        // The injector does not share this connection, so the mapping must have reached the server
        // before the pointer moves; otherwise the nudge could happen with no window under it.
        XSync(d_, False);
        if (command.nudge) {
          std::lock_guard lock(injector_mutex_);
          injector_->move_relative(1, 0);
          injector_->move_relative(-1, 0);
        }
      } else {
        XUnmapWindow(d_, window_);
        XFlush(d_);
      }
    }
  }

  // Handles one XDND message. Calls into the catcher are made with no lock held, since it may post
  // commands or inject input from inside them.
  void on_message(const XClientMessageEvent& message) {
    const auto& data = message.data.l;
    const auto source = static_cast<Window>(data[0]);
    if (message.message_type == atoms_->enter) {
      source_ = source;
      positioned_ = false;
      offers_uri_list_ = false;
      // Bit 0 set means the source offers more than three types and lists them in a property on
      // its window; otherwise up to three are in data[2] to data[4].
      if (data[1] & 1) {
        for (Atom type : source_types(source)) offers_uri_list_ = offers_uri_list_ || type == atoms_->uri_list;
      } else {
        for (int i = 2; i < 5; ++i)
          offers_uri_list_ = offers_uri_list_ || static_cast<Atom>(data[i]) == atoms_->uri_list;
      }
    } else if (message.message_type == atoms_->position) {
      // A position from a source that sent no enter starts a new drag with no known types, so it
      // is reported without files.
      if (source != source_) {
        source_ = source;
        offers_uri_list_ = false;
        positioned_ = false;
      }
      const bool first = !positioned_;
      positioned_ = true;
      std::vector<std::string> files;
      // Only the first position fetches the list, as the conversion can block for up to two
      // seconds. The timestamp is in data[3] here but in data[2] of a drop.
      if (first && offers_uri_list_) files = read_uri_list(static_cast<Time>(data[3]));
      // A zero in the second value refuses the drop. The reply goes out before the catcher is
      // told, so the source has its answer before any cancelling input.
      send(source, atoms_->status, {static_cast<long>(window_), 0, 0, 0, 0});
      if (first) catcher_.drag_enter(files);
    } else if (message.message_type == atoms_->leave) {
      source_ = None;
      catcher_.drag_leave();
    } else if (message.message_type == atoms_->drop) {
      std::vector<std::string> files;
      if (offers_uri_list_) files = read_uri_list(static_cast<Time>(data[2]));
      catcher_.drop(files);
      send(source, atoms_->finished,
           {static_cast<long>(window_), files.empty() ? 0L : 1L,
            files.empty() ? 0L : static_cast<long>(atoms_->action_copy), 0, 0});
      source_ = None;
    }
  }

  // Reads at most 64 atoms. A failed read or a property of another type or format gives an empty
  // list, which then counts as offering no files.
  std::vector<Atom> source_types(Window source) {
    std::vector<Atom> types;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, source, atoms_->type_list, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) types.push_back(static_cast<Atom>(atoms[i]));
    }
    if (data != nullptr) XFree(data);
    return types;
  }

  // Converts the drag's selection to text/uri-list and parses the local files out of it.
  std::vector<std::string> read_uri_list(Time time) {
    // Clears any earlier answer so that old data cannot be taken for this drag's.
    XDeleteProperty(d_, window_, property_);
    XConvertSelection(d_, atoms_->selection, atoms_->uri_list, property_, window_, time);
    XFlush(d_);
    const auto end = Clock::now() + 2s;
    XEvent event;
    while (Clock::now() < end) {
      // Takes only the selection's answer and leaves other events queued for the main loop.
      // Commands wait meanwhile. A property of None means the source could not convert; that and a
      // time-out both give no files.
      if (XCheckTypedWindowEvent(d_, window_, SelectionNotify, &event)) {
        if (event.xselection.property == None) return {};
        return windows_drag::parse_uri_list(read_property());
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    return {};
  }

  std::string read_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so up to 16 MiB is read, and True deletes the property once
    // it has been read to its end.
    if (XGetWindowProperty(d_, window_, property_, 0, 1 << 22, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
  }

  void send(Window to, Atom type, std::array<long, 5> values) { windows_drag::send_xdnd_message(d_, to, type, values); }


  EdgeDropCatcher& catcher_;
  std::string display_name_;
  std::mutex injector_mutex_;
  std::unique_ptr<platform::InputInjector> injector_;
  int wake_fd_ = -1;
  std::mutex queue_mutex_;
  std::deque<Command> queue_;
  std::jthread thread_;

  // The window thread's own.
  Display* d_ = nullptr;
  Window window_ = None;
  Window source_ = None;
  bool positioned_ = false;
  bool offers_uri_list_ = false;
  // Empty until the thread has a connection to intern the atoms on.
  std::optional<windows_drag::XdndAtoms> atoms_;
  Atom property_ = None;
};

Result<std::shared_ptr<X11CatcherWindow>> start_x11_drop_catcher(EdgeDropCatcher& catcher,
                                                                const std::string& display_name) {
  // The injector is opened first, so its failure leaves no thread behind.
  auto injector = platform::open_input_injector(display_name);
  if (!injector) return fail("edge catcher: " + injector.error());
  auto window = std::make_shared<X11CatcherWindow>(catcher, display_name, std::move(*injector));
  if (Status started = window->start(); !started) return fail(started.error());
  return window;
}

}  // namespace velto::drop_catcher
