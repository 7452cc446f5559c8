/*
 * Adapts the publisher and the direct-connection manager to the control ports, translating enums,
 * settings and status between the two sides. LivePublisher can create a DirectPort for a stream
 * and later hand its manager to the publication it starts; LiveStopper stops that publication.
 * Both recover the concrete adapter with dynamic_cast, so these classes have to stay visible to
 * each other here. Asynchronous operations go through block_on and hold the calling thread, except
 * the manager's monitor, which runs detached.
 */
#include "app/control/adapters/publication_port.h"

#include "app/control/adapters/system_ports.h"
#include "app/p2p/direct_connections.h"
#include "app/p2p/signals.h"
#include "app/publisher/live.h"
#include "app/publisher/publisher.h"

namespace dc::control {
namespace {

// `manager` is public so that LivePublisher::start can take it out of the port and share it with
// the publication.
class DirectPort : public DirectConnections {
 public:
  DirectPort(p2p::Manager m, asio::any_io_executor io) : manager(std::move(m)), io_(std::move(io)) {}
  void shutdown() override { p2p::shutdown(*manager); }
  // The share is in thousandths: 250 means 25%. It is stored as given, with no clamping.
  void set_server_share(std::uint64_t permille) override { manager->server_ratio_permille.store(permille); }
  bool sync_requests(const std::vector<backend::JoinRequest>& r) override { return p2p::sync_requests(*manager, r); }
  void handle_signal(const std::string& request_id, const nlohmann::json& data) override {
    backend::Signal s{request_id, data};
    block_on(io_, p2p::handle_signal(manager, std::move(s)));
  }
  p2p::Manager manager;

 private:
  asio::any_io_executor io_;
};

publisher::VideoPath path_of(VideoPath p) {
  switch (p) {
    case VideoPath::Vp8Software: return publisher::VideoPath::Vp8Software;
    case VideoPath::H264Software: return publisher::VideoPath::H264Software;
    case VideoPath::H264Gpu: return publisher::VideoPath::H264Gpu;
  }
  // Reached by a value outside the three enumerators; the switch has no default.
  return publisher::VideoPath::H264Gpu;
}

// An empty optional means "not paused" and stays empty.
std::optional<publisher::PauseReason> reason_of(std::optional<PauseReason> r) {
  if (!r) return std::nullopt;
  return *r == PauseReason::Host ? publisher::PauseReason::Host : publisher::PauseReason::Source;
}

class LivePublication : public Publication {
 public:
  // slot_ reads the member `publication`, as `p` has already been moved from. This relies on
  // `publication` being declared before slot_, because members are initialised in declaration
  // order. The slot adapter is made once, so preview_slot returns the same object on each call.
  LivePublication(publisher::Publication p, asio::any_io_executor io)
      : publication(std::move(p)), io_(std::move(io)),
        slot_(std::make_shared<PreviewSlotPort>(publication.state()->preview_slot)) {}

  std::optional<PublisherStatus> guests() const override {
    auto s = publication.guests();
    PublisherStatus out;
    for (auto& g : s.guests) out.guests.push_back(Guest{g.identity, g.name});
    using K = publisher::ConnectionStatus::Kind;
    // Any kind other than Connected and Reconnecting is reported as Disconnected.
    out.room.kind = s.connection.kind == K::Connected      ? RoomState::Kind::Connected
                    : s.connection.kind == K::Reconnecting ? RoomState::Kind::Reconnecting
                                                           : RoomState::Kind::Disconnected;
    out.room.reason = s.connection.reason;
    if (s.paused) out.paused = *s.paused == publisher::PauseReason::Host ? PauseReason::Host : PauseReason::Source;
    out.gpu_failed = s.gpu_failed;
    out.overloaded = s.overloaded;
    out.dropped_fps = s.held_back_rate;
    out.audio_notice = s.audio_notice;
    return out;
  }
  TransmittedSource source() const override {
    auto [target, audio] = publication.source();
    return TransmittedSource{target, audio};
  }
  std::shared_ptr<FrameSlot> preview_slot() const override { return slot_; }
  std::optional<StillFrame> video_state() const override {
    auto f = publication.video_state();
    if (!f) return std::nullopt;
    // The pixels are moved into a shared immutable buffer, so copies of the StillFrame share one
    // allocation.
    return StillFrame{std::make_shared<const std::vector<std::uint8_t>>(std::move(f->data)), f->width, f->height};
  }
  std::optional<std::string> switch_source(capture::CaptureTarget t, capture::AudioSource a) override {
    auto r = block_on(io_, publisher::switch_source(publication.state(), t, a));
    // Here a filled result is the error, the reverse of the backend's Result, where true means
    // success. The same holds for reconfigure_video and set_paused.
    if (r) return r->text();
    return std::nullopt;
  }
  std::optional<std::string> reconfigure_video(const quality::Quality& q, bool vp8, bool gpu) override {
    auto r = block_on(io_, publisher::reconfigure_video(publication.state(), q, std::nullopt, path_of(video_path_for(vp8, gpu))));
    if (r) return r->text();
    return std::nullopt;
  }
  std::optional<std::string> set_paused(PauseReason reason, bool on) override {
    // Resuming passes no reason at all, whatever `reason` says.
    auto r = block_on(io_, publisher::set_paused(publication.state(), on ? reason_of(reason) : std::nullopt));
    if (r) return r->text();
    return std::nullopt;
  }
  publisher::Publication publication;

