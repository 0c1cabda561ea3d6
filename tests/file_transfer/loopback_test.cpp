// Two AppRuntimes in one process, each with its own transport on loopback (no announcements, no
// probes), sending real files between temporary folders.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/local_peer.hpp"
#include "discovery/peer_table.hpp"
#include "file_transfer/file_names.hpp"
#include "layout/ids.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/secret_protector.hpp"
#include "platform/fake/user_folders.hpp"
#include "protocol/channels.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/file_transfer_commands.hpp"
#include "runtime/pairing_commands.hpp"
#include "support/temp_dir.hpp"

namespace velto::runtime {
namespace {

namespace fs = std::filesystem;
namespace ft = file_transfer;
using Steady = std::chrono::steady_clock;

struct Event {
  ft::FileTransferProgress progress;
  Steady::time_point at;
};

class RecordingSink final : public ft::TransferProgressSink {
 public:
  void emit_transfer_progress(const ft::FileTransferProgress& progress) override {
    std::lock_guard lock(mutex_);
    events_.push_back({progress, Steady::now()});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

std::uint16_t port_base() { return static_cast<std::uint16_t>(30'000 + (::getpid() % 500) * 60); }

// One machine: its folders, its runtime and what it emits.
struct Machine {
  Machine(const std::string& machine_name, std::uint16_t port, const std::string& role) : name(machine_name) {
    auto layout = layout::default_layout_state().value();
    layout.machineRole = role;
    layout.clusterId = "cluster-loopback";
    layout.pairSecret = "secret-loopback";
    layout.transportPortMode = "manual";
    layout.transportPort = port;
    RuntimeServices services = system_runtime_services();
    services.local_facts = [machine_name] {
      return discovery::LocalFacts{machine_name, "127.0.0.1", layout::now_ms()};
    };
    app = std::make_unique<AppRuntime>(dir.path() / "config" / "layout.json", protector, layout, layout,
                                       platform::system_random(), layout::StoreSettings{}, std::move(services));
    app->network_settings.transport.bind_address = "127.0.0.1";
    app->network_settings.transport.connect_timeout = std::chrono::milliseconds(1000);
    // A sanitizer build reads a 256 KiB chunk far slower than the product's 500 ms answer wait.
    app->network_settings.transport.ack_timeout = std::chrono::milliseconds(5000);
    app->network_settings.discovery.broadcast_targets = std::vector<std::string>{};
    app->network_settings.discovery.announce_interval_ms = 3'600'000;
    app->transfers = std::make_unique<ft::FileTransferReceiver>(folders, app_dirs);
    app->transfer_progress.set(sink);
    fs::create_directories(dir.path() / "config");
  }
  ~Machine() { stop_network(*app); }

  std::string peer_id() const { return local_peer_id(*app, app->store.live_copy()); }
  fs::path receive_folder() const { return downloads / "Velto Transfers"; }
  transport::QuicTransportHandle transport() const { return *app->transport.copy(); }

  std::string name;
  test::TempDir dir;
  fs::path downloads = dir.path() / "Downloads";
  platform::fake::FakeSecretProtector protector;
  platform::fake::FakeUserFolders folders{downloads, dir.path() / "Desktop"};
  platform::fake::FakeAppDirs app_dirs{dir.path()};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<AppRuntime> app;
};

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::set<std::string> names_in(const fs::path& folder) { return test::file_names_in(folder); }

class FileTransferLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_discovery(*sender.app));
    ASSERT_TRUE(ensure_discovery(*receiver.app));
    // The receiver is a client paired with the sender; the sender knows it as a device it heard.
    receiver.app->store.live()->update([&](layout::LayoutState& l) {
      l.pairedControllers = {{sender.peer_id(), "Sender", "127.0.0.1", "127.0.0.1",
                              sender.transport().transportPublicKey(), 1, "cluster-loopback", 1}};
    });
    receiver_peer.id = receiver.peer_id();
    receiver_peer.name = "Receiver";
    receiver_peer.ip = "127.0.0.1";
    receiver_peer.host = "127.0.0.1";
    receiver_peer.machine_role = "client";
    receiver_peer.cluster_id = "cluster-loopback";
    receiver_peer.transport_port = receiver.transport().port() - 1;
    receiver_peer.quic_port = receiver.transport().port();
    receiver_peer.transport_public_key = receiver.transport().transportPublicKey();
    receiver_peer.input_ready = true;
    receiver_peer.last_seen_ms = layout::now_ms();
    layout::Device device;
    device.id = receiver_peer.id;
    device.name = "Receiver";
    device.role = "client";
    device.host = "127.0.0.1";
    device.transportPublicKey = receiver_peer.transport_public_key;
    // A keyed device follows announcements only from where it is stored.
    device.transportPort = receiver_peer.transport_port;
    device.quicPort = receiver_peer.quic_port;
    sender.app->store.live()->update([&](layout::LayoutState& l) { l.devices.push_back(device); });
    discovery::record_discovered_peer(sender.app->peers, receiver_peer);
  }

  std::string make_file(const std::string& name, const std::string& content) {
    fs::create_directories(sender.dir.path() / "out");
    const auto path = sender.dir.path() / "out" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Sends start, then the given chunks of a file straight over the transport (a sender of its own).
  Status send_raw(const protocol::FileTransferPacket& packet) {
    const ft::TransferTarget target{receiver_peer.id, "Receiver", "127.0.0.1:" + std::to_string(receiver_peer.quic_port),
                                    receiver_peer.transport_public_key, "cluster-loopback", "secret-loopback", 1};
    return ft::send_file_transfer_packet(sender.transport(), target, packet);
  }
  protocol::FileTransferPacket raw(const std::string& kind, const std::string& id, const std::string& name,
                                   std::uint64_t total, std::uint64_t index, std::uint64_t offset,
                                   const std::string& data) {
    const ft::TransferTarget target{receiver_peer.id, "Receiver", "", "", "cluster-loopback", "secret-loopback", 1};
    return ft::new_file_transfer_packet(kind, id, sender.peer_id(), target, name, total, index, offset,
                                        {data.begin(), data.end()}, ft::TransferMode::normal);
  }

  Machine sender{"sender", port_base(), "server"};
  Machine receiver{"receiver", static_cast<std::uint16_t>(port_base() + 30), "client"};
  protocol::LanPeer receiver_peer;
};

TEST_F(FileTransferLoopback, SendsFilesOfEverySizeInOneCallWithProgress) {
  const std::vector<std::size_t> sizes = {0, 1, 262'144, 262'145, 50u << 20};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    paths.push_back(make_file("file-" + std::to_string(sizes[i]) + ".bin", pattern(sizes[i], i)));
  const auto packets_before = sender.app->transport_packets.load();

  auto sent = send_files_to_device(*sender.app, receiver_peer.id, paths);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->dump(), R"({"targetName":"Receiver","fileCount":5,"byteCount":52953090})");

  std::set<std::string> expected_names;
  std::uint64_t expected_packets = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "file-" + std::to_string(sizes[i]) + ".bin";
    expected_names.insert(name);
    EXPECT_EQ(test::read_file_bytes(receiver.receive_folder() / name), pattern(sizes[i], i)) << name;
    expected_packets += (sizes[i] + 262'143) / 262'144 + 2;
  }
  EXPECT_EQ(names_in(receiver.receive_folder()), expected_names) << "no partial file is left";
  EXPECT_EQ(sender.app->transport_packets.load() - packets_before, expected_packets);
  EXPECT_EQ(receiver.app->transfers->transfers_in_progress(), 0u);

  const auto events = sender.sink->events();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<Event> mine;
    for (const auto& e : events)
      if (e.progress.fileIndex == i + 1) mine.push_back(e);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front().progress.sentBytes, 0u);
    EXPECT_FALSE(mine.front().progress.done);
    EXPECT_TRUE(mine.back().progress.done);
    EXPECT_EQ(mine.back().progress.sentBytes, sizes[i]);
    EXPECT_EQ(mine.back().progress.error, std::nullopt);
    EXPECT_EQ(mine.back().progress.fileCount, sizes.size());
    EXPECT_EQ(mine.back().progress.targetName, "Receiver");
    for (std::size_t k = 1; k + 1 < mine.size(); ++k) {
      // The sender keeps 100 ms between its own readings of the clock; the sink stamps an event a
      // little after that reading, by a varying amount.
      EXPECT_GE(mine[k].at - mine[k - 1].at, std::chrono::milliseconds(95)) << "file " << i << " event " << k;
      EXPECT_FALSE(mine[k].progress.done);
    }
  }
}

TEST_F(FileTransferLoopback, TwoSameNamedTransfersAtOnceAreBothKept) {
  fs::create_directories(sender.dir.path() / "a");
  fs::create_directories(sender.dir.path() / "b");
  const auto a = pattern(4u << 20, 1);
  const auto b = pattern(4u << 20, 2);
  std::ofstream(sender.dir.path() / "a" / "same.bin", std::ios::binary) << a;
  std::ofstream(sender.dir.path() / "b" / "same.bin", std::ios::binary) << b;
  Result<layout::Json> first = fail("not run");
  std::thread other([&] {
    first = send_files_to_device(*sender.app, receiver_peer.id, {(sender.dir.path() / "a" / "same.bin").string()});
  });
  auto second = send_files_to_device(*sender.app, receiver_peer.id, {(sender.dir.path() / "b" / "same.bin").string()});
  other.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(names_in(receiver.receive_folder()), (std::set<std::string>{"same.bin", "same (1).bin"}));
  const std::set<std::string> contents = {test::read_file_bytes(receiver.receive_folder() / "same.bin"),
                                          test::read_file_bytes(receiver.receive_folder() / "same (1).bin")};
  EXPECT_EQ(contents, (std::set<std::string>{a, b}));
}

TEST_F(FileTransferLoopback, HostileNamesLandInsideTheReceiveFolder) {
  // Names a Linux file may carry go through send_files; the others as raw packets whose start
  // carries the hostile name.
  const auto sent = send_files_to_device(*sender.app, receiver_peer.id,
                                         {make_file("a\\b", "1"), make_file("tab\there", "2"), make_file("c\x01" "d", "3")});
  ASSERT_TRUE(sent) << sent.error();
  const std::string hostile[] = {"../x", "/etc/passwd", "..\\..\\y", "\x1b[2J..", "sub/../../z"};
  int n = 0;
  for (const auto& name : hostile) {
    const auto safe = ft::sanitize_file_name(name);
    ASSERT_TRUE(safe) << name;
    const std::string id = "file-1-" + std::to_string(++n);
    ASSERT_TRUE(send_raw(raw("start", id, name, 1, 0, 0, "")));
    EXPECT_FALSE(send_raw(raw("chunk", id, name, 1, 0, 0, "h"))) << "later packets must carry the safe name";
    ASSERT_TRUE(send_raw(raw("chunk", id, *safe, 1, 0, 0, "h")));
    ASSERT_TRUE(send_raw(raw("finish", id, *safe, 1, 1, 1, "")));
  }
  EXPECT_EQ(names_in(receiver.receive_folder()),
            (std::set<std::string>{"a_b", "tab_here", "c_d", "_x", "_etc_passwd", "_.._y", "_[2J", "sub_.._.._z"}));
  EXPECT_EQ(names_in(receiver.downloads), std::set<std::string>{"Velto Transfers"});
  EXPECT_EQ(names_in(receiver.dir.path()), (std::set<std::string>{"Downloads", "config"}));
}

TEST_F(FileTransferLoopback, AFifoOrAFolderIsRefusedBeforeAnythingIsSent) {
  const auto good = make_file("good.txt", "good");
  const auto fifo = (sender.dir.path() / "out" / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = (sender.dir.path() / "out" / "folder").string();
  fs::create_directory(folder);
  const auto received_before = receiver.app->transport_packets.load();
  for (const auto& special : {fifo, folder}) {
    const auto sent = send_files_to_device(*sender.app, receiver_peer.id, {good, special});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "暂不支持传输文件夹或特殊文件：" + special);
  }
  EXPECT_TRUE(sender.sink->events().empty());
  EXPECT_EQ(receiver.app->transport_packets.load(), received_before);
  EXPECT_FALSE(fs::exists(receiver.receive_folder()));
}

TEST_F(FileTransferLoopback, TheChecksAnswerInTheirOrder) {
  const auto good = make_file("good.txt", "good");
  EXPECT_EQ(send_files_to_device(*sender.app, receiver_peer.id, {}).error(), "请选择要传输的文件。");
  EXPECT_EQ(send_files_to_device(*sender.app, "nobody", {" "}).error(), "没有找到可传输的目标设备。")
      << "the target is resolved before blank paths are found";
  EXPECT_EQ(send_files_to_device(*sender.app, receiver_peer.id, {" ", ""}).error(), "请选择要传输的文件。");

  sender.app->store.live()->update([](layout::LayoutState& l) { l.pairSecret = " "; });
  EXPECT_EQ(send_files_to_device(*sender.app, "nobody", {good}).error(), "当前设备尚未完成配对，无法传输文件。");
  sender.app->store.live()->update([](layout::LayoutState& l) { l.fileTransferEnabled = false; });
  EXPECT_EQ(send_files_to_device(*sender.app, "nobody", {good}).error(), "文件传输未开启。");
  EXPECT_TRUE(sender.sink->events().empty());
}

TEST_F(FileTransferLoopback, TheReceiverRefusesAForeignPairSecret) {
  receiver.app->store.live()->update([](layout::LayoutState& l) { l.pairSecret = "another-secret"; });
  const auto sent = send_files_to_device(*sender.app, receiver_peer.id, {make_file("a.txt", "abc")});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("文件传输失败: ", 0), 0u) << sent.error();
  const auto last = sender.sink->events().back().progress;
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.sentBytes, 0u);
  EXPECT_EQ(last.error, sent.error());
  EXPECT_FALSE(fs::exists(receiver.receive_folder()));
}

