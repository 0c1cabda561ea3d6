// The active session of this machine's seat: who uses the console now, on which X display, and
// whether the session is locked. logind answers on systemd machines; a small text file stands in
// where there is no logind (and in tests). The session state doubles as the input desktop probe:
// "default" while unlocked, "locked" while the session's screen is locked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/input_desktop.hpp"

namespace velto::platform {

inline constexpr const char* kLockedInputDesktop = "locked";

struct ActiveSession {
  std::string id;                  // logind's session id, such as "c2" or "3"
  std::optional<uid_t> uid;        // the session's user; none when it cannot be found out
  std::string display;             // the session's X display (":0"); empty when it has none
  std::string xauthority;          // the X authority file of that display; empty when unknown
  bool operator==(const ActiveSession&) const = default;
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // The session on the console now; none while there is none (no one logged in, or a switch).
  virtual std::optional<ActiveSession> active_session() = 0;
  // Whether that session is locked; none when it cannot be found out.
  virtual std::optional<bool> session_locked(const std::string& id) = 0;
  // A descriptor that becomes readable when the sessions change (-1: none, poll instead), and the
  // call that clears it after it became readable.
  virtual int change_fd() { return -1; }
  virtual void clear_change() {}
};

// logind's view of seat0.
std::unique_ptr<SessionProvider> make_logind_session_provider();

// Reads the session from a file of "key=value" lines: id, uid, display, xauthority, locked (0/1).
// A missing file, or one without an id, means no session. Read again at every call.
std::unique_ptr<SessionProvider> make_file_session_provider(std::filesystem::path file);

// The input desktop of one session: "locked" while the provider reports it locked, else "default";
// none when the state cannot be read.
std::unique_ptr<InputDesktop> make_session_input_desktop(SessionProvider& provider, std::string session_id);

}  // namespace velto::platform
