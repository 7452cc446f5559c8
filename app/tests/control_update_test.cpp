// The update loop's handlers, over application states and a fake clock.
#include "app/tests/control_fakes.h"

#include <gtest/gtest.h>

namespace dc::control::testing {
namespace {

using std::chrono::milliseconds;

// Checks the handlers by sending messages to an App and comparing its state and the description of
// the returned Command. Tasks run only where a test calls run_task, and their messages are sent
// back by hand, so a test decides when and in which order results arrive, late and stale ones
// included. Time comes from two places, the fake clock and the instants carried by frame messages,
// and some tests move them apart on purpose. Loops over cases mostly build a new Fixture per case,
// so that one case can't affect the next.
TEST(ControlUpdate, LiveOnlyMessagesDoNothingOutsideLive) {
  struct Case {
    const char* name;
    Message message;
  };
  std::vector<Case> cases = {
      {"QualityChangeFinished", msg::QualityChangeFinished{quality::builtin_default_preset(), false, true, "falhou"}},
      {"SourceChangeFinished", msg::SourceChangeFinished{"editor", "falhou"}},
      {"PauseFinished", msg::PauseFinished{"falhou"}},
      {"RequestDecisionFinished", msg::RequestDecisionFinished{"falhou"}},
      {"PromptGuestRemoval", msg::PromptGuestRemoval{"r1"}},
      {"GuestRemoved", msg::GuestRemoved{"falhou", "r1"}},
      {"ViewerRowMeasured", msg::ViewerRowMeasured{"r1", 40}},
      {"CopyInviteLink", msg::CopyInviteLink{}},
      {"DismissNotice 2", msg::DismissNotice{NoticeSlot::GuestAction}},
      {"DismissNotice 3", msg::DismissNotice{NoticeSlot::SourceChange}},
      {"DismissNotice 4", msg::DismissNotice{NoticeSlot::QualityChange}},
      {"EndBroadcast", msg::EndBroadcast{}},
  };
  // Two phases times twelve messages, with a new Fixture for each of the 24 runs.
  for (BroadcastPhase phase : {BroadcastPhase::Idle, BroadcastPhase::Starting}) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      f.app.phase = phase;
      // Several of the messages carry a failure text. A notice set beforehand shows up both a
      // handler that overwrites it with that text and one that clears it.
      f.app.idle_notice = "aviso";
      auto saves = f.files->settings_saves.size();
      Command cmd = f.send(c.message);
      EXPECT_TRUE(cmd.none()) << describe(cmd);
      EXPECT_FALSE(f.app.live.has_value());
      EXPECT_EQ(f.app.phase, phase);
      EXPECT_EQ(f.app.idle_notice, "aviso");
      EXPECT_EQ(f.files->settings_saves.size(), saves);
      // While live, EndBroadcast starts a closing vignette; none may appear here.
      EXPECT_FALSE(f.app.vignette.has_value());
    }
  }
}

// The counterpart of the test above: some of the same messages, now with a live broadcast, must
// change its state or return a command.
TEST(ControlUpdate, LiveOnlyMessagesActWhileLive) {
  Fixture f;
  f.go_live();
  ASSERT_EQ(f.app.phase, BroadcastPhase::Live);
  EXPECT_EQ(describe(f.send(msg::CopyInviteLink{})), "clipboard:https://x/c/1");
  EXPECT_EQ(f.app.live->copied_ticks, 3);
  f.send(msg::RequestDecisionFinished{"Não foi possível aceitar o pedido: x"});
  EXPECT_EQ(f.app.live->guest_notice, "Não foi possível aceitar o pedido: x");
  f.send(msg::DismissNotice{NoticeSlot::GuestAction});
  EXPECT_FALSE(f.app.live->guest_notice);
  f.send(msg::PromptGuestRemoval{"r1"});
  EXPECT_EQ(f.app.live->removal_prompt, "r1");
  // No LiveTick has brought in any guests, so r1 has no viewer row and its measured height must
  // not be kept.
  f.send(msg::ViewerRowMeasured{"r1", 40});
  EXPECT_EQ(f.app.live->viewer_heights.count("r1"), 0u) << "pruned: r1 has no row";
}

