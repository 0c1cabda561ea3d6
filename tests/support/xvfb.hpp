// A private Xvfb for one test program: started with -displayfd, killed by its pid.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velto::test {

struct MonitorSpec {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

class Xvfb {
 public:
  // Starts "Xvfb -displayfd FD -screen 0 WxHx24 -nolisten tcp -noreset"; running() tells whether it came up.
  // With a framebuffer folder (-fbdir) the screen is also an XWD file there, software cursor included.
  explicit Xvfb(int width = 3840, int height = 1080, std::filesystem::path framebuffer_dir = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  int width() const { return width_; }
  int height() const { return height_; }
  // The XWD file of screen 0; empty without a framebuffer folder.
  std::filesystem::path framebuffer_file() const;
  // Replaces the RandR monitors of the screen with these (XRRSetMonitor); false when it failed or
  // the server does not then list exactly that many monitors.
  bool set_monitors(const std::vector<MonitorSpec>& monitors) const;
  // Points DISPLAY at this server for the rest of the process.
  void export_display() const;

 private:
  int width_, height_;
  std::filesystem::path framebuffer_dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace velto::test
