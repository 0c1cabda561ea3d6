// Drag sharing wired into the runtime on a private Xvfb: drag-control and file-transfer messages
// that pass the stream dispatch's checks reach the drag source and end in an XDND drop with the
// exact contents; a "pull" shows the catcher under the cursor.
#include <gtest/gtest.h>

#include "drag/drag_packets.hpp"
#include "drag/x11_window_probe.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/secret_protector.hpp"
#include "platform/fake/user_folders.hpp"
#include "platform/input_injection.hpp"
#include "protocol/channels.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/drag_sharing.hpp"
#include "runtime/pairing_commands.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/xdnd_peer.hpp"
#include "support/xvfb.hpp"
#include "windows_drag/uri_list.hpp"

namespace velto::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Runs a whole AppRuntime on a private display and feeds it encoded messages through its stream
// handler, as if a peer had sent them. No socket is involved; the peer address passed along is
// just a value.
class DragRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb");
    RuntimeServices services;
    // Fixed facts keep the test independent of the name and network of the machine it runs on.
    services.local_facts = [] { return discovery::LocalFacts{"box", "127.0.0.1", 0}; };
    services.drag = std::make_shared<DragSharing>(server_.display());
    layout::LayoutState layout;
    // The cluster and the secret must equal those that control() and transfer() put into their
    // packets, or the messages are answered but not handled.
    layout.machineRole = "server";
    layout.inputMode = "control";
    layout.clusterId = "cluster-a";
    layout.pairSecret = "secret-a";
    layout.fileTransferEnabled = true;
    app_ = std::make_unique<AppRuntime>(dir_.path() / "layout.json", protector_, layout, layout,
                                        platform::system_random(), layout::StoreSettings{}, std::move(services));
    // Set by hand with the fake folders, so received files land under the temporary directory and
    // not in the user's own Downloads.
    app_->transfers = std::make_unique<file_transfer::FileTransferReceiver>(user_folders_, app_dirs_);
    handlers_ = incoming_handlers(*app_);
    // The packets need this id as their target, so it is taken from the running app rather than
    // written out.
    local_id_ = local_peer_id(*app_, app_->store.live_copy());
    auto injector = platform::open_input_injector(server_.display());
    ASSERT_TRUE(injector) << injector.error();
    injector_ = std::move(*injector);
  }

  // Returns whether the stream handler answered ok. For drag control that is no proof of any
  // effect, as the wrong secret below shows, so the tests look at the drag session as well.
  bool send(const Result<protocol::Bytes>& payload) {
    EXPECT_TRUE(payload) << payload.error();
    return handlers_.stream(*payload, transport::PeerSocketAddress{"127.0.0.1", 4000}).ok;
  }
  protocol::DragControlPacket control(std::string kind, std::vector<protocol::DragControlFile> files = {}) {
    return test::drag_control(std::move(kind), std::move(files), local_id_, "cluster-a", "secret-a");
  }
  protocol::FileTransferPacket transfer(std::string kind, std::string id, const std::string& data = {}) {
    protocol::FileTransferPacket packet =
        test::drag_transfer(std::move(kind), std::move(id), data, local_id_, "cluster-a", "secret-a");
    packet.file_name = "ignored";
    // Counts the data of this one message, so a "start" without data announces 0 bytes and the
    // test has to put in the real size.
    packet.total_bytes = data.size();
    return packet;
  }
  std::optional<test::WindowGeometry> catcher_window() const {
    return test::top_level_window(server_.display(), "VeltoEdgeDropCatcher");
  }

  // The order of these members matters: the display outlives everything that connects to it, the
  // directory exists before the fakes that build paths from it, and the handlers are destroyed
  // before the app they were made from.
  test::Xvfb server_{1280, 800};
  test::TempDir dir_;
  platform::fake::FakeSecretProtector protector_;
  platform::fake::FakeUserFolders user_folders_{dir_.path() / "Downloads", dir_.path() / "Desktop"};
  platform::fake::FakeAppDirs app_dirs_{dir_.path()};
  std::unique_ptr<AppRuntime> app_;
  discovery::IncomingHandlers handlers_;
  std::string local_id_;
  std::unique_ptr<platform::InputInjector> injector_;
};

// The order of messages is the peer's: announce the files, send their contents under the same id,
// then ask for the drop. Here "t1" links the transfer to notes.txt, and 5 is the length of
// "hello".
TEST_F(DragRuntimeTest, APeersDragArrivesAsAnXdndDropWithTheExactContents) {
  test::XdndTestTarget target(server_.display(), 100, 100, 400, 300);
  ASSERT_TRUE(target.ready());
  injector_->move_absolute(300, 250);

  // Differs from a good message in the secret alone, so the missing session below can have no
  // other cause.
  auto wrong = control("start", {{"t0", "x.txt", 1}});
  wrong.pair_secret = "other";
  EXPECT_TRUE(send(protocol::encode(wrong))) << "drag control is answered ok";
  EXPECT_FALSE(app_->services.drag->drag_source()->current_drag_session()) << "but not handled";

  EXPECT_TRUE(send(protocol::encode(control("start", {{"t1", "notes.txt", 5}}))));
  ASSERT_TRUE(app_->services.drag->drag_source()->current_drag_session());
  // The drag must have reached the target window before the contents and the drop are sent, since
  // the drop goes to whatever is under the pointer.
  ASSERT_TRUE(eventually([&] { return target.record().entered; }));
  protocol::FileTransferPacket start = transfer("start", "t1");
  start.total_bytes = 5;
  EXPECT_TRUE(send(protocol::encode(start)));
  EXPECT_TRUE(send(protocol::encode(transfer("chunk", "t1", "hello"))));
  EXPECT_TRUE(send(protocol::encode(transfer("finish", "t1"))));
  EXPECT_TRUE(send(protocol::encode(control("drop"))));
  ASSERT_TRUE(target.wait_for_end(5s));
  const auto list = target.record().uri_list;
  ASSERT_TRUE(list);
  const auto paths = windows_drag::parse_uri_list(*list);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(test::read_file_bytes(paths[0]), "hello");
  // Removing the file name and one directory above it must lead to the staging folder, so each
  // staged file lies in a subfolder and not directly in the shared one.
  EXPECT_EQ(std::filesystem::path(paths[0]).parent_path().parent_path(),
            dir_.path() / "Downloads" / file_transfer::kReceiveFolderName / file_transfer::kStagingFolderName);
  // The source closes its session some time after the target has finished, hence the wait.
  EXPECT_TRUE(eventually([&] { return !app_->services.drag->drag_source()->current_drag_session(); }, 5s));
}

// The catcher is centred on the pointer, 640 - 18 = 622 and 400 - 110 = 290. Since no drag answers
// the pull, it then hides again without further messages.
TEST_F(DragRuntimeTest, APullShowsTheCatcherUnderTheCursor) {
  injector_->move_absolute(640, 400);
  EXPECT_TRUE(send(protocol::encode(control("pull"))));
  EXPECT_TRUE(eventually([&] { return catcher_window() == test::WindowGeometry{622, 290, 36, 220, true}; }));
  EXPECT_TRUE(eventually([&] { return catcher_window() && !catcher_window()->viewable; }));
}

}  // namespace
}  // namespace velto::runtime
