// The application in the headless shell: setup, the exit rule, the tray, the global shortcuts
// against a facility that refuses duplicates, the instance sockets and the exit path.
#include "app_harness.hpp"

#include "support/log_capture.hpp"

namespace velto::shell {
namespace {

using namespace testing_app;

TEST(Application, SetupBuildsTheTrayRegistersTheShortcutsAndShowsTheWindow) {
  // Nothing may be read from the shell or from `h.shortcuts` before `start` returns: the tray, the
  // facility and the window come into being during setup on the loop's thread.
  test::LogCapture logs;
  Harness h;
  h.start();
  const auto recorded = h.shell.recorded();
  ASSERT_TRUE(recorded.tray);
  EXPECT_EQ(recorded.tray->icon_id, "main");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : recorded.tray->items) items.emplace_back(item.id, item.text);
  // The comparison covers the order of the menu as well as its ids and texts.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"show", "显示 velto"}, {"runtime-toggle", "快捷启停：已启动"}, {"hide", "隐藏到托盘"}, {"quit", "退出"}}));
  EXPECT_EQ(recorded.tray->tooltip, "velto · 已启动");
  EXPECT_TRUE(recorded.decorations_disabled);
  EXPECT_TRUE(recorded.window_visible);
  EXPECT_EQ(recorded.shows, 1);
  EXPECT_TRUE(h.started());
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "config"));
  EXPECT_EQ(h.app->runtime()->store.layout_path(), h.dir.path() / "config" / "layout.json");
  EXPECT_EQ(h.shortcuts->registered_now(),
            (std::set<std::string>{"alt+shift+K", "alt+arrowleft", "alt+arrowright", "alt+arrowup", "alt+arrowdown"}));
  // The runtime keeps the text of the toggle that was actually registered; it stays empty when
  // registration fails, as a later test checks.
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().quick_toggle, "alt+shift+K");
  // No event at launch: the page polls.
  EXPECT_EQ(h.events_named("runtime-state-changed"), 0);
}

// The tray speaks the page's language, and follows it when the layout is saved.
TEST(Application, TheTrayFollowsTheLanguageSetting) {
  Harness h;
  h.start();
  const auto items = [&] {
    std::vector<std::string> texts;
    const auto tray = h.shell.recorded().tray;
    if (tray) {
      for (const auto& item : tray->items) texts.push_back(item.text);
    }
    return texts;
  };
  EXPECT_EQ(items(), (std::vector<std::string>{"显示 velto", "快捷启停：已启动", "隐藏到托盘", "退出"}));
  // Changing the live layout does not touch the tray by itself; `follow_layout` is the call that
  // carries the new language over, as after a save.
  h.app->runtime()->store.live()->update([](layout::LayoutState& layout) { layout.language = "en"; });
  h.app->follow_layout();
  // The first label serves as the sign that the tray was rebuilt; the other texts and the tooltip
  // are then read without another wait, so they have to change together with it.
  ASSERT_TRUE(eventually([&] { return h.tray_text("show") == "Show velto"; }));
  EXPECT_EQ(items(), (std::vector<std::string>{"Show velto", "Quick toggle: started", "Hide to tray", "Quit"}));
  EXPECT_EQ(h.shell.recorded().tray->tooltip, "velto · started");
  // A toggle after the switch checks that texts made for a later state are in the new language
  // too, not only the ones rebuilt at the save.
  h.shell.choose_tray_item("runtime-toggle");
  ASSERT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "Quick toggle: stopped"; }));
  EXPECT_EQ(h.shell.recorded().tray->tooltip, "velto · stopped");
}

TEST(Application, ALaunchAtLoginStartsInTheTrayWithoutAWindow) {
  Options options;
  options.autostart = true;
  Harness h(options);
  h.start();
  const auto recorded = h.shell.recorded();
  // The window does not exist at all, rather than being hidden, so "show" below has to create it.
  EXPECT_FALSE(recorded.window_exists);
  EXPECT_EQ(recorded.shows, 0);
  EXPECT_TRUE(recorded.tray);
  h.shell.choose_tray_item("show");
  EXPECT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
}

