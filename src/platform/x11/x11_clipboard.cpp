#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

#include "platform/x11/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/large_buffer.hpp"
#include "common/log.hpp"
#include "platform/x11/x11_error.hpp"

namespace velto::platform::x11 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

Failure unknown(const std::string& step) { return fail(std::string(kClipboardUnknownPrefix) + step); }

// UTF-8 to Latin-1 for STRING; characters outside Latin-1 become '?'.
Bytes latin1_of(std::string_view utf8) {
  Bytes out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (i + length > utf8.size()) length = utf8.size() - i;
    if (length == 2) {
      const unsigned code = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
      out.push_back(code < 0x100 ? static_cast<std::uint8_t>(code) : '?');
    } else {
      out.push_back(length == 1 && c < 0x80 ? c : '?');
    }
    i += length;
  }
  return out;
}

std::string utf8_of_latin1(const Bytes& latin1) {
  std::string out;
  for (std::uint8_t c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// What we serve while we own CLIPBOARD: bytes per target, and the source we read back ourselves.
struct OwnedContent {
  std::map<Atom, std::pair<Atom, std::shared_ptr<const Bytes>>> targets;  // target -> (type, bytes)
  std::optional<std::string> text;
  std::shared_ptr<const RgbaImage> image;
  Time time = CurrentTime;
};

// An INCR transfer to another client, fed a chunk at each deletion of its property.
struct OutgoingTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  SteadyTime last_activity;
};

class X11Clipboard final : public ClipboardFacility {
 public:
  X11Clipboard(std::string display_name, X11ClipboardSettings settings)
      : settings_(settings), display_name_(std::move(display_name)) {
    if (!connect()) return;
    opened_ = true;
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // From here on only the thread touches the connection.
    thread_ = std::jthread([this](std::stop_token token) { run(token); });
  }

  ~X11Clipboard() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      wake();
      thread_.join();
    }
    disconnect();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  ClipboardOffer offered() override {
    return call<ClipboardOffer>([this]() -> Result<ClipboardOffer> { return offer_now(); }).value_or({});
  }

  Result<std::string> read_text() override {
    return call<std::string>([this]() -> Result<std::string> {
      if (owned_ && owns_selection()) {
        if (owned_->text) return *owned_->text;
        return fail(std::string(kClipboardNotAvailable));
      }
      const auto offer = target_list();
      auto offers = [&](Atom target) { return !offer || std::find(offer->begin(), offer->end(), target) != offer->end(); };
      for (Atom target : {utf8_, text_plain_, XA_STRING}) {
        if (!offers(target)) continue;
        Atom type = None;
        auto bytes = convert(target, &type);
        if (!bytes && bytes.error() != kClipboardNotAvailable) return bytes.failure();
        // An owner may answer any target with its one format (xclip does): only text is text.
        if (!bytes) continue;
        if (type == utf8_ || type == text_plain_) return std::string(bytes->begin(), bytes->end());
        if (type == XA_STRING) return utf8_of_latin1(*bytes);
      }
      return fail(std::string(kClipboardNotAvailable));
    });
  }

  Status write_text(std::string_view text) override {
    auto shared = std::make_shared<const Bytes>(text.begin(), text.end());
    auto latin1 = std::make_shared<const Bytes>(latin1_of(text));
    return own([this, shared, latin1, text = std::string(text)] {
      OwnedContent content;
      content.targets[utf8_] = {utf8_, shared};
      content.targets[text_plain_] = {text_plain_, shared};
      content.targets[text_] = {utf8_, shared};
      content.targets[XA_STRING] = {XA_STRING, latin1};
      content.text = text;
      return content;
    });
  }

  Result<RgbaImage> read_image() override {
    // The clipboard thread only fetches: the copy of an image of ours and the decoding of another
    // owner's happen here, while that thread goes on serving other programs.
    struct Fetched {
      std::shared_ptr<const RgbaImage> ours;
      Bytes png;
    };
    auto fetched = call<Fetched>([this]() -> Result<Fetched> {
      if (owned_ && owns_selection()) {
        if (owned_->image) return Fetched{owned_->image, {}};
        return fail(std::string(kClipboardNotAvailable));
      }
      auto bytes = convert(png_);
      if (!bytes) return bytes.failure();
      return Fetched{nullptr, std::move(*bytes)};
    });
    if (!fetched) return fetched.failure();
    if (const auto& ours = fetched->ours) {
      RgbaImage copy{ours->width, ours->height, make_large<Bytes>(ours->rgba.size())};
      std::memcpy(copy.rgba.data(), ours->rgba.data(), ours->rgba.size());
      return copy;
    }
    auto image = decode_png(fetched->png);
    if (!image) return fail(std::string(kClipboardConversionFailure));
    return image;
  }

  Status write_image(RgbaImage image) override {
    // The bitmap is made beside the PNG, which takes most of the time.
    auto bmp_made = std::async(std::launch::async, [&image] { return std::make_shared<const Bytes>(encode_bmp_file(image)); });
    // A PNG that a reader like ours could not take is made again, smaller.
    auto png = encode_png(image, PngSettings{.level = 1, .max_bytes = settings_.max_read_bytes});
    auto bmp = bmp_made.get();
    if (!png) return fail(std::string(kClipboardConversionFailure));
    auto png_bytes = std::make_shared<const Bytes>(std::move(*png));
    auto owned_image = std::make_shared<const RgbaImage>(std::move(image));
    return own([this, png_bytes, bmp, owned_image] {
      OwnedContent content;
      content.targets[png_] = {png_, png_bytes};
      content.targets[bmp_] = {bmp_, bmp};
      content.targets[x_bmp_] = {x_bmp_, bmp};
      content.image = owned_image;
      return content;
    });
  }

  Result<Bytes> read_bitmap(std::size_t max_bytes) override {
    return call<Bytes>([this, max_bytes]() -> Result<Bytes> {
      Result<Bytes> file = fail(std::string(kClipboardNotAvailable));
      if (owned_ && owns_selection()) {
        auto found = owned_->targets.find(bmp_);
        if (found == owned_->targets.end()) return fail(std::string(kClipboardNotAvailable));
        file = *found->second.second;
      } else {
        file = convert(bmp_);
        if (!file && file.error() == kClipboardNotAvailable) file = convert(x_bmp_);
        if (!file) return file.failure();
      }
      auto dib = dib_of_bmp_file(*file);
      if (!dib) return fail(std::string(kClipboardConversionFailure));
      if (dib->size() > max_bytes) return unknown("the bitmap is larger than " + std::to_string(max_bytes) + " bytes");
      return Bytes(dib->begin(), dib->end());
    });
  }

  // Without XFixes no change is reported, so every read reads again.
  std::uint64_t generation() override { return has_fixes_ ? generation_.load() : generation_.fetch_add(1) + 1; }
  bool reports_changes() const override { return has_fixes_; }

 private:
  // Opens the connection and its window; false (no connection kept) when the display cannot be opened.
  bool connect() {
    display_ = open_display(display_name_).release();
    if (display_ == nullptr) return false;
    window_ = XCreateWindow(display_, XDefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, InputOnly, nullptr, 0, nullptr);
    XSelectInput(display_, window_, PropertyChangeMask);
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    text_plain_ = atom("text/plain;charset=utf-8");
    png_ = atom("image/png");
    bmp_ = atom("image/bmp");
    x_bmp_ = atom("image/x-bmp");
    property_ = atom("VELTO_CLIPBOARD");
    stamp_ = atom("VELTO_CLIPBOARD_TIME");
    int error_base = 0;
    has_fixes_ = XFixesQueryExtension(display_, &fixes_event_base_, &error_base) != 0;
    if (has_fixes_) {
      XFixesSelectSelectionInput(display_, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    long max_request = XExtendedMaxRequestSize(display_);
    if (max_request == 0) max_request = XMaxRequestSize(display_);
    chunk_bytes_ = std::min<std::size_t>(settings_.incr_threshold, static_cast<std::size_t>(max_request) * 4 - 1024);
    XFlush(display_);
    return true;
  }

  void disconnect() {
    if (display_ == nullptr) return;
    if (!connection_lost(display_)) XDestroyWindow(display_, window_);
    DisplayCloser{}(display_);
    display_ = nullptr;
  }

  bool lost() const { return display_ == nullptr || connection_lost(display_); }

  // After the connection broke (its client killed, say): no further call on it; what we owned is
  // gone with it. A new connection is tried at once and then each second until one opens or the
  // thread stops; tasks meanwhile fail at once.
  void reconnect(const std::stop_token& token) {
    owned_.reset();
    transfers_.clear();
    disconnect();
    advance_generation();
    auto next_try = std::chrono::steady_clock::now();
    while (!token.stop_requested()) {
      answer_tasks();
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_try) {
        if (connect()) {
          log::get(log::kLib)->info("the clipboard's connection to the X server is open again");
          return;
        }
        next_try = now + std::chrono::seconds(1);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try - now);
      pollfd fd{wake_fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) > 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  void answer_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  // Runs `task` on the clipboard thread and waits for its answer.
  template <class T>
  Result<T> call(std::function<Result<T>()> task) {
    if (!opened_) return fail(std::string(kClipboardNotSupported));
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([this, promise, task = std::move(task)] {
        if (lost()) return promise->set_value(unknown("the connection to the X server was lost"));
        promise->set_value(task());
      });
    }
    wake();
    return future.get();
  }

  // Takes the clipboard with the content `make` builds. It runs on the clipboard thread: the atoms
  // it names are those of the connection now open, which a reconnect replaces.
  Status own(std::function<OwnedContent()> make) {
    auto done = call<bool>([this, &make]() -> Result<bool> {
      const Time time = server_time();
      if (time == CurrentTime) return unknown("no server time to take the clipboard with");
      OwnedContent content = make();
      content.time = time;
      owned_ = std::move(content);
      XSetSelectionOwner(display_, clipboard_, window_, time);
      if (!owns_selection()) {
        owned_.reset();
        return fail(std::string(kClipboardOccupied));
      }
      advance_generation();
      return true;
    });
    if (!done) return done.failure();
    return success();
  }

  void advance_generation() {
    generation_.fetch_add(1);
    tell_changed();
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  void run(std::stop_token token) {
    while (!token.stop_requested()) {
      if (lost()) {
        reconnect(token);
        continue;
      }
      // Asleep until an event or a task comes; an INCR transfer to another client is looked at
      // each second, so that one that stopped is dropped.
      pump(transfers_.empty() ? std::nullopt : std::optional(std::chrono::milliseconds(1000)));
      answer_tasks();
    }
    answer_tasks();  // nobody waits forever on a stopped clipboard
  }

  // Handles every pending event, then waits up to `timeout` (or without end) for more or for a task.
  void pump(std::optional<std::chrono::milliseconds> timeout) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1) > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
    }
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    expire_transfers();
  }

  // Waits for an event that `wanted` accepts, handling all others, until `deadline`.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted, SteadyTime deadline) {
    XFlush(display_);
    while (true) {
      if (connection_lost(display_)) return std::nullopt;
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (wanted(event)) return event;
        handle(event);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 150)));
    }
  }

  SteadyTime deadline() const { return std::chrono::steady_clock::now() + settings_.read_timeout; }

  bool owns_selection() { return XGetSelectionOwner(display_, clipboard_) == window_; }

  // A real server time, from the PropertyNotify of an empty append.
  Time server_time() {
    XChangeProperty(display_, window_, stamp_, XA_ATOM, 32, PropModeAppend, nullptr, 0);
    auto event = wait_for(
        [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_;
        },
        deadline());
    return event ? event->xproperty.time : CurrentTime;
  }

  void handle(XEvent& event) {
    if (has_fixes_ && event.type == fixes_event_base_ + XFixesSelectionNotify) {
      advance_generation();
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          owned_.reset();
          advance_generation();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) feed_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (owned_ && request.selection == clipboard_ &&
        (request.time == CurrentTime || request.time >= owned_->time)) {
      if (request.target == targets_) {
        std::vector<long> atoms{static_cast<long>(targets_), static_cast<long>(timestamp_)};
        for (const auto& [target, value] : owned_->targets) atoms.push_back(static_cast<long>(target));
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = property;
      } else if (request.target == timestamp_) {
        long time = static_cast<long>(owned_->time);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
        reply.property = property;
      } else if (auto found = owned_->targets.find(request.target); found != owned_->targets.end()) {
        const auto& [type, data] = found->second;
        if (data->size() > chunk_bytes_) {
          long size = static_cast<long>(data->size());
          XSelectInput(display_, request.requestor, PropertyChangeMask);
          XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers_.push_back({request.requestor, property, type, data, 0, std::chrono::steady_clock::now()});
        } else {
          XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace, data->data(),
                          static_cast<int>(data->size()));
        }
        reply.property = property;
      }
    }
    XEvent event{};
    event.xselection = reply;
    XSendEvent(display_, request.requestor, False, NoEventMask, &event);
    XFlush(display_);
  }

  void feed_transfer(Window window, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      const std::size_t length = std::min(chunk_bytes_, it->data->size() - it->offset);
      XChangeProperty(display_, window, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                      static_cast<int>(length));
      it->offset += length;
      it->last_activity = std::chrono::steady_clock::now();
      if (length == 0) {
        if (window != window_) XSelectInput(display_, window, NoEventMask);
        transfers_.erase(it);
      }
      XFlush(display_);
      return;
    }
  }

  // A requestor that stopped taking chunks (or vanished) is dropped after 5 s.
  void expire_transfers() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(transfers_, [&](const OutgoingTransfer& t) { return now - t.last_activity > std::chrono::seconds(5); });
  }

  // The atoms the owner offers; nothing when it has no TARGETS.
  std::optional<std::vector<Atom>> target_list() {
    auto bytes = convert(targets_);
    if (!bytes) return std::nullopt;
    std::vector<Atom> atoms;
    const auto* longs = reinterpret_cast<const long*>(bytes->data());
    for (std::size_t i = 0; i < bytes->size() / sizeof(long); ++i) atoms.push_back(static_cast<Atom>(longs[i]));
    return atoms;
  }

  Result<ClipboardOffer> offer_now() {
    if (owned_ && owns_selection()) {
      return ClipboardOffer{owned_->targets.contains(png_), owned_->targets.contains(bmp_),
                            owned_->targets.contains(utf8_)};
    }
    auto atoms = target_list();
    if (!atoms) return ClipboardOffer{};
    ClipboardOffer offer;
    for (Atom a : *atoms) {
      offer.png = offer.png || a == png_;
      offer.bitmap = offer.bitmap || a == bmp_ || a == x_bmp_;
      offer.text = offer.text || a == utf8_ || a == text_plain_ || a == XA_STRING;
    }
    return offer;
  }

  // The property as bytes (format-32 items as the C longs Xlib gives), deleted after reading.
  Result<std::pair<Atom, Bytes>> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display_, window_, property_, 0, static_cast<long>(settings_.max_read_bytes / 4 + 1),
                                       True, AnyPropertyType, &type, &format, &count, &after, &data);
    if (got != Success) return unknown("reading the selection property failed");
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    Bytes bytes;
    if (data != nullptr) {
      bytes.assign(data, data + count * unit);
      XFree(data);
    }
    if (after > 0) return unknown("the clipboard content is larger than " + std::to_string(settings_.max_read_bytes) + " bytes");
    return std::make_pair(type, std::move(bytes));
  }

  // Asks the owner for `target` and reads the answer, through INCR when the owner uses it; `type`
  // gets the type the owner gave it. The late answer to an earlier request, one that timed out, is
  // not taken for this one's.
  Result<Bytes> convert(Atom target, Atom* type = nullptr) {
    if (XGetSelectionOwner(display_, clipboard_) == None) return fail(std::string(kClipboardNotAvailable));
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    auto notify = wait_for(
        [this, target](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == clipboard_ && e.xselection.target == target;
        },
        deadline());
    if (!notify) return fail(std::string(kClipboardOccupied));
    if (notify->xselection.property == None) return fail(std::string(kClipboardNotAvailable));
    auto first = take_property();
    if (!first) return first.failure();
    if (first->first != incr_) {
      if (type != nullptr) *type = first->first;
      return std::move(first->second);
    }
    Bytes all;
    // The INCR value is the owner's size estimate: most transfers then fill one buffer.
    if (first->second.size() >= sizeof(long)) {
      long estimate = 0;
      std::memcpy(&estimate, first->second.data(), sizeof estimate);
      if (estimate > 0) reserve_large(all, std::min(static_cast<std::size_t>(estimate), settings_.max_read_bytes));
    }
    while (true) {
      auto chunk_ready = wait_for(
          [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          deadline());
      if (!chunk_ready) return fail(std::string(kClipboardOccupied));
      auto chunk = take_property();
      if (!chunk) return chunk.failure();
      if (chunk->second.empty()) return all;
      if (type != nullptr) *type = chunk->first;
      if (all.size() + chunk->second.size() > settings_.max_read_bytes) {
        return unknown("the clipboard content is larger than " + std::to_string(settings_.max_read_bytes) + " bytes");
      }
      all.insert(all.end(), chunk->second.begin(), chunk->second.end());
    }
  }

  X11ClipboardSettings settings_;
  const std::string display_name_;
  bool opened_ = false;  // the first connection opened: set before the thread starts, then only read
  Display* display_ = nullptr;  // ours (open_display); only the thread touches it once it runs
  Window window_ = 0;
  int wake_fd_ = -1;
  // Of the connection now open: only the thread reads them once it runs (a reconnect rewrites them).
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, utf8_ = None, text_ = None,
       text_plain_ = None, png_ = None, bmp_ = None, x_bmp_ = None, property_ = None, stamp_ = None;
  std::atomic<bool> has_fixes_{false};  // read by callers' threads too
  int fixes_event_base_ = 0;
  std::size_t chunk_bytes_ = 256u << 10;
  std::atomic<std::uint64_t> generation_{1};

  // Only the thread touches these.
  std::optional<OwnedContent> owned_;
  std::vector<OutgoingTransfer> transfers_;

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<ClipboardFacility> make_x11_clipboard(std::string display_name, X11ClipboardSettings settings) {
  return std::make_unique<X11Clipboard>(std::move(display_name), settings);
}

}  // namespace velto::platform::x11
