/*
 * Takes packets from a netfilter queue and gives each its verdict later. The constructor opens the
 * queue inside the namespace and starts one worker, which polls the netlink socket; on_packet runs
 * within nfq_handle_packet and either drops a packet or files it by due time, and the loop accepts
 * those that have fallen due. Once started, only the worker touches the heap and the random
 * generator, so they need no lock, while the counter is atomic for held(). The destructor wakes
 * and joins the worker before it closes the queue.
 */
#include "e2e/delay_stage.hpp"

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace velto::test {

namespace {
using Clock = std::chrono::steady_clock;

struct Held {
  Clock::time_point due;
  std::uint32_t id;
  // With std::greater the earliest due time is on top, and the id breaks ties: of packets 7 and 8
  // due at the same moment, 7 leaves first.
  bool operator>(const Held& other) const { return due != other.due ? due > other.due : id > other.id; }
};
}  // namespace

struct DelayStage::State {
  nfq_handle* handle = nullptr;
  nfq_q_handle* queue = nullptr;
  int wake = -1;
  std::string failure;
  std::thread worker;
  std::atomic<unsigned long> held{0};
  std::priority_queue<Held, std::vector<Held>, std::greater<>> pending;
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<long> delay_us;
  Order order;
  unsigned lose_one_in;
  Clock::time_point last_due{};

  State(long shortest_us, long longest_us, Order kept, unsigned lose)
      : delay_us(shortest_us, longest_us), order(kept), lose_one_in(lose) {}

  static int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    auto* state = static_cast<State*>(self);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    const unsigned long count = ++state->held;
    // With 3, packets 3, 6 and 9 are dropped; 0 turns loss off. A dropped packet leaves last_due
    // alone.
    if (state->lose_one_in != 0 && count % state->lose_one_in == 0) {
      nfq_set_verdict(state->queue, ntohl(header->packet_id), NF_DROP, 0, nullptr);
      return 0;
    }
    Clock::time_point due = Clock::now() + std::chrono::microseconds(state->delay_us(state->random));
    // Kept in order: never before the packet ahead of it (equal times leave by arrival).
    if (state->order == Order::Kept) due = std::max(due, state->last_due);
    // In kept order, a packet drawn for 25 ms behind one due at 40 ms is also due at 40 ms.
    state->last_due = due;
    state->pending.push({due, ntohl(header->packet_id)});
    return 0;
  }

  void accept(std::uint32_t id) { nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr); }

  void run() {
    const int fd = nfq_fd(handle);
    std::vector<char> buffer(0x10000);
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        // Rounded up, because 0.4 ms cut to 0 would make poll spin until the packet is due.
        // Clamped at 0, because a negative timeout would wait forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.top().due - Clock::now()).count();
        timeout = static_cast<int>(std::max<long>(0, left));
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      // After EINTR both revents are still 0, so the loop just goes round again.
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & POLLIN) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) nfq_handle_packet(handle, buffer.data(), static_cast<int>(got));
      }
      while (!pending.empty() && pending.top().due <= Clock::now()) {
        accept(pending.top().id);
        pending.pop();
      }
    }
    // The queue is still open here, since the destructor closes it only after the join.
    for (; !pending.empty(); pending.pop()) accept(pending.top().id);
  }
};

DelayStage::DelayStage(NetnsLab& lab, int member, unsigned queue, std::chrono::milliseconds shortest,
                       std::chrono::milliseconds longest, Order order, unsigned lose_one_in)
    : state_(std::make_unique<State>(std::chrono::microseconds(shortest).count(),
                                     std::chrono::microseconds(longest).count(), order, lose_one_in)) {
  State& s = *state_;
  // The netlink socket belongs to the namespace it is made in.
  const bool joined = lab.run_inside(member, [&] {
    s.handle = nfq_open();
    if (s.handle == nullptr) {
      s.failure = std::string("nfq_open: ") + std::strerror(errno);
      return;
    }
    s.queue = nfq_create_queue(s.handle, static_cast<std::uint16_t>(queue), &State::on_packet, &s);
    if (s.queue == nullptr) {
      s.failure = std::string("nfq_create_queue: ") + std::strerror(errno);
      return;
    }
    // Metadata is enough: a verdict needs only the packet id, and the payload is never changed.
    if (nfq_set_mode(s.queue, NFQNL_COPY_META, 0) < 0) s.failure = "nfq_set_mode refused";
    nfq_set_queue_maxlen(s.queue, 8192);
    const int on = 1;  // a burst beyond the socket's buffer must not stop the stage
    setsockopt(nfq_fd(s.handle), SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  });
  if (!joined && s.failure.empty()) s.failure = "could not join the namespace";
  // No worker starts after a failure; the destructor checks each handle, so a half-built stage can
  // still be destroyed.
  if (!s.failure.empty()) return;
  s.wake = eventfd(0, EFD_CLOEXEC);
  s.worker = std::thread([&s] { s.run(); });
}

DelayStage::~DelayStage() {
  State& s = *state_;
  if (s.worker.joinable()) {
    // An eventfd takes a write of exactly eight bytes, and a value above zero makes it readable,
    // which ends the worker's poll.
    const std::uint64_t one = 1;
    (void)!write(s.wake, &one, sizeof one);
    s.worker.join();
  }
  if (s.wake >= 0) close(s.wake);
  if (s.queue != nullptr) nfq_destroy_queue(s.queue);
  if (s.handle != nullptr) nfq_close(s.handle);
}

bool DelayStage::bound() const { return state_->failure.empty(); }
const std::string& DelayStage::failure() const { return state_->failure; }
unsigned long DelayStage::held() const { return state_->held; }

bool DelayStage::kernel_has_queue() { return std::filesystem::exists("/proc/net/netfilter/nfnetlink_queue"); }

}  // namespace velto::test
