// Small client-side tools for the helper's tests: frames, connections, waiting and file reads.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input/helper_pipe.hpp"

namespace velto::helper::test {

using Bytes = std::vector<std::uint8_t>;

// The encoded result is unwrapped with no check, so a test passes only commands that encode.
inline Bytes frame(const protocol::InputCommand& command) { return input::encode_helper_pipe_frame(command).value(); }

// Builds just the four length bytes, lowest first, so a test can announce a length that its
// payload does not match. 65537 gives 01 00 01 00.
inline Bytes frame_of_length(std::uint32_t length) {
  Bytes bytes = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  return bytes;
}

inline Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// A connected client socket, or -1.
inline int connect_to(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never copied over, which keeps the path
  // terminated. The path has to fit in sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A short send counts as a failure. MSG_NOSIGNAL turns a write to a closed peer into an error
// return; a SIGPIPE would end the test process.
inline bool send_bytes(int fd, const Bytes& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the peer closed (or reset) the connection within five seconds.
inline bool closed_by_peer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, 5000) <= 0) return false;
  char byte;
  // End of stream reads 0 and a reset reads -1, and both count as closed. If the peer sent data
  // instead, one byte of it is consumed and the answer is false.
  return read(fd, &byte, 1) <= 0;
}

// Polls `done` for up to ten seconds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A file that cannot be opened reads as an empty string, so polling tests may call this before the
// file exists.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline ends the last line and adds no empty one, while an empty line in between is
  // kept. "1000\nDefault\n\n" gives "1000", "Default" and "".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace velto::helper::test