TEST(ControlUpdate, SignOutOnlyWhenIdle) {
  for (auto phase : {BroadcastPhase::Starting, BroadcastPhase::Live}) {
    Fixture f;
    // Live needs a whole broadcast behind it, while for Starting the phase alone is enough for the
    // guard to refuse.
    if (phase == BroadcastPhase::Live) f.go_live();
    else f.app.phase = phase;
    EXPECT_TRUE(f.send(msg::SignOut{}).none());
    EXPECT_TRUE(f.app.session.has_value());
    EXPECT_EQ(f.files->clears, 0);
  }
  Fixture f;
  f.app.idle_notice = "aviso";
  f.app.login_notice = "antigo";
  // Placed directly in the App, so that signing out has a running preview to stop.
  f.app.preview_capture = std::make_unique<FakeCapture>(f.previews->counter);
  Command c = f.send(msg::SignOut{});
  EXPECT_FALSE(f.app.session.has_value());
  EXPECT_FALSE(f.app.idle_notice);
  EXPECT_FALSE(f.app.login_notice);
  EXPECT_NE(find_task(c, "stop_preview"), nullptr) << "signed out: the preview stops";
  EXPECT_EQ(f.files->clears, 1);
  const Task* revoke = find_task(c, "revoke_session");
  ASSERT_NE(revoke, nullptr) << describe(c);
  // The session is already gone from the App at this point, so the task must carry the token
  // itself; otherwise the backend would have nothing to revoke.
  run_task(*revoke);
  EXPECT_EQ(f.backend->revoked, std::vector<std::string>{"token-1"});
  EXPECT_EQ(f.app.screen, Screen::SignedOut);
}

// While a change is being applied, new choices are ignored; afterwards they go into the pending
// values and clear the old notice. The App's own GPU flag moves only when a change succeeds, as
// QualityChangeResults shows.
TEST(ControlUpdate, EncoderAndQualityChoicesFrozenWhileApplying) {
  Fixture f;
  f.go_live();
  auto& live = *f.app.live;
  live.applying = true;
  quality::Quality other = quality::presets(f.app.quality_table).back();
  // If the last preset equalled the pending one, an ignored choice and an accepted one would look
  // the same below.
  ASSERT_FALSE(other == live.pending_quality);
  f.send(msg::SetGpuMode{false});
  f.send(msg::SelectQuality{other});
  EXPECT_TRUE(f.app.live->pending_use_gpu);
  EXPECT_FALSE(f.app.live->pending_quality == other);

  f.app.live->applying = false;
  f.app.live->quality_notice = "antes";
  f.send(msg::SetGpuMode{false});
  f.send(msg::SelectQuality{other});
  EXPECT_FALSE(f.app.live->pending_use_gpu);
  EXPECT_TRUE(f.app.live->pending_quality == other);
  EXPECT_FALSE(f.app.live->quality_notice);
  EXPECT_TRUE(f.app.use_gpu) << "the application's own flag waits for a successful change";
}

// The scale is held within 0.5 to 4: 0.2 becomes 0.5, 6 becomes 4, and both limits are themselves
// allowed.
TEST(ControlUpdate, VignetteScaleIsClamped) {
  struct Case {
    double in, out;
  } cases[] = {{0.2, 0.5}, {6.0, 4.0}, {1.5, 1.5}, {0.5, 0.5}, {4.0, 4.0}};
  for (auto c : cases) {
    Fixture f;
    f.app.vignette = VignettePlayback{};
    f.send(msg::SetVignetteScale{c.in});
    EXPECT_EQ(f.app.vignette->scale, c.out) << c.in;
  }
  Fixture f;
  // Without a playback the message is ignored and must not create one.
  f.send(msg::SetVignetteScale{2.0});
  EXPECT_FALSE(f.app.vignette.has_value());
}

