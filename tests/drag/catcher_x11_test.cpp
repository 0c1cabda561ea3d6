// The edge drop catcher on a private Xvfb: a file drag from the tests' own XDND source enters the
// armed catcher, is read and refused, the source's drag ends by the injected release, and the files
// go to the device of the hand-off; a pull shows the catcher under the cursor and retracts.
#include <gtest/gtest.h>

#include "drag/x11_window_probe.hpp"
#include "platform/input_injection.hpp"
#include "platform/x11/x11_cursor.hpp"
#include "support/log_capture.hpp"
#include "support/skip.hpp"
#include "support/xdnd_peer.hpp"
#include "support/xvfb.hpp"
#include "windows_drop_catcher/x11_catcher_window.hpp"

namespace velto::drop_catcher {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::top_level_window;
using test::WindowGeometry;

constexpr const char* kWindowName = "VeltoEdgeDropCatcher";

// Joins the real parts on one X server: cursor, input injector, catcher and X11 window. Only the
// file sending is replaced, by a function that notes device and paths, so a test can follow a drag
// from the pointer to the transfer.
class CatcherX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) VELTO_SKIP_WITHOUT_FIXTURE("Xvfb");
    auto cursor = platform::x11::open_x11_cursor(server_.display());
    ASSERT_TRUE(cursor) << cursor.error();
    cursor_ = std::move(*cursor);
    auto injector = platform::open_input_injector(server_.display());
    ASSERT_TRUE(injector) << injector.error();
    injector_ = std::move(*injector);
    // The null sender is enough because these tests receive pulls and do not call spawn_drag_pull.
    catcher_ = std::make_unique<EdgeDropCatcher>(*cursor_, nullptr);
    catcher_->set_edge_drop_handler([this](const std::string& device, std::vector<std::string> paths) {
      run_edge_drop_transfer(
          [this](const std::string& to,
                 const std::vector<std::string>& files) -> Result<file_transfer::SendFilesResult> {
            std::lock_guard lock(mutex_);
            sent_.emplace_back(to, files);
            // A fixed size, whatever the files are; it is where the "(2048 bytes)" in the log
            // check comes from.
            return file_transfer::SendFilesResult{"Desk B", files.size(), 2048};
          },
          device, paths);
    });
    // Started after the handler is set, so a drag read by the window already has somewhere to
    // deliver its files.
    auto window = start_x11_drop_catcher(*catcher_, server_.display());
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
    EXPECT_TRUE(log_.contains("edge catcher: ready"));
  }
  void TearDown() override {
    // The window was started with a reference to the catcher, so it is let go first. If SetUp
    // stopped early, both pointers are null and the resets do nothing.
    window_.reset();
    catcher_.reset();
  }

  // Empty when the server has no top-level window of that name, so the tests check the result
  // before reading `viewable`.
  std::optional<WindowGeometry> catcher_window() const { return top_level_window(server_.display(), kWindowName); }

  test::LogCapture log_;
  test::Xvfb server_{1920, 1080};
  std::unique_ptr<platform::Cursor> cursor_;
  std::unique_ptr<platform::InputInjector> injector_;
  std::unique_ptr<EdgeDropCatcher> catcher_;
  std::shared_ptr<X11CatcherWindow> window_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> sent_;
};

