// Fakes of the update logic's collaborators and a signed-in, idle application to start from.
#pragma once

#include "app/control/command.h"
#include "app/control/post_step.h"
#include "app/control/subscriptions.h"
#include "app/control/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dc::control::testing {

// Provides in-memory fakes for the interfaces the update logic calls, and a Fixture that wires
// most of them into an App. The fakes record their calls in public counters and vectors and answer
// with results that a test sets beforehand. A test passes a message to Fixture::send, inspects the
// returned Command, runs a task of it with run_task on its own thread, and sends the collected
// messages back in. The Fixture constructor already delivers one source listing and lets the
// transitions settle, so a test starts from rest.
class FakeSlot : public FrameSlot {
 public:
  bool wanted() const override { return wanted_; }
  void set_wanted(bool on) override { wanted_ = on; }
  void set_turned_on() override { turned_on_ = true; }
  // Yields nothing when the slot is empty or the caller already has this generation. The test is
  // for equality, not order: after two puts, latest(1) returns generation 2 and latest(2) returns
  // nothing.
  std::optional<SlotFrame> latest(std::uint64_t last) const override {
    if (!frame_ || frame_->generation == last) return std::nullopt;
    return frame_;
  }
  // The generation counter is kept, so a frame put after a clear gets a new number and a reader
  // can't take it for one it has already seen.
  void clear() override {
    frame_.reset();
    ++clears_;
  }
  // Stores a uniform frame of four bytes per pixel, so 64×36 gives 9216 bytes. The counter is
  // raised before use: the first frame is generation 1, which a reader starting from 0 sees as
  // new.
  void put(std::uint32_t w, std::uint32_t h) {
    SlotFrame f;
    f.rgba = std::make_shared<std::vector<std::uint8_t>>(4u * w * h, 0x80);
    f.generation = ++generation_;
    f.width = w;
    f.height = h;
    frame_ = f;
  }
  bool wanted_ = false;
  bool turned_on_ = false;
  int clears_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<SlotFrame> frame_;
};

class FakeFiles : public Files {
 public:
  void save_settings(const settings::Settings& s) override { settings_saves.push_back(s); }
  void save_session(const backend::Session& s) override { sessions.push_back(s); }
  void clear_session() override { ++clears; }
  std::vector<settings::Settings> settings_saves;
  std::vector<backend::Session> sessions;
  int clears = 0;
};

// A capture whose destruction is counted (and may be slow, as a real join is).
struct CaptureCounter {
  // Atomic because a capture may be created on one thread and destroyed on another while the test
  // reads the counts.
  std::atomic<int> started{0};
  std::atomic<int> destroyed{0};
};
class FakeCapture : public PreviewCapture {
 public:
  // The counter is shared, not owned, so a test can still read the destroyed count after the
  // capture itself is gone.
  explicit FakeCapture(std::shared_ptr<CaptureCounter> c) : counter_(std::move(c)) { counter_->started++; }
  ~FakeCapture() override { counter_->destroyed++; }

 private:
  std::shared_ptr<CaptureCounter> counter_;
};

class FakePreviews : public PreviewCaptures {
 public:
  // The target is recorded before the failure check, so refused starts appear in the list too. The
  // sizes and the slot are ignored: a capture started here delivers no frames, and a test puts
  // them into the slot by itself.
  std::variant<std::unique_ptr<PreviewCapture>, std::string> start(capture::CaptureTarget target, std::uint32_t,
                                                                     std::uint32_t,
                                                                     std::shared_ptr<std::atomic<std::uint32_t>>,
                                                                     std::shared_ptr<FrameSlot>) override {
    std::lock_guard lock(mu);
    targets.push_back(target);
    if (fail) return std::string("não encontrado: janela");
    return std::unique_ptr<PreviewCapture>(std::make_unique<FakeCapture>(counter));
  }
  std::mutex mu;
  std::vector<capture::CaptureTarget> targets;
  bool fail = false;
  // Handed to every capture started here, so the counts are totals over all of them.
  std::shared_ptr<CaptureCounter> counter = std::make_shared<CaptureCounter>();
};

class FakeSources : public SourceQueries {
 public:
  bool is_minimized(capture::WindowHandle w) const override { return minimized.count(w) > 0; }
  void bring_to_front(capture::WindowHandle w) override { raised.push_back(w); }
  std::set<capture::WindowHandle> minimized;
  std::vector<capture::WindowHandle> raised;
};

