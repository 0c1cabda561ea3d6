// The hand-off between threads on the transport's hot path: a bounded lock-free queue whose slots
// are made once (a push or pop moves a value in or out, nothing is allocated per item), and a wake
// signal (an eventfd) that a consumer waits on, which producers write only while the consumer has
// said it is about to sleep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace velto::transport {

// Many producers, many consumers; first in, first out (items of one producer leave in the order
// that producer pushed them). Holds at most capacity() items, the requested size rounded up to a
// power of two (at least 2).
template <class T>
class HandOffQueue {
 public:
  explicit HandOffQueue(std::size_t min_capacity) {
    std::size_t capacity = 2;
    while (capacity < min_capacity) capacity *= 2;
    mask_ = capacity - 1;
    cells_ = std::make_unique<Cell[]>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  HandOffQueue(const HandOffQueue&) = delete;
  HandOffQueue& operator=(const HandOffQueue&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  // Moves value in and returns true; returns false, leaving value as it was, when the queue is full.
  bool try_push(T& value) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos & mask_];
      std::size_t seq = cell->seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    cell->value = std::move(value);
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  std::optional<T> try_pop() {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos & mask_];
      std::size_t seq = cell->seq.load(std::memory_order_acquire);
      auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return std::nullopt;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    std::optional<T> out(std::move(cell->value));
    cell->value = T{};  // the slot keeps no buffer of the item that left
    cell->seq.store(pos + mask_ + 1, std::memory_order_release);
    return out;
  }

  // True when no push has started that no pop has taken (a push under way counts as an item).
  bool empty() const {
    return head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_seq_cst);
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> head_{0};  // the next position to push
  alignas(64) std::atomic<std::size_t> tail_{0};  // the next position to pop
};

// Wakes one sleeping consumer. The consumer calls prepare_sleep(), checks its queue once more
// (sleeping only when it is still empty), waits until fd() is readable, then cancel_sleep(); one
// that waits level-triggered also clear()s the eventfd. A producer calls notify() after every push: it writes the eventfd only when the
// consumer prepared to sleep, once per sleep.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool valid() const { return fd_ >= 0; }
  int error() const { return error_; }  // errno of the eventfd's creation when it failed
  int fd() const { return fd_; }
  void prepare_sleep();
  void cancel_sleep();
  void notify();
  // Resets the eventfd after a wake.
  void clear();

 private:
  int fd_ = -1;
  int error_ = 0;
  std::atomic<bool> sleeping_{false};
};

}  // namespace velto::transport
