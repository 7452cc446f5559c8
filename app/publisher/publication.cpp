/*
 * Turns the shared `PublicationState` into what the application sees, and guards how tasks and
 * video threads enter it. `Publication::guests` builds a snapshot piece by piece, taking each
 * short lock only for its own part, so the figures may come from slightly different moments.
 * `add_task` and `install_video_thread` check the stop mark under `install_lock`, which closes the
 * gap between that check and the installation. The audio feed and the video thread handle carry
 * their own rules for closing and joining.
 */
#include "app/publisher/publication.h"

#include "app/p2p/direct_connections.h"

#include <QString>

#include <algorithm>

namespace dc::publisher {

const char* path_name(VideoPath path) {
  switch (path) {
    case VideoPath::Vp8Software:
      return "Vp8Software";
    case VideoPath::H264Software:
      return "H264Software";
    case VideoPath::H264Gpu:
      return "H264Gpu";
  }
  // A value outside the enumeration, for instance from a cast, is named as the H.264 software
  // path.
  return "H264Software";
}

const char* pause_value(PauseReason reason) { return reason == PauseReason::Host ? "host" : "source"; }

std::string PublishError::display() const {
  switch (kind_) {
    case Kind::VideoCapture:
      return "falha ao capturar o vídeo: " + text_;
    case Kind::AudioCapture:
      return "falha ao capturar o áudio: " + text_;
    case Kind::Connect:
      return "falha ao conectar no LiveKit: " + text_;
    case Kind::Publish:
      return "falha ao publicar no LiveKit: " + text_;
  }
  return text_;
}

// The future is read only after the thread has ended. `get` leaves it invalid, so a second call
// returns nothing, as does a thread that ended with an exception.
std::optional<HandOver> VideoThread::join() {
  if (thread.joinable()) thread.join();
  if (!result.valid()) return std::nullopt;
  try {
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Copies of a feed share one token, whose destructor closes the channel. A receiver that holds
// only the channel pointer therefore does not keep it open once the last sending end is gone.
struct AudioFeed::Token {
  explicit Token(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  ~Token() { channel->close(); }
  std::shared_ptr<Channel> channel;
};

AudioFeed AudioFeed::make(asio::any_io_executor ex, size_t capacity) {
  AudioFeed f;
  f.channel_ = std::make_shared<Channel>(std::move(ex), capacity);
  f.token_ = std::make_shared<Token>(f.channel_);
  return f;
}

bool AudioFeed::try_send(capture::AudioChunk chunk) const {
  if (!channel_) return false;
  return channel_->try_send(error_code{}, std::move(chunk));
}

namespace {

// Lower-casing goes through `QString` so that accented letters are folded too, which a byte-wise
// conversion of UTF-8 would miss.
std::string lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

}  // namespace

// Names that differ only in case, such as `Ana` and `ana`, tie here and are ordered by identity,
// so the list does not jump between snapshots.
bool guest_before(const GuestEntry& a, const GuestEntry& b) {
  const std::string la = lower(a.name), lb = lower(b.name);
  if (la != lb) return la < lb;  // std::string compares as unsigned bytes
  return a.identity < b.identity;
}

PublicationStatus Publication::guests() const {
  auto& s = *state_;
  PublicationStatus out;
  // 1. Connection.
  const auto state = s.room ? s.room->connection_state() : livekit::ConnectionState::Disconnected;
  // A connection still being set up is shown as connected.
  if (state == livekit::ConnectionState::Connected || state == livekit::ConnectionState::Connecting) {
    out.connection.kind = ConnectionStatus::Kind::Connected;
  } else if (state == livekit::ConnectionState::Reconnecting) {
    out.connection.kind = ConnectionStatus::Kind::Reconnecting;
  } else {
    out.connection.kind = ConnectionStatus::Kind::Disconnected;
    auto reason = s.disconnect_reason ? s.disconnect_reason->get() : std::nullopt;
    out.connection.reason = reason.value_or("desconhecido");
  }
  // 2. Guests in the room.
  if (s.room) {
    for (const auto& [identity, info] : s.room->remote_participants())
      out.guests.push_back(GuestEntry{identity, info.name.empty() ? identity : info.name});
  }
  // 3. Direct guests.
  if (s.direct) {
    for (const auto& [request_id, name] : s.direct->connected_guests()) {
      GuestEntry e{"guest-" + request_id, name};
      if (e.name.empty()) e.name = e.identity;
      // Someone already listed from the room under the same identity is not added again, so the
      // room's entry and name win.
      const bool listed =
          std::any_of(out.guests.begin(), out.guests.end(), [&](const GuestEntry& g) { return g.identity == e.identity; });
      if (!listed) out.guests.push_back(std::move(e));
    }
  }
  // 4. Order.
  std::stable_sort(out.guests.begin(), out.guests.end(), guest_before);
  // 5. Pause and the sound capture's end.
  {
    // One locked section covers both the pause reason and the audio notice, so they describe the
    // same set of captures.
    std::lock_guard lock(s.captures_lock);
    if (s.captures.producer)
      if (auto* p = std::get_if<PausedProducer>(&*s.captures.producer)) out.paused = p->reason;
    if (s.captures.audio && s.captures.audio->is_finished()) out.audio_notice = kAudioEndedNotice;
  }
  // 6. Figures.
  const auto& c = *s.frame_counters;
  out.width = c.width.load();
  out.height = c.height.load();
  // The counters hold tenths as integers: 297 becomes 29.7.
  out.fps = static_cast<float>(c.fps_x10.load()) / 10.0f;
  out.held_back_rate = static_cast<float>(c.held_back_rate_x10.load()) / 10.0f;
  // A stored zero leaves the mean empty instead of showing 0.
  if (const uint32_t qp = c.mean_qp_x10.load()) out.mean_qp = static_cast<float>(qp) / 10.0f;
  // 7. Encoder label, with the codec of the published track.
  std::string mime;
  if (s.video_track)
    if (auto track = s.video_track->get()) mime = track->mime_type;
  // With `video/H264` as the track's type the label becomes `H264 · ` and this description;
  // without a track it is the description alone.
  const std::string description = s.encoder_label.get();
  while (mime.rfind("video/", 0) == 0) mime.erase(0, 6);
  out.encoder_label = mime.empty() ? description : mime + " \u00B7 " + description;
  // 8. Flags.
  out.gpu_failed = s.gpu_failed.load();
  out.overloaded = s.overloaded && s.overloaded->load();
  return out;
}

std::optional<capture::CapturedFrame> Publication::video_state() const {
  auto& s = *state_;
  {
    // The scope ends before the frame is copied, so this lock and the frame slot's lock are not
    // held together.
    std::lock_guard lock(s.captures_lock);
    if (!s.captures.producer || !std::holds_alternative<PausedProducer>(*s.captures.producer)) return std::nullopt;
  }
  return s.last_frame ? s.last_frame->copy() : std::nullopt;
}

void add_task(PublicationState& state, Task task) {
  {
    std::lock_guard install(state.install_lock);
    if (!state.stopped) {
      std::lock_guard lock(state.tasks_lock);
      state.tasks.push_back(std::move(task));
      return;
    }
  }
  // Reached only when already stopped; the abort runs after `install_lock` has been released.
  task.abort();
}

std::pair<std::optional<VideoThread>, bool> install_video_thread(PublicationState& state, VideoThread thread) {
  std::lock_guard install(state.install_lock);
  if (state.stopped) return {std::optional<VideoThread>(std::move(thread)), true};
  std::lock_guard lock(state.video_thread_lock);
  // The old handle goes back to the caller, who must join it if its result or its end matters,
  // since dropping it detaches the thread. What stays behind is a moved-from handle, so the
  // assignment below has no thread to detach.
  std::optional<VideoThread> old = std::move(state.video_thread);
  state.video_thread = std::move(thread);
  return {std::move(old), false};
}

}  // namespace dc::publisher
