/*
 * Reads the active session and its lock state from a text file of key=value lines, and derives the
 * input desktop's name from the lock state. Each query reads the file afresh, so a change shows at
 * the next call. A file that cannot be opened acts as one with no session.
 */
#include <fstream>
#include <string_view>

#include "platform/session.hpp"

namespace velto::platform {
namespace {

struct FileState {
  std::optional<ActiveSession> session;
  std::optional<bool> locked;
};

std::optional<uid_t> parse_uid(std::string_view text) {
  // At most ten digits keep the sum far below the 64-bit limit, so it cannot wrap before the range
  // check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 is -1 as a uid_t, which system calls take as no user; 4294967294 is the highest
  // value accepted.
  if (value >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uid_t>(value);
}

FileState read_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  ActiveSession session;
  FileState state;
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "id") session.id = value;
    if (key == "uid") session.uid = parse_uid(value);
    if (key == "display") session.display = value;
    if (key == "xauthority") session.xauthority = value;
    if (key == "locked") state.locked = value == "1";
  }
  // Without an id the other session fields are dropped, and session_locked then answers nullopt
  // even if a locked line was read.
  if (!session.id.empty()) state.session = session;
  return state;
}

class FileSessionProvider final : public SessionProvider {
 public:
  explicit FileSessionProvider(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<ActiveSession> active_session() override { return read_state(file_).session; }
  std::optional<bool> session_locked(const std::string& id) override {
    FileState state = read_state(file_);
    // For an id other than the file's, the lock state is unknown, which differs from unlocked.
    if (!state.session || state.session->id != id) return std::nullopt;
    return state.locked.value_or(false);
  }

 private:
  std::filesystem::path file_;
};

class SessionInputDesktop final : public InputDesktop {
 public:
  SessionInputDesktop(SessionProvider& provider, std::string id) : provider_(provider), id_(std::move(id)) {}
  std::optional<std::string> input_desktop_name() override {
    std::optional<bool> locked = provider_.session_locked(id_);
    if (!locked) return std::nullopt;
    return std::string(*locked ? kLockedInputDesktop : kDefaultInputDesktop);
  }

 private:
  // Held by reference: the provider must outlive this object.
  SessionProvider& provider_;
  std::string id_;
};

}  // namespace

std::unique_ptr<SessionProvider> make_file_session_provider(std::filesystem::path file) {
  return std::make_unique<FileSessionProvider>(std::move(file));
}

std::unique_ptr<InputDesktop> make_session_input_desktop(SessionProvider& provider, std::string session_id) {
  return std::make_unique<SessionInputDesktop>(provider, std::move(session_id));
}

}  // namespace velto::platform
