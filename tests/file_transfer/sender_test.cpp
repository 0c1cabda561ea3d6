/*
 * Checks the sending side in the order a transfer uses it: a device id becomes an address with a
 * key, paths become a list of files, and the files become packets and progress events. Failures
 * are compared as complete texts, because these are the messages handed back to the caller. No
 * network is involved: packets go to a callback that records them, can reject one and moves the
 * fake clock. Progress timing therefore depends only on the number of packets sent.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_transfer/sender.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/random.hpp"
#include "support/temp_dir.hpp"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;

// Yields a device that passes the checks for being online, ready and provided with a key, so a
// case needs to spoil only one field to reach its error.
layout::Device device(std::string id, std::string name) {
  layout::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.role = "server";
  // The host holds a name and an address separated by a slash; the expected results use the part
  // after it. A host of just " / " therefore counts as having no address.
  d.host = "laptop / 192.0.2.20";
  d.transportPort = 47833;
  d.transportPublicKey = "key-laptop";
  d.online = true;
  d.inputReady = true;
  return d;
}

layout::LayoutState base_layout() {
  layout::LayoutState layout;
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  layout::Device local = device("local-device", "Me");
  local.role = "local";
  // The local device comes first and the laptop second. The target cases reach the laptop by index
  // 1, so this order has to stay.
  layout.devices = {local, device("laptop", "Laptop")};
  return layout;
}

protocol::LanPeer controller_peer() {
  protocol::LanPeer peer;
  peer.id = "peer-desk";
  peer.ip = "192.0.2.10";
  peer.host = "desk";
  peer.quic_port = 50001;
  peer.transport_public_key = "key-desk";
  return peer;
}

// On a client the target is a paired controller, which is not in the device list. Its id and key
// here match controller_peer(), and the cases break that match on purpose.
layout::LayoutState client_layout() {
  auto layout = base_layout();
  layout.machineRole = "client";
  layout.pairedControllers = {{"peer-desk", "Desk", "desk", "192.0.2.10", "key-desk", 1, "cluster-a", 5}};
  return layout;
}

// One row of the table: change edits a fresh layout and an empty peer list before device_id is
// looked up.
struct TargetCase {
  const char* what;
  std::function<void(layout::LayoutState&, std::vector<protocol::LanPeer>&)> change;
  std::string device_id;
  std::string address_or_error;  // the address on success, else the error text
};

TEST(ResolveTransferTarget, FindsTheAddressAndKeyOrSaysWhy) {
  using L = layout::LayoutState;
  using P = std::vector<protocol::LanPeer>;
  auto laptop = [](L& l) -> layout::Device& { return l.devices[1]; };
  // Without its own QUIC port a device gets the transport port plus one, 47833 giving 47834, but
  // 65535 stays as it is because one more would leave the port range. A port of its own is used
  // directly, with values below 1024 raised to 1024. A controller must have been heard by
  // discovery, and its key decides the match: a changed id is accepted, a changed key is not, even
  // under the right id.
  const TargetCase cases[] = {
      {"device, QUIC port from the transport port", [](L&, P&) {}, "laptop", "192.0.2.20:47834"},
      {"device with its own QUIC port", [&](L& l, P&) { laptop(l).quicPort = 50000; }, "laptop", "192.0.2.20:50000"},
      {"device with a low QUIC port", [&](L& l, P&) { laptop(l).quicPort = 80; }, "laptop", "192.0.2.20:1024"},
      {"device at the last port", [&](L& l, P&) { laptop(l).transportPort = 65535; }, "laptop", "192.0.2.20:65535"},
      {"offline device", [&](L& l, P&) { laptop(l).online = false; }, "laptop", "Laptop 当前不在线，无法传输文件。"},
      {"device not ready", [&](L& l, P&) { laptop(l).inputReady = false; }, "laptop",
       "Laptop 当前不在线，无法传输文件。"},
      {"old protocol", [&](L& l, P&) { laptop(l).protocolVersion = 2; }, "laptop", "Laptop 版本过旧，请先升级 Velto。"},
      {"no key", [&](L& l, P&) { laptop(l).transportPublicKey = " "; }, "laptop", "Laptop 版本过旧，请先升级 Velto。"},
      {"no host", [&](L& l, P&) { laptop(l).host = " / "; }, "laptop", "Laptop 缺少可用地址。"},
      {"the local device is passed over", [](L&, P&) {}, "local-device", "没有找到可传输的目标设备。"},
      {"unknown id on a server", [](L&, P&) {}, "nobody", "没有找到可传输的目标设备。"},
      {"controller as discovery heard it", [](L& l, P& p) { l = client_layout(); p = {controller_peer()}; },
       "peer-desk", "192.0.2.10:50001"},
      {"controller found by its key under another id",
       [](L& l, P& p) {
         l = client_layout();
         p = {controller_peer()};
         p[0].id = "peer-desk-renamed";
       },
       "peer-desk", "192.0.2.10:50001"},
      {"controller's peer without an ip uses its host",
       [](L& l, P& p) {
         l = client_layout();
         p = {controller_peer()};
         p[0].ip = " ";
       },
       "peer-desk", "desk:50001"},
      {"controller not heard", [](L& l, P&) { l = client_layout(); }, "peer-desk", "Desk 当前不在线，无法传输文件。"},
      {"another key claiming the controller's id",
       [](L& l, P& p) {
         l = client_layout();
         p = {controller_peer()};
         p[0].transport_public_key = "key-impostor";
       },
       "peer-desk", "Desk 当前不在线，无法传输文件。"},
      {"controller's peer without a QUIC port",
       [](L& l, P& p) {
         l = client_layout();
         p = {controller_peer()};
         p[0].quic_port = 0;
       },
       "peer-desk", "Desk 版本过旧，请先升级 Velto。"},
      {"unknown id on a client", [](L& l, P&) { l = client_layout(); }, "peer-other", "没有找到可传输的目标设备。"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so one row's edits cannot affect the next.
    auto layout = base_layout();
    std::vector<protocol::LanPeer> peers;
    c.change(layout, peers);
    const auto target = resolve_transfer_target(layout, c.device_id, peers);
    // Which branch runs is not asserted separately. An unexpected success would compare an address
    // with an error text, or the reverse, and fail either way.
    if (target) {
      EXPECT_EQ(target->address, c.address_or_error) << c.what;
      EXPECT_EQ(target->clusterId, "cluster-a") << c.what;
      EXPECT_EQ(target->pairSecret, "secret-a") << c.what;
      // The target keeps the id that was asked for, even in the row where the peer was found by
      // its key under another id.
      EXPECT_EQ(target->id, c.device_id) << c.what;
    } else {
      EXPECT_EQ(target.error(), c.address_or_error) << c.what;
    }
  }
}

TEST(ResolveTransferTarget, PinsTheKeyOfTheDeviceOrOfTheHeardController) {
  const auto to_device = resolve_transfer_target(base_layout(), "laptop", {});
  ASSERT_TRUE(to_device);
  EXPECT_EQ(to_device->transportPublicKey, "key-laptop");
  EXPECT_EQ(to_device->name, "Laptop");
  const auto to_controller = resolve_transfer_target(client_layout(), "peer-desk", {controller_peer()});
  ASSERT_TRUE(to_controller);
  EXPECT_EQ(to_controller->transportPublicKey, "key-desk");
  // The name is the one stored at pairing, "Desk", not the peer's host name "desk".
  EXPECT_EQ(to_controller->name, "Desk");
}

class PathsTest : public ::testing::Test {
 protected:
  // Sizes below 16 are written as that many x characters; larger ones begin empty and are grown.
  // The stream is a temporary, closed at the end of its statement, so the resize works on a file
  // no longer open.
  std::string make(const std::string& name, std::uint64_t size = 3) {
    const auto path = dir.path() / name;
    std::ofstream(path) << std::string(size < 16 ? size : 0, 'x');
    if (size >= 16) fs::resize_file(path, size);  // sparse
    return path.string();
  }
  test::TempDir dir;
};

TEST_F(PathsTest, ChecksEveryPathInOrderBeforeAnythingIsSent) {
  const auto good = make("good.txt");
  const auto renamed = make("a:b.txt");
  // Exactly 2 GiB, the largest size accepted; the next file is one byte larger and must be
  // refused. Both are extended without writing data, so they need little disk space where sparse
  // files are supported.
  const auto limit = make("limit.bin", 2'147'483'648ull);
  const auto over = make("over.bin", 2'147'483'649ull);
  const auto dots = make("...");
  const auto folder = (dir.path() / "folder").string();
  fs::create_directory(folder);
  const auto fifo = (dir.path() / "fifo").string();
  // Opening a FIFO for reading normally blocks until a writer appears. A check that opened the
  // path before looking at its type would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link_to_file = (dir.path() / "link.txt").string();
  fs::create_symlink(good, link_to_file);
  const auto link_to_folder = (dir.path() / "link-dir").string();
  fs::create_directory_symlink(folder, link_to_folder);
  const auto missing = (dir.path() / "missing.txt").string();

  // Spaces around a path are trimmed and blank entries dropped, so six inputs give four files.
  auto ok = check_outgoing_paths({" " + good + " ", "", "  ", renamed, limit, link_to_file});
  ASSERT_TRUE(ok) << ok.error();
  // The path stays as given while the name is cleaned for sending: a:b.txt becomes a_b.txt. A link
  // is followed for its size, 3 bytes, but keeps its own path and name.
  const std::vector<OutgoingFile> expected = {
      {good, "good.txt", 3}, {renamed, "a_b.txt", 3}, {limit, "limit.bin", 2'147'483'648ull}, {link_to_file, "link.txt", 3}};
  EXPECT_EQ(*ok, expected);
  // A list of nothing but blanks is a success with no files, not an error.
  EXPECT_TRUE(check_outgoing_paths({" ", ""})->empty());

  // Rows that begin with a good file show that one bad path refuses the whole list. A link to a
  // folder is treated as the folder it points to.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{good, missing}, "无法读取文件 " + missing + ": No such file or directory"},
      {{good, folder}, "暂不支持传输文件夹或特殊文件：" + folder},
      {{good, fifo}, "暂不支持传输文件夹或特殊文件：" + fifo},
      {{link_to_folder}, "暂不支持传输文件夹或特殊文件：" + link_to_folder},
      {{over}, over + " 超过单文件上限 2.0 GiB。"},
      {{dots}, "文件名不可用于传输：..."},
      {{folder, missing}, "暂不支持传输文件夹或特殊文件：" + folder},  // the first failure answers
  };
  for (const auto& [paths, text] : refused) {
    const auto checked = check_outgoing_paths(paths);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(), text);
  }
}

TEST(NewFileTransferPacket, CarriesTheTargetAndTheModeFlags) {
  const TransferTarget target{"laptop", "Laptop", "laptop:47834", "key", "cluster-a", "secret-a", 1};
  // The mode maps to two flags that are never both set, and a normal transfer sets neither.
  const std::tuple<TransferMode, bool, bool> modes[] = {
      {TransferMode::normal, false, false}, {TransferMode::drop_to_desktop, true, false}, {TransferMode::drag_drop, false, true}};
  for (const auto& [mode, desktop, drag] : modes) {
    const auto p = new_file_transfer_packet("chunk", "file-1-a", "peer-me", target, "a.txt", 9, 2, 4, {1, 2}, mode);
    EXPECT_EQ(p.protocol, "velto.file-transfer.v1");
    EXPECT_EQ(p.target_id, "laptop");
    EXPECT_EQ(p.origin_id, "peer-me");
    EXPECT_EQ(p.cluster_id, "cluster-a");
    EXPECT_EQ(p.pair_secret, "secret-a");
    EXPECT_EQ(p.drop_to_desktop, desktop);
    EXPECT_EQ(p.drag_drop, drag);
  }
}

// Keeps the fake time next to each report, so the gaps between reports can be measured afterwards.
struct Event {
  FileTransferProgress progress;
  std::int64_t at_ms;
};

class RecordingSink final : public TransferProgressSink {
 public:
  // Holds a reference to the clock, which must outlive the sink. SendTest declares its clock first
  // for that reason.
  explicit RecordingSink(const platform::fake::FakeClock& clock) : clock_(clock) {}
  void emit_transfer_progress(const FileTransferProgress& progress) override {
    events.push_back({progress, clock_.now_ms()});
  }
  std::vector<Event> events;

 private:
  const platform::fake::FakeClock& clock_;
};

// Records a packet by its position and payload size, not its bytes; the tests here check how files
// are split, not what they contain.
struct Sent {
  std::string kind;
  std::uint64_t index, offset, size, total;
  std::string transfer_id;
};

class SendTest : public PathsTest {
 protected:
  // The context points at the fixture's sink and counter, and its callback captures the fixture,
  // so it must not outlive the test. Tests may still set step_ms or reject_at after calling this,
  // as the callback reads them at each packet.
  SendContext context() {
    return SendContext{
        .origin_id = "peer-me",
        .target = {"laptop", "Laptop", "laptop:47834", "key", "cluster-a", "secret-a", 1},
        .mode = TransferMode::normal,
        .send_packet = [this](const protocol::FileTransferPacket& p) -> Status {
          // Time moves before the packet is recorded or rejected, so each attempt costs step_ms, a
          // rejected one included.
          clock.advance_ms(step_ms);
          sent.push_back({p.kind, p.chunk_index, p.offset, p.data.size(), p.total_bytes, p.transfer_id});
          // The packet has already been recorded, so the count starts at one: reject_at = 4
          // rejects the fourth packet, which still appears in sent.
          if (reject_at && sent.size() == *reject_at) return fail("文件传输失败: QUIC stream receiver rejected payload: reject");
          return success();
        },
        .progress = &sink,
        .transport_packets = &packets,
        .clock = clock,
        .random = random,
    };
  }
  platform::fake::FakeClock clock;
  platform::fake::FakeRandom random{{1, 2, 3, 4, 5, 6, 7, 8, 9}};  // a new id for every file
  RecordingSink sink{clock};
  std::atomic<std::uint64_t> packets{0};
  std::vector<Sent> sent;
  std::int64_t step_ms = 0;
  std::optional<std::size_t> reject_at;
};

TEST_F(SendTest, SplitsFilesIntoChunksOf256KiB) {
  // The edges of splitting: nothing, one byte, exactly one chunk of 262,144 bytes, and one byte
  // more, which needs a second chunk.
  const std::vector<std::uint64_t> sizes = {0, 1, 262'144, 262'145};
  std::vector<OutgoingFile> files;
  for (auto size : sizes) files.push_back({make("f" + std::to_string(size), size), "f" + std::to_string(size), size});
  auto ctx = context();
  auto result = send_outgoing_files(ctx, files);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->fileCount, 4u);
  // 0 + 1 + 262,144 + 262,145 = 524,290.
  EXPECT_EQ(result->byteCount, 524'290u);
  EXPECT_EQ(send_files_result_json(*result).dump(), R"({"targetName":"Laptop","fileCount":4,"byteCount":524290})");

  auto shape = [](const Sent& s) { return s.kind + " " + std::to_string(s.index) + " " + std::to_string(s.offset) + " " + std::to_string(s.size); };
  std::vector<std::string> shapes;
  for (const auto& s : sent) shapes.push_back(shape(s));
  // Each line reads kind, index, offset, payload size. The finish has the chunk count and the file
  // size as index and offset, which is what the receiver compares with its own counters.
  const std::vector<std::string> expected = {
      "start 0 0 0", "finish 0 0 0",                                           // 0 bytes
      "start 0 0 0", "chunk 0 0 1", "finish 1 1 0",                            // 1 byte
      "start 0 0 0", "chunk 0 0 262144", "finish 1 262144 0",                  // exactly one chunk
      "start 0 0 0", "chunk 0 0 262144", "chunk 1 262144 1", "finish 2 262145 0",
  };
  EXPECT_EQ(shapes, expected);
  EXPECT_EQ(packets.load(), 2u + 3u + 3u + 4u);

  ASSERT_EQ(sink.events.size(), 8u) << "no time passes: only the first and last event of each file";
  for (std::size_t i = 0; i < 4; ++i) {
    // With two events per file, file i owns events 2i and 2i + 1. fileIndex counts from one, hence
    // i + 1 below.
    const auto& first = sink.events[2 * i].progress;
    const auto& last = sink.events[2 * i + 1].progress;
    EXPECT_EQ(first.sentBytes, 0u);
    EXPECT_FALSE(first.done);
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.sentBytes, sizes[i]);
    EXPECT_EQ(last.totalBytes, sizes[i]);
    EXPECT_EQ(last.fileIndex, i + 1);
    EXPECT_EQ(last.fileCount, 4u);
    EXPECT_EQ(first.transferId, last.transferId);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(last.transferId.rfind("file-1700000000000", 0), 0u) << last.transferId;
  }
  EXPECT_NE(sink.events[0].progress.transferId, sink.events[2].progress.transferId);
  // Comparing the dumped text also fixes the order of the keys and shows that a successful
  // transfer writes error as null, not as an empty string.
  EXPECT_EQ(file_transfer_progress_json(sink.events[1].progress).dump(),
            R"({"transferId":")" + sink.events[1].progress.transferId +
                R"(","fileName":"f0","targetName":"Laptop","sentBytes":0,"totalBytes":0,"fileIndex":1,"fileCount":4,"done":true,"error":null})");
}

TEST_F(SendTest, ReportsProgressAtMostEvery100Milliseconds) {
  const std::uint64_t size = 10 * 262'144;
  auto ctx = context();
  // With packets 40 ms apart, the earliest one at least 100 ms after a report comes 120 ms after
  // it, so about every third packet reports.
  step_ms = 40;
  ASSERT_TRUE(send_outgoing_files(ctx, {{make("big", size), "big", size}}));
  // With only a first and a last event the loop below would run zero times and prove nothing about
  // the spacing.
  ASSERT_GE(sink.events.size(), 4u);
  // Stops short of the last event, which reports completion and may follow the previous one in
  // less than 100 ms.
  for (std::size_t i = 1; i + 1 < sink.events.size(); ++i) {
    EXPECT_GE(sink.events[i].at_ms - sink.events[i - 1].at_ms, 100) << i;
    EXPECT_GT(sink.events[i].progress.sentBytes, sink.events[i - 1].progress.sentBytes);
    EXPECT_FALSE(sink.events[i].progress.done);
  }
  EXPECT_EQ(sink.events.back().progress.sentBytes, size);
  EXPECT_TRUE(sink.events.back().progress.done);
}

TEST_F(SendTest, AFailureEndsTheCallAfterAnErrorEventAndKeepsEarlierFiles) {
  const std::vector<OutgoingFile> files = {{make("one"), "one", 3}, {make("two"), "two", 3}};
  // The first file takes three packets, start, chunk and finish, so the fourth opens the second
  // file.
  reject_at = 4;  // the second file's start
  auto ctx = context();
  auto result = send_outgoing_files(ctx, files);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "文件传输失败: QUIC stream receiver rejected payload: reject");
  const auto& last = sink.events.back().progress;
  EXPECT_EQ(last.fileName, "two");
  EXPECT_EQ(last.sentBytes, 0u);
  EXPECT_TRUE(last.done);
  // The same text goes to the progress sink and to the caller. done is true on failure as well, so
  // a listener has to look at error to tell the outcomes apart.
  EXPECT_EQ(last.error, result.error());
  EXPECT_EQ(packets.load(), 3u) << "only the completed file's packets count";

  sent.clear();
  reject_at.reset();
  // Removed after the list was built, as can happen between checking a path and sending it.
  fs::remove(dir.path() / "one");
  auto gone = send_outgoing_files(ctx, files);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "无法打开文件 " + files[0].path + ": No such file or directory");
  // The start is sent before the file is opened, so a receiver can be left with a transfer that
  // has begun and gets no further packets.
  EXPECT_EQ(sent.size(), 1u) << "only the start went out";
  EXPECT_EQ(sink.events.back().progress.error, gone.error());
}

}  // namespace
}  // namespace velto::file_transfer
