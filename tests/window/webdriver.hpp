// A bare W3C WebDriver exchange for the window tests: one HTTP/1.1 request to a server inside a
// member namespace of the test (WebKitWebDriver there), its answer's body as JSON.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"

namespace velto::test {

// One HTTP/1.1 exchange with a server inside a member's namespace; the body of the answer as JSON.
inline std::optional<nlohmann::json> http(NetnsLab& lab, int port, const std::string& method, const std::string& path,
                                          const std::string& body = "", int member = 0) {
  std::string answer;
  bool connected = false;
  lab.run_inside(member, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return;
    }
    connected = true;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      return;
    }
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
  });
  if (!connected) return std::nullopt;
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  std::string head = answer.substr(0, split), content = answer.substr(split + 4);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    for (std::size_t at = 0;;) {
      const auto line_end = content.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(content.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += content.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    content = joined;
  }
  nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace velto::test