TEST_F(CatcherX11Test, AFileDragIsReadRefusedEndedAndSentToTheHandOffDevice) {
  ASSERT_TRUE(catcher_window());
  EXPECT_FALSE(catcher_window()->viewable);
  injector_->move_absolute(500, 300);
  // The button has to be down before the drag starts: the release injected by the catcher is what
  // ends the source's drag, and the last check of this test looks for the button being up.
  injector_->button(platform::MouseButton::Left, true);  // the user's drag reaches the edge

  catcher_->arm("dev-b", 500, 300);
  // The catcher is 36 by 220 with the armed point in its middle: 500 - 18 = 482 and 300 - 110 =
  // 190.
  EXPECT_TRUE(eventually([&] { return catcher_window() == WindowGeometry{482, 190, 36, 220, true}; }))
      << "centred on the point";

  // A URI list as a file manager sends it, with CRLF after each entry and percent-encoded UTF-8.
  // The second name holds an encoded "#" and "%": "%20%2350%25" must become " #50%", so decoding
  // has to happen exactly once.
  const std::string list =
      "file:///home/u/My%20Files/a%20b.txt\r\n"
      "file:///home/u/%E4%B8%AD%E6%96%87%20%2350%25.pdf\r\n";
  const test::XdndSourceResult drag = test::XdndTestSource(server_.display()).drag(list, 500, 300, 3s);
  EXPECT_TRUE(drag.found_target);
  EXPECT_TRUE(drag.status_seen);
  EXPECT_FALSE(drag.accepted) << "the catcher refuses the drop";
  // The paths have to be fetched while the drag is still hovering, since a refused drag does not
  // go on to a drop.
  EXPECT_TRUE(drag.list_served) << "the list is read before any drop";
  EXPECT_TRUE(drag.ended_by_release) << "the injected release ends the source's drag";

  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, "dev-b");
    EXPECT_EQ(sent_[0].second, (std::vector<std::string>{"/home/u/My Files/a b.txt", "/home/u/中文 #50%.pdf"}));
  }
  EXPECT_TRUE(log_.contains("edge drop delivered 2 file(s) (2048 bytes) to Desk B"));
  EXPECT_EQ(catcher_->take_handoff(), "dev-b");
  EXPECT_TRUE(catcher_->drag_entered());
  // Hiding reaches the X server with a delay, hence the polling; the window stays in existence and
  // merely stops being viewable.
  EXPECT_TRUE(eventually([&] { return catcher_window() && !catcher_window()->viewable; }));
  EXPECT_FALSE(test::pointer_state(server_.display()).left_down);
}

// The list holds an http address, which gives no file path. The catcher answers the source with a
// refusal but leaves the drag itself alone: no hand-off, no flag and no injected release.
TEST_F(CatcherX11Test, ATextDragIsRefusedWithoutAHandOff) {
  injector_->move_absolute(800, 600);
  injector_->button(platform::MouseButton::Left, true);
  catcher_->arm("dev-b", 800, 600);
  ASSERT_TRUE(eventually([&] { return catcher_window() && catcher_window()->viewable; }));
  const test::XdndSourceResult drag =
      test::XdndTestSource(server_.display()).drag("http://example.invalid/\r\n", 800, 600, 300ms);
  EXPECT_TRUE(drag.status_seen);
  EXPECT_FALSE(drag.accepted);
  EXPECT_FALSE(drag.ended_by_release) << "nothing is injected for a drag without files";
  EXPECT_TRUE(log_.contains("edge catcher: DragEnter with no files (not a file drag)"));
  EXPECT_EQ(catcher_->take_handoff(), std::nullopt);
  EXPECT_FALSE(catcher_->drag_entered());
  // The catcher released nothing, so the test lets go of the button it pressed.
  injector_->button(platform::MouseButton::Left, false);
}

TEST_F(CatcherX11Test, APullShowsTheCatcherUnderTheCursorAndRetractsWithoutADrag) {
  injector_->move_absolute(1000, 500);
  injector_->button(platform::MouseButton::Left, true);  // the controller holds the button here
  catcher_->handle_drag_pull("ctrl-a");
  // Centred on the pointer by the same sums as for an armed point: 1000 - 18 = 982 and 500 - 110 =
  // 390.
  EXPECT_TRUE(eventually([&] { return catcher_window() == WindowGeometry{982, 390, 36, 220, true}; }));
  EXPECT_TRUE(eventually([&] { return catcher_window() && !catcher_window()->viewable; }));
  EXPECT_TRUE(log_.contains("drag handoff: no file drag under the cursor, retracting"));
  EXPECT_FALSE(catcher_->pull_pending());
  const test::PointerState pointer = test::pointer_state(server_.display());
  EXPECT_EQ(pointer.x, 1000) << "the nudge moves right and back";
  EXPECT_EQ(pointer.y, 500);
  // Polled because the release comes after the hide, so the window can already be gone while the
  // button is still down.
  EXPECT_TRUE(eventually([&] { return !test::pointer_state(server_.display()).left_down; }))
      << "the retract releases the button kept down for the pull";
}

}  // namespace
}  // namespace velto::drop_catcher
