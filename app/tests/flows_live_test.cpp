// The live tick and republishing, join requests and guests, and changes while live.
#include "app/backend/events.h"
#include "app/tests/control_fakes.h"

#include <gtest/gtest.h>

namespace dc::control::testing {
namespace {

// Drives a running broadcast through messages and checks the state and commands that come back,
// from the periodic tick and republishing to join requests, guest removal and changes of source,
// quality or pause. Tests start from Live, which installs fakes, goes live and keeps the
// publication, whose status and failures they then set by hand. Work takes two steps: send returns
// a command with tasks, and run_task executes one and returns its result messages. The outcome
// reaches the state only when those are sent back, so a test can check what is refused or allowed
// in between.
struct Live : Fixture {
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<FakeStopper> stopper = std::make_shared<FakeStopper>();
  std::shared_ptr<FakePublication> pub;
  Live() {
    // The fakes go in before go_live, so the broadcast starts with them in place.
    app.ports.publisher = publisher;
    app.ports.stopper = stopper;
    app.stop_limit = std::chrono::milliseconds(200);
    pub = go_live();
  }
  LiveBroadcast& live() { return *app.live; }
  // Only marks the room as lost in the publication's status. The next LiveTick notices it and
  // starts the republishing.
  void drop_room() { pub->status->room = RoomState{RoomState::Kind::Disconnected, "desconhecido"}; }
  Command event(backend::StreamEvent e) {
    return send(msg::StreamEventReceived{std::make_shared<const backend::StreamEvent>(std::move(e))});
  }
  Command requests(std::vector<backend::JoinRequest> r) {
    return event(backend::StreamEvent{backend::StreamEvent::Requests{std::move(r)}});
  }
};

// Counts every attempt, including those that report failure because ok is false.
class CountingSound : public Sound {
 public:
  bool play_join_sound() override {
    ++plays;
    return ok;
  }
  int plays = 0;
  bool ok = true;
};

backend::JoinRequest request(std::string id, backend::JoinRequestStatus s = backend::JoinRequestStatus::Pending) {
  backend::JoinRequest r;
  r.id = std::move(id);
  r.name = "Ana";
  r.status = s;
  return r;
}

// Returns a count and not a yes or no, so a command that asks twice would fail the tests that
// expect 1.
int attention_requests(const Command& c) {
  int n = 0;
  for (const Action* a : actions_of(c)) n += std::holds_alternative<action::RequestAttention>(*a);
  return n;
}

TEST(FlowsLiveTick, CopiedCountdownAndStatus) {
  Live f;
  f.send(msg::CopyInviteLink{});
  // The copied mark lasts three ticks and is still above zero before each of them. The fourth tick
  // must leave it at 0, not take it negative.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(f.live().copied_ticks, 0);
    f.send(msg::LiveTick{});
  }
  EXPECT_EQ(f.live().copied_ticks, 0);
  f.send(msg::LiveTick{});
  EXPECT_EQ(f.live().copied_ticks, 0);
  f.pub->status->paused = PauseReason::Host;
  // The publication's pause reason reaches the live state through the tick, not at the moment it
  // changes.
  f.send(msg::LiveTick{});
  EXPECT_EQ(f.live().source.paused, PauseReason::Host);
}

TEST(FlowsLiveTick, AttentionOnceWhenTheSourceEndsUnfocused) {
  Live f;
  f.app.main_window_focused = false;
  f.pub->status->paused = PauseReason::Host;
  EXPECT_EQ(attention_requests(f.send(msg::LiveTick{})), 0) << "a pause by the host";
  // The step from Host to Source asks for attention, not the state itself, so the next tick with
  // the same reason is silent.
  f.pub->status->paused = PauseReason::Source;
  EXPECT_EQ(attention_requests(f.send(msg::LiveTick{})), 1);
  EXPECT_EQ(attention_requests(f.send(msg::LiveTick{})), 0) << "still source";
  // A new broadcast is needed because the first has already reported its source as ended.
  Live g;
  g.pub->status->paused = PauseReason::Source;
  EXPECT_EQ(attention_requests(g.send(msg::LiveTick{})), 0) << "focused";
}

TEST(FlowsRepublish, OneTaskNewTokenAndRetryAfterFiveSeconds) {
  Live f;
  f.drop_room();
  Command c = f.send(msg::LiveTick{});
  const Task* t = find_task(c, "restart_publication");
  ASSERT_TRUE(t) << describe(c);
  // Set as soon as the task is issued, before it runs. This flag keeps the next tick from
  // launching a second restart while the room is still down.
  EXPECT_TRUE(f.live().republishing);
  EXPECT_FALSE(find_task(f.send(msg::LiveTick{}), "restart_publication")) << "one at a time";

  // The old publication is stopped, a new token asked for with the host key, a new one started.
  f.pub->still = StillFrame{nullptr, 4, 4};
  auto out = run_task(*t);
  EXPECT_EQ(f.stopper->list(), std::vector<const Publication*>{f.pub.get()});
  EXPECT_EQ(f.backend->renewed, std::vector<std::string>{"hk-1"});
  ASSERT_EQ(f.publisher->starts.size(), 1u);
  EXPECT_EQ(f.publisher->starts[0].url, "ws://lk2");
  EXPECT_EQ(f.publisher->starts[0].token, "lk-token-2");
  // The last still picture of the old publication is passed on to the new one.
  EXPECT_TRUE(f.publisher->starts[0].still);
  ASSERT_EQ(out.size(), 1u);
  // An error left by an earlier attempt, planted to show that a successful restart clears it.
  f.live().republish_error = "Não foi possível reconectar: antigo";
  f.send(std::move(out[0]));
  EXPECT_FALSE(f.live().republishing);
  // The new publication takes over when the result message is delivered, not when the task creates
  // it.
  EXPECT_EQ(f.live().publication.get(), f.publisher->made[0].get());
  EXPECT_FALSE(f.live().republish_error);
  EXPECT_FALSE(f.live().retry_at);
}

TEST(FlowsRepublish, TokenFailures) {
  struct Case {
    const char* name;
    BackendFailure failure;
    bool started;
    std::string url;
  };
  std::vector<Case> cases = {
      {"401", {401, "o backend recusou a operação: x (HTTP 401)", "x"}, false, ""},
      {"404", {404, "o backend recusou a operação: x (HTTP 404)", "x"}, false, ""},
      {"500", {500, "o backend recusou a operação: x (HTTP 500)", "x"}, true, "ws://lk-original"},
      {"network", {std::nullopt, "não foi possível falar com o backend (x): tempo esgotado", ""}, true,
       "ws://lk-original"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live f;
    f.live().stream.livekit_url = "ws://lk-original";
    f.backend->renew_result = c.failure;
    f.drop_room();
    // The command is a temporary that lives until the end of this statement, so the task pointer
    // is valid while run_task uses it.
    auto out = run_task(*find_task(f.send(msg::LiveTick{}), "restart_publication"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(f.publisher->starts.size(), c.started ? 1u : 0u);
    if (c.started) EXPECT_EQ(f.publisher->starts[0].url, c.url);
    f.send(std::move(out[0]));
    if (!c.started) {
      EXPECT_EQ(f.live().republish_error,
                "Não foi possível reconectar: o backend encerrou a transmissão (" + c.failure.text + ")");
      // No retry sooner than 5 s.
      f.advance(std::chrono::milliseconds(4900));
      // At 4900 ms after the failure the tick stays quiet. The next 100 ms bring it to exactly
      // 5000, where a retry is allowed.
      EXPECT_FALSE(find_task(f.send(msg::LiveTick{}), "restart_publication"));
      f.advance(std::chrono::milliseconds(100));
      EXPECT_TRUE(find_task(f.send(msg::LiveTick{}), "restart_publication"));
    }
  }
}

TEST(FlowsRepublish, NoneWhileEndingAndLateOnesAreStopped) {
  Live f;
  f.drop_room();
  Command c = f.send(msg::LiveTick{});
  // The new publication already exists when the broadcast starts to end, but its result has not
  // been delivered.
  auto out = run_task(*find_task(c, "restart_publication"));
  f.send(msg::EndBroadcast{});
  // The late result must be stopped and not adopted, otherwise the new publication would keep
  // running with no owner to end it.
  Command late = f.send(std::move(out[0]));
  const Task* stop = find_task(late, "stop_publication");
  ASSERT_TRUE(stop) << describe(late);
  run_task(*stop);
  EXPECT_EQ(f.stopper->list().back(), f.publisher->made[0].get());
  EXPECT_NE(f.live().publication.get(), f.publisher->made[0].get());
  // The room is still disconnected here, so only the ending state holds back another restart.
  EXPECT_FALSE(find_task(f.send(msg::LiveTick{}), "restart_publication")) << "ending";
}

TEST(FlowsRequests, SoundAndAttentionOnlyForNewPendingRequests) {
  Live f;
  auto sound = std::make_shared<CountingSound>();
  f.app.ports.sound = sound;
  f.app.main_window_focused = false;
  // A notice from an earlier backend problem. Receiving a list of requests proves contact is back
  // and clears it.
  f.live().stream_notice = StreamNotice{StreamNotice::Kind::Trouble, "sem resposta do backend"};
  // r1 is pending and rings once. r0 is already approved, so it makes no sound and gets no card,
  // but it is still passed to the direct connections.
  Command c = f.requests({request("r1"), request("r0", backend::JoinRequestStatus::Approved)});
  EXPECT_EQ(sound->plays, 1);
  EXPECT_EQ(attention_requests(c), 1);
  EXPECT_FALSE(f.live().stream_notice);
  ASSERT_EQ(f.live().pending_requests.size(), 1u);
  EXPECT_EQ(f.direct->synced.size(), 1u);
  EXPECT_EQ(f.direct->synced[0].size(), 2u) << "the manager gets every status";

  auto renamed = request("r1");
  renamed.name = "Outra";
  // Requests are recognised by id, so a changed name does not ring again.
  c = f.requests({renamed});
  EXPECT_EQ(sound->plays, 1) << "already seen";
  EXPECT_EQ(attention_requests(c), 0);

  // Accepting takes it out at once; listed again as pending, it counts as new.
  Command approve = f.send(msg::Approve{"r1"});
  EXPECT_TRUE(f.live().pending_requests.empty());
  run_task(*find_task(approve, "approve_request"));
  EXPECT_EQ(f.backend->actions, std::vector<std::string>{"hk-1 r1 approve"});
  f.requests({request("r1")});
  EXPECT_EQ(sound->plays, 2);

  sound->ok = false;  // the attention request does not depend on the sound
  f.app.main_window_focused = true;
  // r1 is already known and r2 is new, so the count rises by one, from 2 to 3.
  c = f.requests({request("r1"), request("r2")});
  EXPECT_EQ(sound->plays, 3);
  EXPECT_EQ(attention_requests(c), 0) << "focused";
  f.requests({});
  EXPECT_TRUE(f.live().pending_requests.empty());
  EXPECT_EQ(sound->plays, 3);
}

TEST(FlowsRequests, PresenceSignalsAndEndedStream) {
  Live f;
  // Makes the fake report a presence change, so even an empty list of requests leads to the follow
  // task.
  f.direct->presence_changed = true;
  Command c = f.requests({});
  const Task* follow = find_task(c, "follow_server_presence");
  ASSERT_TRUE(follow);
  run_task(*follow);
  EXPECT_EQ(f.pub->follows, 1);

  backend::Signal sig;
  sig.request_id = "r5";
  c = f.event(backend::StreamEvent{backend::StreamEvent::Signal{sig}});
  run_task(*find_task(c, "handle_signal"));
  EXPECT_EQ(f.direct->signals, std::vector<std::string>{"r5"});

  f.event(backend::StreamEvent{backend::StreamEvent::StreamUnknown{"HTTP 404"}});
  EXPECT_EQ(f.live().stream_notice->kind, StreamNotice::Kind::Unknown);
  // The end closes the direct connections and replaces the Unknown notice, but the phase stays
  // Live: this event alone does not finish the broadcast on the host's side.
  f.event(backend::StreamEvent{backend::StreamEvent::Ended{"o host saiu"}});
  EXPECT_EQ(f.direct->shutdowns, 1);
  EXPECT_EQ(f.live().stream_notice->kind, StreamNotice::Kind::Ended);
  EXPECT_EQ(f.live().stream_notice->text, "o host saiu");
  EXPECT_EQ(f.app.phase, BroadcastPhase::Live);

  // Without a manager a signal is dropped.
  f.live().direct.reset();
  EXPECT_TRUE(f.event(backend::StreamEvent{backend::StreamEvent::Signal{sig}}).none());
}

TEST(FlowsRequests, DecisionTexts) {
  Live f;
  f.backend->action_failure = "o backend recusou a operação: x (HTTP 500)";
  auto out = run_task(*find_task(f.send(msg::Reject{"r1"}), "reject_request"));
  f.send(std::move(out[0]));
  EXPECT_EQ(f.live().guest_notice, "Não foi possível recusar o pedido: o backend recusou a operação: x (HTTP 500)");
  // With the failure removed, the next decision succeeds and wipes the notice left by the refused
  // one.
  f.backend->action_failure.reset();
  out = run_task(*find_task(f.send(msg::Approve{"r1"}), "approve_request"));
  f.send(std::move(out[0]));
  EXPECT_FALSE(f.live().guest_notice);
}

TEST(FlowsGuests, DoubleRemoveSendsOnePostAndAFailureBringsTheGuestBack) {
  Live f;
  f.send(msg::PromptGuestRemoval{"r1"});
  Command first = f.send(msg::RemoveGuest{"r1"});
  EXPECT_FALSE(f.live().removal_prompt);
  // The guest is already marked as being removed, so the second request yields no command and no
  // second POST.
  EXPECT_TRUE(f.send(msg::RemoveGuest{"r1"}).none());
  f.backend->action_failure = "tempo esgotado";
  auto out = run_task(*find_task(first, "remove_guest"));
  EXPECT_EQ(f.backend->actions, std::vector<std::string>{"hk-1 r1 remove"});
  // The mark stays after the task has run. Only the delivered failure takes it away, which lets
  // the host try again.
  EXPECT_TRUE(f.live().removing_guests.count("r1"));
  f.send(std::move(out[0]));
  EXPECT_FALSE(f.live().removing_guests.count("r1"));
  EXPECT_EQ(f.live().guest_notice, "Não foi possível remover o convidado: tempo esgotado");
}

TEST(FlowsChanges, ApplyLaunchesOnlyWhatDiffers) {
  Live f;
  EXPECT_TRUE(f.send(msg::ApplyChanges{}).none());
  EXPECT_FALSE(f.live().applying || f.live().source_change_pending);

  // Only the GPU switch while VP8 runs: no quality change.
  f.live().codec_vp8 = f.live().pending_codec_vp8 = true;
  // Flips the switch relative to the running value, so a real difference exists and is still
  // ignored under VP8.
  f.send(msg::SetGpuMode{!f.live().use_gpu});
  EXPECT_TRUE(f.send(msg::ApplyChanges{}).none());

  // Another screen and another preset: both, the share stored at once.
  auto presets = quality::presets(f.app.quality_table);
  ASSERT_GE(presets.size(), 2u);
  // Picks a preset other than the running one, whichever place that one has in the list.
  const auto& other = presets.front() == f.live().quality ? presets[1] : presets.front();
  f.send(msg::SelectQuality{other});
  f.send(msg::SelectScreen{screen_row(2, "Tela 2")});
  Command c = f.send(msg::ApplyChanges{});
  EXPECT_EQ(describe(c), "batch(task:change_source, task:reconfigure_video)");
  // The share is updated by ApplyChanges itself, before either task has run.
  EXPECT_EQ(f.direct->share, server_share(other));
  EXPECT_TRUE(f.send(msg::Pause{}).none()) << "a source change runs";
  auto changed = run_task(*find_task(c, "change_source"));
  f.send(std::move(changed[0]));
  // The transmitted source changes only once the task's result is delivered, and the quality below
  // follows the same rule.
  EXPECT_EQ(f.live().source.target, capture::CaptureTarget::monitor(2));
  auto reconf = run_task(*find_task(c, "reconfigure_video"));
  Command report = f.send(std::move(reconf[0]));
  EXPECT_EQ(f.live().quality, other);
  if (other.key() != quality::builtin_default_preset().key()) EXPECT_TRUE(find_task(report, "report_quality"));
}

TEST(FlowsChanges, ReselectingTheTransmittedSourceWhilePausedSwitches) {
  Live f;
  f.pub->status->paused = PauseReason::Source;
  // Carries the pause into the live state. The selection is untouched, and with no pause
  // ApplyChanges would find nothing to do.
  f.send(msg::LiveTick{});
  Command c = f.send(msg::ApplyChanges{});
  EXPECT_TRUE(find_task(c, "change_source")) << describe(c);
}

TEST(FlowsChanges, PauseAndResume) {
  Live f;
  Command c = f.send(msg::Pause{});
  ASSERT_TRUE(f.live().pause_pending);
  // Resume is refused until the outcome of the pause is known.
  EXPECT_TRUE(f.send(msg::Resume{}).none());
  f.pub->failure = "a transmissão foi encerrada";
  auto out = run_task(*find_task(c, "pause"));
  // The failure also releases pause_pending, without which the Resume below would be refused as
  // well.
  f.send(std::move(out[0]));
  EXPECT_FALSE(f.live().pause_pending);
  EXPECT_EQ(f.live().source_notice, "Não foi possível pausar: a transmissão foi encerrada");
  out = run_task(*find_task(f.send(msg::Resume{}), "resume"));
  f.send(std::move(out[0]));
  EXPECT_EQ(f.live().source_notice, "Não foi possível continuar: a transmissão foi encerrada");
  // Both attempts reached the publication, true for pause and false for resume, even though each
  // one failed.
  EXPECT_EQ(f.pub->pauses, (std::vector<bool>{true, false}));
}

TEST(FlowsChanges, QualityReportedOnlyWhenTheKeyChanged) {
  Live f;
  auto same_key = f.live().quality;
  // The same key with 500,000 more bitrate is enough to reconfigure the video, but the backend is
  // told only about a new key.
  same_key.max_bitrate += 500'000;
  f.send(msg::SelectQuality{same_key});
  Command c = f.send(msg::ApplyChanges{});
  auto out = run_task(*find_task(c, "reconfigure_video"));
  EXPECT_FALSE(find_task(f.send(std::move(out[0])), "report_quality"));
}

}  // namespace
}  // namespace dc::control::testing