// Geometry is recorded in two steps. A move or resize of the main window first asks whether the
// window is maximised, and the answer, passed through the action's follow-up, yields the message
// that stores the change. The start-up window is left out.
TEST(ControlUpdate, WindowGeometryTracking) {
  Fixture f;
  EXPECT_TRUE(f.send(msg::WindowMovedOrResized{f.app.startup_window, Moved{5, 5}}).none());
  Command q = f.send(msg::WindowMovedOrResized{*f.app.main_window, Moved{100, 50}});
  auto actions = actions_of(q);
  ASSERT_EQ(actions.size(), 1u);
  auto* query = std::get_if<action::QueryMaximized>(actions[0]);
  ASSERT_NE(query, nullptr);
  f.send(query->then(false));
  ASSERT_TRUE(f.app.window_geometry);
  EXPECT_EQ(f.app.window_geometry->x, 100.f);
  EXPECT_EQ(f.app.window_geometry->y, 50.f);
  // The move carried no size, so this width doesn't come from the message.
  EXPECT_EQ(f.app.window_geometry->width, 1180.f);

  // Windows parks minimised windows at -32000, so such a move must not be stored, nor a zero
  // width. A moderate negative position is valid, as a monitor can lie left of the main one.
  // Maximising changes only the flag, which keeps the 1180×740 to return to.
  struct Case {
    const char* name;
    bool maximized;
    WindowChange change;
    settings::WindowGeometry expect;
  } cases[] = {
      {"minimized far away", false, Moved{-32000, -32000}, {1180, 740, 100.f, 50.f, false}},
      {"zero width", false, Resized{0, 600}, {1180, 740, 100.f, 50.f, false}},
      {"resize", false, Resized{1300, 800}, {1300, 800, 100.f, 50.f, false}},
      {"maximized keeps the rest", true, Resized{1920, 1080}, {1180, 740, 100.f, 50.f, true}},
      {"move", false, Moved{-200, 10}, {1180, 740, -200.f, 10.f, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One Fixture serves all the cases, so the stored geometry is put back before each.
    f.app.window_geometry = settings::WindowGeometry{1180, 740, 100.f, 50.f, false};
    f.send(msg::WindowGeometryChanged{c.maximized, c.change});
    EXPECT_EQ(*f.app.window_geometry, c.expect);
  }
}

// What closing a window does in each phase: exit after stopping the preview, exit at once when
// there is none, wait for a start to finish, or end the broadcast and then exit.
TEST(ControlUpdate, CloseRequests) {
  {
    SCOPED_TRACE("start-up window, even with the main window open");
    Fixture f;
    f.app.preview_capture = std::make_unique<FakeCapture>(f.previews->counter);
    // A chain, not a batch: the exit follows the stop, so the process doesn't leave while the
    // capture is still being torn down.
    EXPECT_EQ(describe(f.send(msg::CloseRequested{f.app.startup_window})), "chain(task:stop_preview, exit)");
    // The handler has moved the capture out of the App and into the stop task.
    EXPECT_FALSE(f.app.preview_capture);
  }
  {
    SCOPED_TRACE("idle main window without a preview");
    Fixture f;
    f.app.window_geometry = settings::WindowGeometry{1200, 800, 3.f, 4.f, false};
    EXPECT_EQ(describe(f.send(msg::CloseRequested{*f.app.main_window})), "exit");
    ASSERT_EQ(f.files->settings_saves.size() > 0, true);
    // The window geometry is saved by the handler itself, since no task is run before this check.
    EXPECT_EQ(f.files->settings_saves.back().window, f.app.window_geometry);
  }
  {
    SCOPED_TRACE("starting");
    Fixture f;
    f.app.phase = BroadcastPhase::Starting;
    // A start can't be cut short here, so the wish to close is only remembered and no command is
    // returned.
    EXPECT_TRUE(f.send(msg::CloseRequested{*f.app.main_window}).none());
    EXPECT_TRUE(f.app.close_after_start);
  }
  {
    SCOPED_TRACE("live, twice");
    Fixture f;
    f.go_live();
    EXPECT_EQ(describe(f.send(msg::CloseRequested{*f.app.main_window})), "chain(task:stop_broadcast, exit)");
    EXPECT_TRUE(f.app.live->ending);
    EXPECT_FALSE(f.app.vignette) << "no closing vignette when exiting";
    // No task has run yet, so the direct connections are shut down by the handler and not by
    // stop_broadcast.
    EXPECT_EQ(f.direct->shutdowns, 1);
    // Once the broadcast is ending, a second close or end request does nothing; otherwise the same
    // stream would be stopped twice.
    EXPECT_TRUE(f.send(msg::CloseRequested{*f.app.main_window}).none());
    EXPECT_TRUE(f.send(msg::EndBroadcast{}).none());
  }
}

// Two ways out of the application that don't start from a close request must stop the preview just
// the same before they exit.
TEST(ControlUpdate, ExitActionsStopThePreviewFirst) {
  struct Case {
    const char* name;
    Message message;
  } cases[] = {{"CloseApp", msg::CloseApp{}},
               {"ready to install", msg::UpdaterProgress{UpdateStatus{UpdateStatus::Kind::ReadyToInstall}}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.app.preview_capture = std::make_unique<FakeCapture>(f.previews->counter);
    Command cmd = f.send(c.message);
    EXPECT_EQ(describe(cmd), "chain(task:stop_preview, exit)");
    const Task* stop = find_task(cmd, "stop_preview");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->at_exit);
    // Destroying a capture can be slow because it may join a thread, so the handler only hands it
    // over; the count rises when the task runs.
    EXPECT_EQ(f.previews->counter->destroyed, 0) << "not on the main thread";
    run_task(*stop);
    EXPECT_EQ(f.previews->counter->destroyed, 1);
  }
}

// Ending from the window shows a closing vignette. A stop result that arrives while it fades in is
// parked, so the switch to the idle screen happens once the window is covered.
TEST(ControlUpdate, BroadcastStoppedWaitsForTheVignetteFadeIn) {
  Fixture f;
  f.go_live();
  Command stop = f.send(msg::EndBroadcast{});
  ASSERT_TRUE(f.app.vignette);
  EXPECT_TRUE(f.app.vignette->closing);
  EXPECT_EQ(describe(stop), "task:stop_broadcast");
  auto result = run_task(*find_task(stop, "stop_broadcast"));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(f.backend->ended, std::vector<std::string>{"s-1"});

  // The result came before the first vignette frame, so it goes to pending_stop_result and the
  // phase stays Live.
  EXPECT_TRUE(f.send(result[0]).none());
  EXPECT_EQ(f.app.phase, BroadcastPhase::Live) << "kept while fading in";
  ASSERT_TRUE(f.app.pending_stop_result.has_value());

  Instant t0 = f.clock.now();
  // The first frame sets the start of the playback. From there the fade-in lasts 350 ms: at 349
  // the result is still parked, at 350 it is applied.
  f.send(msg::VignetteFrame{t0});
  f.send(msg::VignetteFrame{t0 + milliseconds(349)});
  EXPECT_EQ(f.app.phase, BroadcastPhase::Live);
  Command c = f.send(msg::VignetteFrame{t0 + milliseconds(350)});
  EXPECT_EQ(f.app.phase, BroadcastPhase::Idle);
  EXPECT_FALSE(f.app.pending_stop_result.has_value());
  EXPECT_FALSE(f.app.idle_notice);
  // Back in idle, the source list is refreshed and the preview starts again, both of which a live
  // broadcast had replaced.
  EXPECT_NE(find_task(c, "list_sources"), nullptr) << describe(c);
  EXPECT_NE(find_task(c, "start_preview"), nullptr) << describe(c);
  EXPECT_TRUE(f.app.sources_listing);
}

// Closing the window starts no vignette, so nothing holds the result back. The capture has stopped
// even though the backend failed, so the phase becomes Idle and the notice joins a fixed sentence
// to the backend's own text.
TEST(ControlUpdate, BroadcastStoppedWithoutVignetteAppliesAtOnceWithItsText) {
  Fixture f;
  f.go_live();
  // Set before the task runs, because the fake reads it at the moment end_stream is called.
  f.backend->end_failure = "tempo esgotado ao falar com o backend";
  Command c = f.send(msg::CloseRequested{*f.app.main_window});
  auto result = run_task(*find_task(c, "stop_broadcast"));
  f.send(result.at(0));
  EXPECT_EQ(f.app.phase, BroadcastPhase::Idle);
  EXPECT_EQ(f.app.idle_notice,
            "A captura foi parada, mas o backend não confirmou o encerramento do convite: tempo esgotado ao falar "
            "com o backend");
}

// An opening playback begins to leave at 1350 ms and then takes 350 ms to fade, so it is still
// there at 1699 and gone at 1700. Each limit is tested one millisecond before and exactly on it.
TEST(ControlUpdate, VignetteStaysItsShortestTimeThenFadesOut) {
  Fixture f;
  f.app.vignette = VignettePlayback{};  // an opening playback over an idle window: ready at once
  f.app.vignette->generation = next_vignette_generation();
  Instant t0 = f.clock.now();
  Command first = f.send(msg::VignetteFrame{t0});
  // The first frame also asks for the main window's scale.
  EXPECT_EQ(describe(first), "query_scale:" + std::to_string(*f.app.main_window));
  f.send(msg::VignetteFrame{t0 + milliseconds(1349)});
  EXPECT_FALSE(f.app.vignette->leave);
  f.send(msg::VignetteFrame{t0 + milliseconds(1350)});
  ASSERT_TRUE(f.app.vignette->leave);
  f.send(msg::VignetteFrame{t0 + milliseconds(1699)});
  EXPECT_TRUE(f.app.vignette);
  f.send(msg::VignetteFrame{t0 + milliseconds(1700)});
  EXPECT_FALSE(f.app.vignette);
}

// After the broadcast has stopped, the closing vignette stays until a preview picture can be shown
// beneath it, but for four seconds at most, so a preview that never delivers can't keep the window
// covered.
TEST(ControlUpdate, ClosingVignetteWaitsForThePreviewUpToFourSeconds) {
  Fixture f;
  f.go_live();
  f.send(msg::EndBroadcast{});
  Instant t0 = f.clock.now();
  f.send(msg::VignetteFrame{t0});
  // Sent directly in its default form, a stop without a failure; the task in the dropped Command
  // doesn't run.
  f.send(msg::BroadcastStopped{});
  f.send(msg::VignetteFrame{t0 + milliseconds(400)});
  ASSERT_EQ(f.app.phase, BroadcastPhase::Idle);
  // No preview frame comes; the window keeps the focus.
  f.advance(milliseconds(3000));
  // An opening playback would already be leaving by 2000 ms, since 1350 is enough there. Here the
  // missing picture holds it, with 3000 ms gone on the application clock.
  f.send(msg::VignetteFrame{t0 + milliseconds(2000)});
  EXPECT_FALSE(f.app.vignette->leave);
  // The limit is reached on the application clock, 3000 + 1000 ms, although the frame instants
  // have only got to 2100. Measuring the wait by those instants would break this.
  f.advance(milliseconds(1000));
  f.send(msg::VignetteFrame{t0 + milliseconds(2100)});
  EXPECT_TRUE(f.app.vignette->leave);
}

// Render answers can arrive out of order. An answer is shown only if it belongs to this playback
// and has a higher request number than the last one shown, but an answer for this playback frees
// its place in flight even when its picture is dropped.
TEST(ControlUpdate, VignetteKeepsTheNewestFrame) {
  VignettePlayback v;
  v.generation = 7;
  v.in_flight = 2;
  Image a{nullptr, 1, 1, 100}, b{nullptr, 1, 1, 101}, c{nullptr, 1, 1, 102};
  // Request 2 is answered first and shown; in_flight goes from 2 to 1, and the late answer to
  // request 1 then takes it to 0.
  accept_vignette_frame(v, 7, 2, b);
  EXPECT_EQ(v.shown->id, 101u);
  accept_vignette_frame(v, 7, 1, a);  // a late answer to an older request
  EXPECT_EQ(v.shown->id, 101u);
  EXPECT_EQ(v.in_flight, 0);
  accept_vignette_frame(v, 7, 2, a);  // the same request number again
  EXPECT_EQ(v.shown->id, 101u);
  EXPECT_EQ(v.in_flight, 0) << "never below 0";
  // Generation 6 isn't this playback's 7, so the higher request number 9 doesn't help it.
  accept_vignette_frame(v, 6, 9, c);  // another playback
  EXPECT_EQ(v.shown->id, 101u);
  v.in_flight = 1;
  // A render that yields no image keeps the old picture but still lowers in_flight; otherwise
  // failed renders would use up the places for good.
  accept_vignette_frame(v, 7, 3, std::nullopt);
  EXPECT_EQ(v.shown->id, 101u);
  EXPECT_EQ(v.in_flight, 0);
  accept_vignette_frame(v, 7, 4, c);
  EXPECT_EQ(v.shown->id, 102u);
}

// A removed guest's row starts leaving at once, before the backend answers. Success keeps the
// guest hidden, and only a failure brings the row back along with a notice.
TEST(ControlUpdate, GuestRemovalHidesUntilItFails) {
  Fixture f;
  auto pub = f.go_live();
  // The publication names its guests with a "guest-" prefix while the messages use the bare id, so
  // r1 refers to guest-r1. The next LiveTick reads this status into rows.
  pub->status->guests = {{"guest-r1", "Ana"}, {"guest-r2", "Bia"}};
  f.send(msg::LiveTick{});
  ASSERT_EQ(f.app.live->viewer_rows.size(), 2u);
  f.send(msg::RemoveGuest{"r1"});
  EXPECT_TRUE(f.app.live->viewer_rows[0].leaving);
  f.send(msg::GuestRemoved{std::nullopt, "r1"});
  // The status still lists the guest after a successful removal, so the id must stay in the set or
  // the row would return.
  EXPECT_TRUE(f.app.live->removing_guests.count("r1"));
  f.send(msg::GuestRemoved{"Não foi possível remover", "r1"});
  EXPECT_FALSE(f.app.live->removing_guests.count("r1"));
  EXPECT_EQ(f.app.live->guest_notice, "Não foi possível remover");
  EXPECT_FALSE(f.app.live->viewer_rows[0].leaving) << "the row comes back";
}

// Losing focus turns off the demand for preview frames; regaining it turns the demand on, starts
// the preview and lists the sources again.
TEST(ControlUpdate, FocusDrivesThePreviewSlotAndListing) {
  Fixture f;
  f.send(msg::FocusChanged{false, *f.app.main_window});
  EXPECT_FALSE(f.slot->wanted_);
  // The fake only ever sets this flag, so it is cleared by hand to show that the next focus change
  // sets it anew.
  f.slot->turned_on_ = false;
  // Cleared so that the true found below can only come from the focus message.
  f.app.sources_listing = false;
  Command c = f.send(msg::FocusChanged{true, *f.app.main_window});
  EXPECT_TRUE(f.slot->wanted_);
  EXPECT_TRUE(f.slot->turned_on_);
  EXPECT_EQ(describe(c), "batch(task:start_preview, task:list_sources)");
  EXPECT_TRUE(f.app.sources_listing);
  // Other windows are ignored.
  EXPECT_TRUE(f.send(msg::FocusChanged{false, f.app.startup_window}).none());
  EXPECT_TRUE(f.app.main_window_focused);
}

// While live, the preview shows the publication's own slot, so focus must switch that slot on and
// off.
TEST(ControlUpdate, FocusWhileLiveDrivesThePublicationsSlot) {
  Fixture f;
  auto pub = f.go_live();
  f.send(msg::FocusChanged{false, *f.app.main_window});
  EXPECT_FALSE(pub->slot->wanted_);
  pub->slot->turned_on_ = false;
  f.send(msg::FocusChanged{true, *f.app.main_window});
  EXPECT_TRUE(pub->slot->wanted_);
  EXPECT_TRUE(pub->slot->turned_on_);
}

// Two preview starts overlap and the older result arrives first. It must not become the current
// preview, and its capture must still be stopped rather than left running.
TEST(ControlUpdate, StalePreviewStartIsStopped) {
  Fixture f;
  f.send(msg::FocusChanged{false, *f.app.main_window});
  Command first = f.send(msg::FocusChanged{true, *f.app.main_window});
  auto started1 = run_task(*find_task(first, "start_preview"));
  // Choosing another screen asks for a second start before the first result has been delivered,
  // which makes the first one stale.
  Command second = f.send(msg::SelectScreen{screen_row(2, "Tela 2")});
  auto started2 = run_task(*find_task(second, "start_preview"));

  Command stale = f.send(started1.at(0));
  EXPECT_EQ(describe(stale), "task:stop_preview");
  EXPECT_FALSE(f.app.preview_capture);
  run_task(*find_task(stale, "stop_preview"));
  // Exactly one capture is gone, the stale one; the second still waits inside its message.
  EXPECT_EQ(f.previews->counter->destroyed, 1);

  EXPECT_TRUE(f.send(started2.at(0)).none());
  EXPECT_TRUE(f.app.preview_capture);
  EXPECT_FALSE(f.app.preview_error);
}

// A frame is fetched by a task, so the source can change before the result arrives. The epoch ties
// a result to the source it was asked for.
TEST(ControlUpdate, PreviewFramesFollowTheEpoch) {
  Fixture f;
  f.slot->put(64, 36);
  Command load = f.send(msg::PreviewTick{});
  ASSERT_EQ(describe(load), "task:load_preview_frame");
  EXPECT_TRUE(f.send(msg::PreviewTick{}).none()) << "one load in flight";
  auto loaded = run_task(*find_task(load, "load_preview_frame"));
  f.send(msg::SelectScreen{screen_row(2, "Tela 2")});  // the target changes: a new epoch
  // This picture shows the old screen, so it is dropped instead of appearing under the new one's
  // name.
  f.send(loaded.at(0));
  EXPECT_FALSE(f.app.preview_image);
  EXPECT_FALSE(f.app.preview_shown);
  f.slot->put(64, 36);
  // The dropped result must not leave a load marked as in flight, or this tick would return no
  // task.
  auto loaded2 = run_task(*find_task(f.send(msg::PreviewTick{}), "load_preview_frame"));
  f.send(loaded2.at(0));
  EXPECT_TRUE(f.app.preview_image);
  EXPECT_TRUE(f.app.preview_shown);
  // Not focused: nothing.
  f.send(msg::FocusChanged{false, *f.app.main_window});
  f.slot->put(64, 36);
  EXPECT_TRUE(f.send(msg::PreviewTick{}).none());
}

// Repainting the whole window for every preview frame is costly, so each message leaves in redraw
// the least that has to be painted. A new picture of unchanged size needs just the picture area.
TEST(ControlUpdate, PreviewFramesAskForTheLeastRepaint) {
  Fixture f;
  // Takes one frame through the whole path, from slot to tick to task to result, and returns the
  // redraw that the result asked for.
  const auto load = [&](std::uint32_t w, std::uint32_t h) {
    f.slot->put(w, h);
    Command c = f.send(msg::PreviewTick{});
    EXPECT_EQ(f.app.redraw, Redraw::Nothing) << "a tick that fetches a frame shows nothing itself";
    auto loaded = run_task(*find_task(c, "load_preview_frame"));
    f.send(loaded.at(0));
    return f.app.redraw;
  };
  EXPECT_EQ(load(64, 36), Redraw::All) << "the first picture";
  EXPECT_EQ(load(64, 36), Redraw::PreviewPicture) << "a new picture of the same size";
  EXPECT_EQ(load(32, 18), Redraw::All) << "a new size changes the caption";
  EXPECT_EQ(load(32, 18), Redraw::PreviewPicture);

  // No new frame: nothing while frames flow, the whole window once they have stopped (a minimised window).
  f.advance(milliseconds(100));
  EXPECT_TRUE(f.send(msg::PreviewTick{}).none());
  EXPECT_EQ(f.app.redraw, Redraw::Nothing);
  // Now 300 ms have passed without a frame, against 100 at the check above; the limit lies between
  // the two, and crossing it repaints everything once the flow has stopped.
  f.advance(milliseconds(200));
  f.send(msg::PreviewTick{});
  EXPECT_EQ(f.app.redraw, Redraw::All);

  // Any other message repaints everything.
  f.send(msg::SetSendSound{false});
  EXPECT_EQ(f.app.redraw, Redraw::All);
  // A new source starts a new picture: its first frame repaints everything.
  f.send(msg::SelectScreen{screen_row(2, "Tela 2")});
  EXPECT_EQ(load(32, 18), Redraw::All);
}

// The main window opens once the update check and the first listing are done and the start-up
// animation has run for 1600 ms; 1599 is still too early.
TEST(ControlUpdate, StartupFrameOpensTheMainWindowOnce) {
  Fixture f;
  // The Fixture begins with the main window open, so it is taken away here to go back to the
  // start-up stage.
  f.app.main_window.reset();
  f.app.update_status = UpdateStatus{UpdateStatus::Kind::UpToDate};
  f.app.sources_listed_once = true;
  Instant t0 = f.clock.now();
  EXPECT_TRUE(f.send(msg::StartupFrame{t0}).none());
  EXPECT_TRUE(f.send(msg::StartupFrame{t0 + milliseconds(1599)}).none());
  Command open = f.send(msg::StartupFrame{t0 + milliseconds(1600)});
  // The id is stored before the window really opens, which is why the frame at 1700 ms doesn't
  // open a second one.
  ASSERT_TRUE(f.app.main_window);
  auto actions = actions_of(open);
  ASSERT_EQ(actions.size(), 1u);
  auto* o = std::get_if<action::OpenWindow>(actions[0]);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->window, *f.app.main_window);
  EXPECT_EQ(o->settings.title, "Lumora Stream");
  EXPECT_TRUE(f.send(msg::StartupFrame{t0 + milliseconds(1700)}).none());
  // The start-up window is closed only through this follow-up of the opening, so there is no
  // moment without a window.
  auto then = o->then();
  ASSERT_TRUE(then);
  EXPECT_EQ(describe(f.send(*then)), "close_window:" + std::to_string(f.app.startup_window));
  EXPECT_FALSE(f.app.update_status);
  // With the start-up window closed already, a repeated request does nothing.
  EXPECT_TRUE(f.send(msg::CloseStartupWindow{}).none());
}

// Walks through the messages of a sign-in without running one: copying the address, cancelling, a
// failure and a success. Cancelling must call the abort handle once and drop the flow, after which
// there is no address left to copy.
TEST(ControlUpdate, LoginFlowMessages) {
  Fixture f;
  f.app.session.reset();
  struct Abort : AbortHandle {
    int n = 0;
    void abort() override { ++n; }
  };
  auto abort = std::make_shared<Abort>();
  f.app.login = LoginFlow{"https://web/app/entrar?port=1", f.clock.now(), false, abort};
  EXPECT_EQ(describe(f.send(msg::CopyLoginUrl{})), "clipboard:https://web/app/entrar?port=1");
  EXPECT_TRUE(f.app.login->copied);
  f.send(msg::CancelLogin{});
  EXPECT_EQ(abort->n, 1);
  EXPECT_FALSE(f.app.login);
  EXPECT_TRUE(f.send(msg::CopyLoginUrl{}).none());
  f.send(msg::LoginFinished{std::string("tempo esgotado")});
  EXPECT_EQ(f.app.login_notice, "Não foi possível entrar: tempo esgotado");
  // Success saves the session, clears the earlier failure notice and shows the Ready screen, which
  // stays until it is dismissed.
  f.send(msg::LoginFinished{backend::Session{"t2", backend::Account{}}});
  EXPECT_EQ(f.files->sessions.size(), 1u);
  EXPECT_FALSE(f.app.login_notice);
  EXPECT_EQ(f.app.screen, Screen::Ready);
  f.send(msg::DismissReady{});
  EXPECT_EQ(f.app.screen, Screen::Main);
}

TEST(ControlUpdate, StartLoginRunsTheSignInAsATask) {
  struct Abort : AbortHandle {
    void abort() override {}
  };
  // begin() only prepares the sign-in and returns at once; the function inside Started is the part
  // that may wait, so it is left to the complete_login task.
  struct Starter : LoginStarter {
    std::variant<Started, std::string> begin() override {
      ++calls;
      if (fail) return std::string("porta local indisponível");
      return Started{"https://web/app/entrar?port=5", std::make_shared<Abort>(),
                     [] { return std::variant<backend::Session, std::string>(backend::Session{"t9", {}}); }};
    }
    int calls = 0;
    bool fail = false;
  };
  Fixture f;
  auto starter = std::make_shared<Starter>();
  // The Fixture supplies no sign-in port, so it has to be set before StartLogin is sent.
  f.app.ports.login = starter;
  EXPECT_TRUE(f.send(msg::StartLogin{}).none()) << "already signed in";
  EXPECT_EQ(starter->calls, 0);
  f.app.session.reset();
  starter->fail = true;
  f.send(msg::StartLogin{});
  EXPECT_EQ(f.app.login_notice, "Não foi possível iniciar o login: porta local indisponível");
  // The failed attempt left no login behind, so a new one may begin.
  starter->fail = false;
  Command c = f.send(msg::StartLogin{});
  ASSERT_TRUE(f.app.login);
  EXPECT_EQ(f.app.login->url, "https://web/app/entrar?port=5");
  EXPECT_FALSE(f.app.login_notice);
  EXPECT_EQ(f.app.screen, Screen::WaitingForBrowser);
  // The login timer has the fixed position 7 in the subscription list and becomes an empty entry
  // when no sign-in runs. An entry added before it would shift this index.
  EXPECT_EQ(subscription(f.app)[7], Subscription::timer(Subscription::Tick::Login, milliseconds(80)));
  EXPECT_TRUE(f.send(msg::StartLogin{}).none()) << "one sign-in at a time";
  auto finished = run_task(*find_task(c, "complete_login"));
  f.send(finished.at(0));
  EXPECT_EQ(f.app.session->token, "t9");
  EXPECT_FALSE(f.app.login);
  EXPECT_TRUE(subscription(f.app)[7].empty());
}

// The choice is written to disk only when it changes and the App is idle. While live it still
// takes effect in the App, but the number of saves stays at 1.
TEST(ControlUpdate, SendSoundSavedOnlyWhenIdleAndChanged) {
  Fixture f;
  f.send(msg::SetSendSound{false});
  EXPECT_EQ(f.files->settings_saves.size(), 1u);
  f.send(msg::SetSendSound{false});
  EXPECT_EQ(f.files->settings_saves.size(), 1u);
  f.go_live();
  f.send(msg::SetSendSound{true});
  EXPECT_EQ(f.files->settings_saves.size(), 1u);
  EXPECT_TRUE(f.app.send_sound);
}

// A listing can succeed in part: the screens are taken over, the errors are joined by line breaks
// into one notice, and the selection of a window that is no longer listed is cleared.
TEST(ControlUpdate, ListingErrorsBecomeTheIdleNotice) {
  Fixture f;
  SourceLists lists;
  lists.screens = {screen_row(1, "Tela 1")};
  lists.errors = {"Não foi possível listar as telas: a", "Não foi possível listar as janelas: b"};
  f.send(msg::SourcesListed{std::make_shared<SourceLists>(lists)});
  EXPECT_EQ(f.app.idle_notice, "Não foi possível listar as telas: a\nNão foi possível listar as janelas: b");
  EXPECT_FALSE(f.app.selected_window) << "no windows left";
  f.send(msg::DismissNotice{NoticeSlot::IdleError});
  EXPECT_FALSE(f.app.idle_notice);
}

// A failed change keeps the running quality and shows its text. A successful one updates the live
// state, the App's own choices and the settings, and is reported to the backend by its key.
TEST(ControlUpdate, QualityChangeResults) {
  Fixture f;
  f.go_live();
  auto& live = *f.app.live;
  quality::Quality other = quality::presets(f.app.quality_table).back();
  live.applying = true;
  live.change_panel_open = true;
  f.send(msg::QualityChangeFinished{other, false, false, "Não foi possível trocar: x"});
  EXPECT_FALSE(f.app.live->applying);
  EXPECT_EQ(f.app.live->quality_notice, "Não foi possível trocar: x");
  EXPECT_FALSE(f.app.live->quality == other);

  // The pending values are made equal to the result about to arrive, so nothing is left to apply
  // and the panel may close.
  f.app.live->pending_quality = other;
  f.app.live->pending_use_gpu = false;
  Command c = f.send(msg::QualityChangeFinished{other, false, false, std::nullopt});
  ASSERT_NE(find_task(c, "report_quality"), nullptr) << describe(c);
  run_task(*find_task(c, "report_quality"));
  EXPECT_EQ(f.backend->reported, std::vector<std::string>{other.key()});
  EXPECT_TRUE(f.app.live->quality == other);
  // Both flags in the message are false, which gives the software H.264 path.
  EXPECT_EQ(f.app.live->source.video_path, VideoPath::H264Software);
  EXPECT_EQ(f.app.live->source.width, other.width);
  EXPECT_FALSE(f.app.use_gpu);
  EXPECT_TRUE(f.app.selected_quality == other);
  EXPECT_EQ(f.app.settings.quality, other.key());
  EXPECT_FALSE(f.app.live->change_panel_open) << "everything applied: the panel closes";
}

}  // namespace
}  // namespace dc::control::testing
