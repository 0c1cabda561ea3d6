// The worker: serves the session's input socket "{root}/velto-input-s{session}" and injects the
// frames it reads. One client at a time; a second one is accepted and closed at once (busy). Only
// root and the session's user may connect (root only, when the user is unknown); the socket is
// mode 0600 and owned by that user. Before every command and at every disconnection it asks the
// input desktop probe where input goes; the status file is rewritten when that outcome changes
// (the desktop locked or unlocked, an error) and when a client comes or goes, never per command.
// A worker holds the lock "{root}/velto-input-s{session}.lock" while it lives, so a second one for
// the same session refuses to start instead of taking the first one's socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"
#include "platform/input_desktop.hpp"
#include "platform/input_injection.hpp"
#include "status_file.hpp"

namespace velto::helper {

inline constexpr std::uint32_t kMaxFrameLength = 65536;

struct WorkerSettings {
  std::filesystem::path root_dir = "/run/velto";
  std::string session;
  std::optional<uid_t> session_uid;  // none: only root may connect
};

class Worker {
 public:
  Worker(WorkerSettings settings, platform::InputInjector& injector, platform::InputDesktop& desktop,
         const platform::Clock& clock = platform::system_clock());
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Prepares the folder, takes the session's lock and binds the socket; the listener lives as long
  // as the worker.
  Status listen();
  // Serves clients until `request_stop`; then releases held input and returns. Fails only when
  // the listener breaks.
  Status serve();
  // Async-signal-safe: makes `serve` return.
  void request_stop();
  // A byte written here (from a signal handler, say) does the same.
  int stop_signal_fd() const { return stop_pipe_[1]; }

  std::filesystem::path socket_path() const;
  const HeldInput& held() const { return held_; }

 private:
  enum class End { Disconnected, Stop, ListenerFailed };

  bool admitted(int client);
  End serve_connection(int client);
  // Consumes the whole frames at the front of `buffer`; false when a length is out of range.
  bool take_frames(std::vector<std::uint8_t>& buffer);
  StatusOutcome switch_to_input_desktop();
  StatusOutcome release_on_disconnect();
  // Writes the outcome when it differs from the last one written, or always at a client's coming
  // and going.
  void record(const StatusOutcome& outcome, bool client_changed = false);

  WorkerSettings settings_;
  platform::InputInjector& injector_;
  platform::InputDesktop& desktop_;
  const platform::Clock& clock_;
  HeldInput held_;
  std::optional<StatusOutcome> written_;
  int lock_fd_ = -1;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
};

}  // namespace velto::helper
