// The serial executor, and the command surface on it: runtime work in call order off the calling
// thread, so that a file transfer's progress events reach the shell while the send runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/peer_table.hpp"
#include "file_transfer/receiver.hpp"
#include "layout/ids.hpp"
#include "lib/command_executor.hpp"
#include "lib/command_surface.hpp"
#include "platform/fake/user_folders.hpp"

namespace velto::lib {
namespace {

namespace fs = std::filesystem;

// Posts jobs to the serial executor and checks the order, the thread and the overlap they ran
// with, then drives two attached command surfaces through a real file transfer. In the executor
// tests, promises and futures make the jobs, the spawned task and the test thread wait for one
// another, with timeouts so that a stall becomes a failure. The transfer fixture first gives both
// runtimes matching identities, keys and ports. Its test then holds the send at a gate in the
// recording shell while a second command is answered, opens the gate, and checks the answer and
// the recorded events.
TEST(CommandExecutor, RunsJobsOneAtATimeInTheOrderPosted) {
  std::mutex mutex;
  std::vector<std::pair<int, int>> ran;  // (producer, sequence)
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::promise<void> all_done;
  constexpr int kPerProducer = 300;
  {
    CommandExecutor executor;
    auto produce = [&](int producer) {
      for (int i = 0; i < kPerProducer; ++i) {
        // The producer number and i are copied because the job may run after this iteration has
        // ended; everything else is captured by reference and is declared outside the executor's
        // block, so it outlives the executor.
        executor.post([&, producer, i] {
          // The increment returns the new count, so a job running alone sees 1 and two overlapping
          // jobs would make one of them see 2.
          const int now = ++running;
          most_at_once = std::max(most_at_once.load(), now);
          {
            std::lock_guard lock(mutex);
            ran.emplace_back(producer, i);
            threads.insert(std::this_thread::get_id());
            // The size is compared under the lock, so exactly one job sees 600 (2 * 300) and the
            // promise is set once; a second set_value would throw.
            if (ran.size() == 2 * kPerProducer) all_done.set_value();
          }
          --running;
        });
      }
    };
    std::thread a(produce, 0);
    std::thread b(produce, 1);
    a.join();
    b.join();
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(most_at_once.load(), 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // Holds the next sequence number expected from each producer. The two producers may interleave
  // freely, but each one's own jobs must come out as 0, 1, 2 and so on.
  std::vector<int> next(2, 0);
  for (const auto& [producer, sequence] : ran) {
    EXPECT_EQ(sequence, next[producer]) << "producer " << producer;
    // Continues from the number just seen, so one gap is reported once: for 0, 2, 3 the 2 fails
    // against 1, then 3 matches.
    next[producer] = sequence + 1;
  }
}

TEST(CommandExecutor, ATaskRunsBesideABusyJobAndJobsQueueBehindIt) {
  CommandExecutor executor;
  std::promise<void> task_ran;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> job_saw_task;
  std::atomic<bool> second_job_ran{false};
  std::promise<void> second_done;
  executor.post([&] {
    // Blocks the executor until the task, started after it, has run.
    job_saw_task.set_value(released.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  });
  executor.post([&] {
    second_job_ran = true;
    second_done.set_value();
  });
  // Were this task queued like a job, it would sit behind the first job, which waits for the
  // release made here; that job would then time out and report false.
  executor.spawn_task([&] {
    // Checked before the release, while the first job is still held and the second cannot have
    // started.
    EXPECT_FALSE(second_job_ran.load());  // still queued behind the busy job
    task_ran.set_value();
    release.set_value();
  });
  EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // This get needs no timeout of its own, because the job sets its value after at most 30 seconds
  // either way.
  EXPECT_TRUE(job_saw_task.get_future().get());
  EXPECT_EQ(second_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A server sending files to a paired client over loopback QUIC, both in this process.
class SendThroughCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::AppRuntime& server = sender.attach("server");
    runtime::AppRuntime& client = receiver.attach("client");
    client.transfers = std::make_unique<file_transfer::FileTransferReceiver>(folders, receive_dirs);
    for (runtime::AppRuntime* app : {&server, &client}) {
      app->network_settings.transport.connect_timeout = std::chrono::milliseconds(1000);
      app->network_settings.transport.ack_timeout = std::chrono::milliseconds(5000);  // slow sanitizer builds
      // One hour between announcements, far longer than a test runs; the server's entry for the
      // client is recorded by hand below.
      app->network_settings.discovery.announce_interval_ms = 3'600'000;
      // A fatal failure here ends SetUp, and the test body is then not run. The transports are
      // dereferenced just after this loop, so both runtimes must have one by then.
      ASSERT_TRUE(runtime::ensure_discovery(*app));
    }
    const auto server_transport = *server.transport.copy();
    const auto client_transport = *client.transport.copy();
    const std::string server_id = runtime::local_peer_id(server, server.store.live_copy());
    // The client's half of the pairing: it lists the server as a controller, with the server's id
    // and transport public key.
    client.store.live()->update([&](layout::LayoutState& l) {
      l.pairedControllers = {{server_id, "Sender", "127.0.0.1", "127.0.0.1", server_transport.transportPublicKey(), 1,
                              "cluster-a", 1}};
    });
    protocol::LanPeer peer;
    peer.id = runtime::local_peer_id(client, client.store.live_copy());
    peer.name = "Receiver";
    peer.ip = "127.0.0.1";
    peer.host = "127.0.0.1";
    peer.machine_role = "client";
    peer.cluster_id = "cluster-a";
    // The transport port is one below the QUIC port, so a QUIC port of 5001 gives 5000 here. The
    // device entry below copies both numbers from the peer.
    peer.transport_port = static_cast<std::uint16_t>(client_transport.port() - 1);
    peer.quic_port = client_transport.port();
    peer.transport_public_key = client_transport.transportPublicKey();
    peer.input_ready = true;
    peer.last_seen_ms = layout::now_ms();
    layout::Device device;
    device.id = peer.id;
    device.name = "Receiver";
    device.role = "client";
    device.host = "127.0.0.1";
    device.transportPublicKey = peer.transport_public_key;
    device.transportPort = peer.transport_port;
    device.quicPort = peer.quic_port;
    // The server's half of the pairing. The layout device and the discovered peer carry the same
    // id, key and ports, and device_id names both in the command.
    server.store.live()->update([&](layout::LayoutState& l) { l.devices.push_back(device); });
    discovery::record_discovered_peer(server.peers, peer);
    device_id = peer.id;
  }

  std::string make_file(const std::string& name, std::size_t size) {
    const fs::path path = sender.dir.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << std::string(size, 'v');
    return path.string();
  }

  test::CommandSurface sender;
  test::CommandSurface receiver;
  // Built from receiver.dir, so receiver must stay declared above this member and the next.
  platform::fake::FakeUserFolders folders{receiver.dir.path() / "Downloads", std::nullopt};
  platform::fake::FakeAppDirs receive_dirs{receiver.dir.path()};
  std::string device_id;
};

TEST_F(SendThroughCommands, ProgressReachesTheShellWhileTheSendRunsAndOtherCallsDoNotWaitForIt) {
  const std::vector<std::string> paths = {make_file("one.bin", 3u << 20), make_file("two.txt", 10)};
  // The send is held at its first progress event until the page's poll has been answered.
  std::promise<void> release;
  // Set before the send starts, so that even its first event meets the gate.
  sender.shell.emit_gate = release.get_future().share();
  auto [handled, sending] = sender.start("send_files_to_device", {{"deviceId", device_id}, {"paths", paths}});
  ASSERT_TRUE(handled);
  auto [polled, polling] = sender.start("read_runtime_status");
  ASSERT_TRUE(polled);
  // The outcome is kept and the gate opened before the assertion, so a failed assertion does not
  // return with the send still held.
  const bool answered_meanwhile = polling.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered_meanwhile);
  const test::Answer poll = polling.get();
  EXPECT_TRUE(poll.ok);
  // The shell records an event after passing the gate, so none may be counted while the gate is
  // closed.
  EXPECT_EQ(poll.events_before, 0u);

  ASSERT_EQ(sending.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const test::Answer sent = sending.get();
  ASSERT_TRUE(sent.ok) << sent.value;
  // The byte count is 3 * 1048576 + 10 = 3145738. Comparing the dumped text also fixes the order
  // of the fields.
  EXPECT_EQ(sent.value.dump(), R"({"targetName":"Receiver","fileCount":2,"byteCount":3145738})");
  EXPECT_NE(sent.thread, std::this_thread::get_id());

  const auto events = sender.shell.emitted();
  // Each file's start and finish were emitted before the answer, from the send's own thread.
  EXPECT_GE(sent.events_before, 4u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "file-transfer-progress");
  EXPECT_EQ(events.front().thread, sent.thread);
  EXPECT_NE(events.front().thread, std::this_thread::get_id());
  std::vector<std::string> keys;
  for (const auto& item : events.front().payload.items()) keys.push_back(item.key());
  // The payload is ordered JSON, so this checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"transferId", "fileName", "targetName", "sentBytes", "totalBytes",
                                            "fileIndex", "fileCount", "done", "error"}));
  EXPECT_EQ(events.front().payload["sentBytes"], 0);
  EXPECT_EQ(events.back().payload["fileName"], "two.txt");
  EXPECT_EQ(events.back().payload["done"], true);
}

}  // namespace
}  // namespace velto::lib