TEST_F(FileTransferLoopback, ASenderKilledMidFileLeavesNoPartialFileOnceTheReceiverStops) {
  // A sender of its own that ends as a killed process would: without closing its connection.
  test::TempDir identity;
  auto settings = sender.app->network_settings.transport;
  settings.close_connections_on_shutdown = false;
  auto killed = transport::start_quic_transport(static_cast<std::uint16_t>(port_base() + 50), identity.path(),
                                                [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
                                                [](transport::Payload, const transport::PeerSocketAddress&) { return false; },
                                                settings);
  ASSERT_TRUE(killed) << killed.error();
  const ft::TransferTarget target{receiver_peer.id, "Receiver", "127.0.0.1:" + std::to_string(receiver_peer.quic_port),
                                  receiver_peer.transport_public_key, "cluster-loopback", "secret-loopback", 1};
  ASSERT_TRUE(ft::send_file_transfer_packet(*killed, target, raw("start", "file-1-lost", "lost.bin", 10, 0, 0, "")));
  ASSERT_TRUE(ft::send_file_transfer_packet(*killed, target, raw("chunk", "file-1-lost", "lost.bin", 10, 0, 0, "half")));
  EXPECT_EQ(names_in(receiver.receive_folder()), std::set<std::string>{".velto-file-1-lost-lost.bin.part"});
  killed = transport::QuicTransportHandle{};  // gone mid-file, unannounced
  stop_network(*receiver.app);
  EXPECT_TRUE(names_in(receiver.receive_folder()).empty());

  // A partial file left by an earlier run (one that crashed) goes when the transport starts again.
  std::ofstream(receiver.receive_folder() / ".velto-file-0-old-old.bin.part") << "stale";
  ASSERT_TRUE(ensure_discovery(*receiver.app));
  EXPECT_TRUE(names_in(receiver.receive_folder()).empty());
}

}  // namespace
}  // namespace velto::runtime
