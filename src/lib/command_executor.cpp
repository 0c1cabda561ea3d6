/*
 * Runs queued jobs one after another on a single thread and starts parallel tasks on threads of
 * their own. post appends under mutex_ and wakes run, which takes the front job and calls it with
 * the lock released. Both kinds of work go through run_logged, because an exception that left a
 * thread would end the process.
 */
#include "lib/command_executor.hpp"

#include <pthread.h>

#include <exception>

#include "common/log.hpp"

namespace velto::lib {

namespace {

void run_logged(const std::function<void()>& job, const char* what) {
  try {
    job();
  } catch (const std::exception& error) {
    log::get(log::kLib)->error("{} failed: {}", what, error.what());
  } catch (...) {
    log::get(log::kLib)->error("{} failed", what);
  }
}

}  // namespace

CommandExecutor::CommandExecutor() : thread_([this](std::stop_token stop) { run(stop); }) {
  pthread_setname_np(thread_.native_handle(), "velto-commands");
}

CommandExecutor::~CommandExecutor() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(tasks_mutex_);
  // The task lambdas take no stop token, so each is waited for until its work ends.
  tasks_.clear();  // joins each
}

void CommandExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CommandExecutor::spawn_task(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  // A done task has run its last statement, so the join in its jthread's destructor barely waits.
  tasks_.remove_if([](const Task& finished) { return finished.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([task = std::move(task), done] {
                          run_logged(task, "command task");
                          done->store(true);
                        }),
                        done});
}

bool CommandExecutor::on_executor_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void CommandExecutor::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_logged(job, "command");
  }
}

}  // namespace velto::lib
