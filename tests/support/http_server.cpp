#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace velto::test {
namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE, which by default would end the test process.
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0 here, so the system picks a free one, and getsockname writes it back into
  // address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  if (wake_write_ >= 0) {
    char byte = 1;
    [[maybe_unused]] auto wrote = ::write(wake_write_, &byte, 1);
  }
  // The acceptor is joined first because it appends to connections_; the descriptors are closed
  // last, once no thread polls them.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.join();
  for (int fd : {listen_fd_, wake_read_, wake_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::route(const std::string& path, HttpRoute answer) {
  std::lock_guard hold(lock_);
  routes_[path] = std::move(answer);
}

int LoopbackHttpServer::hits(const std::string& path) const {
  std::lock_guard hold(lock_);
  auto found = hits_.find(path);
  return found == hits_.end() ? 0 : found->second;
}

bool LoopbackHttpServer::wait_for_stop(int timeout_ms) const {
  pollfd wake{wake_read_, POLLIN, 0};
  return ::poll(&wake, 1, timeout_ms) > 0;
}

void LoopbackHttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) break;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  std::string path;
  if (auto space = request.find(' '); space != std::string::npos) {
    auto end = request.find(' ', space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) gives "/a". A query string
    // stays part of the path.
    path = request.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
  }
  HttpRoute answer{404, "not found", std::nullopt, std::nullopt};
  {
    std::lock_guard hold(lock_);
    // Counted before the reply goes out, so a client that has its answer finds the request in
    // hits().
    ++hits_[path];
    if (auto found = routes_.find(path); found != routes_.end()) answer = found->second;
  }
  std::size_t length = answer.announced_length.value_or(answer.body.size());
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + (answer.status < 400 ? " OK" : " Error") +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
                     "\r\nConnection: close\r\n\r\n";
  // With a body of 100 bytes, stall_after 40 and no announced_length, the head announces 100, 40
  // are sent and the client is left waiting for 60.
  std::size_t body_bytes = std::min(answer.body.size(), answer.stall_after.value_or(answer.body.size()));
  if (send_all(fd, head.data(), head.size()) && send_all(fd, answer.body.data(), body_bytes) && answer.stall_after) {
    wait_for_stop(-1);  // hold the connection open, silent, until the server ends
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace velto::test