// With no tray host nothing could bring a hidden window back: a launch at login starts minimised.
TEST(Application, ALaunchAtLoginWithoutATrayHostStartsMinimised) {
  Options options;
  options.autostart = true;
  options.tray_host = false;
  Harness h(options);
  h.start();
  const auto recorded = h.shell.recorded();
  // Minimised means that the window exists and was asked for once, yet is not visible. `hides`
  // stays 0 because in this shell a hide destroys the window.
  EXPECT_TRUE(recorded.window_exists);
  EXPECT_FALSE(recorded.window_visible);
  EXPECT_EQ(recorded.shows, 1);
  EXPECT_EQ(recorded.hides, 0);
}

// With no display a pairing code is on no screen: standard error and a desktop notification carry
// it (the log never), and velto runs on without a window.
TEST(Application, WithNoDisplayAPairingCodeGoesToStandardErrorAndANotification) {
  // Both ways of starting are tried, since neither can have a window here and the code must get
  // out in each case.
  for (const bool autostart : {false, true}) {
    SCOPED_TRACE(autostart ? "a launch at login" : "a start by hand");
    test::LogCapture logs;
    // Declared before the harness, whose callback refers to them, and locked because the
    // notification may come from another thread than the test's.
    std::mutex mutex;
    std::vector<std::string> notified;
    Options options;
    options.autostart = autostart;
    options.window = HeadlessShell::Window::none;
    options.notify_desktop = [&](const std::string& summary, const std::string& body) -> Status {
      std::lock_guard lock(mutex);
      notified.push_back(summary + " | " + body);
      return success();
    };
    Harness h(options);
    h.start();
    EXPECT_TRUE(h.started());
    EXPECT_EQ(h.shell.recorded().shows, 0);
    const discovery::PairingRequestView request{"123456", "peer-desk", "Desk", "192.0.2.10", "key", 0, "", false, false, 0, 5};
    // Capturing begins only now, so that the text holds what the request writes and not the output
    // of setup.
    testing::internal::CaptureStderr();
    h.app->runtime()->services.pairing_request_opened(request);
    h.on_main([] { return 0; });  // after the request's own task on the main thread
    const std::string standard_error = testing::internal::GetCapturedStderr();
    EXPECT_NE(standard_error.find("velto: 服务端请求配对：Desk (192.0.2.10): 在该服务端输入验证码 123456 完成配对。\n"),
              std::string::npos)
        << standard_error;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(notified, std::vector<std::string>{"服务端请求配对：Desk (192.0.2.10) | 在该服务端输入验证码 123456 完成配对。"});
    }
    // The code is searched for on its own, so a log line that carries it in any wording fails the
    // test.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("123456"), std::string::npos) << line.message;
    EXPECT_FALSE(h.loop_ended());
  }
}

// Any host on the network can ask to pair, so new requests bring the window forward at most once in
// ten seconds.
TEST(Application, ANewPairingRequestShowsTheWindowAtMostOnceInTenSeconds) {
  platform::fake::FakeClock clock;
  Options options;
  // A launch at login shows no window by itself, so every show counted below comes from a pairing
  // request.
  options.autostart = true;
  options.clock = &clock;
  Harness h(options);
  h.start();
  const discovery::PairingRequestView request{"123456", "peer-desk", "Desk", "192.0.2.10", "key", 0, "", false, false, 0, 5};
  const auto opened = h.app->runtime()->services.pairing_request_opened;
  ASSERT_TRUE(opened);
  // Moves the clock first, then opens a request, then reads the count on the main thread, behind
  // the task that the request queued there. Reading it from the test's thread could miss that
  // show.
  const auto shows_after = [&](std::int64_t wait_ms) {
    clock.advance_ms(wait_ms);
    opened(request);
    return h.on_main([&] { return h.shell.recorded().shows; });
  };
  // The requests come at 0, 9,999 and 10,000 ms. The first shows the window, the second is 1 ms
  // short and the third is just due. It also proves that a suppressed request does not restart the
  // ten seconds: counted from the second, only 1 ms would have passed at the third.
  EXPECT_EQ(shows_after(0), 1);
  EXPECT_EQ(shows_after(9'999), 1);
  EXPECT_EQ(shows_after(1), 2);
  EXPECT_TRUE(h.shell.recorded().window_visible);
}

TEST(Application, OnlyAQuitOrARestartEndsTheLoop) {
  Harness h;
  h.start();
  // A plain exit request, as when the last window goes: refused, the window destroyed.
  h.shell.request_exit(std::nullopt);
  // Code 3 stands for any code other than the restart's: without the quit flag it is refused just
  // like a request with no code. Each refusal hides the window once, hence the two hides awaited
  // below.
  h.shell.request_exit(3);
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().hides == 2; }));
  EXPECT_FALSE(h.loop_ended());
  EXPECT_FALSE(h.shell.recorded().window_exists);
  // "Quit" goes through while the window is destroyed.
  h.shell.choose_tray_item("quit");
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Application, ARestartGoesThroughAndConsumesAnEarlierQuitFlag) {
  Harness h;
  h.start();
  // Both reasons to exit hold at once. The loop must end with the restart's code, and the flag
  // must be cleared on the way although the restart did not need it.
  h.app->runtime()->quit_requested.store(true);
  h.shell.request_exit(kRestartExitCode);
  EXPECT_EQ(h.wait_exit(), kRestartExitCode);
  EXPECT_FALSE(h.app->runtime()->quit_requested.load());
}

