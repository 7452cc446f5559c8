// The post-step's view state and the subscription sets.
#include "app/tests/control_fakes.h"

#include <gtest/gtest.h>

namespace dc::control::testing {
namespace {

using std::chrono::milliseconds;

// Builds a request that is already pending, so the card tests can put it straight into the live
// list.
backend::JoinRequest request(std::string id, std::string name) {
  backend::JoinRequest r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.status = backend::JoinRequestStatus::Pending;
  return r;
}

// The transition grows with the rows of the new list: 335 ms for the first row and 25 ms for each
// further one, so 2 rows take 360 ms and 10 take 335 + 9 × 25 = 560 ms. An empty list takes as
// long as a single row.
TEST(ControlPostStep, ListTransitionLengthFollowsTheRowCount) {
  struct Case {
    std::size_t windows;
    int done_ms;
  } cases[] = {{10, 560}, {0, 335}, {1, 335}, {2, 360}};
  for (auto c : cases) {
    SCOPED_TRACE(c.windows);
    Fixture f;
    f.app.sources.windows.clear();
    for (std::size_t i = 0; i < c.windows; ++i) f.app.sources.windows.push_back(window_row(100 + i, "w"));
    f.send(msg::SelectSourceKind{true});
    EXPECT_EQ(f.app.list_transition.phase, ListTransition::Phase::FadingOut);
    EXPECT_FALSE(f.app.list_transition.windows_before);
    f.advance(milliseconds(90));
    // The new list's height starts the entry, but only once 90 ms of fading out have passed; here
    // exactly 90 ms have gone by.
    f.send(msg::SourceListMeasured{120});
    EXPECT_EQ(f.app.list_transition.phase, ListTransition::Phase::Entering);
    EXPECT_EQ(f.app.list_transition.height_after, 120);
    // 90 ms are already spent, so this stops 1 ms short of the end: with ten rows, 90 + 469 = 559
    // ms. The 1 ms step below then pins the exact moment.
    f.advance(milliseconds(c.done_ms - 91));
    f.send(msg::AnimationFrame{});
    EXPECT_NE(f.app.list_transition.phase, ListTransition::Phase::Done);
    f.advance(milliseconds(1));
    f.send(msg::AnimationFrame{});
    EXPECT_EQ(f.app.list_transition.phase, ListTransition::Phase::Done);
  }
}

// A measurement at 89 ms is stored in list_height but must not start the entry while the old list
// is still fading. With the test above, this fixes the boundary at exactly 90 ms.
TEST(ControlPostStep, MeasurementBeforeNinetyMillisecondsKeepsFadingOut) {
  Fixture f;
  f.send(msg::SelectSourceKind{true});
  f.advance(milliseconds(89));
  f.send(msg::SourceListMeasured{80});
  EXPECT_EQ(f.app.list_transition.phase, ListTransition::Phase::FadingOut);
  EXPECT_EQ(f.app.list_height, 80);
}

TEST(ControlPostStep, HighlightRestartsFromItsCurrentPosition) {
  Fixture f;
  f.app.sources.screens = {screen_row(1, "a"), screen_row(2, "b"), screen_row(3, "c")};
  f.send(msg::SelectScreen{screen_row(1, "a")});
  // Lets the first selection come to rest on row 0, so the next move has a known start.
  f.settle();
  f.send(msg::SelectScreen{screen_row(3, "c")});
  auto& h = f.app.selection_highlight;
  EXPECT_EQ(h.index, 2u);
  EXPECT_EQ(h.start_position, 0.0);
  EXPECT_TRUE(h.change_at.has_value());
  f.advance(milliseconds(90));  // halfway: eased value 1 - 0.5^3 = 0.875
  // Selecting again in mid-move must not jump to either end. The highlight has covered 0.875 of
  // the way from row 0 to row 2, so the new move starts at 1.75 and its transition begins again
  // from 0.
  f.send(msg::SelectScreen{screen_row(2, "b")});
  ASSERT_TRUE(h.start_position);
  EXPECT_NEAR(*h.start_position, 0.0 + 0.875 * (2.0 - 0.0), 1e-9);
  EXPECT_EQ(h.index, 1u);
  EXPECT_EQ(h.transition.value(f.clock.now()), 0.0);
}

// A position in the old list means nothing in the new one, so a kind switch must drop the movement
// instead of animating it. No time passes between the two messages, so a movement left over from
// the first would still be running here.
TEST(ControlPostStep, KindSwitchPutsTheHighlightAtRest) {
  Fixture f;
  f.send(msg::SelectScreen{screen_row(2, "b")});
  f.send(msg::SelectSourceKind{true});
  auto& h = f.app.selection_highlight;
  EXPECT_FALSE(h.transition.running(f.clock.now()));
  EXPECT_FALSE(h.start_position);
  EXPECT_FALSE(h.change_at);
}

TEST(ControlPostStep, SwitchesAndMarkerFollowTheirSources) {
  Fixture f;
  f.send(msg::SetSendSound{false});
  // The target flips with the message while the drawn switch is still on its way, so the two are
  // checked separately.
  EXPECT_FALSE(f.app.sound_switch.target());
  EXPECT_TRUE(f.app.sound_switch.running(f.clock.now()));
  f.send(msg::SetGpuMode{false});
  EXPECT_FALSE(f.app.gpu_switch.target());

  auto offered = quality::presets(f.app.quality_table);
  // Stops the test before offered[3] could read past the end of a shorter preset list.
  ASSERT_GE(offered.size(), 4u);
  f.send(msg::SelectQuality{offered[0]});
  f.settle();
  f.send(msg::SelectQuality{offered[3]});
  // During a move, quality_marker_cell holds the cell the marker leaves, while displayed_quality
  // already names the new preset. The settle above is what makes that starting cell {0, 0}.
  EXPECT_EQ(f.app.quality_marker_cell, (App::Cell{0, 0}));
  EXPECT_TRUE(f.app.displayed_quality == offered[3]);
  f.advance(milliseconds(200));
  auto at = selected_quality_marker(f.app, offered, f.clock.now());
  EXPECT_EQ(at, (App::Cell{0, 1}));
  // A preset that is no longer offered: no position.
  quality::Quality gone = offered[3];
  // Only the frame rate differs from offered[3], so agreement in the other fields alone must not
  // yield a cell.
  gone.fps = 7;
  f.send(msg::SelectQuality{gone});
  EXPECT_FALSE(selected_quality_marker(f.app, offered, f.clock.now()));
}

TEST(ControlPostStep, CancellingTheSignInFadesWithTheLastLoginUrl) {
  Fixture f;
  f.app.session.reset();
  // A message is needed for the post-step to notice the missing session. Settling afterwards ends
  // that screen change, so the fade checked below can come only from the cancel.
  f.send(msg::AnimationFrame{});
  f.settle();
  f.app.login = LoginFlow{"https://web/entrar?port=9", f.clock.now(), false, nullptr};
  // The login flow was placed in the state by hand; the screen changes only when this message runs
  // the post-step.
  f.send(msg::LoginTick{});
  EXPECT_EQ(f.app.screen, Screen::WaitingForBrowser);
  f.settle();
  f.send(msg::CancelLogin{});
  EXPECT_EQ(f.app.screen, Screen::SignedOut);
  ASSERT_TRUE(f.app.screen_fade);
  EXPECT_EQ(f.app.screen_fade->from, Screen::WaitingForBrowser);
  // The outgoing screen is still drawn while it fades, so the fade carries its own login data. The
  // address thus outlasts the cancel, and the separate snapshot is already empty.
  ASSERT_TRUE(f.app.screen_fade->login);
  EXPECT_EQ(f.app.screen_fade->login->url, "https://web/entrar?port=9");
  EXPECT_FALSE(f.app.login_snapshot);
  // The screen fade lasts 440 ms: it is still there at 439 ms and removed by the frame message at
  // 440 ms.
  f.advance(milliseconds(439));
  f.send(msg::AnimationFrame{});
  EXPECT_TRUE(f.app.screen_fade);
  f.advance(milliseconds(1));
  f.send(msg::AnimationFrame{});
  EXPECT_FALSE(f.app.screen_fade);
}

// Cards follow the pending requests but outlive them: a card whose request is gone stays for 520
// ms, marked as leaving, so that its exit can be drawn.
TEST(ControlPostStep, RequestCardsLeaveAndComeBack) {
  Fixture f;
  f.go_live();
  auto& live = *f.app.live;
  live.pending_requests = {request("r1", "Ana"), request("r2", "Bia")};
  f.send(msg::AnimationFrame{});
  ASSERT_EQ(f.app.live->request_cards.size(), 2u);
  f.advance(milliseconds(600));
  f.send(msg::Approve{"r1"});
  EXPECT_TRUE(f.app.live->request_cards[0].leaving);
  f.advance(milliseconds(300));
  // The request comes back within 520 ms: the card stays and appears again.
  f.app.live->pending_requests.insert(f.app.live->pending_requests.begin(), request("r1", "Ana Maria"));
  f.send(msg::AnimationFrame{});
  // Two cards and not three: the returning request takes over its old card by id. Its appearance
  // time restarts and its name is taken from the new request.
  ASSERT_EQ(f.app.live->request_cards.size(), 2u);
  EXPECT_FALSE(f.app.live->request_cards[0].leaving);
  EXPECT_EQ(f.app.live->request_cards[0].appeared, f.clock.now());
  EXPECT_EQ(f.app.live->request_cards[0].name, "Ana Maria");

  f.send(msg::Reject{"r2"});
  // The 520 ms count from the rejection, so at 519 ms the card is still in the list although its
  // request is not pending.
  f.advance(milliseconds(519));
  f.send(msg::AnimationFrame{});
  EXPECT_EQ(f.app.live->request_cards.size(), 2u);
  f.advance(milliseconds(1));
  f.send(msg::AnimationFrame{});
  ASSERT_EQ(f.app.live->request_cards.size(), 1u);
  EXPECT_EQ(f.app.live->request_cards[0].id, "r1");
}

TEST(ControlPostStep, ViewerRowsLeaveAfter480msAndFollowThePrompt) {
  Fixture f;
  auto pub = f.go_live();
  // The row for the guest listed as "guest-r1" is addressed as "r1" in the messages below, without
  // the prefix. The second guest has no such prefix and must stay unaffected by them.
  pub->status->guests = {{"guest-r1", "Ana"}, {"other-9", "Sala"}};
  f.send(msg::LiveTick{});
  ASSERT_EQ(f.app.live->viewer_rows.size(), 2u);
  f.send(msg::ViewerRowMeasured{"r1", 44});
  f.send(msg::PromptGuestRemoval{"r1"});
  EXPECT_TRUE(f.app.live->viewer_rows[0].prompt.target());
  EXPECT_FALSE(f.app.live->viewer_rows[1].prompt.target());
  // An empty id closes the prompt on the row that had it open.
  f.send(msg::PromptGuestRemoval{std::nullopt});
  EXPECT_FALSE(f.app.live->viewer_rows[0].prompt.target());

  pub->status->guests = {{"other-9", "Sala"}};
  f.send(msg::LiveTick{});
  EXPECT_TRUE(f.app.live->viewer_rows[0].leaving);
  // The row is kept for 480 ms after the tick that found the guest gone. Its measured height has
  // to stay just as long, because the leaving row is still laid out.
  f.advance(milliseconds(479));
  f.send(msg::AnimationFrame{});
  EXPECT_EQ(f.app.live->viewer_rows.size(), 2u);
  EXPECT_EQ(f.app.live->viewer_heights.count("r1"), 1u);
  f.advance(milliseconds(1));
  f.send(msg::AnimationFrame{});
  EXPECT_EQ(f.app.live->viewer_rows.size(), 1u);
  EXPECT_EQ(f.app.live->viewer_heights.count("r1"), 0u) << "the height goes with the row";
}

// Widths here are 10 per character plus 29, or 11 per character plus 29 in semibold. "Pausar"
// gives 6 × 10 + 29 = 89 and "Continuar" 9 × 11 + 29 = 128.
TEST(ControlPostStep, CaptionButtonWidths) {
  Fixture f;
  auto pub = f.go_live();
  auto& live = *f.app.live;
  const Instant t0 = f.clock.now();
  EXPECT_EQ(live.pause_button.current(t0).width, 6 * 10 + 29) << "Pausar, normal weight";
  EXPECT_EQ(live.end_button.current(t0).width, 8 * 10 + 29);
  EXPECT_EQ(live.pause_button.current(t0), live.pause_button.target) << "starts settled";

  pub->status->paused = PauseReason::Host;
  f.send(msg::LiveTick{});
  EXPECT_EQ(f.app.live->pause_button.caption, "Continuar");
  EXPECT_EQ(f.app.live->pause_button.target.width, 9 * 11 + 29) << "semibold with the accent";
  // Caption and target change at once, but the drawn width still starts from the old 89.
  EXPECT_EQ(f.app.live->pause_button.current(f.clock.now()).width, 6 * 10 + 29);
  f.advance(milliseconds(110));  // half of 220 ms: eased 0.875
  // Halfway through, the width is 89 + 0.875 × 39 = 123.125.
  EXPECT_NEAR(f.app.live->pause_button.current(f.clock.now()).width, 89 + 0.875 * (128 - 89), 1e-9);
  f.advance(milliseconds(110));

  // A pause caused by the source hides the button by shrinking and fading it. The caption stays as
  // it was, so text_changed still holds the time of the earlier change, 110 + 110 = 220 ms ago.
  pub->status->paused = PauseReason::Source;
  f.send(msg::LiveTick{});
  auto& b = f.app.live->pause_button;
  EXPECT_EQ(b.target.width, 0);
  EXPECT_EQ(b.target.opacity, 0);
  EXPECT_FALSE(b.enabled);
  EXPECT_FALSE(b.visible);
  EXPECT_EQ(b.text_changed, f.clock.now() - milliseconds(220)) << "same caption: no text change";

  f.send(msg::EndBroadcast{});
  EXPECT_EQ(f.app.live->end_button.caption, "Encerrando...");
  EXPECT_EQ(f.app.live->end_button.target.enabled, 0);
  EXPECT_EQ(f.app.live->end_button.text_changed, f.clock.now());
}

// The period is 1000 ms divided by the frame rate, rounded down: 60 gives 16, 24 gives 41. A rate
// of 0 counts as 1, which avoids a division by zero.
TEST(ControlSubscriptions, PreviewPeriodPerFrameRate) {
  struct Case {
    std::uint32_t fps;
    int ms;
  } cases[] = {{0, 1000}, {1, 1000}, {2, 500}, {30, 33}, {60, 16}, {24, 41}};
  for (auto c : cases) EXPECT_EQ(preview_period(c.fps), milliseconds(c.ms)) << c.fps;

  Fixture f;
  // The preview timer in slot 3 needs a capture to exist; an idle app without one leaves the slot
  // empty.
  f.app.preview_capture = std::make_unique<FakeCapture>(f.previews->counter);
  f.app.selected_quality.fps = 60;
  EXPECT_EQ(subscription(f.app)[3], Subscription::timer(Subscription::Tick::Preview, milliseconds(16)));
  f.app.selected_quality.fps = 30;
  EXPECT_EQ(subscription(f.app)[3], Subscription::timer(Subscription::Tick::Preview, milliseconds(33)));
}

// Subscriptions sit at fixed positions in the result, and an inactive one is an empty entry, so
// the tests can address each by index.
TEST(ControlSubscriptions, NoPreviewTickWithoutFocusInAnyPhase) {
  for (auto phase : {BroadcastPhase::Idle, BroadcastPhase::Starting, BroadcastPhase::Live}) {
    Fixture f;
    if (phase == BroadcastPhase::Live) f.go_live();
    else f.app.phase = phase;
    f.app.preview_capture = std::make_unique<FakeCapture>(f.previews->counter);
    EXPECT_FALSE(subscription(f.app)[3].empty());
    f.app.main_window_focused = false;
    EXPECT_TRUE(subscription(f.app)[3].empty());
  }
  Fixture idle;
  EXPECT_TRUE(subscription(idle.app)[3].empty()) << "idle without a preview capture";
}

TEST(ControlSubscriptions, LiveSubscriptionsAndTheEventStream) {
  Fixture f;
  auto idle = subscription(f.app);
  EXPECT_TRUE(idle[2].empty());
  EXPECT_TRUE(idle[4].empty());
  f.go_live();
  auto live = subscription(f.app);
  EXPECT_EQ(live[2], Subscription::timer(Subscription::Tick::Live, std::chrono::seconds(1)));
  EXPECT_EQ(live[4].kind, Subscription::Kind::EventStream);
  EXPECT_EQ(live[4].stream_id, "s-1");
  EXPECT_EQ(live[4].host_key, "hk-1");
  f.send(msg::EndBroadcast{});
  // While the broadcast is ending, the one-second live tick goes on but the event stream is
  // already gone.
  auto ending = subscription(f.app);
  EXPECT_TRUE(ending[4].empty()) << "ending stops the stream at once";
  EXPECT_FALSE(ending[2].empty());
}

// The result must not depend on the current time: 5 seconds and a live tick later, the same state
// has to give an equal set. A period or id derived from the clock would make the two differ.
TEST(ControlSubscriptions, EqualStatesGiveEqualSubscriptions) {
  Fixture f;
  f.go_live();
  f.app.login = LoginFlow{"u", f.clock.now(), false, nullptr};
  f.app.vignette = VignettePlayback{};
  auto a = subscription(f.app);
  f.advance(milliseconds(5000));
  f.send(msg::LiveTick{});
  auto b = subscription(f.app);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0].kind, Subscription::Kind::CloseRequests);
  EXPECT_EQ(a[1].kind, Subscription::Kind::WindowEvents);
  EXPECT_EQ(a[6], Subscription::frames(Subscription::Frame::Vignette));
  EXPECT_EQ(a[7], Subscription::timer(Subscription::Tick::Login, milliseconds(80)));
}

