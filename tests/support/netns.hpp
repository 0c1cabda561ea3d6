// Private network namespaces for tests that put real UDP and QUIC traffic on a wire.
//
// NetnsLab makes a hub namespace holding a bridge, and one member namespace per instance, joined to
// the bridge by a veth pair: eth0 with 192.0.2.(10+i)/24 (TEST-NET-1), loopback up and a default
// route through eth0 (without it a send to 255.255.255.255 fails with "network unreachable").
// Nothing touches this machine's own namespace. Names carry the test program's pid; the
// destructor kills what it started (by pid) and deletes the namespaces, also after a failed
// assertion, and namespaces left by a test program that died are removed at the next start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::test {

// A program started in a member namespace; its standard output is read line by line.
class NetnsProcess {
 public:
  NetnsProcess(pid_t pid, int stdout_fd, int stdin_fd);
  ~NetnsProcess();  // kills the process (SIGKILL) when it still runs
  NetnsProcess(const NetnsProcess&) = delete;
  NetnsProcess& operator=(const NetnsProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or none when nothing came within the time-out or it ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Writes one line to the process's standard input.
  bool write_line(const std::string& line);
  // SIGTERM, then SIGKILL after the grace time; returns the exit status of waitpid, also when the
  // process had already ended.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  bool running();  // reaps the process when it has ended

 private:
  pid_t pid_;
  int stdout_fd_;
  int stdin_fd_;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
};

class NetnsLab {
 public:
  // Makes `members` namespaces; none, with the reason in *why_not, when namespaces cannot be made
  // here (no privileges, no "ip"), so the caller can skip.
  static std::unique_ptr<NetnsLab> create(int members, std::string* why_not);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  int members() const { return static_cast<int>(names_.size()); }
  const std::string& name(int member) const { return names_.at(static_cast<std::size_t>(member)); }
  std::string address(int member) const;  // "192.0.2.(10+member)"

  // Starts argv through "ip netns exec <name>" with extra environment entries ("KEY=value").
  std::unique_ptr<NetnsProcess> spawn(int member, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment = {});
  // Runs fn on a thread that has joined the member's namespace (sockets it makes live there).
  bool run_inside(int member, const std::function<void()>& fn);
  // Runs one nftables script in the member's namespace; answers whether nft took it.
  bool nft(int member, const std::string& script);

 private:
  NetnsLab() = default;
  std::string hub_;
  std::vector<std::string> names_;
};

}  // namespace velto::test
