/*
 * Feeds hand-built start, chunk and finish packets to a FileTransferReceiver and checks its
 * answers, its record of each transfer and the files left on disk. A packet passes through two
 * calls: the first resolves the folders for it, the second acts on the packet with those folders.
 * The fixture's fake clock, random source and folders sit around one temporary directory, so a
 * test starts from an empty tree and decides when time passes. Many tests run a valid sequence and
 * break it at one point, then check that the transfer either survived unchanged or went away
 * together with its partial file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_transfer/file_names.hpp"
#include "file_transfer/receiver.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/random.hpp"
#include "platform/fake/user_folders.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileTransferPacket;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string read_file(const fs::path& path) { return test::read_file_bytes(path); }

std::set<std::string> names_in(const fs::path& folder) { return test::file_names_in(folder); }

class ReceiverTest : public ::testing::Test {
 protected:
  // The defaults describe a start packet: index 0, offset 0 and no data. Origin and target are
  // fixed so that packets of one transfer agree with each other; a test that needs a mismatch
  // changes the field afterwards.
  FileTransferPacket packet(const std::string& kind, const std::string& id, const std::string& name,
                            std::uint64_t total, std::uint64_t index = 0, std::uint64_t offset = 0,
                            std::vector<std::uint8_t> data = {}) {
    FileTransferPacket p;
    p.protocol = "velto.file-transfer.v1";
    p.kind = kind;
    p.transfer_id = id;
    p.origin_id = "peer-desk";
    p.target_id = "peer-laptop";
    p.file_name = name;
    p.total_bytes = total;
    p.chunk_index = index;
    p.offset = offset;
    p.data = std::move(data);
    return p;
  }
  FileTransferPacket start(const std::string& id, const std::string& name, std::uint64_t total) {
    return packet("start", id, name, total);
  }
  FileTransferPacket chunk(const std::string& id, const std::string& name, std::uint64_t total, std::uint64_t index,
                           std::uint64_t offset, const std::string& data) {
    return packet("chunk", id, name, total, index, offset, bytes(data));
  }
  // A finish carries the number of chunks sent as its index and the full size as its offset. Ten
  // bytes sent in three chunks therefore end with index 3 and offset 10.
  FileTransferPacket finish(const std::string& id, const std::string& name, std::uint64_t total, std::uint64_t index) {
    return packet("finish", id, name, total, index, total);
  }
  // Folders are resolved anew for each packet, from that packet's own flags. False covers both
  // unresolved folders and a refused packet, so a test that must tell them apart has to call the
  // receiver directly.
  bool handle(const FileTransferPacket& p) {
    const auto folders = receiver.resolve_transfer_folders(p);
    return folders && receiver.handle_file_transfer_message(p, *folders);
  }
  // Sends a whole file in one chunk (or none).
  bool send_whole(const std::string& id, const std::string& name, const std::string& content) {
    if (!handle(start(id, name, content.size()))) return false;
    // An empty chunk is refused, so empty content has to skip this step and finish with index 0;
    // other content is chunk 0 and finishes with index 1.
    if (!content.empty() && !handle(chunk(id, name, content.size(), 0, 0, content))) return false;
    return handle(finish(id, name, content.size(), content.empty() ? 0 : 1));
  }

  // Order matters from here on: members are initialised top to bottom, the paths derive from dir,
  // and the receiver is built last from the fakes. Destruction runs the other way, so the receiver
  // goes before the fakes and the directory.
  test::TempDir dir;
  fs::path downloads = dir.path() / "Downloads";
  fs::path desktop = dir.path() / "Desktop";
  // The fixture only names this folder and does not create it. Tests that put files there
  // beforehand must create it; otherwise the receiver does so when a transfer needs it.
  fs::path receive = downloads / "Velto Transfers";
  platform::fake::FakeUserFolders user_folders{downloads, desktop};
  platform::fake::FakeAppDirs app_dirs{dir.path()};
  platform::fake::FakeClock clock;
  platform::fake::FakeRandom random;
  FileTransferReceiver receiver{user_folders, app_dirs, ReceiverSettings{}, clock, random};
};

TEST_F(ReceiverTest, AnEmptyFileArrivesUnderItsNameAndLeavesNothingElse) {
  ASSERT_TRUE(send_whole("file-1-a", "empty.txt", ""));
  // Comparing the whole set, not just looking for the file, also shows that the temporary .part
  // file is gone.
  EXPECT_EQ(names_in(receive), std::set<std::string>{"empty.txt"});
  EXPECT_EQ(fs::file_size(receive / "empty.txt"), 0u);
  EXPECT_EQ(receiver.transfers_in_progress(), 0u);
}

TEST_F(ReceiverTest, StartIsRefusedForBadFieldsAndAcceptsExactly2GiB) {
  // Changes one field of an otherwise valid start, so a refusal can be put down to that field
  // alone.
  auto with = [&](auto change) {
    auto p = start("file-1-a", "a.txt", 1);
    change(p);
    return p;
  };
  const FileTransferPacket refused[] = {
      with([](FileTransferPacket& p) { p.transfer_id = "  "; }),
      with([](FileTransferPacket& p) { p.origin_id = ""; }),
      with([](FileTransferPacket& p) { p.total_bytes = kMaxFileBytes + 1; }),
      with([](FileTransferPacket& p) { p.data = {1}; }),
      with([](FileTransferPacket& p) { p.file_name = ". . ."; }),
      with([](FileTransferPacket& p) { p.kind = "resume"; }),
  };
  for (const auto& p : refused) EXPECT_FALSE(handle(p)) << p.transfer_id << " " << p.total_bytes;
  // A refused start must not leave a half-registered transfer behind.
  EXPECT_EQ(receiver.transfers_in_progress(), 0u);
  // The limit is inclusive: kMaxFileBytes passes where one byte more was refused above. The packet
  // only declares the size, so the test needs no data of that length.
  EXPECT_TRUE(handle(with([](FileTransferPacket& p) { p.total_bytes = kMaxFileBytes; })));
}

TEST_F(ReceiverTest, ChunksMustContinueTheTransferExactly) {
  ASSERT_TRUE(handle(start("file-1-a", "a.txt", 10)));
  // Four of ten bytes are in, so the only chunk that continues the transfer has index 1 and offset
  // 4.
  ASSERT_TRUE(handle(chunk("file-1-a", "a.txt", 10, 0, 0, "0123")));
  // Built afresh on each call, so the changes made for the refused cases cannot leak into the
  // valid chunk sent after them.
  auto next = [&] { return chunk("file-1-a", "a.txt", 10, 1, 4, "456"); };
  auto with = [&](auto change) {
    auto p = next();
    change(p);
    return p;
  };
  // The rows start from the valid next chunk and spoil it. In "past the size", seven bytes at
  // offset 4 would end at 11, one beyond the declared 10.
  const std::pair<const char*, FileTransferPacket> refused[] = {
      {"repeated chunk index", chunk("file-1-a", "a.txt", 10, 0, 4, "456")},
      {"wrong offset", with([](FileTransferPacket& p) { p.offset = 3; })},
      {"wrong origin", with([](FileTransferPacket& p) { p.origin_id = "peer-other"; })},
      {"wrong target", with([](FileTransferPacket& p) { p.target_id = "peer-other"; })},
      {"unsanitised name", with([](FileTransferPacket& p) { p.file_name = "a?.txt"; })},
      {"other size", with([](FileTransferPacket& p) { p.total_bytes = 11; })},
      {"past the size", with([](FileTransferPacket& p) { p.data = bytes("4567890"); })},
      {"empty chunk", with([](FileTransferPacket& p) { p.data.clear(); })},
      {"over 256 KiB", with([](FileTransferPacket& p) { p.data.assign(262'145, 1); })},
      {"unknown transfer", with([](FileTransferPacket& p) { p.transfer_id = "file-2-b"; })},
  };
  for (const auto& [what, p] : refused) EXPECT_FALSE(handle(p)) << what;
  // Refusals must leave the counters alone. Had one of them advanced the index or the byte count,
  // the valid chunk below would no longer fit.
  EXPECT_EQ(receiver.transfer("file-1-a")->received_bytes, 4u);
  EXPECT_EQ(receiver.transfer("file-1-a")->next_chunk_index, 1u);

  ASSERT_TRUE(handle(next()));
  EXPECT_FALSE(handle(finish("file-1-a", "a.txt", 10, 2))) << "a finish before every byte is refused";
  // Uses packet() directly because finish() puts the full size in the offset. Here the offset
  // agrees with the 7 bytes received but not with the declared 10, so agreement with the progress
  // so far is not enough.
  EXPECT_FALSE(handle(packet("finish", "file-1-a", "a.txt", 10, 2, 7)))
      << "a finish at the bytes received so far, 7 of 10, is refused as well";
  ASSERT_TRUE(receiver.transfer("file-1-a")) << "and the transfer stays";
  EXPECT_FALSE(fs::exists(receive / "a.txt")) << "with no file under its name";
  ASSERT_TRUE(handle(chunk("file-1-a", "a.txt", 10, 2, 7, "789")));
  // All ten bytes have arrived by now, but in three chunks, so index 1 is wrong. The transfer
  // outlives this refusal too, as the correct finish on the next line shows.
  EXPECT_FALSE(handle(finish("file-1-a", "a.txt", 10, 1))) << "a finish with the wrong chunk count";
  ASSERT_TRUE(handle(finish("file-1-a", "a.txt", 10, 3)));
  EXPECT_EQ(read_file(receive / "a.txt"), "0123456789");
  EXPECT_EQ(names_in(receive), std::set<std::string>{"a.txt"});
}

TEST_F(ReceiverTest, TakenNamesGetNumberedNames) {
  fs::create_directories(receive);
  // Stands for a file already in the folder. It must keep its content, and the number goes before
  // the extension, counting up past names that are taken: first (1), then (2).
  std::ofstream(receive / "report.pdf") << "mine";
  ASSERT_TRUE(send_whole("file-1-a", "report.pdf", "one"));
  ASSERT_TRUE(send_whole("file-2-b", "report.pdf", "two"));
  EXPECT_EQ(read_file(receive / "report.pdf"), "mine");
  EXPECT_EQ(read_file(receive / "report (1).pdf"), "one");
  EXPECT_EQ(read_file(receive / "report (2).pdf"), "two");
}

TEST_F(ReceiverTest, TwoTransfersOfOneNameInFlightAndAFileMadeMeanwhileAreAllKept) {
  ASSERT_TRUE(handle(start("file-1-a", "r.txt", 3)));
  ASSERT_TRUE(handle(start("file-2-b", "r.txt", 3)));
  // A start does not reserve its name: both transfers see r.txt free and plan the same final path.
  // The clash can therefore only be settled at finish.
  EXPECT_EQ(receiver.transfer("file-1-a")->final_path, receiver.transfer("file-2-b")->final_path);
  ASSERT_TRUE(handle(chunk("file-1-a", "r.txt", 3, 0, 0, "AAA")));
  ASSERT_TRUE(handle(chunk("file-2-b", "r.txt", 3, 0, 0, "BBB")));
  // The second transfer finishes first and gets the plain name; the first then finds it taken and
  // moves on to "r (1).txt". Trusting the path planned at start would overwrite BBB.
  ASSERT_TRUE(handle(finish("file-2-b", "r.txt", 3, 1)));
  ASSERT_TRUE(handle(finish("file-1-a", "r.txt", 3, 1)));
  EXPECT_EQ(read_file(receive / "r.txt"), "BBB");
  EXPECT_EQ(read_file(receive / "r (1).txt"), "AAA");

  ASSERT_TRUE(handle(start("file-3-c", "u.txt", 1)));
  // Made after the start planned u.txt but before the finish, so a check for a free name at start
  // alone would lose this file.
  std::ofstream(receive / "u.txt") << "the user's";
  ASSERT_TRUE(handle(chunk("file-3-c", "u.txt", 1, 0, 0, "C")));
  ASSERT_TRUE(handle(finish("file-3-c", "u.txt", 1, 1)));
  EXPECT_EQ(read_file(receive / "u.txt"), "the user's");
  EXPECT_EQ(read_file(receive / "u (1).txt"), "C");
}

TEST_F(ReceiverTest, ASecondStartWithTheSameIdRestartsTheTransfer) {
  ASSERT_TRUE(handle(start("file-1-a", "a.txt", 3)));
  ASSERT_TRUE(handle(chunk("file-1-a", "a.txt", 3, 0, 0, "xy")));
  // Copied before the restart, because the second start replaces the record under this id and the
  // old path could not be read from it afterwards.
  const auto first = receiver.transfer("file-1-a")->temporary_path;
  ASSERT_TRUE(handle(start("file-1-a", "b.txt", 3)));
  EXPECT_FALSE(fs::exists(first));
  // The partial name joins the transfer id and the file name, so the new start with b.txt uses
  // another path. The old partial file must be removed explicitly, not merely overwritten.
  EXPECT_EQ(names_in(receive), std::set<std::string>{".velto-file-1-a-b.txt.part"});
  EXPECT_EQ(receiver.transfer("file-1-a")->received_bytes, 0u);
}

TEST_F(ReceiverTest, FlagsChooseTheStagingFolderOrTheDesktop) {
  auto p = start("file-1-a", "drag.txt", 1);
  p.drag_drop = true;
  p.drop_to_desktop = true;  // the drag wins
  ASSERT_TRUE(handle(p));
  // The partial file stays in the receive folder even for a drag; the staging folder is only where
  // the finished file goes.
  EXPECT_EQ(names_in(receive), (std::set<std::string>{".velto-drag-staging", ".velto-file-1-a-drag.txt.part"}));
  // Neither this chunk nor the finish sets a flag, yet the file lands in staging: the destination
  // is settled by the start and kept for the rest of the transfer.
  auto c = chunk("file-1-a", "drag.txt", 1, 0, 0, "d");
  ASSERT_TRUE(handle(c));
  ASSERT_TRUE(handle(finish("file-1-a", "drag.txt", 1, 1)));
  EXPECT_EQ(read_file(receive / ".velto-drag-staging" / "drag.txt"), "d");

  auto d = start("file-2-b", "desk.txt", 0);
  d.drop_to_desktop = true;
  ASSERT_TRUE(handle(d));
  ASSERT_TRUE(handle(finish("file-2-b", "desk.txt", 0, 0)));
  EXPECT_TRUE(fs::exists(desktop / "desk.txt"));

  platform::fake::FakeUserFolders no_desktop(downloads, std::nullopt);
  FileTransferReceiver other(no_desktop, app_dirs, ReceiverSettings{}, clock, random);
  // Without a desktop folder, resolving still yields a result and only its destination is empty.
  // Callers have to check that field separately.
  EXPECT_EQ(other.resolve_transfer_folders(d)->destination, std::nullopt);
}

TEST_F(ReceiverTest, UnresolvableFoldersRefuse) {
  platform::fake::FakeUserFolders none(std::nullopt, std::nullopt);
  platform::fake::FakeAppDirs app_dirs_elsewhere(dir.path() / "data-root");
  FileTransferReceiver fallback(none, app_dirs_elsewhere, ReceiverSettings{}, clock, random);
  // With neither user folder known, the receive folder moves under the application's data
  // directory.
  EXPECT_EQ(fallback.resolve_transfer_folders(start("file-1-a", "a", 0))->receive,
            *app_dirs_elsewhere.data_dir() / "Velto Transfers");

  fs::create_directories(downloads);
  // A regular file at this path prevents a folder of the same name from being made. The parent is
  // created first because opening a stream does not create missing directories.
  std::ofstream(receive) << "a file where the folder should be";
  EXPECT_FALSE(handle(start("file-1-a", "a.txt", 0)));
}

TEST_F(ReceiverTest, AnIdleTransferIsDroppedWithItsPartialFileAfter60Seconds) {
  ASSERT_TRUE(handle(start("file-1-a", "a.txt", 3)));
  clock.advance_ms(30'000);
  // The chunk at 30 s restarts the idle period. The first sweep runs at 89.999 s, well over a
  // minute after the start, and must still keep the transfer; the second runs at 90 s, exactly 60
  // s after the chunk, and drops it.
  ASSERT_TRUE(handle(chunk("file-1-a", "a.txt", 3, 0, 0, "a")));
  clock.advance_ms(59'999);
  receiver.drop_idle_transfers();
  ASSERT_TRUE(receiver.transfer("file-1-a")) << "a chunk 59.999 s ago keeps it";
  clock.advance_ms(1);
  receiver.drop_idle_transfers();
  EXPECT_FALSE(receiver.transfer("file-1-a"));
  EXPECT_TRUE(names_in(receive).empty());
}

TEST_F(ReceiverTest, AFailedChunkWriteEndsTheTransferAndRemovesItsPartialFile) {
  ASSERT_TRUE(handle(start("file-1-a", "a.txt", 3)));
  const auto partial = receiver.transfer("file-1-a")->temporary_path;
  fs::remove(partial);
  // Opening a directory for writing fails even for root, whereas removed write permission would
  // not stop root. The failure thus does not depend on the account running the tests.
  fs::create_directory(partial);  // no longer writable as a file
  EXPECT_FALSE(handle(chunk("file-1-a", "a.txt", 3, 0, 0, "abc")));
  EXPECT_FALSE(receiver.transfer("file-1-a"));
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(ReceiverTest, StartSweepsStalePartialFilesAndStopRemovesUnfinishedOnes) {
  fs::create_directories(receive);
  // The sweep needs both the ".velto-" prefix and the ".part" suffix: notes.part lacks the first
  // and .velto-keep the second, so both stay. The directory made below matches both but is no
  // regular file, and stays as well.
  for (const char* name : {".velto-file-9-z-old.txt.part", ".velto-x-y.part", "notes.part", ".velto-keep", "a.txt"})
    std::ofstream(receive / name) << "x";
  fs::create_directory(receive / ".velto-dir.part");
  receiver.start();
  EXPECT_EQ(names_in(receive), (std::set<std::string>{"notes.part", ".velto-keep", "a.txt", ".velto-dir.part"}));

  ASSERT_TRUE(handle(start("file-1-a", "b.txt", 3)));
  ASSERT_TRUE(handle(chunk("file-1-a", "b.txt", 3, 0, 0, "b")));
  EXPECT_TRUE(fs::exists(receive / ".velto-file-1-a-b.txt.part"));
  // Stopping discards the unfinished transfer, whose one byte of three is on disk, and clears the
  // count of transfers in progress.
  receiver.stop();
  EXPECT_FALSE(fs::exists(receive / ".velto-file-1-a-b.txt.part"));
  EXPECT_EQ(receiver.transfers_in_progress(), 0u);
}

// Claims a single transfer id and keeps its bytes in memory, so the test can tell what reached the
// sink from what reached the disk. Both calls that take data or completion answer true, which lets
// the receiver accept the packets.
class RecordingDragSink final : public DragTransferSink {
 public:
  bool is_drag_transfer(const std::string& id) override { return id == "file-drag"; }
  bool append_drag_file_data(const std::string&, std::span<const std::uint8_t> data) override {
    received.append(data.begin(), data.end());
    return true;
  }
  // Assigns and returns in one expression: the flag is set and the call reports success.
  bool complete_drag_file(const std::string&) override { return completed = true; }
  std::string received;
  bool completed = false;
};

TEST_F(ReceiverTest, TransfersOfTheLiveDragSessionBypassTheDisk) {
  auto sink = std::make_shared<RecordingDragSink>();
  receiver.set_drag_sink(sink);
  ASSERT_TRUE(handle(start("file-drag", "x.txt", 2)));
  ASSERT_TRUE(handle(chunk("file-drag", "x.txt", 2, 0, 0, "hi")));
  ASSERT_TRUE(handle(finish("file-drag", "x.txt", 2, 1)));
  EXPECT_EQ(sink->received, "hi");
  EXPECT_TRUE(sink->completed);
  EXPECT_EQ(receiver.transfers_in_progress(), 0u);
  // The receive folder was never made, although handle() resolved it for each packet. Resolving
  // alone creates nothing, and the drag path branches off before any folder is needed.
  EXPECT_FALSE(fs::exists(receive));
}

TEST_F(ReceiverTest, AFinishAcrossFileSystemsAnswersFirstAndCopiesAfterwards) {
  struct stat here {}, shm {};
  // A rename cannot cross file systems, so the test needs two different device numbers. Where
  // /dev/shm is absent or shares the device with the temporary directory, this case cannot be
  // produced and the test is skipped.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    VELTO_SKIP_WITHOUT_FIXTURE("/dev/shm on another file system than the temporary folder");
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path other_desktop = fs::path("/dev/shm") / ("velto-desktop-" + std::to_string(::getpid()));
  fs::create_directories(other_desktop);
  std::ofstream(other_desktop / "far.txt") << "already there";
  platform::fake::FakeUserFolders far(downloads, other_desktop);
  FileTransferReceiver crossing(far, app_dirs, ReceiverSettings{}, clock, random);
  // The fixture's handle() talks to its own receiver, so this test needs a sender for the crossing
  // one. It sets the desktop flag on each packet.
  auto send = [&](FileTransferPacket p) {
    p.drop_to_desktop = true;
    const auto f = crossing.resolve_transfer_folders(p);
    return f && crossing.handle_file_transfer_message(p, *f);
  };
  ASSERT_TRUE(send(start("file-1-a", "far.txt", 3)));
  ASSERT_TRUE(send(chunk("file-1-a", "far.txt", 3, 0, 0, "far")));
  // True here means the finish was accepted, not that the file is in place: the copy is left
  // queued until run_pending_moves().
  ASSERT_TRUE(send(finish("file-1-a", "far.txt", 3, 1)));
  EXPECT_FALSE(fs::exists(other_desktop / "far (1).txt")) << "the copy runs after the answer";
  crossing.run_pending_moves();
  EXPECT_EQ(read_file(other_desktop / "far.txt"), "already there");
  // The copy obeys the same naming rule as a direct move, so the existing far.txt is kept and the
  // new file is numbered.
  EXPECT_EQ(read_file(other_desktop / "far (1).txt"), "far");
  EXPECT_TRUE(names_in(receive).empty());
  // This folder lies outside the fixture's temporary directory, whose cleanup does not reach it.
  fs::remove_all(other_desktop);
}

}  // namespace
}  // namespace velto::file_transfer
