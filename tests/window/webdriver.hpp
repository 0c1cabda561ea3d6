// A bare W3C WebDriver client for the window tests: one HTTP/1.1 exchange with a server inside a
// member namespace of the test (WebKitWebDriver there), and a page driven through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"

namespace velto::test {

// One HTTP/1.1 exchange with a server inside a member's namespace; the body of the answer as JSON.
inline std::optional<nlohmann::json> http(NetnsLab& lab, int port, const std::string& method, const std::string& path,
                                          const std::string& body = "", int member = 0) {
  // Both variables live outside the lambda because it only returns early. The connected flag tells
  // a server that is not listening from one that accepted and then said nothing; both end as
  // nullopt, the second because no header end is found.
  std::string answer;
  bool connected = false;
  lab.run_inside(member, [&] {
    // A socket belongs to the network namespace it is created in, so it has to be created inside
    // run_inside. Made outside, the loopback address below would mean the host's own loopback and
    // not the member's.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    // The limit applies to each recv, not to the whole exchange. A server silent for 30 seconds
    // ends the read loop, and whatever arrived until then is still parsed.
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
    // Connection: close is what ends the read loop below: it reads until the peer closes and never
    // looks at the answer's Content-Length. The request's length counts bytes, so a UTF-8 body is
    // measured correctly by size().
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return; without
    // it SIGPIPE would end the whole test process.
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
  // Header names are case-insensitive, so the head is lowered before the search. The body was
  // split off first and keeps its case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    // Each chunk is a hexadecimal size line, that many bytes and a CRLF. For
    // "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, the data is the 5 bytes from 3, and the
    // next size line starts at 1 + 2 + 5 + 2 = 10, where size 0 ends the loop.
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
  // With exceptions turned off, a body that is empty or not JSON comes back as a discarded value,
  // which callers see as nullopt, the same as a failed connection.
  nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// One page of velto's window, driven through the WebKitWebDriver (on port 4444, attached to the
// window) that runs in a member namespace of the test.
class Page {
 public:
  // The page keeps a reference to the lab, so the lab has to outlive it.
  Page(NetnsLab& lab, int member) : lab_(lab), member_(member) {}

  // Asks for a session until one is given, since a driver that was only just spawned may not
  // listen yet, or may answer with an error value that has no sessionId. The pauses alone add up
  // to 150 * 200 ms = 30 s. On a page that is already open the loop does not run and the session
  // is kept.
  bool open() {
    for (int i = 0; i < 150 && session_.empty(); ++i) {
      auto created = request("POST", "/session", R"({"capabilities":{}})");
      if (created && (*created)["value"].contains("sessionId")) session_ = (*created)["value"]["sessionId"];
      else std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return !session_.empty();
  }
  // Clearing the id makes a second close do nothing and lets open start a new session.
  void close() {
    if (!session_.empty()) request("DELETE", "/session/" + session_);
    session_.clear();
  }

  // The script is a function body, so it needs its own return to give a value. A script that
  // throws gives the driver's error object as the value, while null stands for a script without a
  // result as well as for no answer at all.
  nlohmann::json run(const std::string& script) {
    auto answer = request("POST", "/session/" + session_ + "/execute/sync",
                          nlohmann::json{{"script", script}, {"args", nlohmann::json::array()}}.dump());
    return answer ? (*answer)["value"] : nlohmann::json();
  }
  // A command or shell operation through the page's bridge, as its transport posts it: {ok: answer}
  // or {error: the program's text}.
  nlohmann::json bridge(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    // The dumped message is pasted into the script as a JavaScript object literal. The args list
    // is empty, so arguments[0] is the callback that execute/async appends, and the driver holds
    // its answer until done is called. Undefined is turned into null because JSON drops undefined
    // members, and the "ok" key would vanish with it.
    const nlohmann::json message = {{"command", command}, {"args", args}};
    auto answer = request("POST", "/session/" + session_ + "/execute/async",
                          nlohmann::json{{"script", "const done = arguments[0]; window.webkit.messageHandlers.velto.postMessage(" +
                                              message.dump() +
                                              ").then(v => done({ok: v === undefined ? null : v}), "
                                              "e => done({error: String(e && e.message)}));"},
                               {"args", nlohmann::json::array()}}
                              .dump());
    return answer ? (*answer)["value"] : nlohmann::json();
  }
  // The page's own load_app_state answer, through the real bridge.
  nlohmann::json app_state() { return bridge("load_app_state"); }
  // Polls `expression` until it gives something other than null, false or ""; that value, or null.
  nlohmann::json wait_for(const std::string& expression, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The || null also folds 0 and undefined into null. An error object counts as not ready yet,
      // so an expression may reach into elements that the page has not drawn. An expression
      // matching a DOM element yields an object holding its reference, which is enough to end the
      // wait.
      nlohmann::json value = run("return (" + expression + ") || null;");
      if (!value.is_null() && !(value.is_object() && value.contains("error"))) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nlohmann::json();
  }
  std::string element(const std::string& css) {
    auto found = request("POST", "/session/" + session_ + "/element",
                         nlohmann::json{{"using", "css selector"}, {"value", css}}.dump());
    // The fixed key under which the WebDriver standard returns an element reference. An error
    // value lacks it, so an element that is not found becomes an empty id.
    constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
    if (!found || !(*found)["value"].contains(kElement)) return "";
    return (*found)["value"][kElement];
  }
  // Looks the element up afresh on every call, so no id goes stale between calls when the page
  // redraws. The driver reports success as a null value and failure as an object, hence the
  // is_null test here and in clear and type.
  bool click(const std::string& css) {
    const std::string id = element(css);
    if (id.empty()) return false;
    auto done = request("POST", "/session/" + session_ + "/element/" + id + "/click", "{}");
    return done && (*done)["value"].is_null();
  }
  bool clear(const std::string& css) {
    const std::string id = element(css);
    if (id.empty()) return false;
    auto done = request("POST", "/session/" + session_ + "/element/" + id + "/clear", "{}");
    return done && (*done)["value"].is_null();
  }
  bool type(const std::string& css, const std::string& text) {
    const std::string id = element(css);
    if (id.empty()) return false;
    auto done = request("POST", "/session/" + session_ + "/element/" + id + "/value", nlohmann::json{{"text", text}}.dump());
    return done && (*done)["value"].is_null();
  }

 private:
  std::optional<nlohmann::json> request(const std::string& method, const std::string& path, const std::string& body = "") {
    return http(lab_, 4444, method, path, body, member_);
  }

  NetnsLab& lab_;
  int member_;
  std::string session_;
};

}  // namespace velto::test
