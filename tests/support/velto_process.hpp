// The velto program run as a process by a test: inside a member of the test's network namespaces,
// on the test's private Xvfb, with HOME and the XDG folders in a temporary folder, so that it never
// reads or writes the user's files, displays or networks. Stopped with SIGTERM; a velto that has
// already ended is only reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace velto::test {

// Whether a waitpid status (of wait_exit or stop) says the process exited with `code`.
bool exited_with(const std::optional<int>& status, int code);
// Whether a program's output shows an abort on the way out: a heap check, a pure virtual call, a
// sanitizer's report.
bool shows_a_crash(const std::vector<std::string>& output);
// The output's lines, each ended by a new line.
std::string joined(const std::vector<std::string>& lines);
// Whether a program exited with 0 and its output shows no crash; the failure shows both.
::testing::AssertionResult exited_cleanly(const std::optional<int>& status, const std::vector<std::string>& output);

class VeltoProcess {
 public:
  // Starts `program` (the velto binary) in `member` of `lab` with DISPLAY set to `display`.
  VeltoProcess(NetnsLab& lab, int member, const std::string& program, const std::string& display,
               const std::vector<std::string>& arguments = {});
  // Another start of velto for the same user and session as `first`: the same home and folders.
  VeltoProcess(const VeltoProcess& first, NetnsLab& lab, int member, const std::string& program,
               const std::string& display, const std::vector<std::string>& arguments = {});
  ~VeltoProcess();  // stops it when it still runs
  VeltoProcess(const VeltoProcess&) = delete;
  VeltoProcess& operator=(const VeltoProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  pid_t pid() const;
  // The folders velto uses: $XDG_CONFIG_HOME/com.qorin.velto and so on.
  std::filesystem::path config_dir() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path log_dir() const;
  std::filesystem::path log_file() const { return log_dir() / "velto.log"; }
  // $XDG_RUNTIME_DIR/com.qorin.velto: the single-instance lock and sockets.
  std::filesystem::path instance_dir() const;
  const std::filesystem::path& home() const { return home_->path(); }

  // Waits until the log file holds a line containing `text`; that line, or none after the time-out
  // or once velto has ended without writing it.
  // Standard output is drained meanwhile, so a chatty velto never blocks on a full pipe.
  std::optional<std::string> wait_for_log(const std::string& text, std::chrono::milliseconds timeout);
  // Whether it still runs (an ended velto is reaped).
  bool running();
  // SIGTERM (SIGKILL after the grace time) unless it has already ended; the waitpid status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // The waitpid status once it has ended by itself, or none when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // What it wrote to standard output and standard error so far, line by line.
  std::vector<std::string> output();

 private:
  void spawn(NetnsLab& lab, int member, const std::string& program, const std::string& display,
             const std::vector<std::string>& arguments);
  void drain(std::chrono::milliseconds timeout);

  std::shared_ptr<TempDir> home_;
  std::unique_ptr<NetnsProcess> process_;
  std::vector<std::string> output_;
  std::optional<int> status_;
};

// A test of one velto as a user starts it: a network namespace of the test and a private display;
// skipped without namespaces.
class OneVeltoLab : public ::testing::Test {
 protected:
  explicit OneVeltoLab(std::string program) : program_(std::move(program)) {}
  void SetUp() override;

  std::unique_ptr<VeltoProcess> start(const std::vector<std::string>& arguments = {});
  // Another start for the same user and session as `first`.
  std::unique_ptr<VeltoProcess> start_beside(const VeltoProcess& first, const std::vector<std::string>& arguments = {});

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<Xvfb> display_;

 private:
  std::string program_;
};

}  // namespace velto::test
