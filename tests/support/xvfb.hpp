// A private Xvfb for one test program: started at a display number no lock or socket file claims,
// checked through -displayfd and its own output, killed by its pid, and ended with the test program
// when that dies first. A server that could not have its display to itself counts as not started,
// and another number is tried.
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
  // Starts "Xvfb :N -displayfd FD -screen 0 WxHx24 -nolisten tcp -noreset"; running() tells whether it came
  // up. When no attempt succeeds, what each server wrote goes to standard error. A first display number
  // (0: none) is tried before the chosen ones.
  // With a framebuffer folder (-fbdir) the screen is also an XWD file there, software cursor included.
  explicit Xvfb(int width = 3840, int height = 1080, std::filesystem::path framebuffer_dir = {},
                int first_display = 0);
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
  // Ends the server now, as at the end of a session (SIGTERM), and reaps it; running() is then false.
  void stop();
  // What the server wrote while it started (of the last attempt).
  const std::string& output() const { return output_; }

 private:
  int width_, height_;
  std::filesystem::path framebuffer_dir_;
  // One start at display :number; false (the server stopped, output_ kept) when it failed.
  bool start_at(int number);

  pid_t pid_ = -1;
  std::string display_;
  std::string output_;
};

}  // namespace velto::test
