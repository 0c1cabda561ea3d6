/*
 * Runs the layout store against a real temporary folder: loading at start, saving through hooks,
 * reloading, and writing from several threads. The fixture's start() reads layout.json with a
 * machine default as fallback and builds a LayoutStore from the result, so a test that wants a
 * given file loaded writes it first. Tests then change the live layout in memory, send it to disk
 * with save_layout or write_layout_file, and compare live_copy() with what read_layout_file
 * returns. The function that writes bytes can be replaced for each store, which lets a test fail
 * or pause a write at a known point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "layout/default_layout.hpp"
#include "layout/json.hpp"
#include "layout/store.hpp"
#include "platform/fake/secret_protector.hpp"
#include "support/file_steps.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto::layout {
namespace {

namespace fs = std::filesystem;

// The facts are fixed, so the default layout does not depend on the monitors or the name of the
// computer that runs the tests.
LayoutState machine_default() {
  MachineFacts facts;
  facts.monitors = {{"A", 0, 0, 1920, 1080, 1.0}};
  facts.discovery_port = 47833;
  facts.device_name = "Box";
  return build_default_layout(facts).value();
}

// The id doubles as the name, so one string identifies the device in a test. The host comes from a
// range reserved for documentation and stands for no real machine.
Device remote(const std::string& id) {
  Device device;
  device.id = id;
  device.name = id;
  device.platform = "windows";
  device.host = "192.0.2.5";
  device.color = "#123456";
  device.role = "client";
  return device;
}

// Returns the raw bytes without going through the layout reader, so a test can see what form the
// secret has on disk. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts the calls of all hooks into one list, so a test compares their order across hooks and not
// just their number. Every hook succeeds except restart_runtime when restart_error is set.
class RecordingHooks final : public SaveLayoutHooks {
 public:
  void stop_network_runtime() override { calls.push_back("stop_network_runtime"); }
  // The wait is only noted, with its length in the text, so the tests spend no real time on it.
  void wait_ms(int ms) override { calls.push_back("wait " + std::to_string(ms)); }
  Status restart_runtime() override {
    calls.push_back("restart_runtime");
    // The call is recorded before this choice, so a restart that fails still shows up in the list.
    return restart_error.empty() ? success() : Status(fail(restart_error));
  }
  Result<bool> runtime_started() override {
    calls.push_back("runtime_started");
    return started;
  }
  Status start_discovery() override {
    calls.push_back("start_discovery");
    return success();
  }
  Status register_quick_toggle_shortcut() override {
    calls.push_back("register_quick_toggle_shortcut");
    return success();
  }
  Status register_screen_switch_shortcuts() override {
    calls.push_back("register_screen_switch_shortcuts");
    return success();
  }
  std::vector<std::string> calls;
  // Decides how a save goes on after a restart: with false it calls start_discovery next, with
  // true it leaves discovery alone.
  bool started = false;
  std::string restart_error;
};

class LayoutStoreTest : public testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "layout.json"; }
  // The fallback is used for loading first and moved into the store afterwards; the other order
  // would load from an emptied layout. With an absent or unreadable file, live and default
  // therefore start out equal. An empty write_bytes leaves the store with its ordinary way of
  // writing.
  std::unique_ptr<LayoutStore> start(platform::WriteBytes write_bytes = {}) {
    LayoutState fallback = machine_default();
    LayoutState live = load_initial_layout(path(), protector_, fallback);
    return std::make_unique<LayoutStore>(path(), protector_, std::move(live), std::move(fallback),
                                         platform::system_random(), StoreSettings{}, std::move(write_bytes));
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next line runs. It writes in place and replaces whatever was there.
  void write_raw(const std::string& text) { std::ofstream(path(), std::ios::binary) << text; }

  test::TempDir dir_;
  // Stores go on using this object after start(): a fail_protect made later changes the outcome of
  // their writes. It must therefore outlive every store a test makes.
  platform::fake::FakeSecretProtector protector_;
  RecordingHooks hooks_;
};

TEST_F(LayoutStoreTest, FirstStartUsesDefaultAndWritesNothing) {
  auto store = start();
  // Loading only reads. The default lives in memory until something is written, so an absent file
  // stays absent.
  EXPECT_EQ(store->live_copy(), store->default_copy());
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(LayoutStoreTest, InvalidFileGivesDefaultAndReloadKeepsLive) {
  write_raw("{ not json");
  auto store = start();
  EXPECT_EQ(store->live_copy(), store->default_copy());
  // The default language is "cn", so "en" tells a live layout that was kept from one that fell
  // back to the default a second time.
  store->live()->update([](LayoutState& l) { l.language = "en"; });
  reload_layout(*store);
  EXPECT_EQ(store->live_copy().language, "en");
  EXPECT_EQ(read_text(path()), "{ not json") << "a file that fails to read is never overwritten";
}

TEST_F(LayoutStoreTest, WrittenFileIsPrivateProtectedAndReadsBack) {
  auto store = start();
  LayoutState layout = store->live_copy();
  layout.devices.push_back(remote("work-laptop"));
  layout.language = "en";
  ASSERT_TRUE(write_layout_file(store->file(), layout).ok());
  struct stat info {};
  ASSERT_EQ(stat(path().c_str(), &info), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner and
  // nothing for group or others, since the file holds a secret.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = read_text(path());
  EXPECT_EQ(text.find(layout.pairSecret), std::string::npos);
  // The tag "v1:" marks a protected value. The search also relies on the file being written with
  // one space after the colon.
  EXPECT_NE(text.find("\"pairSecret\": \"v1:"), std::string::npos);
  auto back = read_layout_file(path(), protector_);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->pair_secret_lost);
  // The layouts can only be equal if the secret was protected on the way out and restored on the
  // way in, because the comparison includes pairSecret.
  EXPECT_EQ(back->layout, layout);
}

TEST_F(LayoutStoreTest, PlainTextSecretIsReadAndNextSaveProtectsIt) {
  const std::string plain(64, 'a');
  auto store = start();
  LayoutState layout = store->live_copy();
  layout.pairSecret = plain;
  Json file = layout_state_json(layout);
  // Set by hand after the conversion, so the file holds the untagged form whatever
  // layout_state_json puts under this key.
  file["pairSecret"] = plain;
  write_raw(file.dump(2));
  // The first store was loaded before the file existed, so a second one is needed to read it.
  auto fresh = start();
  EXPECT_EQ(fresh->live_copy().pairSecret, plain);
  ASSERT_TRUE(save_layout(*fresh, fresh->live_copy(), hooks_).ok());
  EXPECT_EQ(read_text(path()).find(plain), std::string::npos);
  EXPECT_EQ(read_layout_file(path(), protector_)->layout.pairSecret, plain);
}

TEST_F(LayoutStoreTest, TaggedSecretThatFailsIsLoggedAndReplaced) {
  auto store = start();
  LayoutState layout = store->live_copy();
  Json file = layout_state_json(layout);
  // The tag says the value is protected, but the rest cannot be unprotected. Taking the whole
  // string as a plain secret would be wrong, which the check against "v1:zz" below rules out.
  file["pairSecret"] = "v1:zz";
  write_raw(file.dump(2));
  // The message is logged while the layout loads, so the capture has to exist before start().
  test::LogCapture logs;
  auto fresh = start();
  std::string secret = fresh->live_copy().pairSecret;
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, "v1:zz");
  EXPECT_TRUE(logs.contains_prefix("the pair secret in layout.json cannot be unprotected"));
  // If a reload made another secret for the unusable value, the running program would change its
  // secret under its peers. The live one has to win.
  reload_layout(*fresh);
  EXPECT_EQ(fresh->live_copy().pairSecret, secret) << "a reload keeps the live secret";
}

TEST_F(LayoutStoreTest, WriteFailingHalfWayLeavesPreviousFile) {
  // Puts the first half of the bytes into the file for real and then reports EIO, as a disk would
  // that fails in the middle. If the real write fails, its own error is passed on instead.
  auto store = start([](int fd, const char* data, std::size_t size) -> ssize_t {
    ssize_t half = ::write(fd, data, size / 2);
    if (half < 0) return half;
    errno = EIO;
    return -1;
  });
  // Written after start(), so the store never loaded it. It only has to be found unchanged after
  // the failed write.
  write_raw("previous");
  LayoutState layout = store->live_copy();
  Status status = write_layout_file(store->file(), layout);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "failed to write layout file " + path().string() + ": " + std::strerror(EIO));
  EXPECT_EQ(read_text(path()), "previous");
  // The one entry is layout.json itself. A temporary left by the failed write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(LayoutStoreTest, AChangeMadeWhileASaveWritesIsNeitherBlockedNorLost) {
  test::GatedWrite gate;
  auto store = start(gate.hook());
  LayoutState incoming = store->live_copy();
  incoming.language = "en";
  Status saved;
  std::thread save([&] { saved = save_layout(*store, incoming, hooks_); });
  // Returns once the save is inside the write function, where the gate holds it. Without this, the
  // checks below could run before the write began and prove nothing.
  gate.wait_entered();
  // The save's write is under way: the layout is readable and changeable meanwhile.
  bool read = store->live()->try_read([](const LayoutState& live) { EXPECT_EQ(live.language, "en"); });
  EXPECT_TRUE(read) << "the write holds the layout lock";
  // The snapshot is taken inside the update, so it holds exactly this change and what came before
  // it. Taken after the update, it could include a change by another thread.
  const LayoutSnapshot paired = store->live()->update([&](LayoutState& live) {
    live.devices.push_back(remote("peer-b"));
    return store->file().snapshot(live);
  });
  Status written;
  std::thread change([&] { written = write_layout_file(store->file(), paired); });
  // The second write was started while the first was held. Whichever gets to the file first, the
  // later snapshot, with both "en" and "peer-b", has to be what remains.
  gate.release();
  save.join();
  change.join();
  // The fatal checks come after both joins. An ASSERT that returned earlier would destroy a
  // running std::thread, which ends the whole process.
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(written.ok()) << written.error();
  auto stored = read_layout_file(path(), protector_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->layout.language, "en");
  EXPECT_EQ(stored->layout.devices.back().id, "peer-b");
  EXPECT_EQ(stored->layout, store->live_copy());
}

TEST_F(LayoutStoreTest, AnOlderSnapshotWrittenLateNeverReplacesANewerOne) {
  auto store = start();
  // Changes the live layout and takes the snapshot in the same update, so the order of the
  // snapshots is the order of the changes.
  auto change = [&](const std::string& id) {
    return store->live()->update([&](LayoutState& live) {
      live.devices.push_back(remote(id));
      return store->file().snapshot(live);
    });
  };
  const LayoutSnapshot first = change("peer-a");
  // The first snapshot holds peer-a; this one holds peer-a and peer-b. Writing them in reverse
  // order must still leave both in the file.
  const LayoutSnapshot second = change("peer-b");
  ASSERT_TRUE(write_layout_file(store->file(), second).ok());
  // The late write answers success although the file keeps the newer content: its change is
  // already part of what is stored, so nothing was lost.
  ASSERT_TRUE(write_layout_file(store->file(), first).ok());
  auto stored = read_layout_file(path(), protector_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->layout, store->live_copy()) << "both changes are in the file";
}

TEST_F(LayoutStoreTest, ConcurrentWritersNeverLeaveAMixedFile) {
  auto store = start();
  LayoutState small = store->live_copy();
  LayoutState large = small;
  // The large layout has exactly 50 devices more than the small one, so the device count alone
  // shows which writer a file came from.
  for (int i = 0; i < 50; ++i) large.devices.push_back(remote("peer-" + std::to_string(i)));
  std::atomic<bool> failed{false};
  auto writer = [&](const LayoutState& layout) {
    for (int i = 0; i < 40; ++i) {
      if (!write_layout_file(store->file(), layout).ok()) failed = true;
    }
  };
  // std::cref hands each thread a reference instead of a copy, so both layouts have to stay alive
  // and unchanged until the joins.
  std::thread a(writer, std::cref(small));
  std::thread b(writer, std::cref(large));
  for (int i = 0; i < 40; ++i) {
    auto read = read_layout_file(path(), protector_);
    // Until the first write has finished there is no file to read, so an empty result is accepted
    // here. After the joins it no longer is.
    if (read) {
      std::size_t count = read->layout.devices.size();
      EXPECT_TRUE(count == small.devices.size() || count == large.devices.size());
    }
  }
  a.join();
  b.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(read_layout_file(path(), protector_).has_value());
}

TEST_F(LayoutStoreTest, FailedProtectionFailsSerialisation) {
  auto store = start();
  // Set after start(), so only the write meets the failure. The error names each stage down to the
  // cause, and the secret is not written unprotected instead.
  protector_.fail_protect("no key");
  EXPECT_EQ(write_layout_file(store->file(), store->live_copy()).error(),
            "failed to serialize layout: failed to protect pair secret: no key");
}

TEST_F(LayoutStoreTest, SaveKeepsCredentialsControllersKeyAndUpgradeState) {
  auto store = start();
  // These values are put straight into the live layout, because a save would keep the old ones, as
  // the checks below show.
  store->live()->update([](LayoutState& l) {
    l.machineRole = "client";
    l.pairedControllers = {{"desk", "Desk", "h", "192.0.2.1", "KEY", 1, l.clusterId, 5}};
    l.devices[0].transportPublicKey = "LOCALKEY";
    Device peer = remote("peer");
    peer.upgrading = true;
    peer.upgradingUntilMs = 777;
    l.devices.push_back(peer);
  });
  LayoutState before = store->live_copy();
  // Starts as a copy of the live layout and then loses or alters what a save may not take from its
  // caller. Only themeMode is a change that should go through.
  LayoutState incoming = before;
  incoming.clusterId = "cluster-other";
  incoming.pairSecret = "fresh";
  incoming.pairedControllers.clear();
  incoming.devices[0].transportPublicKey = "";
  incoming.devices[1].upgrading = false;
  incoming.devices[1].upgradingUntilMs = 0;
  incoming.themeMode = "dark";
  ASSERT_TRUE(save_layout(*store, incoming, hooks_).ok());
  LayoutState live = store->live_copy();
  EXPECT_EQ(live.clusterId, before.clusterId);
  EXPECT_EQ(live.pairSecret, before.pairSecret);
  EXPECT_EQ(live.pairedControllers, before.pairedControllers);
  EXPECT_EQ(live.devices[0].transportPublicKey, "LOCALKEY");
  EXPECT_TRUE(live.devices[1].upgrading);
  EXPECT_EQ(live.devices[1].upgradingUntilMs, 777u);
  // Shows that the save was really applied and did not merely leave the whole layout alone.
  EXPECT_EQ(live.themeMode, "dark");
  auto stored = read_layout_file(path(), protector_);
  EXPECT_EQ(stored->layout.pairSecret, before.pairSecret);
  EXPECT_EQ(stored->layout.clusterId, before.clusterId);
  // The fields that were put back do not count as changes: no restart is called, only the shortcut
  // registration that follows a successful save.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"register_quick_toggle_shortcut", "register_screen_switch_shortcuts"}));
}

TEST_F(LayoutStoreTest, SaveRestartsWhatChangedSettingsAffect) {
  struct Case {
    const char* label;
    void (*change)(LayoutState&);
    bool started;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> shortcuts = {"register_quick_toggle_shortcut", "register_screen_switch_shortcuts"};
  auto with_shortcuts = [&](std::vector<std::string> calls) {
    calls.insert(calls.end(), shortcuts.begin(), shortcuts.end());
    return calls;
  };
  // A change of the port mode stops the network and waits before the restart, while role and
  // clipboard restart without stopping. A new quicPort on its own restarts nothing. Discovery is
  // started only where runtime_started answered false.
  const Case cases[] = {
      {"quic port only", [](LayoutState& l) { l.quicPort = 50001; }, false, with_shortcuts({})},
      {"fixed port while stopped",
       [](LayoutState& l) {
         l.transportPortMode = "fixed";
         l.transportPort = 50000;
       },
       false,
       with_shortcuts({"stop_network_runtime", "wait 200", "restart_runtime", "runtime_started", "start_discovery"})},
      {"role while started", [](LayoutState& l) { l.machineRole = "server"; }, true,
       with_shortcuts({"restart_runtime", "runtime_started"})},
      {"clipboard while stopped", [](LayoutState& l) { l.clipboardSync = true; }, false,
       with_shortcuts({"restart_runtime", "runtime_started", "start_discovery"})},
  };
  for (const Case& c : cases) {
    // Each case loads the file the case before it saved, so the changes add up: the role case
    // already starts with the fixed port 50000. A case that repeated an earlier value would be no
    // change and would record fewer calls.
    auto store = start();
    RecordingHooks hooks;
    hooks.started = c.started;
    LayoutState incoming = store->live_copy();
    c.change(incoming);
    ASSERT_TRUE(save_layout(*store, incoming, hooks).ok()) << c.label;
    EXPECT_EQ(hooks.calls, c.calls) << c.label;
  }
}

TEST_F(LayoutStoreTest, FailedWriteKeepsLiveRuntimeAndFile) {
  bool failing = false;
  auto store = start([&failing](int fd, const char* data, std::size_t size) -> ssize_t {
    if (!failing) return ::write(fd, data, size);
    errno = ENOSPC;
    return -1;
  });
  ASSERT_TRUE(save_layout(*store, store->live_copy(), hooks_).ok());
  // The hook holds the flag by reference, so the save above wrote a good file and the writes from
  // here on fail.
  failing = true;
  LayoutState incoming = store->live_copy();
  incoming.machineRole = "server";
  RecordingHooks hooks;
  Status status = save_layout(*store, incoming, hooks);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "failed to write layout file " + path().string() + ": " + std::strerror(ENOSPC));
  // A save makes its layout live before its write has ended, so a failed write has to put the old
  // layout back.
  EXPECT_EQ(store->live_copy().machineRole, "unset");
  // The hooks run after the write, so a failed write leaves the runtime and the shortcuts as they
  // were.
  EXPECT_TRUE(hooks.calls.empty());
  reload_layout(*store);
  EXPECT_EQ(store->live_copy().machineRole, "unset");
}

TEST_F(LayoutStoreTest, ErrorAfterWriteIsTheAnswerAndTheChangeStaysSaved) {
  auto store = start();
  LayoutState incoming = store->live_copy();
  incoming.inputMode = "receive";
  // A changed inputMode causes a restart, and the restart comes after the write. The caller gets
  // this error although both the live layout and the file already have the change.
  hooks_.restart_error = "runtime state lock poisoned";
  EXPECT_EQ(save_layout(*store, incoming, hooks_).error(), "runtime state lock poisoned");
  EXPECT_EQ(store->live_copy().inputMode, "receive");
  EXPECT_EQ(read_layout_file(path(), protector_)->layout.inputMode, "receive");
}

TEST_F(LayoutStoreTest, ReloadCarriesWhatOnlyTheRunningProgramKnows) {
  auto store = start();
  LayoutState saved = store->live_copy();
  saved.machineRole = "client";
  saved.devices.push_back(remote("peer"));
  ASSERT_TRUE(save_layout(*store, saved, hooks_).ok());
  // None of this is written, so the file still has the earlier values and the reload must take
  // these from memory.
  store->live()->update([](LayoutState& l) {
    l.pairedControllers = {{"desk", "Desk", "h", "192.0.2.1", "KEY", 1, "cluster-paired", 5}};
    l.clusterId = "cluster-paired";
    l.pairSecret = "paired-secret";
    l.transportPort = 47840;
    l.quicPort = 47841;
    l.devices[0].transportPort = 47840;
    l.devices[0].quicPort = 47841;
    l.devices[0].transportPublicKey = "LOCALKEY";
    l.devices[1].upgrading = true;
    l.devices[1].upgradingUntilMs = 999;
    l.devices[1].online = true;
  });
  int merges = 0;
  // The callback only counts. In its place the program would set what it learns at run time, such
  // as which devices are online.
  reload_layout(*store, [&] { ++merges; });
  LayoutState live = store->live_copy();
  EXPECT_EQ(merges, 1);
  EXPECT_EQ(live.clusterId, "cluster-paired");
  EXPECT_EQ(live.pairSecret, "paired-secret");
  ASSERT_EQ(live.pairedControllers.size(), 1u);
  EXPECT_EQ(live.devices[0].transportPublicKey, "LOCALKEY");
  EXPECT_EQ(live.transportPort, 47840);
  EXPECT_EQ(live.quicPort, 47841);
  EXPECT_EQ(live.devices[0].transportPort, 47840);
  EXPECT_EQ(live.devices[0].quicPort, 47841);
  EXPECT_TRUE(live.devices[1].upgrading);
  EXPECT_EQ(live.devices[1].upgradingUntilMs, 999u);
  EXPECT_FALSE(live.devices[1].online) << "what the merge sets comes back from the merge";
}

// A change is made live first and written after (a pairing is answered before its write): a reload
// in between reads the older file and must not take the change back.
TEST_F(LayoutStoreTest, AReloadKeepsAChangeWhoseWriteHasNotReachedTheFile) {
  auto store = start();
  ASSERT_TRUE(save_layout(*store, store->live_copy(), hooks_).ok());
  ASSERT_EQ(read_layout_file(path(), protector_)->layout.language, "cn");
  // Taking the snapshot in the update marks the difference from
  // ReloadAfterRejectedSaveShowsTheFile, where a change without one is taken back by the reload.
  const LayoutSnapshot change = store->live()->update([&](LayoutState& l) {
    l.inputMode = "receive";
    l.language = "en";
    return store->file().snapshot(l);
  });
  reload_layout(*store);
  EXPECT_EQ(store->live_copy().inputMode, "receive");
  EXPECT_EQ(store->live_copy().language, "en");
  ASSERT_TRUE(write_layout_file(store->file(), change).ok());
  // The file now holds the change itself, so this reload gets "receive" whether it takes the live
  // value or the stored one.
  reload_layout(*store);
  EXPECT_EQ(store->live_copy().inputMode, "receive");
  EXPECT_EQ(read_layout_file(path(), protector_)->layout.inputMode, "receive");
}

TEST_F(LayoutStoreTest, ReloadAfterRejectedSaveShowsTheFile) {
  auto store = start();
  LayoutState saved = store->live_copy();
  saved.language = "en";
  ASSERT_TRUE(save_layout(*store, saved, hooks_).ok());
  // A change with no snapshot stands for one that will never be written. The reload goes back to
  // "en" from the file.
  store->live()->update([](LayoutState& l) { l.language = "cn"; });
  reload_layout(*store);
  EXPECT_EQ(store->live_copy().language, "en");
}

}  // namespace
}  // namespace velto::layout
