// The transport service: the command side (CommandSender, used by every handle copy) and the
// network thread that owns the endpoint, the map of outgoing connections, the stream sends and
// their permits, and hands incoming traffic to the two worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "quic_transport/hand_off_queue.hpp"
#include "quic_transport/net_loop.hpp"
#include "quic_transport/peer_health.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::transport {

class TransportService;

// A datagram waiting for the network thread.
struct DatagramCommand {
  TransportPeer peer;
  Payload payload;
  DatagramTraits traits;
};

// State shared by the command senders and the threads of one running transport.
struct ServiceCore {
  explicit ServiceCore(TransportSettings s)
      : settings(std::move(s)), datagrams(settings.max_queued_datagrams), loop_made(NetLoop::create()) {}
  TransportSettings settings;
  // Datagram sends that the caller does not make itself (see CommandSender::post_datagram) go to
  // the network thread through this queue (stream sends and Shutdown are posted to its loop); the
  // thread drains it before every posted command, so a sender's datagram is handled before that
  // sender's later stream send or Shutdown.
  HandOffQueue<DatagramCommand> datagrams;
  // The network thread's loop, or why the system would not make one.
  Result<std::unique_ptr<NetLoop>> loop_made;
  NetLoop& loop() { return **loop_made; }
  std::shared_ptr<TransportCounters> counters = std::make_shared<TransportCounters>();
  // How each peer this machine sends to stands, by (transportPublicKey, "ip:port"), for other
  // threads to ask.
  struct OutgoingLink {
    std::uint64_t open_id = 0;  // the stored open connection; 0 while there is none
    // The start of the latest attempt to reach the peer, or when its connection opened.
    std::chrono::steady_clock::time_point heard;
    bool ended_by_peer = false;  // its latest connection was closed or reset by it, or its port is closed
    // The last packet from the peer on its latest connection, kept current by the network thread.
    std::shared_ptr<const std::atomic<std::chrono::steady_clock::rep>> live;
    std::chrono::steady_clock::time_point last_heard() const {
      if (!live) return heard;
      return std::max(heard, std::chrono::steady_clock::time_point(
                                 std::chrono::steady_clock::duration(live->load(std::memory_order_relaxed))));
    }
  };
  Guarded<std::map<std::pair<std::string, std::string>, OutgoingLink>> outgoing_links;
  // The proofs under way or settled and not yet read, by id; ids come from next_proof.
  Guarded<std::map<std::uint64_t, ProofState>> proofs;
  std::atomic<std::uint64_t> next_proof{1};
  asio::io_context worker_io;
  std::atomic<bool> closed{false};
  std::thread net_thread;
  std::vector<std::thread::id> own_threads;  // the network thread and the workers
  std::mutex own_threads_mutex;
  TransportService* service = nullptr;  // set and read with the loop's turn only
  bool on_own_thread();
  // Hands every queued datagram to the service (on the network thread); returns how many.
  std::size_t drain_datagrams();
};

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<ServiceCore> core);
  // Queues Shutdown and waits for the network thread, unless called on one of its threads.
  ~CommandSender();
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;

  // False when the queue is closed.
  bool post_datagram(TransportPeer peer, Payload payload, DatagramTraits traits = {});
  // The network thread's share of post_datagram: queues the datagram without waking the thread
  // (post_datagram wakes it next). Past the queue's bound the datagram is dropped, and false returned.
  bool queue_datagram(TransportPeer peer, Payload payload, DatagramTraits traits = {});
  // The state this sender shares with the transport's threads (tests look into it).
  ServiceCore& core() { return *core_; }
  bool post_stream(TransportPeer peer, Payload payload, std::shared_ptr<std::promise<Status>> reply);
  // `done` runs once Shutdown was carried out (at once when the transport has already stopped).
  void post_shutdown(std::function<void()> done = {});
  // See start_proof, take_proof and abandon_proof; 0 when the queue is closed.
  std::uint64_t post_proof(TransportPeer peer, std::chrono::milliseconds give_up);
  ProofState take_proof(std::uint64_t id);
  void abandon_proof(std::uint64_t id);
  const TransportSettings& settings() const { return core_->settings; }
  // How the peer under (key, address) stands; none when this machine never tried to reach it.
  std::optional<ServiceCore::OutgoingLink> outgoing_link(const std::string& key, const std::string& address) const;

 private:
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace velto::transport
