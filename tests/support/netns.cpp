/*
 * Builds a small network out of Linux namespaces by running the "ip" tool, and starts programs
 * inside it whose input and output are pipes. A lab is made in a fixed order: clear orphans, add
 * the hub, add the members, wire them to the bridge, then give each its address. Whatever was made
 * is recorded in the lab as it goes, so an early return lets the destructor delete it. A spawned
 * process is reaped exactly once, and reaped_ guards its pid from then on.
 */
#include "support/netns.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velto::test {
namespace {

// Names are this prefix, the pid, the lab's number and the member, as "vtn4242-0-1", or
// "vtn4242-0-hub" for the hub. remove_orphans reads the pid back out of them, so the two must
// change together.
constexpr const char* kPrefix = "vtn";

// The result points into the strings of args, which must stay alive and unchanged until exec; the
// closing null is what execvp needs to find the end.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& arg : args) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

// Runs a command without a shell; its exit code, or -1 when it could not run.
int run(std::vector<std::string> args, std::string* output = nullptr) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of the program that is run; the copies dup2 makes below
  // don't carry the flag, so its output still arrives.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    auto argv = c_args(args);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While this process holds a write end the read loop would never see the end of the output.
  // Reading comes before waitpid, since a child blocked on a full pipe would never exit.
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  // A program that could not be executed gives 127 from the child's _exit; one ended by a signal
  // gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signal 0 only checks that the pid exists; EPERM means it does, but belongs to another user.
bool pid_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Deletes namespaces of earlier test programs that died before their cleanup ran.
void remove_orphans() {
  std::string listing;
  if (run({"ip", "netns", "list"}, &listing) != 0) return;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    std::size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    // For "vtn4242-0-hub" the dash is at 7, so four characters from index 3 give 4242. Text that
    // is no number gives 0 and is passed over below.
    pid_t owner = static_cast<pid_t>(std::atoi(name.substr(std::strlen(kPrefix), dash - std::strlen(kPrefix)).c_str()));
    if (owner > 0 && !pid_alive(owner)) run({"ip", "netns", "del", name});
  }
}

std::atomic<int> lab_counter{0};

}  // namespace

NetnsProcess::NetnsProcess(pid_t pid, int stdout_fd, int stdin_fd)
    : pid_(pid), stdout_fd_(stdout_fd), stdin_fd_(stdin_fd) {}

NetnsProcess::~NetnsProcess() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

// One read may bring several lines or part of one: after "a\nb" this returns "a" and keeps "b" in
// buffer_ until its newline comes. The deadline is fixed at the start, so partial lines don't
// extend the wait.
std::optional<std::string> NetnsProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // Under a millisecond left (a zero time-out too) still reads what already sits in the pipe.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool NetnsProcess::write_line(const std::string& line) {
  std::string text = line + "\n";
  return write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool NetnsProcess::running() {
  if (reaped_) return false;
  // The status is kept in status_, so a later stop() can still return it.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

int NetnsProcess::stop(std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      return status_;
    }
    // Polls every 10 ms, so a process that ends early cuts the grace time short.
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  reaped_ = true;
  return status_;
}