 private:
  asio::any_io_executor io_;
  std::shared_ptr<PreviewSlotPort> slot_;
};

}  // namespace

// Translates the settings, starts the publication and waits for it; the string alternative carries
// the failure text.
std::variant<std::shared_ptr<Publication>, std::string> LivePublisher::start(const PublishSettings& s,
                                                                             std::optional<StillFrame> still,
                                                                             const std::string& url,
                                                                             const std::string& token,
                                                                             std::shared_ptr<DirectConnections> direct) {
  publisher::PublishSettings p;
  p.target = s.target;
  p.audio = s.audio;
  p.min_qp = s.min_qp;
  p.max_qp = s.max_qp;
  p.max_width = s.width;
  p.max_height = s.height;
  p.bitrate = s.max_bitrate;
  p.fps = s.fps;
  p.path = path_of(s.video_path);
  p.pause = reason_of(s.paused);
  p.pattern = s.test_pattern;
  std::optional<capture::CapturedFrame> frame;
  // A still without pixels is treated as no still. The pixels are copied because the shared buffer
  // is immutable and may have other holders.
  if (still && still->pixels) {
    capture::CapturedFrame f;
    f.data = *still->pixels;
    f.width = still->width;
    f.height = still->height;
    // Rows are taken as tightly packed with 4 bytes a pixel, so a width of 1280 gives a stride of
    // 5120.
    f.stride = still->width * 4;
    frame = std::move(f);
  }
  std::shared_ptr<p2p::DirectConnections> manager;
  // A null `direct`, or one of another type, leaves `manager` empty, and the publication starts
  // without direct connections.
  if (auto* port = dynamic_cast<DirectPort*>(direct.get())) manager = port->manager;
  using Out = std::variant<std::shared_ptr<Publication>, std::string>;
  auto io = io_;
  // Capturing by reference works because block_on holds this frame, and the lambda itself, until
  // the coroutine ends. Run detached, it would be left with dangling references.
  return block_on(io_, [&]() -> awaitable<Out> {
    auto started = co_await publisher::start(p, std::move(frame), url, token, manager);
    if (!started) co_return Out{started.error().display()};
    co_return Out{std::shared_ptr<Publication>(std::make_shared<LivePublication>(std::move(started.value()), io))};
  }());
}

// Returns null when no manager was started, a value that `start` accepts as `direct`.
std::shared_ptr<DirectConnections> LivePublisher::start_direct(const backend::StreamInfo& stream,
                                                               const quality::Quality& preset, std::uint32_t pct) {
  auto manager = p2p::start(config_, stream, preset, pct);
  if (!manager) return nullptr;
  // Has to come before the move below, or the monitor would receive an empty pointer.
  asio::co_spawn(io_, p2p::monitor(manager), asio::detached);
  return std::make_shared<DirectPort>(std::move(manager), io_);
}

void LiveStopper::stop(const std::shared_ptr<Publication>& publication) {
  auto* live = dynamic_cast<LivePublication*>(publication.get());
  // A null publication, or one not made by LivePublisher, is ignored.
  if (!live) return;
  block_on(io_, publisher::stop(live->publication));
}

}  // namespace dc::control