TEST(Application, TheWindowsCloseButtonHidesItAndFocusIsRecorded) {
  Harness h;
  h.start();
  h.on_main([&] {
    h.app->on_window_event({"main", WindowEventKind::FocusGained});
    // An event of another window must leave the flag alone; if labels were ignored, this loss of
    // focus would clear what the line before set.
    h.app->on_window_event({"other", WindowEventKind::FocusLost});
    return 0;
  });
  // No waiting is needed, as `on_main` returns only after the handlers have run.
  EXPECT_TRUE(h.app->runtime()->window_focused.load());
  h.on_main([&] {
    h.app->on_window_event({"main", WindowEventKind::FocusLost});
    return 0;
  });
  EXPECT_FALSE(h.app->runtime()->window_focused.load());
  h.shell.request_window_close();
  EXPECT_TRUE(eventually([&] { return !h.shell.recorded().window_exists; }));
  EXPECT_FALSE(h.loop_ended());
}

TEST(Application, WithoutATrayHostTheCloseButtonMinimisesTheWindow) {
  Harness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
  // The host goes away after setup, so the application has to ask at the moment of the close and
  // cannot rely on what it found at launch.
  h.shell.set_tray_host(false);
  h.shell.request_window_close();
  EXPECT_TRUE(eventually([&] { return !h.shell.recorded().window_visible; }));
  // The window must survive, because without a tray the user would have no item to bring it back
  // with.
  EXPECT_TRUE(h.shell.recorded().window_exists);
  EXPECT_EQ(h.shell.recorded().hides, 0);
  // A host that appears later is asked for at the next close.
  h.shell.set_tray_host(true);
  h.shell.request_window_close();
  EXPECT_TRUE(eventually([&] { return !h.shell.recorded().window_exists; }));
}

TEST(Application, TheTrayToggleStopsAndStartsTheRuntimeAndKeepsItsTextsInStep) {
  Harness h;
  h.start();
  h.shell.choose_tray_item("runtime-toggle");
  // The tray text is the only thing waited for. State, tooltip, stop flag and event are then read
  // at once, so a toggle has to finish them before the new text can be seen, or this test becomes
  // unsteady.
  ASSERT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已停止"; }));
  EXPECT_FALSE(h.started());
  EXPECT_EQ(h.shell.recorded().tray->tooltip, "velto · 已停止");
  {
    std::lock_guard guard(h.fakes->mutex);
    // The flag belongs to the capture begun at launch: stopping the runtime must raise it, not
    // merely change the status.
    EXPECT_TRUE(h.fakes->capture_stop->load());
  }
  // Fatal on a mismatch, since `back()` below needs at least one event.
  ASSERT_EQ(h.events_named("runtime-state-changed"), 1);
  EXPECT_EQ(h.shell.recorded().events.back().second["started"], false);

  h.shell.choose_tray_item("runtime-toggle");
  ASSERT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已启动"; }));
  EXPECT_TRUE(h.started());
  EXPECT_EQ(h.shell.recorded().tray->tooltip, "velto · 已启动");
  EXPECT_EQ(h.events_named("runtime-state-changed"), 2);

  h.shell.choose_tray_item("hide");
  ASSERT_TRUE(eventually([&] { return !h.shell.recorded().window_exists; }));
  // An id that is not in the menu must do nothing; the "show" after it checks that the tray still
  // works, and the runtime must still be started at the end.
  h.shell.choose_tray_item("no-such-item");
  h.shell.choose_tray_item("show");
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
  EXPECT_TRUE(h.started());
  EXPECT_FALSE(h.loop_ended());
}