std::unique_ptr<NetnsLab> NetnsLab::create(int members, std::string* why_not) {
  std::string output;
  if (run({"ip", "-V"}, &output) != 0) {
    if (why_not) *why_not = "the \"ip\" tool is not available";
    return nullptr;
  }
  remove_orphans();
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  const std::string base = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(lab_counter++);
  lab->hub_ = base + "-hub";
  if (run({"ip", "netns", "add", lab->hub_}, &output) != 0) {
    if (why_not) *why_not = "network namespaces cannot be made here (ip netns add: " + output + ")";
    // The hub was not made, so the destructor must not try to delete it.
    lab->hub_.clear();
    return nullptr;
  }
  // The setup goes as a few "ip -batch" runs (one for the namespaces, one in the hub, one in each
  // member) rather than one run of "ip" for each step: a fresh lab for every test stays quick.
  auto batch = [&](const std::string& netns, const std::vector<std::string>& lines) {
    char path[] = "/tmp/velto-netns-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      if (why_not) *why_not = std::string("namespace setup failed: mkstemp: ") + std::strerror(errno);
      return false;
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // A short write counts as a failure, so a cut-off script is never run.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::vector<std::string> args{"ip"};
    // With "-n" the commands act inside that namespace; without it they act where the test program
    // runs, which is what "netns add" needs.
    if (!netns.empty()) args.insert(args.end(), {"-n", netns});
    args.insert(args.end(), {"-batch", path});
    const bool ran = written && run(args, &output) == 0;
    unlink(path);
    if (!ran && why_not) *why_not = "namespace setup failed: " + text + ": " + output;
    return ran;
  };
  const std::string& hub = lab->hub_;
  std::vector<std::string> namespaces, hub_steps{"link set lo up", "link add br0 type bridge", "link set br0 up"};
  for (int i = 0; i < members; ++i) {
    const std::string name = base + "-" + std::to_string(i);
    const std::string veth = "v" + std::to_string(i);
    namespaces.push_back("netns add " + name);
    // The far end is created straight into the member as eth0, so the member's namespace must
    // exist before the hub's batch runs.
    hub_steps.push_back("link add " + veth + " type veth peer name eth0 netns " + name);
    hub_steps.push_back("link set " + veth + " master br0");
    hub_steps.push_back("link set " + veth + " up");
  }
  const bool made = batch("", namespaces);
  // The namespaces that exist are deleted by the destructor, also when a later step failed.
  for (int i = 0; i < members; ++i) {
    const std::string name = base + "-" + std::to_string(i);
    // "ip netns" keeps one file per namespace here, so a batch that stopped half-way records just
    // those it made. When all were made, names_[i] is member i, on which the loop below relies.
    if (access(("/var/run/netns/" + name).c_str(), F_OK) == 0) lab->names_.push_back(name);
  }
  if (!made || !batch(hub, hub_steps)) return nullptr;
  for (int i = 0; i < members; ++i) {
    if (!batch(lab->names_[static_cast<std::size_t>(i)],
               {"link set lo up", "addr add " + lab->address(i) + "/24 broadcast 192.0.2.255 dev eth0",
                "link set eth0 up", "route add default dev eth0"})) {
      return nullptr;
    }
  }
  return lab;
}

NetnsLab::~NetnsLab() {
  for (const auto& name : names_) run({"ip", "netns", "del", name});
  if (!hub_.empty()) run({"ip", "netns", "del", hub_});
}

std::string NetnsLab::address(int member) const { return "192.0.2." + std::to_string(10 + member); }

std::unique_ptr<NetnsProcess> NetnsLab::spawn(int member, const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment) {
  int out_fds[2];
  int in_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(in_fds, O_CLOEXEC) != 0) {
    close(out_fds[0]);
    close(out_fds[1]);
    return nullptr;
  }
  // "ip netns exec" replaces itself with the program, so the forked pid is the program's own and
  // signals reach it directly.
  std::vector<std::string> args = {"ip", "netns", "exec", name(member)};
  args.insert(args.end(), argv.begin(), argv.end());
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // The instance must not outlive a test program that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(126);
    dup2(out_fds[1], STDOUT_FILENO);
    dup2(in_fds[0], STDIN_FILENO);
    // putenv stores the pointer and not a copy; the strings stay alive here up to exec.
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    auto c_argv = c_args(args);
    execvp(c_argv[0], c_argv.data());
    _exit(127);
  }
  // The child's ends are closed here so that read_line sees the end of the output when the program
  // exits.
  close(out_fds[1]);
  close(in_fds[0]);
  return std::make_unique<NetnsProcess>(pid, out_fds[0], in_fds[1]);
}

bool NetnsLab::nft(int member, const std::string& script) {
  FILE* input = ::popen(("ip netns exec " + name(member) + " nft -f - 2>/dev/null").c_str(), "w");
  if (input == nullptr) return false;
  const bool written = std::fputs((script + "\n").c_str(), input) >= 0;
  // pclose waits for the shell and returns its status, zero when nft accepted the script.
  return ::pclose(input) == 0 && written;
}

bool NetnsLab::run_inside(int member, const std::function<void()>& fn) {
  const std::string path = "/var/run/netns/" + name(member);
  bool joined = false;
  // setns moves just the calling thread, so a short-lived one is used and the caller stays in its
  // own namespace. The join makes it sound to capture locals by reference; when joining the
  // namespace fails, fn is not run and the result is false.
  std::thread worker([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  worker.join();
  return joined;
}

}  // namespace velto::test
