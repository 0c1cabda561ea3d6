// The fixture of the held-input tests between two fresh instances, and the sentences typed with
// Shift held that several of them check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "e2e/e2e_pair.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

// Xlib's Status, which the pair's header took back after its X includes.
#define Status int
#include <X11/XKBlib.h>

#include "support/x11_keyboards.hpp"
#undef Status

namespace velto::test {

using namespace std::chrono_literals;

inline constexpr int kClient = test::E2ePair::kClient;
inline constexpr int kServer = test::E2ePair::kServer;

class HeldInput : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<E2ePair>();
    if (!pair_->unavailable().empty()) VELTO_SKIP_WITHOUT_FIXTURE(pair_->unavailable());
    ASSERT_TRUE(pair_->ready()) << pair_->failure();
    const bool crossed = pair_->cross_to_stay(400);
    if (!crossed) pair_->print_logs();
    ASSERT_TRUE(crossed) << "control did not go to the client";
    pair_->client_x().typed();
  }

  // How many presses of the key arrived on the client since its last read.
  int presses_of(KeySym keysym) {
    const unsigned code = pair_->client_x().keycode(keysym);
    int presses = 0;
    for (const auto& [keycode, down] : pair_->client_x().key_events())
      if (keycode == code && down) ++presses;
    return presses;
  }

  // How many presses of the key arrived on the client since its last read, once its release did
  // (the key is up there, and the last of its events is the release; bounded by `limit`).
  int presses_until_released(KeySym keysym, std::chrono::milliseconds limit = 5s) {
    const unsigned code = pair_->client_x().keycode(keysym);
    int presses = 0;
    bool released = false;
    eventually([&] {
      const bool up = !pair_->client_x().held(keysym);
      for (const auto& [keycode, down] : pair_->client_x().key_events()) {
        if (keycode != code) continue;
        if (down) ++presses;
        released = !down;
      }
      return up && released;
    }, limit);
    EXPECT_TRUE(released) << "the key's release did not arrive";
    return presses;
  }

  std::unique_ptr<E2ePair> pair_;
};

// Shift held through 20 sentences typed on the server, with the server's keyboard repeat delay:
// every letter that arrives must be shifted, and at most `lost_percent` of them may be lost (a
// link that drops nothing loses none).
inline void expect_shifted_sentences(test::E2ePair& pair, unsigned repeat_delay_ms, const std::function<void()>& degrade,
                                     const std::function<void()>& restore, unsigned lost_percent = 10) {
  test::XConnection& server_x = pair.server_x();
  // The server reads its keyboard's repeat when its capture starts.
  XkbSetAutoRepeatRate(server_x.display(), XkbUseCoreKbd, repeat_delay_ms, 40);
  XSync(server_x.display(), False);
  ASSERT_TRUE(pair.server().command("stop", "stop")["ok"].get<bool>());
  ASSERT_TRUE(pair.server().command("start", "start")["ok"].get<bool>());
  ASSERT_TRUE(pair.cross_to_stay(400));
  pair.client_x().typed();
  degrade();
  const std::string sentence = "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS ";
  std::size_t letters = 0;
  for (int n = 0; n < 20; ++n) {
    server_x.key(XK_Shift_L, true);
    for (char ch : sentence) {
      server_x.tap(ch == ' ' ? XK_space : XStringToKeysym(std::string(1, static_cast<char>(ch + 32)).c_str()));
      if (ch != ' ') ++letters;
      std::this_thread::sleep_for(10ms);
    }
    server_x.key(XK_Shift_L, false);
    std::this_thread::sleep_for(30ms);
  }
  // Every character typed, spaces included: the last ones are still on their way when fewer arrived.
  const std::string typed = pair.typed_at_least(sentence.size() * 20, 5s);
  restore();
  const auto lower = std::count_if(typed.begin(), typed.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
  const auto upper = std::count_if(typed.begin(), typed.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
  ::testing::Test::RecordProperty("shifted letters at repeat delay " + std::to_string(repeat_delay_ms),
                                  std::to_string(upper) + " of " + std::to_string(letters) + ", lower-case " +
                                      std::to_string(lower));
  EXPECT_EQ(lower, 0) << upper << " of " << letters << " letters shifted: " << typed;
  if (lower != 0) pair.print_logs();
  EXPECT_GE(upper, static_cast<long>(letters * (100 - lost_percent) / 100)) << "letters lost: " << typed;
}

}  // namespace velto::test
