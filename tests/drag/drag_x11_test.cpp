// The drag source on a private Xvfb: crafted "start", chunk and "drop" messages make an XDND drag
// that the tests' own drop target receives; the list arrives only once every file is complete, and
// "cancel" or a stalled file end the drag without one.
#include <gtest/gtest.h>

#include <fstream>

#include "drag/drag_packets.hpp"
#include "drag/x11_window_probe.hpp"
#include "file_transfer/receiver.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/user_folders.hpp"
#include "platform/input_injection.hpp"
#include "protocol/channels.hpp"
#include "support/log_capture.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/xdnd_peer.hpp"
#include "support/xvfb.hpp"
#include "windows_drag/uri_list.hpp"
#include "windows_drag/x11_drag.hpp"

namespace velto::windows_drag {
namespace {

using namespace std::chrono_literals;
using test::eventually;

protocol::DragControlPacket control(std::string kind, std::vector<protocol::DragControlFile> files = {}) {
  return test::drag_control(std::move(kind), std::move(files), "peer-b", "c", "s");
}

// The text is the chunk's raw bytes, so "hel" counts as 3 against the announced size; "start" and
// "finish" carry none.
protocol::FileTransferPacket transfer(std::string kind, std::string id, const std::string& data = {}) {
  return test::drag_transfer(std::move(kind), std::move(id), data, "", "", "");
}

// Joins the real receiver, the drag source and a private X server: feed() sends transfer packets
// through the receiver, which passes them to the source as its drag sink, while the injector plays
// the user's mouse.
class DragX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb");
    auto injector = platform::open_input_injector(server_.display());
    ASSERT_TRUE(injector) << injector.error();
    injector_ = std::move(*injector);
    // The targets cover x from 100 to 499 and y from 100 to 399, so the pointer rests over them
    // before a drag starts.
    injector_->move_absolute(300, 250);
  }

  // Call this before feed(), since it is what connects the source to the receiver. The staging
  // folder is worked out once and copied into the settings, so the source does not reach back into
  // the fixture for it.
  void start_source(std::chrono::milliseconds file_wait) {
    const auto staging = staging_folder();
    source_ = std::make_shared<NativeDragSource>(make_x11_drag_platform(server_.display()),
                                                 DragSourceSettings{[staging] { return staging; }, file_wait});
    receiver_.set_drag_sink(source_);
  }
  std::optional<std::filesystem::path> staging_folder() const {
    auto receive = file_transfer::resolve_receive_folder(user_folders_, app_dirs_);
    if (!receive) return std::nullopt;
    return *receive / file_transfer::kStagingFolderName;
  }
  // False means either that no folders could be resolved, in which case the packet is not handled
  // at all, or that the receiver refused it.
  bool feed(const protocol::FileTransferPacket& packet) {
    auto folders = receiver_.resolve_transfer_folders(packet);
    return folders && receiver_.handle_file_transfer_message(packet, *folders);
  }
  // Asks the X server itself for the button state, so a press left behind shows up even when the
  // session has gone.
  void expect_session_ends() {
    EXPECT_TRUE(eventually([&] { return !source_->current_drag_session(); }, 10s));
    EXPECT_TRUE(eventually([&] { return !test::pointer_state(server_.display()).left_down; }))
        << "the synthetic press is released";
  }

  test::LogCapture log_;
  // Stands before the members that use its display, so that it is destroyed after them.
  test::Xvfb server_{1280, 800};
  test::TempDir home_;
  platform::fake::FakeUserFolders user_folders_{home_.path() / "Downloads", home_.path() / "Desktop"};
  platform::fake::FakeAppDirs app_dirs_{home_.path()};
  file_transfer::FileTransferReceiver receiver_{user_folders_, app_dirs_};
  std::unique_ptr<platform::InputInjector> injector_;
  std::shared_ptr<NativeDragSource> source_;
};

