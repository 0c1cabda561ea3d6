// An in-memory clipboard: formats the test places, a count of opens that fail as "held by another
// party", and a count of every read and write.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/clipboard.hpp"

namespace velto::platform::fake {

// One mutex guards the contents, the counters and the hook. A change bumps the generation under
// the lock and calls tell_changed only after releasing it, so code run from there can read the
// clipboard without deadlocking.
class FakeClipboard final : public ClipboardFacility {
 public:
  struct Contents {
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::vector<std::uint8_t>> bitmap;
  };

  // Replaces all three formats at once, so one left unset is gone afterwards. It ignores a hold
  // and does not count as a write.
  void place(Contents contents) {
    {
      std::lock_guard lock(mutex_);
      contents_ = std::move(contents);
      ++generation_;
    }
    tell_changed();
  }
  Contents contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
  }
  // The next `count` operations fail as if another program held the clipboard.
  void hold(int count) {
    std::lock_guard lock(mutex_);
    // Overwrites what is left of an earlier hold: hold(3), one read, then hold(1) leaves one
    // failure, not three.
    held_ = count;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  ClipboardOffer offered() override {
    std::lock_guard lock(mutex_);
    // Answers even while the clipboard is held, and uses up none of the hold.
    return {contents_.png.has_value(), contents_.bitmap.has_value(), contents_.text.has_value()};
  }
  // Runs inside each text read, as if something happened while the clipboard was being read.
  void during_text_read(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    during_read_ = std::move(hook);
  }

  Result<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    // The hook runs with mutex_ locked, so it must not call back into this clipboard. It comes
    // before the checks and so also fires on reads that then fail.
    if (during_read_) during_read_();
    if (held()) return fail(std::string(kClipboardOccupied));
    if (!contents_.text) return fail(std::string(kClipboardNotAvailable));
    return *contents_.text;
  }
  Status write_text(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      // Counted before the hold check, so refused attempts show in writes() too.
      ++writes_;
      if (held()) return fail(std::string(kClipboardOccupied));
      contents_ = {std::string(text), {}, {}};
      ++generation_;
    }
    tell_changed();
    return success();
  }
  Result<RgbaImage> read_image() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (held()) return fail(std::string(kClipboardOccupied));
    if (!contents_.png) return fail(std::string(kClipboardNotAvailable));
    auto image = decode_png(*contents_.png);
    // Reached when a test placed bytes that do not decode as a PNG.
    if (!image) return fail(std::string(kClipboardConversionFailure));
    return image;
  }
  Status write_image(RgbaImage image) override {
    {
      std::lock_guard lock(mutex_);
      ++writes_;
      if (held()) return fail(std::string(kClipboardOccupied));
      auto png = encode_png(image);
      if (!png) return fail(std::string(kClipboardConversionFailure));
      // Both picture forms come from the same image, and any text is dropped. Encoding comes
      // first, so a failure there leaves the old contents and generation in place.
      contents_ = {{}, std::move(*png), encode_dib(image)};
      ++generation_;
    }
    tell_changed();
    return success();
  }
  Result<std::vector<std::uint8_t>> read_bitmap(std::size_t max_bytes) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (held()) return fail(std::string(kClipboardOccupied));
    if (!contents_.bitmap) return fail(std::string(kClipboardNotAvailable));
    // The limit is inclusive: with max_bytes at 100, 100 bytes pass and 101 fail.
    if (contents_.bitmap->size() > max_bytes) return fail("bitmap is too large");
    return *contents_.bitmap;
  }
  std::uint64_t generation() override {
    std::lock_guard lock(mutex_);
    return generation_;
  }

 private:
  // Call with mutex_ locked and once per operation, because asking uses up one failure: after
  // hold(2), two operations fail and the third goes through.
  bool held() {
    if (held_ <= 0) return false;
    --held_;
    return true;
  }
  mutable std::mutex mutex_;
  Contents contents_;
  std::uint64_t generation_ = 1;
  int held_ = 0;
  std::function<void()> during_read_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace velto::platform::fake