// Every character is 10 px wide at size 13, 11 px in semibold.
class FakeText : public TextMeasure {
 public:
  // Width is proportional to the length of the text: "Ana" measures 30 px, or 33 in semibold. A
  // size other than 13 fails the running test but still returns a width.
  float width(std::string_view text, float size, bool semibold) const override {
    EXPECT_EQ(size, 13.f);
    return static_cast<float>(text.size()) * (semibold ? 11.f : 10.f);
  }
};

class FakeVignette : public VignetteFrames {
 public:
  std::optional<Position> frame_at(const VignettePlayback&) const override { return position; }
  // With render off the returned function is empty, which tells the caller that there is nothing
  // to run. With it on, the function makes a 1×1 image without pixels, and the image id is drawn
  // when the function runs, not when the frame is requested.
  std::function<std::optional<Image>()> request_frame(VignettePlayback&) override {
    if (!render) return {};
    return [] { return std::optional<Image>(Image{nullptr, 1, 1, next_image_id()}); };
  }
  std::optional<Position> position;
  bool render = false;
};

class FakeBackend : public Backend {
 public:
  // The id is recorded whether or not a failure is set; an empty end_failure stands for success.
  std::optional<std::string> end_stream(const backend::StreamInfo& s) override {
    ended.push_back(s.stream_id);
    return end_failure;
  }
  void revoke_session(const std::string& token) override { revoked.push_back(token); }
  void report_quality(const backend::StreamInfo&, const std::string& key) override { reported.push_back(key); }
  void open_browser(const std::string& url) override { opened.push_back(url); }
  // Token and key are joined by a space into one entry, so a test compares a call with a single
  // string.
  std::variant<backend::StreamInfo, BackendFailure> create_stream(const std::string& token,
                                                                  const std::string& key) override {
    created.push_back(token + " " + key);
    return create_result;
  }
  std::variant<backend::HostToken, BackendFailure> renew_token(const backend::StreamInfo& s) override {
    renewed.push_back(s.host_key);
    return renew_result;
  }
  std::optional<std::string> request_action(const backend::StreamInfo& s, const std::string& id,
                                            const std::string& action) override {
    actions.push_back(s.host_key + " " + id + " " + action);
    return action_failure;
  }
  std::variant<backend::Account, AccountUnauthorized, std::string> fetch_account(const std::string&) override {
    return account_result;
  }
  std::vector<std::string> ended, revoked, reported, opened, created, renewed, actions;
  std::optional<std::string> end_failure, action_failure;
  // Creating a stream and renewing a token succeed unless a test sets otherwise, whereas the
  // account result below starts out as an error text.
  std::variant<backend::StreamInfo, BackendFailure> create_result =
      backend::StreamInfo{"s-9", "hk-9", "https://x/c/9", "ws://lk", "lk-token", false, {}};
  std::variant<backend::HostToken, BackendFailure> renew_result = backend::HostToken{"ws://lk2", "lk-token-2"};
  std::variant<backend::Account, AccountUnauthorized, std::string> account_result = std::string("fora do ar");
};

class FakeLister : public SourceLister {
 public:
  // Returns a copy of the current lists, so a change a test makes to them shows up at the next
  // listing and leaves earlier results alone.
  SourceLists list() override { return lists; }
  SourceLists lists;
};

class FakePublication : public Publication {
 public:
  std::optional<PublisherStatus> guests() const override { return status; }
  TransmittedSource source() const override { return transmitted; }
  std::shared_ptr<FrameSlot> preview_slot() const override { return slot; }
  std::optional<StillFrame> video_state() const override { return still; }
  // Counts the attempt even when it fails, but the transmitted source changes only on success, so
  // source() keeps naming the old one after a failure.
  std::optional<std::string> switch_source(capture::CaptureTarget t, capture::AudioSource a) override {
    switches++;
    if (!failure) transmitted = TransmittedSource{t, a};
    return failure;
  }
  std::optional<std::string> reconfigure_video(const quality::Quality&, bool, bool) override {
    reconfigures++;
    return failure;
  }
  // The reason is dropped; a test sees just the sequence of on and off requests.
  std::optional<std::string> set_paused(PauseReason, bool on) override {
    pauses.push_back(on);
    return failure;
  }
  void follow_server_presence() override { follows++; }
  // Shared by switch_source, reconfigure_video and set_paused: once set, all three fail with this
  // text until it is reset.
  std::optional<std::string> failure;
  std::optional<StillFrame> still;
  int switches = 0, reconfigures = 0, follows = 0;
  std::vector<bool> pauses;
  // Starts as a default status rather than as none, so guests() has an answer from the beginning;
  // reset it to act out a publication with no status.
  std::optional<PublisherStatus> status = PublisherStatus{};
  TransmittedSource transmitted;
  std::shared_ptr<FakeSlot> slot = std::make_shared<FakeSlot>();
};

