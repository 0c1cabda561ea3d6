// The layout store: the live LayoutState shared with the background components, the default layout
// of this run, and layout.json, which only these functions read and write_layout_file writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "layout/records.hpp"
#include "platform/atomic_file.hpp"
#include "platform/random.hpp"
#include "platform/secret_protector.hpp"

namespace velto::layout {

using SharedLayout = std::shared_ptr<Guarded<LayoutState>>;

struct LayoutFileContents {
  LayoutState layout;
  // The stored pair secret was protected but did not unprotect; layout.pairSecret is then empty.
  bool pair_secret_lost = false;
  std::string pair_secret_error;
};

// Reads and parses layout.json and unprotects its pair secret; none when the file cannot be read
// or parsed. A secret stored in plain text is taken as it stands. Reports nothing.
std::optional<LayoutFileContents> read_layout_file(const std::filesystem::path& path,
                                                   platform::SecretProtector& protector,
                                                   platform::RandomSource& random = platform::system_random());

// A copy of the live layout for layout.json, numbered in the order of the changes.
struct LayoutSnapshot {
  LayoutState layout;
  std::uint64_t version = 0;
};

// layout.json and its writer: one write at a time, each replacing the file whole (mode 0600), so a
// failed or interrupted write leaves the previous file as it was. A change of the live layout takes
// its snapshot under the layout lock and writes it after releasing the lock, so that no reader of
// the layout waits for the disk; the numbering keeps a slower write of an older snapshot from
// replacing a newer one.
class LayoutFile {
 public:
  LayoutFile(std::filesystem::path path, platform::SecretProtector& protector,
             platform::WriteBytes write_bytes = {})
      : path_(std::move(path)), protector_(protector), write_bytes_(std::move(write_bytes)) {}
  LayoutFile(const LayoutFile&) = delete;
  LayoutFile& operator=(const LayoutFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  platform::SecretProtector& protector() const { return protector_; }

  // Under the live-layout lock, right after the change: the layout as the file is to hold it.
  LayoutSnapshot snapshot(const LayoutState& layout) { return {layout, ++versions_}; }
  // Whether a snapshot newer than `version` was taken since (read under the live-layout lock).
  bool changed_since(std::uint64_t version) const { return versions_.load() != version; }
  // The newest snapshot taken, and whether the file holds every snapshot taken (a reader of the file
  // that starts then reads what the live layout held).
  std::uint64_t version() const { return versions_.load(); }
  bool up_to_date() const { return written_.load() == versions_.load(); }

 private:
  friend Status write_layout_file(LayoutFile& file, const LayoutSnapshot& snapshot);
  std::filesystem::path path_;
  platform::SecretProtector& protector_;
  platform::WriteBytes write_bytes_;
  std::atomic<std::uint64_t> versions_{0};
  std::mutex writer_;
  std::atomic<std::uint64_t> written_{0};  // the newest snapshot in the file; changed under writer_
};

// Writes the snapshot, unless a newer one is in the file already (which holds this change too: it
// succeeds then without writing). Errors: "failed to serialize layout: {}", "failed to write layout
// file {path}: {cause}".
Status write_layout_file(LayoutFile& file, const LayoutSnapshot& snapshot);
// Writes the layout as the newest snapshot.
Status write_layout_file(LayoutFile& file, const LayoutState& layout);

struct StoreSettings {
  int network_stop_wait_ms = 200;  // between stopping discovery and the transport and restarting
};

class LayoutStore {
 public:
  LayoutStore(std::filesystem::path layout_path, platform::SecretProtector& protector, LayoutState live,
              LayoutState default_layout, platform::RandomSource& random = platform::system_random(),
              StoreSettings settings = {}, platform::WriteBytes write_bytes = {})
      : file_(std::move(layout_path), protector, std::move(write_bytes)),
        live_(std::make_shared<Guarded<LayoutState>>(std::move(live))),
        default_(std::move(default_layout)),
        random_(random),
        settings_(settings) {}
  LayoutStore(const LayoutStore&) = delete;
  LayoutStore& operator=(const LayoutStore&) = delete;

  LayoutFile& file() { return file_; }
  const std::filesystem::path& layout_path() const { return file_.path(); }
  // The live layout; background components keep their own handle on it.
  const SharedLayout& live() const { return live_; }
  LayoutState live_copy() const { return live_->copy(); }
  // The default layout of this run; never changes after start-up.
  LayoutState default_copy() const { return default_; }
  platform::RandomSource& random() const { return random_; }
  const StoreSettings& settings() const { return settings_; }

 private:
  LayoutFile file_;
  SharedLayout live_;
  const LayoutState default_;
  platform::RandomSource& random_;
  StoreSettings settings_;
};

// The live layout of a start: the normalised layout.json, or a copy of the default when it cannot be
// read. Never writes the file. A protected pair secret that does not unprotect is logged and replaced.
LayoutState load_initial_layout(const std::filesystem::path& path, platform::SecretProtector& protector,
                                const LayoutState& default_layout,
                                platform::RandomSource& random = platform::system_random());

// The new local device takes the transport key and protocol version of the previous local device.
void carry_local_transport_key(std::vector<Device>& devices, const std::vector<Device>& previous);

// Re-reads layout.json and replaces the live layout with it, normalised, keeping what only the
// running program knows: a client's credentials, the local transport key, the ports discovery bound
// and the upgrade state of the devices. Then merge_peers runs (it locks the layout itself). An
// unreadable file leaves the live layout as it is.
void reload_layout(LayoutStore& store, const std::function<void()>& merge_peers = {});

// What a save asks of the running program; the runtime fills it in.
class SaveLayoutHooks {
 public:
  virtual ~SaveLayoutHooks() = default;
  virtual void stop_network_runtime() = 0;
  virtual void wait_ms(int ms) = 0;
  virtual Status restart_runtime() = 0;
  // Whether the runtime is started ("runtime state lock poisoned" on failure).
  virtual Result<bool> runtime_started() = 0;
  virtual Status start_discovery() = 0;
  virtual Status register_quick_toggle_shortcut() = 0;
  virtual Status register_screen_switch_shortcuts() = 0;
};

// Stores the layout the front end sent (not normalised): keeps the live credentials, a client's
// controllers, the local transport key and the devices' upgrade state, swaps it in and writes
// layout.json from a copy outside the layout lock (a failed write puts the previous layout back
// unless another change came meanwhile), then restarts what a changed setting affects and registers the
// shortcuts again. The caller answers with the snapshot of the live layout.
Status save_layout(LayoutStore& store, LayoutState incoming, SaveLayoutHooks& hooks);

}  // namespace velto::layout
