// ChangeListeners: callbacks told that something changed, so a thread can sleep until it did
// instead of looking again and again. Each listener stays registered as long as its Subscription
// lives; a listener runs on the notifying thread and must return at once (typically it rings a
// condition variable). Removing a subscription waits for a running call of its listener.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace velto {

class ChangeListeners {
  struct State {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t next = 0;
  };

 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
      if (auto state = std::exchange(state_, nullptr)) {
        std::lock_guard lock(state->mutex);
        state->listeners.erase(id_);
      }
    }

   private:
    friend class ChangeListeners;
    Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Subscription add(std::function<void()> listener) const {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next++;
    state_->listeners.emplace(id, std::move(listener));
    return Subscription(state_, id);
  }

  // The same subscription as a shared token (never null), for interfaces where "none" means the
  // source cannot report changes.
  using Token = std::shared_ptr<void>;
  [[nodiscard]] Token subscribe(std::function<void()> listener) const {
    return std::make_shared<Subscription>(add(std::move(listener)));
  }

  // Calls every listener, on the calling thread, under the lock: a listener whose subscription was
  // removed is never running.
  void notify() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, listener] : state_->listeners) listener();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velto