TEST(Application, ShortcutPressesToggleOrHandTheDirectionToTheCapture) {
  Harness h;
  h.start();
  // Parses the text as the facility would and hands the press over on the loop's thread. The
  // handler is done when this returns, so its direct effects can be checked without waiting.
  auto press = [&](const std::string& text) {
    auto shortcut = parse_shortcut_text(text);
    ASSERT_TRUE(shortcut) << shortcut.error();
    h.on_main([&] {
      h.app->on_shortcut_pressed(*shortcut);
      return 0;
    });
  };
  press("alt+arrowright");
  // The value stays put because the fake capture does not take it. Right is 1 and up is 2, and
  // there is one slot, so the later press wins.
  EXPECT_EQ(h.app->runtime()->pending_screen_switch.load(), 1);
  press("alt+arrowup");  // replaces the one still pending
  EXPECT_EQ(h.app->runtime()->pending_screen_switch.load(), 2);
  // Same main key as the toggle but other modifiers: a match needs both.
  press("control+K");  // matches nothing
  EXPECT_TRUE(h.started());
  press("alt+shift+K");
  // The runtime has stopped by the time the handler returns, while the tray follows in its own
  // time and is therefore awaited.
  EXPECT_FALSE(h.started());
  EXPECT_TRUE(eventually([&] { return h.tray_text("runtime-toggle") == "快捷启停：已停止"; }));
  EXPECT_EQ(h.events_named("runtime-state-changed"), 1);
}

TEST(Application, AClientRegistersNoShortcutAndIgnoresPresses) {
  Options options;
  options.role = "client";
  Harness h(options);
  h.start();
  // The facility is opened for a client as well, so the pointer is valid and the set is merely
  // empty.
  EXPECT_TRUE(h.shortcuts->registered_now().empty());
  auto toggle = parse_shortcut_text("alt+shift+K");
  ASSERT_TRUE(toggle);
  h.on_main([&] {
    // The press goes straight to the application, past the empty facility, so it is the handler
    // itself that has to ignore it on a client.
    h.app->on_shortcut_pressed(*toggle);
    return 0;
  });
  EXPECT_TRUE(h.started());
}

TEST(Application, ReRegistrationFromAnotherThreadFollowsTheSavedLayout) {
  Harness h;
  h.start();
  h.app->runtime()->store.live()->update([](layout::LayoutState& layout) {
    // The spelling is normalised on registration: "ctrl+f05" becomes "control+F5". "off" leaves
    // that direction without a shortcut, so three of the four arrows remain.
    layout.edgeSwitchHotkey = "ctrl+f05";
    layout.screenSwitchHotkeys.left = "off";
  });
  // As a save does, from the serial executor's thread.
  EXPECT_TRUE(h.app->register_quick_toggle_shortcut());
  EXPECT_TRUE(h.app->register_screen_switch_shortcuts());
  // An exact set, so it also proves that the old toggle and the left arrow were taken out of the
  // facility before or while the new ones went in.
  EXPECT_EQ(h.shortcuts->registered_now(),
            (std::set<std::string>{"control+F5", "alt+arrowright", "alt+arrowup", "alt+arrowdown"}));
  h.app->runtime()->store.live()->update([](layout::LayoutState& layout) { layout.edgeSwitchHotkey = "ctrl+a+b"; });
  auto refused = h.app->register_quick_toggle_shortcut();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快捷启停快捷键只能包含一个主按键。");
  // Two main keys are refused without giving up the working shortcut: the new text has to be
  // checked before the old registration is dropped.
  EXPECT_TRUE(h.shortcuts->registered_now().contains("control+F5"));
}

