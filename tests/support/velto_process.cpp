#include "support/velto_process.hpp"

#include <fstream>
#include <thread>

namespace velto::test {
namespace {

constexpr const char* kAppFolder = "com.qorin.velto";

}  // namespace

VeltoProcess::VeltoProcess(NetnsLab& lab, int member, const std::string& program, const std::string& display,
                           const std::vector<std::string>& arguments) {
  const std::filesystem::path home = home_.path();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = lab.spawn(member, argv,
                       {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_STATE_HOME=" + (home / "state").string(),
                        "XDG_CACHE_HOME=" + (home / "cache").string(), "DISPLAY=" + display});
}

VeltoProcess::~VeltoProcess() {
  if (process_) stop();
}

pid_t VeltoProcess::pid() const { return process_ ? process_->pid() : -1; }

std::filesystem::path VeltoProcess::config_dir() const { return home_.path() / "config" / kAppFolder; }
std::filesystem::path VeltoProcess::data_dir() const { return home_.path() / "data" / kAppFolder; }
std::filesystem::path VeltoProcess::log_dir() const { return home_.path() / "state" / kAppFolder / "logs"; }

std::optional<std::string> VeltoProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const bool ended = !running();  // checked first: an ended velto has written all it will
    std::ifstream log(log_file());
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!process_ || !process_->read_line(std::chrono::milliseconds(50))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

bool VeltoProcess::running() { return process_ && !status_ && process_->running(); }

int VeltoProcess::stop(std::chrono::milliseconds grace) {
  if (!process_) return -1;
  if (!status_) status_ = process_->stop(grace);
  return *status_;
}

}  // namespace velto::test
