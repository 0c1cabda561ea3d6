/*
 * Runs the shell's event loop with poll and keeps the window and tray as plain recorded state, so
 * the program works without a display. Work from other threads enters through post_to_main, which
 * queues a task and wakes the loop; run then executes it on its own thread, between callbacks for
 * watched descriptors. Exit requests, window closes and tray choices take that same queue. The
 * mutex guards the queue and the recorded state, and is released before tasks and handlers run,
 * because they may call back into the shell.
 */
#include "shell/headless_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/log.hpp"

namespace velto::shell {

HeadlessShell::HeadlessShell(Window window) : window_(window), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Counts the refusal under the lock, then fails; both ways of showing the window end here when the
// shell was made with Window::none.
Status HeadlessShell::refuse_show() {
  {
    std::lock_guard lock(mutex_);
    ++recorded_.refused_shows;
  }
  return fail("show window main failed: there is no display, so velto runs without a window");
}

HeadlessShell::~HeadlessShell() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Adds one to the eventfd counter, which makes the descriptor readable. Several wakes before the
// loop reads merge into one, which is enough because run_posted takes the whole queue.
void HeadlessShell::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

void HeadlessShell::run_posted() {
  std::uint64_t count = 0;
  // The counter is reset before the queue is taken. In the other order, a task posted between the
  // two steps could lose its wake and sit in the queue while poll sleeps.
  [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // Swapping lets tasks run without the lock. A task that posts another one fills the new queue,
    // which runs on a later round.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) {
    if (exit_code_) return;  // the loop ends: later tasks are not delivered
    task();
  }
}

// Returns the accepted exit code, or 101 when the eventfd, the setup hook or poll fails. Tasks
// posted before the loop starts are kept: the counter is already non-zero, so the first poll
// returns at once.
int HeadlessShell::run(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (wake_fd_ < 0) {
    std::fprintf(stderr, "Failed to setup app: the event loop could not be made\n");
    return 101;
  }
  if (handlers_.setup) {
    if (auto setup = handlers_.setup(); !setup) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup.error().c_str());
      std::fflush(stderr);
      return 101;
    }
  }
  while (!exit_code_) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    // The list is rebuilt on every round, so descriptors watched or unwatched by a callback count
    // from the next poll.
    for (const auto& [fd, callback] : watched_) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log::get(log::kLib)->error("event loop poll failed: errno {}", errno);
      return 101;
    }
    if (fds[0].revents != 0) run_posted();
    for (std::size_t i = 1; i < fds.size() && !exit_code_; ++i) {
      // Any event counts, not just POLLIN, so a hangup or error also reaches the callback.
      if (fds[i].revents == 0) continue;
      auto found = watched_.find(fds[i].fd);
      if (found == watched_.end()) continue;  // unwatched by an earlier callback
      // A copy is called because the callback may unwatch its own descriptor, which would destroy
      // the stored function while it runs.
      auto callback = found->second;
      callback();
    }
  }
  return *exit_code_;
}

void HeadlessShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}

// The decision is made on the loop's thread. A handler that returns false keeps the loop running;
// otherwise request_exit(3) makes run return 3, and a request without a code returns 0.
void HeadlessShell::request_exit(std::optional<int> code) {
  post_to_main([this, code] {
    const bool allowed = !handlers_.on_exit_requested || handlers_.on_exit_requested(ExitRequest{code});
    if (allowed) exit_code_ = code.value_or(0);
  });
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  if (!recorded_.window_exists) return;  // no page to receive it
  recorded_.events.emplace_back(std::string(event), payload);
  // Drops the oldest event once the limit is passed, so the record keeps the latest
  // kMaxRecordedEvents.
  if (recorded_.events.size() > kMaxRecordedEvents) recorded_.events.pop_front();
}

// The map has no lock and the loop reads it, so once run has started, watch and unwatch only from
// the loop's thread.
void HeadlessShell::watch_fd(int fd, std::function<void()> on_readable) { watched_[fd] = std::move(on_readable); }

void HeadlessShell::unwatch_fd(int fd) { watched_.erase(fd); }

bool HeadlessShell::main_window_exists() const {
  std::lock_guard lock(mutex_);
  return recorded_.window_exists;
}