TEST(Application, AShortcutHeldByAnotherProgramIsLoggedAndSetupGoesOn) {
  test::LogCapture logs;
  Options options;
  // One of each kind, the toggle and a screen switch, because they are registered by separate
  // calls and log different messages.
  options.held_elsewhere = {"alt+shift+K", "alt+arrowleft"};
  Harness h(options);
  h.start();
  EXPECT_TRUE(logs.contains("failed to register quick start/stop shortcut: failed to register quick start/stop "
                            "shortcut alt+shift+K: held by another program"));
  EXPECT_TRUE(logs.contains("failed to register screen switch shortcut alt+arrowleft: held by another program"));
  // One refused direction does not stop the remaining three from being registered.
  EXPECT_EQ(h.shortcuts->registered_now(), (std::set<std::string>{"alt+arrowright", "alt+arrowup", "alt+arrowdown"}));
  EXPECT_TRUE(h.shell.recorded().window_visible);
  EXPECT_EQ(h.app->runtime()->shortcuts.copy().quick_toggle, "");
}

TEST(Application, AFailedDiscoveryStartIsLoggedAndShownInTheStatus) {
  test::LogCapture logs;
  Options options;
  options.break_transport = true;
  Harness h(options);
  h.start();
  EXPECT_TRUE(logs.contains_prefix("failed to start discovery and the transport: ")) << "no warning";
  const auto status = h.app->runtime()->runtime_state.copy();
  // The runtime counts as started even though its network parts failed; the failure shows only in
  // the two parts' own states.
  EXPECT_TRUE(status.started);
  EXPECT_EQ(status.discovery.state, "error");
  EXPECT_EQ(status.transport.state, "error");
}

TEST(Application, AConfigurationFolderThatCannotBeMadeEndsTheStartWith101) {
  Harness h;
  // A file where the folder should be.
  { std::ofstream(h.dir.path() / "config") << "x"; }
  testing::internal::CaptureStderr();
  // Runs the loop on the test's own thread instead of through `start`: setup fails, so the call
  // returns at once with the code, and the harness has no future to wait for when it is destroyed.
  const int code = h.shell.run(h.app->handlers());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: failed to create app config dir "),
            std::string::npos)
      << err;
  // The folder comes before the tray in setup, so a failure there leaves no icon behind.
  EXPECT_FALSE(h.shell.recorded().tray);
}

TEST(Application, TheInstanceSocketsShowTheWindowAndQuit) {
  Options options;
  options.listeners = true;
  Harness h(options);
  h.start();
  ASSERT_TRUE(h.shell.recorded().window_visible);
  // Hidden first, so that the visible window afterwards can only come from the activate socket;
  // with the show at launch that makes two.
  h.on_main([&] { return h.shell.hide_main_window().ok(); });
  ASSERT_TRUE(signal_instance(h.paths->activate));
  ASSERT_TRUE(eventually([&] { return h.shell.recorded().window_visible; }));
  EXPECT_EQ(h.shell.recorded().shows, 2);
  // The quit socket needs no flag from the test: the application must mark the quit itself, or the
  // exit rule would refuse it.
  ASSERT_TRUE(signal_instance(h.paths->quit));
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(Application, FinishingStopsTheInputRuntimeAndARestartStartsTheSuccessorWithoutTheLock) {
  Options options;
  options.listeners = true;
  Harness h(options);
  h.start();
  h.shell.request_exit(kRestartExitCode);
  const int loop_code = h.wait_exit();
  // Called after the loop has ended, with its code. The restart code is used up here by starting
  // the successor, and the process itself then reports 0.
  EXPECT_EQ(h.app->finish(loop_code), 0);
  {
    std::lock_guard guard(h.fakes->mutex);
    ASSERT_TRUE(h.fakes->capture_stop);
    EXPECT_TRUE(h.fakes->capture_stop->load());
  }
  // The runtime must also let go of its stop flag, not only raise it, so that no input side counts
  // as running.
  EXPECT_FALSE(h.app->runtime()->input_stop.copy());
  EXPECT_EQ(h.successor_starts, 1);
  EXPECT_FALSE(h.lock->held());
  // Takes the lock anew from the same path, which shows that it is really free for the successor
  // and not just marked as released in the old object.
  auto next = InstanceLock::acquire(h.paths->lock);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->has_value());
}

}  // namespace
}  // namespace velto::shell
