// A desktop shell for tests: no loop, no window; records every window operation, tray call and
// event with the thread it came from, and fails the window operation the test names.
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop_shell.hpp"

namespace velto::test {

// Stands in for the desktop by turning calls into records that a test can read back from another
// thread. Window and most tray calls go through one helper, which logs the name and returns
// success or a failure set beforehand. Events take a separate path: they pass an optional gate,
// are stored with the emitting thread's id, and wake anyone waiting for them. One mutex guards the
// records, while the gate and the tray flag are plain members to be set before other threads use
// the shell.
class RecordingShell final : public shell::DesktopShell {
 public:
  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
    std::thread::id thread;
  };

  int run(shell::ShellHandlers) override { return 0; }
  // The task is stored and not run, so work posted to the main thread has no effect by itself.
  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  void request_exit(std::optional<int> code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The wait comes before the lock is taken; holding the mutex here would block the readers and
    // every window operation until the gate opened.
    if (emit_gate.valid()) emit_gate.wait();
    {
      std::lock_guard lock(mutex_);
      emitted_.push_back({std::string(event), payload, std::this_thread::get_id()});
    }
    changed_.notify_all();
  }
  void watch_fd(int, std::function<void()>) override {}
  void unwatch_fd(int) override {}

  bool main_window_exists() const override { return true; }
  Result<void> show_main_window() override { return op("show_main_window"); }
  Result<void> hide_main_window() override { return op("hide_main_window"); }
  Result<void> disable_main_window_decorations() override { return op("disable_main_window_decorations"); }
  Result<void> minimize_main_window() override { return op("minimize_main_window"); }
  Result<void> show_main_window_minimized() override { return op("show_main_window_minimized"); }
  bool tray_host_present() override { return tray_host; }
  bool tray_host = true;
  // When set, every event waits for it first (the emitting thread is held there).
  std::shared_future<void> emit_gate;
  Result<void> toggle_maximize_main_window() override { return op("toggle_maximize_main_window"); }
  Result<void> start_window_drag() override { return op("start_window_drag"); }
  // The arguments become part of the recorded name, as in "sync_window_chrome main dark", so a
  // failure can be set for all such calls or for one label and theme.
  Result<void> sync_window_chrome(std::string_view window_label, std::string_view theme) override {
    return op("sync_window_chrome " + std::string(window_label) + " " + std::string(theme));
  }
  Result<void> create_tray(shell::TrayMenu) override { return op("create_tray"); }
  Result<void> set_tray_item_text(std::string_view, std::string_view) override { return op("set_tray_item_text"); }
  Result<void> set_tray_tooltip(std::string_view) override { return op("set_tray_tooltip"); }

  // The operation whose name starts with `name` fails with `error`.
  void fail_operation(const std::string& name, const std::string& error) {
    // The failure stays in force for later calls, and setting the same name again replaces its
    // error.
    std::lock_guard lock(mutex_);
    failures_[name] = error;
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  // Returns a copy, so the caller can walk the events while other threads go on emitting.
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Waits until an event of that name was emitted (false after the wait).
  bool wait_for_event(const std::string& event, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The condition looks through all events so far, so one emitted before this call counts and
    // returns true at once.
    return changed_.wait_for(lock, wait, [&] {
      for (const auto& e : emitted_)
        if (e.event == event) return true;
      return false;
    });
  }

 private:
  Result<void> op(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Recorded before the failures are looked up, so a call that fails still appears in
    // operations().
    operations_.push_back(name);
    // A prefix match: "show_main_window" also fails "show_main_window_minimized". The map is
    // sorted, so when several prefixes match, the shortest one supplies the error.
    for (const auto& [prefix, error] : failures_)
      if (name.rfind(prefix, 0) == 0) return fail(error);
    return success();
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> operations_;
  std::map<std::string, std::string> failures_;
  std::vector<Emitted> emitted_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::optional<int>> exit_requests_;
};

}  // namespace velto::test
