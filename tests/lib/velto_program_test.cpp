// velto started as a user would start it: a process in a network namespace of the test, on a
// private Xvfb, with its folders in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>


#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/xvfb.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(VeltoProgram, MakesAPrivateConfigFolderAndLogsTheLayoutToItsLogFile) {
  std::string why_not;
  auto lab = test::NetnsLab::create(1, &why_not);
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  test::Xvfb display(1920, 1080);
  ASSERT_TRUE(display.running());

  test::VeltoProcess velto(*lab, 0, VELTO_PROGRAM, display.display());
  ASSERT_TRUE(velto.started());
  const std::string layout_line = "layout " + (velto.config_dir() / "layout.json").string() + ": {";
  auto line = velto.wait_for_log(layout_line, 60s);
  ASSERT_TRUE(line.has_value()) << "velto.log:\n" << test::read_file_bytes(velto.log_file());
  EXPECT_NE(line->find("\"devices\""), std::string::npos) << *line;

  struct stat info {};
  ASSERT_EQ(stat(velto.config_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  int status = velto.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace velto
