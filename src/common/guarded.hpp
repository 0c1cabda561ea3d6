// Guarded<T>: a value behind its own mutex, held only for a copy or an update.
#pragma once

#include <mutex>
#include <utility>

namespace velto {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs fn(T&) under the lock and returns what it returns.
  template <class Fn>
  decltype(auto) update(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  // Runs fn(const T&) only when the lock is free at once; false when it was busy.
  template <class Fn>
  bool try_read(Fn&& fn) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<Fn>(fn)(static_cast<const T&>(value_));
    return true;
  }

  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace velto