class FakeDirect : public DirectConnections {
 public:
  void shutdown() override { ++shutdowns; }
  void set_server_share(std::uint64_t v) override { share = v; }
  // The answer is whatever the test set in presence_changed; it isn't worked out from the
  // requests.
  bool sync_requests(const std::vector<backend::JoinRequest>& r) override {
    synced.push_back(r);
    return presence_changed;
  }
  void handle_signal(const std::string& id, const nlohmann::json&) override { signals.push_back(id); }
  int shutdowns = 0;
  std::uint64_t share = 0;
  bool presence_changed = false;
  std::vector<std::vector<backend::JoinRequest>> synced;
  std::vector<std::string> signals;
};

// Starts fake publications; records the order of events in `log` (shared with the backend fake's calls).
class FakePublisher : public Publisher {
 public:
  // The start is recorded before the failure check, so failed starts are listed as well. On
  // success the new publication takes its source from the settings and is also kept in made, which
  // lets a test drive it afterwards.
  std::variant<std::shared_ptr<Publication>, std::string> start(const PublishSettings& settings,
                                                                std::optional<StillFrame> still, const std::string& url,
                                                                const std::string& token,
                                                                std::shared_ptr<DirectConnections> d) override {
    starts.push_back(Start{settings, still.has_value(), url, token, d != nullptr});
    if (fail) return *fail;
    auto pub = std::make_shared<FakePublication>();
    pub->transmitted.target = settings.target;
    pub->transmitted.audio = settings.audio;
    made.push_back(pub);
    return std::shared_ptr<Publication>(pub);
  }
  // The percentage is stored even when the stream isn't p2p and the result is null. Otherwise the
  // same FakeDirect is returned for every stream, so its counters add up across starts.
  std::shared_ptr<DirectConnections> start_direct(const backend::StreamInfo& stream, const quality::Quality&,
                                                  std::uint32_t pct) override {
    direct_pct = pct;
    if (!stream.p2p) return nullptr;
    return direct;
  }
  // The arguments of one start. For the still picture and the direct connections it notes only
  // whether they were given, so it keeps neither alive.
  struct Start {
    PublishSettings settings;
    bool still = false;
    std::string url, token;
    bool direct = false;
  };
  std::vector<Start> starts;
  std::vector<std::shared_ptr<FakePublication>> made;
  std::optional<std::string> fail;
  std::shared_ptr<FakeDirect> direct = std::make_shared<FakeDirect>();
  std::uint32_t direct_pct = 0;
};

// Stops publications; may hold every stop until released.
class FakeStopper : public PublicationStopper {
 public:
  // Records the publication before waiting, so list() shows a stop that is still held. The wait
  // gives up the mutex, which lets release() and list() get in meanwhile. With hold set this
  // blocks its thread, so release() has to come from another one.
  void stop(const std::shared_ptr<Publication>& p) override {
    std::unique_lock lock(mu);
    stopped.push_back(p.get());
    cv.wait(lock, [&] { return !hold; });
  }
  // Hold stays off afterwards, so later stops pass straight through until a test sets it again.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns a copy made under the lock, since a stop may be adding to the list on another thread.
  // The pointers don't own anything: compare them, but don't dereference them after the
  // publication may be gone.
  std::vector<const Publication*> list() {
    std::lock_guard lock(mu);
    return stopped;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<const Publication*> stopped;
};

inline SourceRow screen_row(std::uint32_t id, std::string title) {
  return SourceRow{std::nullopt, std::move(title), "1920×1080", capture::CaptureTarget::monitor(id)};
}
inline SourceRow window_row(capture::WindowHandle h, std::string title) {
  return SourceRow{std::nullopt, std::move(title), "editor", capture::CaptureTarget::window(h)};
}

// Runs a task on the calling thread and collects what it emits.
class CollectingContext : public TaskContext {
 public:
  void send(Message m) override { messages.push_back(std::move(m)); }
  // A task that asks is told to carry on, so run_task doesn't cover cancellation.
  bool cancelled() const override { return false; }
  std::vector<Message> messages;
};
inline std::vector<Message> run_task(const Task& t) {
  CollectingContext ctx;
  t.run(ctx);
  // The explicit move is needed: a member of a local object isn't moved implicitly on return, so
  // the messages would be copied.
  return std::move(ctx.messages);
}
// The single task of a command with this label (fails the test when absent).
inline const Task* find_task(const Command& c, const std::string& label) {
  // The first task with the label wins. No match gives null, so a test that dereferences the
  // result directly relies on the task being there.
  for (const Task* t : tasks_of(c))
    if (t->label == label) return t;
  return nullptr;
}

// A signed-in idle application with a focused main window and two screens and two windows listed.
struct Fixture {
  // Behind the real clock, so that a state handed to the shell (system clock) is at rest.
  FakeClock clock{std::chrono::steady_clock::now() - std::chrono::minutes(1)};
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakePreviews> previews = std::make_shared<FakePreviews>();
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
  std::shared_ptr<FakeVignette> vignette = std::make_shared<FakeVignette>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  std::shared_ptr<FakeSlot> slot = std::make_shared<FakeSlot>();
  // Declared after the clock and so destroyed before it, because the App holds a plain pointer to
  // that clock.
  App app;

