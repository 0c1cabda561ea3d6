// A tiny HTTP/1.1 server for tests, bound to 127.0.0.1 on a port the system picks. Each path answers
// as its route says: a status and a body, a Content-Length larger than what is sent (the connection
// then closes: a truncated download), or a body that stops part-way while the connection stays open
// (a stalled server). One thread per connection; all end when the server is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::test {

struct HttpRoute {
  int status = 200;
  std::string body;
  std::optional<std::size_t> announced_length;  // when set, the Content-Length sent instead of the body's
  std::optional<std::size_t> stall_after;        // send this many body bytes, then nothing until the end
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  void route(const std::string& path, HttpRoute answer);
  // How many requests reached the path.
  int hits(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_for_stop(int timeout_ms) const;

  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, HttpRoute> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace velto::test
