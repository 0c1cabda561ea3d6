#include "quic_transport/hand_off_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velto::transport {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::prepare_sleep() {
  sleeping_.store(true, std::memory_order_seq_cst);
  // Pairs with the fence in notify(): either the producer sees the flag, or the consumer's next
  // look at its queue sees the producer's item.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WakeSignal::cancel_sleep() { sleeping_.store(false, std::memory_order_relaxed); }

void WakeSignal::notify() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_seq_cst)) return;
  if (!sleeping_.exchange(false, std::memory_order_seq_cst)) return;
  std::uint64_t one = 1;
  // A full counter (never reached: one write per sleep) would only mean it is readable already.
  [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
}

}  // namespace velto::transport