  Fixture() {
    // The initialisers follow the member order of Ports, so a port inserted there has to be
    // inserted here too. Three entries stay null, and a test that reaches one of them must fill it
    // first.
    app.ports = Ports{files, previews, sources, nullptr, text, vignette, backend, lister, nullptr, nullptr};
    // Points into this Fixture, so a copied or moved Fixture would leave its App with the clock of
    // the old object.
    app.clock = &clock;
    app.preview_slot = slot;
    app.startup_window = 1000;
    app.update_status.reset();
    app.main_window = 1001;
    app.main_window_focused = true;
    app.session = backend::Session{"token-1", backend::Account{}};
    lister->lists.screens = {screen_row(1, "Tela 1 · principal"), screen_row(2, "Tela 2")};
    lister->lists.windows = {window_row(11, "Editor"), window_row(12, "Navegador")};
    lister->lists.window_sources = {capture::WindowSource{"Editor", 11, "editor", 501},
                                    capture::WindowSource{"Navegador", 12, "navegador", 502}};
    // Goes in as a message, as a finished listing does, so the handler sets whatever it derives
    // from the lists. The App gets its own copy, apart from the one in the lister.
    send(msg::SourcesListed{std::make_shared<SourceLists>(lister->lists)});
    settle();
  }

  // Runs the handler and hands back its Command without carrying it out: no task runs, no window
  // opens and nothing exits unless the test acts on it.
  Command send(Message m) { return update(app, std::move(m)); }
  void advance(Duration d) { clock.advance(d); }
  // Lets every transition come to rest.
  void settle() {
    // The clock moves first, so the animation frame that follows is handled at the later time.
    advance(std::chrono::seconds(2));
    send(msg::AnimationFrame{});
  }

  // Goes Live on a fake publication.
  std::shared_ptr<FakePublication> go_live(capture::CaptureTarget target = capture::CaptureTarget::monitor(1)) {
    // Skips the start task and hands the App a finished outcome. The phase is set to Starting
    // first, as it would be during a real start. The Command returned for BroadcastStarted is
    // dropped, so its tasks don't run.
    auto pub = std::make_shared<FakePublication>();
    pub->transmitted.target = target;
    app.phase = BroadcastPhase::Starting;
    restart_preview(app);  // starting stops the idle preview
    StartOutcome::Started started;
    started.stream.stream_id = "s-1";
    started.stream.host_key = "hk-1";
    started.stream.invite_url = "https://x/c/1";
    started.publication = pub;
    started.direct = direct;
    started.settings.target = target;
    // Quality, codec and GPU use are taken from the App's own choices, so a test begins live with
    // nothing that differs from them.
    started.quality = app.selected_quality;
    started.codec_vp8 = app.codec_vp8;
    started.use_gpu = app.use_gpu;
    send(msg::BroadcastStarted{std::make_shared<StartHolder>(StartOutcome{std::move(started)})});
    return pub;
  }
  std::shared_ptr<FakeDirect> direct = std::make_shared<FakeDirect>();
};

}  // namespace dc::control::testing
