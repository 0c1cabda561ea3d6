// The one thread on which everything that acts on the runtime runs, one job at a time and in the
// order posted (page commands, tray actions, shortcut presses, the instance signals), so that
// start, stop and save never overlap and the main thread stays free to deliver events meanwhile.
// Beside it, tasks that may run alongside (the LAN scan, a file send) each get a thread of their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velto::lib {

class CommandExecutor {
 public:
  CommandExecutor();
  // Ends after the job that runs; jobs still queued are dropped. Joins the running tasks.
  ~CommandExecutor();
  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  // Any thread: queues the job behind those already posted.
  void post(std::function<void()> job);
  // Any thread: runs the task on a thread of its own, at once, beside the serial jobs.
  void spawn_task(std::function<void()> task);
  // Whether the caller is the executor's thread.
  bool on_executor_thread() const;

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> jobs_;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mutex_;
  std::list<Task> tasks_;

  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace velto::lib
