// A delay stage for a link in a test namespace, where the kernel has no netem: packets an
// nftables "queue num N" rule hands to this queue are held for a uniformly random time between
// `shortest` and `longest`, then accepted: each on its own (so later packets may overtake earlier
// ones, as on a jittery link), or in the order they came (a packet leaves no earlier than the one
// before it, as on a slow link). Given `lose_one_in`, every so-many-th packet is dropped instead,
// as on a lossy link. Packets still held when the stage ends are accepted at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace velto::test {

class NetnsLab;

class DelayStage {
 public:
  enum class Order { Overtaking, Kept };

  // Binds queue `queue` in the member's namespace; see bound() and failure().
  DelayStage(NetnsLab& lab, int member, unsigned queue, std::chrono::milliseconds shortest,
             std::chrono::milliseconds longest, Order order = Order::Overtaking, unsigned lose_one_in = 0);
  ~DelayStage();
  DelayStage(const DelayStage&) = delete;
  DelayStage& operator=(const DelayStage&) = delete;

  bool bound() const;
  const std::string& failure() const;  // why the queue could not be bound
  unsigned long held() const;          // packets held (or dropped) so far

  // Whether this kernel has the netfilter queue at all (its entry in /proc/net/netfilter).
  static bool kernel_has_queue();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velto::test
