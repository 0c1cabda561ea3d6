/*
 * Plays the server side towards a real client: input events go out as datagrams and clipboard
 * texts as stream messages, both through one loopback peer. Callers and the repeat thread share
 * the key, position and stamp state under mutex_, which send() takes itself, so it must be called
 * without that lock. Key events and repeats also hold send_order_, taken first, so that they leave
 * in the order in which they were decided.
 */
#include "transport/design_server.hpp"

#include "protocol/channels.hpp"
#include "protocol/clipboard_packets.hpp"

namespace velto::test {

using Clock = std::chrono::steady_clock;

DesignServer::DesignServer(transport::TransportPeer client, Settings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
  peer_.start(0, settings_.transport);
  repeats_ = std::jthread([this](std::stop_token stop) { run_repeats(stop); });
}

// The repeat thread takes both locks itself, so it is joined before they are taken here; joining
// with them held could deadlock.
void DesignServer::exit() {
  repeats_.request_stop();
  repeat_wake_.notify_all();
  if (repeats_.joinable()) repeats_.join();
  std::lock_guard order(send_order_);
  std::lock_guard lock(mutex_);
  peer_.stop();
}

// Only asks for the stop; the destructor of repeats_ then joins the thread.
DesignServer::~DesignServer() {
  repeats_.request_stop();
  repeat_wake_.notify_all();
}

// Locked because send_clipboard() can stop and restart peer_ meanwhile.
std::string DesignServer::key() const {
  std::lock_guard lock(mutex_);
  return peer_.handle.transportPublicKey();
}

std::uint16_t DesignServer::port() const {
  std::lock_guard lock(mutex_);
  return peer_.handle.port();
}

void DesignServer::send(protocol::InputEvent event) {
  protocol::InputPacket packet;
  packet.protocol = std::string(protocol::kInputChannel);
  packet.event = std::move(event);
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // The first packet is stamped; with a 2000 ms period, packets at 700 and 1999 ms go without, and
  // one at 2000 ms is stamped again. Restarting the peer does not reset this.
  if (!last_stamp_ || now - *last_stamp_ >= settings_.stamp_period) {
    last_stamp_ = now;
    packet.origin_device_id = settings_.device_id;
    packet.origin_port = peer_.handle.port();
    packet.origin_protocol_version = 1;
    packet.origin_transport_public_key = peer_.handle.transportPublicKey();
    packet.cluster_id = settings_.cluster_id;
    packet.pair_secret = settings_.pair_secret;
  }
  ++datagrams_;
  (void)transport::send_datagram_payload(peer_.handle, client_, protocol::encode(packet).value());
}

void DesignServer::key(std::uint16_t vk, bool down) {
  std::lock_guard order(send_order_);  // a repeat decided before a release goes before it
  {
    std::lock_guard lock(mutex_);
    if (down) {
      held_.insert(vk);
      repeating_ = vk;
      repeat_due_ = Clock::now() + settings_.repeat_delay;
    } else {
      held_.erase(vk);
      // After A down, B down, A up, B goes on repeating.
      if (repeating_ == vk) repeating_.reset();
      if (std::exchange(lose_key_up_, false)) return;
    }
  }
  repeat_wake_.notify_all();
  send(protocol::KeyEvent{vk, down});
}

void DesignServer::lose_next_key_up() {
  std::lock_guard lock(mutex_);
  lose_key_up_ = true;
}

void DesignServer::move(std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(mutex_);
    position_ = {x, y};
  }
  send(protocol::MouseMoveEvent{settings_.screen_id, x, y});
}

void DesignServer::button(protocol::PointerButton button, bool down) {
  std::pair<std::int32_t, std::int32_t> at;
  {
    std::lock_guard lock(mutex_);
    at = position_;
  }
  move(at.first, at.second);
  send(protocol::MouseButtonEvent{button, down});
}

void DesignServer::wheel(std::int32_t delta) {
  std::pair<std::int32_t, std::int32_t> at;
  {
    std::lock_guard lock(mutex_);
    at = position_;
  }
  move(at.first, at.second);
  send(protocol::ScrollEvent{0, delta / 120});
}

bool DesignServer::send_clipboard(std::uint64_t sequence) {
  protocol::ClipboardPacket packet;
  packet.protocol = std::string(protocol::kClipboardChannel);
  packet.origin_id = settings_.device_id;
  packet.origin_transport_public_key = key();
  packet.cluster_id = settings_.cluster_id;
  packet.pair_secret = settings_.pair_secret;
  packet.text = "copied " + std::to_string(sequence);
  packet.formats = {protocol::ClipboardFormat{"plainText", packet.text, std::nullopt}};
  packet.sequence = sequence;
  transport::QuicTransportHandle handle;
  {
    // The handle is copied out so that input can still be sent while this call waits for its
    // answer.
    std::lock_guard lock(mutex_);
    handle = peer_.handle;
  }
  const bool ok = transport::send_stream_payload(handle, client_, protocol::encode(packet).value()).ok();
  if (!ok) {
    std::lock_guard lock(mutex_);
    const auto own_port = peer_.handle.port();
    handle = {};
    peer_.stop();
    peer_.start(own_port);
    ++closes_;
  }
  return ok;
}

void DesignServer::run_repeats(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!repeating_) {
      repeat_wake_.wait(lock, stop, [this] { return repeating_.has_value(); });
      continue;
    }
    const auto due = repeat_due_;
    if (Clock::now() < due) {
      repeat_wake_.wait_until(lock, stop, due, [this, due] { return !repeating_ || repeat_due_ != due; });
      continue;
    }
    // send_order_ must be taken before mutex_, so mutex_ is given up first.
    lock.unlock();
    {
      std::lock_guard order(send_order_);
      std::optional<std::uint16_t> vk;
      {
        std::lock_guard again(mutex_);
        // The key may have been released or pressed anew while mutex_ was free; the repeat goes
        // out only if the same due time still stands.
        if (repeating_ && repeat_due_ == due) {
          vk = repeating_;
          // Counted from the due time, not from now, so a late wake-up does not shift the rest:
          // repeats fall due 500, 533 and 566 ms after the press.
          repeat_due_ = due + settings_.repeat_interval;
        }
      }
      if (vk) send(protocol::KeyEvent{*vk, true});
    }
    lock.lock();
  }
}

}  // namespace velto::test