TEST_F(DragX11Test, TheTargetGetsTheListOnlyOnceEveryFileIsComplete) {
  // Both are declared before the target, whose callback refers to them, so they outlive it.
  std::mutex mutex;
  std::vector<std::string> contents_at_list;
  // Reads the files at the moment the list arrives; reading them at the end of the test would not
  // show that they were complete by then.
  test::XdndTestTarget target(server_.display(), 100, 100, 400, 300, [&](const std::string& list) {
    std::lock_guard lock(mutex);
    for (const auto& path : parse_uri_list(list)) contents_at_list.push_back(test::read_file_bytes(path));
  });
  ASSERT_TRUE(target.ready());
  start_source(5s);

  // Covers three cases in one session: a plain name, a name with path separators, and a repeat of
  // the first name with no content.
  source_->handle_drag_control_message(
      control("start", {{"t1", "report 1.txt", 5}, {"t2", "数据/../#x.bin", 3}, {"t3", "report 1.txt", 0}}));
  ASSERT_TRUE(source_->current_drag_session());
  EXPECT_TRUE(log_.contains("native drag session started (synthetic button)"));
  EXPECT_TRUE(eventually([&] { return test::pointer_state(server_.display()).left_down; })) << "the synthetic press";
  ASSERT_TRUE(eventually([&] { return target.record().entered; }));

  EXPECT_TRUE(feed(transfer("start", "t1")));
  EXPECT_TRUE(feed(transfer("chunk", "t1", "hel")));
  // Four bytes against three announced are refused whole: "abc" still fits later and is all the
  // file holds.
  EXPECT_FALSE(feed(transfer("chunk", "t2", "abcd"))) << "past the announced size";
  source_->handle_drag_control_message(control("drop"));
  ASSERT_TRUE(eventually([&] { return target.record().dropped; }));
  // That something does not happen cannot be polled for, so this is a fixed pause, well inside the
  // 5 s file wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(target.record().uri_list) << "no list while files are incomplete";

  EXPECT_TRUE(feed(transfer("chunk", "t1", "lo")));
  EXPECT_TRUE(feed(transfer("finish", "t1")));
  EXPECT_FALSE(feed(transfer("chunk", "t1", "!"))) << "after completion";
  // t2 and t3 had no transfer "start" of their own: the session's announcement is enough for their
  // chunks and finishes to be taken.
  EXPECT_TRUE(feed(transfer("chunk", "t2", "abc")));
  EXPECT_TRUE(feed(transfer("finish", "t2")));
  EXPECT_TRUE(feed(transfer("finish", "t3")));
  ASSERT_TRUE(target.wait_for_end(5s));

  const auto record = target.record();
  ASSERT_TRUE(record.uri_list);
  const std::vector<std::string> paths = parse_uri_list(*record.uri_list);
  ASSERT_EQ(paths.size(), 3u);
  const std::filesystem::path folder = std::filesystem::path(paths[0]).parent_path();
  EXPECT_EQ(folder.parent_path(), *staging_folder()) << "one subfolder of the staging folder per session";
  // The list keeps the announced order. Separators become underscores, so the second name cannot
  // leave the folder, and the repeated name gets its number before the extension.
  EXPECT_EQ(paths[0], (folder / "report 1.txt").string());
  EXPECT_EQ(paths[1], (folder / "数据_.._#x.bin").string());
  EXPECT_EQ(paths[2], (folder / "report 1 (1).txt").string());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(contents_at_list, (std::vector<std::string>{"hello", "abc", ""}));
  }
  expect_session_ends();
  EXPECT_TRUE(log_.contains("native drag session ended: dropped"));
}

TEST_F(DragX11Test, APhysicalDragFollowsTheRealButton) {
  test::XdndTestTarget target(server_.display(), 100, 100, 400, 300);
  ASSERT_TRUE(target.ready());
  start_source(5s);
  injector_->button(platform::MouseButton::Left, true);  // the peer's drag pressed it here already
  // The press has to be visible on the server before the start, or the session would be taken as
  // synthetic.
  ASSERT_TRUE(eventually([&] { return test::pointer_state(server_.display()).left_down; }));
  ASSERT_TRUE(source_->start_native_drag_session({{"t1", "a.txt", 2}}));
  EXPECT_TRUE(source_->current_drag_session()->physical);
  ASSERT_TRUE(eventually([&] { return target.record().entered; }));
  EXPECT_TRUE(source_->append_drag_file_data("t1", std::vector<std::uint8_t>{'o', 'k'}));
  EXPECT_TRUE(source_->complete_drag_file("t1"));
  // Moves from 300,250 to 305,255, still over the target.
  injector_->move_relative(5, 5);
  injector_->button(platform::MouseButton::Left, false);  // the user lets go over the target
  ASSERT_TRUE(target.wait_for_end(5s));
  const auto list = target.record().uri_list;
  ASSERT_TRUE(list);
  ASSERT_EQ(parse_uri_list(*list).size(), 1u);
  EXPECT_EQ(test::read_file_bytes(parse_uri_list(*list)[0]), "ok");
  // Nothing was pressed synthetically, so only the session's end is awaited here.
  EXPECT_TRUE(eventually([&] { return !source_->current_drag_session(); }, 5s));
}

TEST_F(DragX11Test, ACancelEndsTheDragWithoutAList) {
  test::XdndTestTarget target(server_.display(), 100, 100, 400, 300);
  ASSERT_TRUE(target.ready());
  start_source(5s);
  ASSERT_TRUE(source_->start_native_drag_session({{"t1", "a.txt", 1}}));
  // A target is told that a drag left only if it entered first, so the cancel has to wait for
  // this.
  ASSERT_TRUE(eventually([&] { return target.record().entered; }));
  source_->handle_drag_control_message(control("cancel"));
  ASSERT_TRUE(target.wait_for_end(5s));
  EXPECT_TRUE(target.record().left);
  EXPECT_FALSE(target.record().dropped);
  EXPECT_FALSE(target.record().uri_list);
  EXPECT_FALSE(feed(transfer("chunk", "t1", "x"))) << "the session is gone";
  expect_session_ends();
  EXPECT_TRUE(log_.contains("native drag session ended: cancelled"));
}

TEST_F(DragX11Test, AStalledFileRefusesTheListAfterTheWait) {
  test::XdndTestTarget target(server_.display(), 100, 100, 400, 300);
  ASSERT_TRUE(target.ready());
  start_source(300ms);
  ASSERT_TRUE(source_->start_native_drag_session({{"t1", "a.txt", 4}}));
  ASSERT_TRUE(eventually([&] { return target.record().entered; }));
  EXPECT_TRUE(source_->append_drag_file_data("t1", std::vector<std::uint8_t>{1, 2}));
  // Two of four bytes are there. The drop itself still reaches the target; it is the later request
  // for the list that is refused after 300 ms.
  source_->signal_native_drop();
  ASSERT_TRUE(target.wait_for_end(5s));
  EXPECT_TRUE(target.record().dropped);
  EXPECT_TRUE(target.record().refused);
  EXPECT_FALSE(target.record().uri_list);
  expect_session_ends();
  EXPECT_TRUE(log_.contains("native drag session ended: failed"));
}

}  // namespace
}  // namespace velto::windows_drag
