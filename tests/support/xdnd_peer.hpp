// A small XDND (version 5) drag source and drop target of the tests' own, each on a connection of
// its own, to drive and watch velto's drop catcher and drag source under a test Xvfb.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velto::test {

struct XdndSourceResult {
  bool found_target = false;
  bool status_seen = false;
  bool accepted = false;      // the target's answer to the positions
  bool list_served = false;   // the target asked for the text/uri-list before any drop
  bool ended_by_release = false;  // the left button went up while the drag was held
};

class XdndTestSource {
 public:
  explicit XdndTestSource(std::string display) : display_(std::move(display)) {}
  // Offers `uri_list` (as text/uri-list, among three other types listed in XdndTypeList) to the
  // XDND window under (x, y): enter, positions until the first answer, then holds the drag until
  // the left button is released or `limit` passes, and leaves.
  XdndSourceResult drag(const std::string& uri_list, int x, int y, std::chrono::milliseconds limit);

 private:
  std::string display_;
};

struct XdndTargetRecord {
  bool entered = false;
  bool left = false;
  bool dropped = false;
  bool refused = false;  // the source answered the list request without data
  std::optional<std::string> uri_list;
};

class XdndTestTarget {
 public:
  // Maps an override-redirect window taking XDND drops at the rectangle; it accepts copies, asks for
  // text/uri-list on a drop and calls `on_list` with it (on its own thread) before it finishes.
  XdndTestTarget(std::string display, int x, int y, int width, int height,
                 std::function<void(const std::string&)> on_list = {});
  ~XdndTestTarget();
  XdndTestTarget(const XdndTestTarget&) = delete;
  XdndTestTarget& operator=(const XdndTestTarget&) = delete;

  bool ready() const { return ready_; }
  XdndTargetRecord record() const;
  // Waits until a drop was answered (list or refusal) or a leave came; false at the limit.
  bool wait_for_end(std::chrono::milliseconds limit) const;

 private:
  void run(std::stop_token stop, int x, int y, int width, int height);
  std::string display_;
  std::function<void(const std::string&)> on_list_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  XdndTargetRecord record_;
  bool ready_ = false;
  std::jthread thread_;
};

}  // namespace velto::test
