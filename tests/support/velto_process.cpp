#include "support/velto_process.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/skip.hpp"

namespace velto::test {
namespace {

constexpr const char* kAppFolder = "com.qorin.velto";

}  // namespace

bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool shows_a_crash(const std::vector<std::string>& output) {
  const std::string text = joined(output);
  for (const char* sign : {"pure virtual", "malloc", "free()", "corrupted", "double free", "Aborted", "terminate called",
                           "Segmentation", "ERROR: "}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

::testing::AssertionResult exited_cleanly(const std::optional<int>& status, const std::vector<std::string>& output) {
  if (exited_with(status, 0) && !shows_a_crash(output)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wait status " << status.value_or(-1) << "\n" << joined(output);
}

VeltoProcess::VeltoProcess(NetnsLab& lab, int member, const std::string& program, const std::string& display,
                           const std::vector<std::string>& arguments)
    : home_(std::make_shared<TempDir>()) {
  spawn(lab, member, program, display, arguments);
}

VeltoProcess::VeltoProcess(const VeltoProcess& first, NetnsLab& lab, int member, const std::string& program,
                           const std::string& display, const std::vector<std::string>& arguments)
    : home_(first.home_) {
  spawn(lab, member, program, display, arguments);
}

void VeltoProcess::spawn(NetnsLab& lab, int member, const std::string& program, const std::string& display,
                         const std::vector<std::string>& arguments) {
  const std::filesystem::path home = home_->path();
  const std::filesystem::path runtime_dir = home / "runtime";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  // Standard error joins standard output, so a test reads both.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = lab.spawn(member, argv,
                       {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
                        "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + runtime_dir.string(),
                        "DISPLAY=" + display});
}

VeltoProcess::~VeltoProcess() {
  if (process_) stop();
}

pid_t VeltoProcess::pid() const { return process_ ? process_->pid() : -1; }

std::filesystem::path VeltoProcess::config_dir() const { return home_->path() / "config" / kAppFolder; }
std::filesystem::path VeltoProcess::data_dir() const { return home_->path() / "data" / kAppFolder; }
std::filesystem::path VeltoProcess::log_dir() const { return home_->path() / "state" / kAppFolder / "logs"; }
std::filesystem::path VeltoProcess::instance_dir() const { return home_->path() / "runtime" / kAppFolder; }

void VeltoProcess::drain(std::chrono::milliseconds timeout) {
  if (!process_) return;
  // A wait of at least 1 ms, so that what sits in the pipe is read.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  while (auto line = process_->read_line(timeout)) {
    output_.push_back(*line);
    timeout = std::chrono::milliseconds(1);
  }
}

std::vector<std::string> VeltoProcess::output() {
  drain(std::chrono::milliseconds(0));
  return output_;
}

std::optional<int> VeltoProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    drain(std::chrono::milliseconds(20));
  }
  drain(std::chrono::milliseconds(0));
  return stop();
}

std::optional<std::string> VeltoProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const bool ended = !running();  // checked first: an ended velto has written all it will
    std::ifstream log(log_file());
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    const std::size_t before = output_.size();
    drain(std::chrono::milliseconds(50));
    if (output_.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool VeltoProcess::running() { return process_ && !status_ && process_->running(); }

int VeltoProcess::stop(std::chrono::milliseconds grace) {
  if (!process_) return -1;
  if (!status_) status_ = process_->stop(grace);
  return *status_;
}

void OneVeltoLab::SetUp() {
  std::string why_not;
  lab_ = NetnsLab::create(1, &why_not);
  if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  display_ = std::make_unique<Xvfb>(1920, 1080);
  ASSERT_TRUE(display_->running()) << display_->output();
}

std::unique_ptr<VeltoProcess> OneVeltoLab::start(const std::vector<std::string>& arguments) {
  return std::make_unique<VeltoProcess>(*lab_, 0, program_, display_->display(), arguments);
}

std::unique_ptr<VeltoProcess> OneVeltoLab::start_beside(const VeltoProcess& first,
                                                        const std::vector<std::string>& arguments) {
  return std::make_unique<VeltoProcess>(first, *lab_, 0, program_, display_->display(), arguments);
}

}  // namespace velto::test