Result<void> HeadlessShell::show_main_window() {
  if (window_ == Window::none) return refuse_show();
  {
    std::lock_guard lock(mutex_);
    recorded_.window_exists = true;
    recorded_.window_visible = true;
    ++recorded_.shows;
  }
  log::get(log::kLib)->info("main window shown (no window in this shell)");
  return success();
}

Result<void> HeadlessShell::hide_main_window() {
  {
    std::lock_guard lock(mutex_);
    recorded_.window_exists = false;
    recorded_.window_visible = false;
    ++recorded_.hides;
  }
  log::get(log::kLib)->info("main window hidden to the tray");
  return success();
}

Result<void> HeadlessShell::disable_main_window_decorations() {
  std::lock_guard lock(mutex_);
  if (!recorded_.window_exists) return fail("window main does not exist");
  recorded_.decorations_disabled = true;
  return success();
}

Result<void> HeadlessShell::show_main_window_minimized() {
  if (window_ == Window::none) return refuse_show();
  std::lock_guard lock(mutex_);
  recorded_.window_exists = true;
  // The window exists but is not visible, so emit still records events for it, unlike after
  // hide_main_window.
  recorded_.window_visible = false;
  ++recorded_.shows;
  return success();
}

Result<void> HeadlessShell::minimize_main_window() {
  std::lock_guard lock(mutex_);
  if (!recorded_.window_exists) return fail("window main does not exist");
  recorded_.window_visible = false;
  return success();
}

Result<void> HeadlessShell::toggle_maximize_main_window() {
  std::lock_guard lock(mutex_);
  if (!recorded_.window_exists) return fail("window main does not exist");
  return success();
}

Result<void> HeadlessShell::start_window_drag() {
  std::lock_guard lock(mutex_);
  if (!recorded_.window_exists) return fail("window main does not exist");
  return success();
}

Result<void> HeadlessShell::sync_window_chrome(std::string_view window_label, std::string_view) {
  std::lock_guard lock(mutex_);
  if (window_label != kMainWindowLabel || !recorded_.window_exists)
    return fail("window " + std::string(window_label) + " does not exist");
  return success();
}

Result<void> HeadlessShell::create_tray(TrayMenu menu) {
  std::lock_guard lock(mutex_);
  if (recorded_.tray) return fail("tray icon " + menu.icon_id + " already exists");
  recorded_.tray = std::move(menu);
  return success();
}

Result<void> HeadlessShell::set_tray_item_text(std::string_view item_id, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!recorded_.tray) return fail("tray icon does not exist");
  for (auto& item : recorded_.tray->items) {
    if (item.id != item_id) continue;
    item.text = std::string(text);
    return success();
  }
  return fail("tray item " + std::string(item_id) + " does not exist");
}

Result<void> HeadlessShell::set_tray_tooltip(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!recorded_.tray) return fail("tray icon does not exist");
  recorded_.tray->tooltip = std::string(text);
  return success();
}

HeadlessShell::Recorded HeadlessShell::recorded() const {
  std::lock_guard lock(mutex_);
  Recorded copy = recorded_;
  if (copy.tray) copy.tray->on_item = nullptr;  // the handler stays with the shell
  return copy;
}

bool HeadlessShell::tray_host_present() {
  if (window_ == Window::none) return false;
  std::lock_guard lock(mutex_);
  return recorded_.tray.has_value() && recorded_.tray_host;
}

void HeadlessShell::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  recorded_.tray_host = present;
}

void HeadlessShell::request_window_close() {
  post_to_main([this] {
    // Existence is checked when the task runs, so a window hidden in the meantime gets no close
    // event.
    if (main_window_exists() && handlers_.on_window_event)
      handlers_.on_window_event(WindowEvent{std::string(kMainWindowLabel), WindowEventKind::CloseRequested});
  });
}

void HeadlessShell::choose_tray_item(const std::string& item_id) {
  post_to_main([this, item_id] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      // The handler is copied under the lock and called after it is released, so it may change the
      // tray or window itself. The id is passed on without a check against the menu's items.
      if (recorded_.tray) handler = recorded_.tray->on_item;
    }
    if (handler) handler(item_id);
  });
}

}  // namespace velto::shell