TEST(ControlSubscriptions, FrameTicksOnlyWhileSomethingMoves) {
  Fixture f;
  auto rest = subscription(f.app);
  EXPECT_TRUE(rest[8].empty());
  EXPECT_TRUE(rest[5].empty());
  EXPECT_TRUE(rest[6].empty());
  // A screen change animates for 440 ms.
  f.app.session.reset();
  f.send(msg::AnimationFrame{});
  EXPECT_FALSE(subscription(f.app)[8].empty());
  f.advance(milliseconds(439));
  // No message is sent between these checks, so slot 8 empties by the clock alone once the 440 ms
  // are over.
  EXPECT_FALSE(subscription(f.app)[8].empty());
  f.advance(milliseconds(1));
  EXPECT_TRUE(subscription(f.app)[8].empty());
  // The start-up window asks for its own frames.
  f.app.update_status = UpdateStatus{};
  EXPECT_EQ(subscription(f.app)[5], Subscription::frames(Subscription::Frame::Startup));
}

TEST(ControlSubscriptions, OnlyWindowEventsBecomeMessages) {
  auto moved = on_event(WindowEvent{WindowEvent::Kind::Moved, 3, 4}, 5);
  ASSERT_TRUE(moved);
  // get_if returns null when another message type is held, so a wrong mapping fails the assertion
  // below instead of throwing.
  auto* m = std::get_if<msg::WindowMovedOrResized>(&*moved);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->window, 5u);
  EXPECT_EQ(std::get<Moved>(m->change), (Moved{3, 4}));
  auto focused = on_event(WindowEvent{WindowEvent::Kind::Unfocused}, 5);
  ASSERT_TRUE(focused);
  EXPECT_FALSE(std::get<msg::FocusChanged>(*focused).focused);
  EXPECT_FALSE(on_event(WindowEvent{WindowEvent::Kind::Other}, 5));
}

}  // namespace
}  // namespace dc::control::testing
