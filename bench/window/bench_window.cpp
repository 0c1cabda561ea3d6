// The window's cost: time from start to the page's first load_app_state answer, and the memory
// (PSS of the program and its WebKit processes) with the window shown and hidden, for the GTK shell
// with the real page (the window tests' harness) against a bare WebKitGTK window loading the same
// page in the same run (bare_window). Medians of 5 alternating runs on a private Xvfb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
// The count is odd, so one real sample sits in the middle and `median` never has to average two.
constexpr int kRuns = 5;

// Takes the samples by value, so sorting leaves the caller's vector in run order. The list must
// not be empty: the index is then out of range. With five samples 5 / 2 gives index 2, the third
// smallest, so a single slow run cannot shift the result by its size.
double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The ratio is the measured value over the bare window's: 300 against 200 prints 1.500, and below
// 1 means less than the baseline.
void print(const char* name, double value, const char* unit, double baseline) {
  std::printf("bench: %s %.1f %s baseline %.1f ratio %.3f\n", name, value, unit, baseline, value / baseline);
  std::fflush(stdout);
}

// A program with its standard input and output on pipes, killed by its pid with its descendants.
class Program {
 public:
  Program(std::vector<std::string> args, const std::vector<std::string>& environment) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the program; the copies that dup2
    // places on 0 and 1 stay open there. Otherwise the program would hold the write end of its own
    // input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv, envp;
    // The pointers lead into `args` and `env`, so neither may change until posix_spawn has
    // returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be a path. After a failure
    // `pid_` stays -1, and `wait_line` soon returns false because no writer is left on the output
    // pipe.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Program() {
    // The tree is read before the first kill: once the program dies its children get another
    // parent, and the walk from `pid_` would no longer find them.
    const std::vector<pid_t> tree = descendants();
    if (pid_ > 0) kill(pid_, SIGKILL);
    for (pid_t child : tree) kill(child, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    close(stdin_);
    close(stdout_);
  }

  // Waits for a line starting with `prefix`.
  bool wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    while (Steady::now() < deadline) {
      // Lines are consumed as they are tested, and what follows the match stays in `buffer_` for
      // the next call. A line that arrives in two reads is tested only once its newline is there.
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return true;
      }
      pollfd ready{stdout_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the deadline check while the program is silent.
      if (poll(&ready, 1, 50) > 0) {
        char chunk[4096];
        const ssize_t n = read(stdout_, chunk, sizeof chunk);
        // End of output means the line can no longer come, so the wait ends before the timeout.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

  void say(const std::string& line) { (void)!write(stdin_, (line + "\n").data(), line.size() + 1); }

  // The PSS of the program and its descendants, in MiB.
  double pss_mib() const {
    double kib = 0;
    std::vector<pid_t> all = descendants();
    all.push_back(pid_);
    // PSS divides each shared page among the processes that map it, so the sum over the tree does
    // not count shared libraries once per process. A process that has ended in the meantime adds
    // nothing.
    for (pid_t pid : all) {
      std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
      // The file is read in threes: key, number, unit. Its header line has six words and passes as
      // two such groups, which leaves the following lines aligned.
      for (std::string key; rollup >> key;) {
        std::string value, unit;
        rollup >> value >> unit;
        if (key == "Pss:") kib += std::stod(value);
      }
    }
    return kib / 1024.0;
  }

 private:
  std::vector<pid_t> descendants() const {
    std::vector<pid_t> found;
    std::set<pid_t> parents = {pid_};
    // /proc need not list a parent before its child, so passes repeat until one adds nothing. With
    // 100 the parent of 200 and 200 of 300, a listing with 300 first finds 200 in the first pass
    // and 300 in the second.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are read from behind the last one: "42 (a) b) S 7" gives state S and parent 7.
        const auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
        const pid_t pid = std::stoi(name);
        if (parents.count(ppid) && !parents.count(pid)) {
          parents.insert(pid);
          found.push_back(pid);
          grew = true;
        }
      }
    }
    return found;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

struct Sample {
  double first_state_ms = 0;
  double pss_shown = 0;
  // Stays 0 when `measure` is called without `hide`.
  double pss_hidden = 0;
};

// Runs one program in a fresh home folder, so no run finds data or caches of an earlier one.
// Returns nothing if the ready line does not come within 60 seconds.
std::optional<Sample> measure(const std::vector<std::string>& args, const std::string& ready_line, bool hide,
                              const std::string& display) {
  char pattern[] = "/tmp/velto-bench-window-XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  const auto start = Steady::now();
  std::optional<Sample> sample;
  {
    // The program gets just these variables, none of the caller's. The inner block ends its life
    // before the folder is removed, while the sample outlives it.
    Program program(args, {"DISPLAY=" + display, "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                           "XDG_CACHE_HOME=" + (home / "cache").string(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                           "PATH=/usr/bin:/bin"});
    if (program.wait_line(ready_line, 60s)) {
      sample = Sample{};
      // Taken before the pause, so the settling time is not part of the figure.
      sample->first_state_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
      std::this_thread::sleep_for(1500ms);  // the page settles
      sample->pss_shown = program.pss_mib();
      if (hide) {
        program.say("hide");
        std::this_thread::sleep_for(1500ms);
        sample->pss_hidden = program.pss_mib();
      }
    }
  }
  std::filesystem::remove_all(home);
  return sample;
}

}  // namespace

int main() {
  velto::test::Xvfb xvfb(1920, 1080);
  if (!xvfb.running()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  std::vector<double> ours_ms, bare_ms, ours_shown, bare_shown, ours_hidden;
  for (int run = 0; run < kRuns; ++run) {
    // Both windows are measured in each round, so a drift in the machine's load touches both sets
    // of samples alike.
    auto bare = measure({VELTO_BENCH_BARE, VELTO_BENCH_STATE}, "answered load_app_state", false, xvfb.display());
    auto ours = measure({VELTO_BENCH_HARNESS, "--state", VELTO_BENCH_STATE}, "invoke load_app_state", true,
                        xvfb.display());
    // One failed window ends the benchmark without figures, so the medians below always cover all
    // the rounds.
    if (!bare || !ours) {
      std::fprintf(stderr, "a window did not come up\n");
      return 1;
    }
    bare_ms.push_back(bare->first_state_ms);
    bare_shown.push_back(bare->pss_shown);
    ours_ms.push_back(ours->first_state_ms);
    ours_shown.push_back(ours->pss_shown);
    ours_hidden.push_back(ours->pss_hidden);
  }
  print("window_first_state_ms", median(ours_ms), "ms", median(bare_ms));
  print("window_pss_shown", median(ours_shown), "MiB", median(bare_shown));
  // The bare window is never hidden, so the hidden figure is compared with its shown one.
  print("window_pss_hidden", median(ours_hidden), "MiB", median(bare_shown));
  return 0;
}
