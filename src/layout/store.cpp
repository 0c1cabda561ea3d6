/*
 * Moves layouts between layout.json and the live LayoutState, merging in what the running program
 * must keep. A save swaps the new layout in under the layout lock, takes a numbered snapshot
 * there, writes it after the lock is released, and then has the hooks restart what changed. A
 * reload goes the other way: it reads and normalises the file without the lock, then swaps the
 * result in under it. The snapshot numbers tie the two together, since they show whether another
 * change came during the slow disk work, in which case a reload drops its result and a failed save
 * skips its rollback.
 */
#include "layout/store.hpp"

#include <algorithm>
#include <iterator>

#include "common/log.hpp"
#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "layout/normalize.hpp"
#include "platform/atomic_file.hpp"

namespace velto::layout {
namespace {

// A difference here makes save_layout restart the runtime; a new language or theme, for example,
// does not.
bool differs_in_runtime_settings(const LayoutState& a, const LayoutState& b) {
  return a.inputMode != b.inputMode || a.machineRole != b.machineRole || a.clipboardSync != b.clipboardSync ||
         a.transportPortMode != b.transportPortMode || a.transportPort != b.transportPort;
}

// The role must be "client" on both sides. Once the user leaves that role, the controllers of the
// next layout stand, even if there are none.
bool keeps_client_credentials(const LayoutState& previous, const LayoutState& next) {
  return previous.machineRole == "client" && next.machineRole == "client" && !previous.pairedControllers.empty();
}

// Every non-local device takes the upgrade state of the previous device with the same id.
void carry_upgrade_state(std::vector<Device>& devices, const std::vector<Device>& previous) {
  for (Device& device : devices) {
    if (device.role == "local") continue;
    auto match = std::find_if(previous.begin(), previous.end(), [&](const Device& d) { return d.id == device.id; });
    // A device that was not there before keeps the upgrade state it came with.
    if (match == previous.end()) continue;
    device.upgrading = match->upgrading;
    device.upgradingUntilMs = match->upgradingUntilMs;
  }
}

// The ports discovery bound live only in memory; a reload must not put the file's back.
void carry_bound_ports(LayoutState& next, const LayoutState& live) {
  next.transportPort = live.transportPort;
  next.quicPort = live.quicPort;
  // The local device entry repeats the layout's ports, so it has to receive the live values as
  // well.
  auto live_local = std::find_if(live.devices.begin(), live.devices.end(), [](const Device& d) { return d.role == "local"; });
  if (live_local == live.devices.end()) return;
  for (Device& device : next.devices) {
    if (device.role != "local") continue;
    device.transportPort = live_local->transportPort;
    device.quicPort = live_local->quicPort;
  }
}

}  // namespace

std::optional<LayoutFileContents> read_layout_file(const std::filesystem::path& path,
                                                   platform::SecretProtector& protector,
                                                   platform::RandomSource& random) {
  auto text = platform::read_whole_file(path);
  if (!text) return std::nullopt;
  auto layout = deserialize_layout_state_text(*text, random);
  if (!layout) return std::nullopt;
  LayoutFileContents contents;
  contents.layout = std::move(*layout);
  // A plain-text secret skips this block and is kept as read.
  if (platform::is_protected_secret(contents.layout.pairSecret)) {
    auto secret = protector.unprotect(contents.layout.pairSecret);
    if (secret) {
      contents.layout.pairSecret = std::move(*secret);
    } else {
      // The protected text must not pass for the secret itself. Empty makes normalize_layout draw
      // a new one, and the rest of the layout survives the failure.
      contents.layout.pairSecret.clear();
      contents.pair_secret_lost = true;
      contents.pair_secret_error = secret.error();
    }
  }
  return contents;
}

Status write_layout_file(LayoutFile& file, const LayoutSnapshot& snapshot) {
  // Held from the version test to the update of written_, so that two writers cannot both pass the
  // test and then replace the file in the wrong order.
  std::lock_guard lock(file.writer_);
  // If snapshots 5 and 6 are taken and 6 is written first, the writer of 5 finds 5 <= 6 and leaves
  // the file alone.
  if (snapshot.version <= file.written_) return success();
  auto text = serialize_layout_file(snapshot.layout, file.protector_);
  if (!text) return fail("failed to serialize layout: " + text.error());
  auto written = platform::replace_file(file.path_, *text, 0600, file.write_bytes_);
  if (!written) return fail("failed to write layout file " + file.path_.string() + ": " + written.error());
  // Reached only after the file was replaced. After a failed write up_to_date() therefore stays
  // false, and a reload will not overwrite the live layout with the older file.
  file.written_ = snapshot.version;
  return success();
}

// Taking a snapshot uses up a number, so a reload that is reading the file at that moment sees a
// change and drops its result.
Status write_layout_file(LayoutFile& file, const LayoutState& layout) {
  return write_layout_file(file, file.snapshot(layout));
}

LayoutState load_initial_layout(const std::filesystem::path& path, platform::SecretProtector& protector,
                                const LayoutState& default_layout, platform::RandomSource& random) {
  auto stored = read_layout_file(path, protector, random);
  if (!stored) return default_layout;
  if (stored->pair_secret_lost) {
    log::get(log::kLib)->error("the pair secret in layout.json cannot be unprotected ({}); a new one is drawn",
                               stored->pair_secret_error);
  }
  auto normalized = normalize_layout(std::move(stored->layout), default_layout, random);
  // Normalising fails only when a credential cannot be drawn; the start then goes on with the
  // default layout.
  if (!normalized) return default_layout;
  return std::move(*normalized);
}

void carry_local_transport_key(std::vector<Device>& devices, const std::vector<Device>& previous) {
  auto old_local = std::find_if(previous.begin(), previous.end(), [](const Device& d) { return d.role == "local"; });
  if (old_local == previous.end() || is_blank(old_local->transportPublicKey)) return;
  // The id test also finds an entry that is the same device but does not carry the role "local".
  // The first match in list order receives the key.
  auto target = std::find_if(devices.begin(), devices.end(),
                             [&](const Device& d) { return d.role == "local" || d.id == old_local->id; });
  if (target == devices.end()) return;
  target->transportPublicKey = old_local->transportPublicKey;
  // The version describes the same device as the key, so the two move together.
  target->protocolVersion = old_local->protocolVersion;
}

void reload_layout(LayoutStore& store, const std::function<void()>& merge_peers) {
  LayoutState default_layout = store.default_copy();
  // A change whose write has not reached the file yet, or that came while the file was read, is
  // newer than what was read: the live layout keeps it (its write brings the file up to it).
  const std::uint64_t version = store.file().version();
  // Both values are taken before the file is read. With snapshot 7 taken and 6 written, this is
  // false and the swap below is skipped.
  const bool file_holds_live = store.file().up_to_date();
  auto stored = read_layout_file(store.layout_path(), store.file().protector(), store.random());
  if (!stored) return;
  auto normalized = normalize_layout(std::move(stored->layout), std::move(default_layout), store.random());
  if (!normalized) return;
  LayoutState next = std::move(*normalized);
  store.live()->update([&](LayoutState& live) {
    // Snapshots of live changes are taken under this same lock, so no change can slip in between
    // this test and the swap.
    if (!file_holds_live || store.file().changed_since(version)) return;
    // Normalising has just drawn a new secret for the lost one; the live secret is still good, so
    // it wins.
    if (stored->pair_secret_lost) next.pairSecret = live.pairSecret;
    // The file lists no controllers while the live client has some. Cluster id, secret and
    // controllers are taken over together, because a mix of the two sources would not match.
    if (keeps_client_credentials(live, next) && next.pairedControllers.empty()) {
      next.clusterId = live.clusterId;
      next.pairSecret = live.pairSecret;
      next.pairedControllers = live.pairedControllers;
    }
    // The carrying steps read the live layout, so they have to come before it is replaced.
    carry_local_transport_key(next.devices, live.devices);
    carry_upgrade_state(next.devices, live.devices);
    carry_bound_ports(next, live);
    live = std::move(next);
  });
  // Runs after update has returned and released the lock, and also when the swap was skipped.
  if (merge_peers) merge_peers();
}

Status save_layout(LayoutStore& store, LayoutState incoming, SaveLayoutHooks& hooks) {
  LayoutState old;
  // Reading the old layout, merging and swapping happen in one update, so no other change can fall
  // between them and be lost.
  const LayoutSnapshot saved = store.live()->update([&](LayoutState& live) {
    old = live;
    // Whatever the front end sent for these two is overwritten.
    incoming.clusterId = old.clusterId;
    incoming.pairSecret = old.pairSecret;
    if (keeps_client_credentials(old, incoming)) incoming.pairedControllers = old.pairedControllers;
    carry_local_transport_key(incoming.devices, old.devices);
    carry_upgrade_state(incoming.devices, old.devices);
    // Copied, not moved, because incoming is compared with old after the write.
    live = incoming;
    return store.file().snapshot(live);
  });
  // The disk is slow: the capture and the receivers read the live layout meanwhile.
  if (Status written = write_layout_file(store.file(), saved); !written) {
    // The file still holds the previous layout; so does the live one again, unless a later change
    // (whose own write carries this one) was made meanwhile.
    store.live()->update([&](LayoutState& live) {
      // If this save took number 8 and another change took 9 during the failed write, the numbers
      // differ and the live layout stays; restoring old would erase change 9.
      if (!store.file().changed_since(saved.version)) live = std::move(old);
    });
    return written;
  }

  // Both sides are this call's own copies, so the comparison needs no lock and ignores later
  // changes.
  if (differs_in_runtime_settings(old, incoming)) {
    // Changed ports need the network stopped first, with a pause before the restart; a new role or
    // input mode goes straight to the restart.
    if (old.transportPortMode != incoming.transportPortMode || old.transportPort != incoming.transportPort) {
      hooks.stop_network_runtime();
      hooks.wait_ms(store.settings().network_stop_wait_ms);
    }
    // From here on an error is returned with the new layout already live and on disk; nothing is
    // rolled back.
    if (auto restarted = hooks.restart_runtime(); !restarted) return restarted;
    auto started = hooks.runtime_started();
    if (!started) return started.failure();
    // Discovery is started separately only when the restart left the runtime not started.
    if (!*started) {
      if (auto discovery = hooks.start_discovery(); !discovery) return discovery;
    }
  }
  // Runs even if no runtime setting changed, since the hotkeys may have. If it fails, the screen
  // switch shortcuts are not registered.
  if (auto toggle = hooks.register_quick_toggle_shortcut(); !toggle) return toggle;
  return hooks.register_screen_switch_shortcuts();
}

}  // namespace velto::layout
