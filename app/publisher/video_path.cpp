// The video paths: the GPU probe, the two path starters and the video track "tela".
#include "app/p2p/direct_connections.h"
#include "app/publisher/cpu_video.h"
#include "app/publisher/publisher.h"
#include "app/publisher/room_sources.h"
#include "base/log.h"
#include "encoder/windows.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/video_source.h"

#include <system_error>

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";

// Joins a thread handle on the blocking pool; what it hands back and any failure are ignored.
awaitable<void> join_on_pool(VideoThread thread) {
  auto join = [t = std::move(thread)]() mutable { (void)t.join(); };
  try {
    co_await blocking(std::move(join));
  } catch (...) {
  }
}

}  // namespace

// Opens a real encoder with the given settings just to describe it, so success means these
// settings were accepted. Without an index the choice is left to the encoder module, and the index
// reported is that of the encoder which opened; the GPU start passes it on to its thread.
encoder::Result<GpuEncoderInfo> probe_gpu_encoder(const encoder::EncoderConfig& config, std::optional<uint64_t> index) {
  std::optional<size_t> candidate;
  if (index) candidate = static_cast<size_t>(*index);
  auto opened = encoder::HardwareEncoder::open(config, candidate);
  if (!opened) return opened.error();
  GpuEncoderInfo info;
  info.name = opened.value()->friendly_name();
  info.vendor = opened.value()->vendor();
  info.adapter = opened.value()->adapter_name();
  info.index = opened.value()->index();
  return info;
}

std::string gpu_label(const GpuEncoderInfo& info) {
  // The adapter name is preferred; the encoder's own name stands in when it is empty.
  return "placa de vídeo (" + (info.adapter.empty() ? info.name : info.adapter) + ")";
}

livekit::TrackPublishOptions video_publish_options(const VideoSettings& settings, const p2p::DirectConnections* direct) {
  livekit::TrackPublishOptions o;
  // The codec and backend must match the kind of source made in publish_video: the GPU path feeds
  // units that are already encoded, the other two hand over raw pictures for the room's library to
  // encode.
  switch (settings.path) {
    case VideoPath::Vp8Software:
      o.video_codec = livekit::VideoCodec::VP8;
      o.encoder_backend = livekit::EncoderBackend::Automatic;
      break;
    case VideoPath::H264Software:
      o.video_codec = livekit::VideoCodec::H264;
      o.encoder_backend = livekit::EncoderBackend::Software;
      break;
    case VideoPath::H264Gpu:
      o.video_codec = livekit::VideoCodec::H264;
      o.encoder_backend = livekit::EncoderBackend::PreEncoded;
      break;
  }
  // The server's share is given in thousandths, so 8000000 bit/s at a ratio of 600 gives 4800000.
  // The product is taken in 128 bits because it could overflow 64 before the division. Without
  // direct connections the full rate applies.
  const uint64_t max_bitrate =
      direct ? static_cast<uint64_t>(static_cast<unsigned __int128>(settings.bitrate) * direct->server_ratio_permille.load() / 1000)
             : settings.bitrate;
  o.video_encoding = livekit::VideoEncoding{max_bitrate, static_cast<double>(settings.fps)};
  o.audio_encoding.reset();
  o.simulcast = false;
  o.source = livekit::TrackSource::ScreenShare;
  return o;
}

awaitable<PublishStatus> publish_video_track(livekit::TrackPublishOptions options, Shared pub, VideoSource source) {
  std::shared_ptr<livekit::LocalTrack> track =
      std::visit([](const auto& s) { return livekit::LocalVideoTrack::create("tela", s); }, source);
  auto published = co_await pub->room->local_participant().publish_track(track, options);
  if (!published) co_return PublishError::publish(published.error());
  log::info(kTarget, "trilha de vídeo publicada no LiveKit");
  // The track is stored before the flag is raised, so whoever sees the flag set can find the
  // track. A failed publication changes neither.
  pub->video_track->set(published.value());
  pub->video_published->store(true);
  co_return std::nullopt;
}

awaitable<PublishResult<VideoSource>> publish_video(VideoSettings settings, Shared pub, std::string label) {
  auto factory = rtc::Factory::get();
  VideoSource source;
  if (settings.path == VideoPath::H264Gpu) {
    source = rtc::EncodedVideoSource::create(*factory, settings.width, settings.height);
  } else {
    source = rtc::NativeVideoSource::create(*factory, settings.width, settings.height, true);
  }
  auto options = video_publish_options(settings, pub->direct.get());
  log::info(kTarget, "trilha de vídeo pronta ({}x{}, até {} fps, {} kbps): {}, {}", settings.width, settings.height,
            settings.fps, settings.bitrate / 1000, path_name(settings.path), label);
  pub->encoder_label.set(label);
  // Kept before the early return below, so the source and options are on hand even when the track
  // is not published yet.
  pub->video_publish_args.set(VideoPublishArgs{source, options});
  // With direct connections and nobody on the server, the track stays unpublished. The source is
  // still returned as a success, so the video thread starts and can serve the direct viewers.
  if (pub->direct && !pub->direct->someone_on_server.load()) co_return source;
  auto status = co_await publish_video_track(options, pub, source);
  if (status) co_return *status;
  co_return source;
}

awaitable<void> unpublish_video(Shared pub) {
  // Lowered before the track is taken, the reverse of publishing. Taking the track also empties
  // its slot, so a second call finds nothing and returns.
  pub->video_published->store(false);
  auto track = pub->video_track->take();
  if (!track) co_return;
  auto status = co_await pub->room->local_participant().unpublish_track(track->sid);
  if (status) log::warn(kTarget, "ao tirar a trilha de vídeo: {}", *status);
}

// Starts the GPU path: publishes or prepares the track, starts the encoder thread, installs its
// handle and leaves a task waiting for its failure. The settings must name the GPU path, since the
// source is read back as the encoded kind and any other kind would throw.
awaitable<PublishStatus> start_gpu_video(VideoHandoff inputs, GpuEncoderInfo info, VideoSettings settings, Shared pub) {
  // 1. Label.
  const std::string label = gpu_label(info);
  // 2. The direct viewers share this encoder.
  if (pub->direct) {
    pub->direct->set_send_cap(settings.bitrate);
    // The exchange returns the previous value, so the message appears only when the shared encoder
    // becomes available, not on each restart.
    if (!pub->direct->shared_encoder.exchange(true)) log::info("app::p2p", "codificador compartilhado disponível");
  }
  // 3. The track.
  auto published = co_await publish_video(settings, pub, label);
  if (!published) co_return published.error();
  auto source = std::get<std::shared_ptr<rtc::EncodedVideoSource>>(published.value());
  // 4./5. The failure channel and the thread.
  std::promise<GpuFailure> failure;
  // Shared because a future can only be moved, while the task's factory below is stored in a
  // std::function, which needs copyable captures.
  auto failure_future = std::make_shared<std::future<GpuFailure>>(failure.get_future());
  GpuVideoStart s;
  s.frames = std::move(inputs.frames);
  s.pending = std::move(inputs.last_frame);
  s.source = std::make_shared<RoomEncodedSource>(source);
  s.counters = pub->frame_counters;
  s.settings.min_qp = settings.min_qp;
  s.settings.max_qp = settings.max_qp;
  s.settings.encoder_index = static_cast<size_t>(info.index);
  // The thread gets the maximum size, whereas the track's source was created with the plain width
  // and height.
  s.settings.width = settings.max_width;
  s.settings.height = settings.max_height;
  s.settings.fps = settings.fps;
  s.settings.bitrate = static_cast<uint32_t>(settings.bitrate);
  // The promise now belongs to the thread's inputs. If it is destroyed without a message, the
  // waiting task gets a broken promise and ends quietly.
  s.fall_back = std::move(failure);
  s.stop = pub->video_stop;
  s.preview = pub->preview_slot;
  s.last_frame = pub->last_frame;
  s.zero_copy = pub->gpu_frames;
  s.video_published = pub->video_published;
  s.direct = pub->direct;
  std::promise<std::optional<HandOver>> result;
  auto result_future = result.get_future();
  std::thread thread;
  std::string refused;
  // A thread that the system refuses to start throws and leaves the handle not joinable, which is
  // what the check below relies on.
  try {
    thread = start_gpu_video_thread(std::move(s), std::move(result));
  } catch (const std::system_error& e) {
    refused = e.what();
  }
  if (!thread.joinable()) co_return PublishError::video_capture(refused);
  // 6. The handle; an older one is let go without waiting.
  auto [old, stopped] = install_video_thread(*pub, VideoThread(std::move(thread), std::move(result_future)));
  // A stop came before the thread could be installed. It is joined off the executor, and the start
  // reports no error because stopping was intended.
  if (stopped) {
    co_await join_on_pool(std::move(*old));
    co_return std::nullopt;
  }
  old.reset();
  // 7. The fall-back task.
  auto make = [settings, pub, failure_future](AbortFlag aborted) {
    return fall_back_to_cpu(settings, pub, failure_future, std::move(aborted));
  };
  add_task(*pub, Task::spawn(pub->executor, "fall_back_to_cpu", make));
  co_return std::nullopt;
}

awaitable<PublishStatus> start_cpu_video(VideoHandoff inputs, VideoSettings settings, Shared pub, std::string label) {
  // 1. No shared encoder on this path.
  if (pub->direct && pub->direct->shared_encoder.exchange(false))
    log::info("app::p2p", "sem codificador compartilhado (vídeo pelo processador); convidados vão para o servidor");
  // 2. The track.
  auto published = co_await publish_video(settings, pub, label);
  if (!published) co_return published.error();
  // Throws if the settings name the GPU path, so callers must have chosen a software path first.
  auto source = std::get<std::shared_ptr<rtc::NativeVideoSource>>(published.value());
  // 3. The thread.
  CpuVideoStart s;
  s.frames = std::move(inputs.frames);
  s.pending = std::move(inputs.last_frame);
  s.source = std::make_shared<RoomNativeSource>(source);
  s.counters = pub->frame_counters;
  s.width = settings.max_width;
  s.height = settings.max_height;
  s.stop = pub->video_stop;
  s.preview = pub->preview_slot;
  s.last_frame = pub->last_frame;
  s.zero_copy = pub->gpu_frames;
  std::promise<std::optional<HandOver>> result;
  auto result_future = result.get_future();
  std::thread thread;
  std::string refused;
  try {
    thread = start_cpu_video_thread(std::move(s), std::move(result));
  } catch (const std::system_error& e) {
    refused = e.what();
  }
  if (!thread.joinable()) co_return PublishError::video_capture(refused);
  // 4. The handle; an older thread is waited for.
  auto [old, stopped] = install_video_thread(*pub, VideoThread(std::move(thread), std::move(result_future)));
  // Joined whether or not a stop came in, unlike on the GPU path. After a GPU failure this is
  // where the failed thread is collected.
  if (old) co_await join_on_pool(std::move(*old));
  co_return std::nullopt;
}

awaitable<void> fall_back_to_cpu(VideoSettings gpu_settings, Shared pub, std::shared_ptr<std::future<GpuFailure>> failure,
                                 AbortFlag aborted) {
  // 1. Wait for the GPU thread's message; a closed channel ends the task quietly.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A standard future cannot be awaited, and blocking on it would hold an executor thread. It is
  // polled every 50 ms instead, with the abort flag checked on each round.
  while (failure->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (aborted->load()) co_return;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::optional<GpuFailure> failed;
  try {
    // The message can be fetched only once. A broken promise means the thread ended without
    // reporting a failure, so there is nothing to replace.
    failed.emplace(failure->get());
  } catch (const std::future_error&) {
    co_return;
  }
  if (aborted->load()) co_return;
  // 2. Serialised with every other change of the running video.
  auto guard = co_await pub->operation_lock.lock();
  // 3./4.
  log::warn(kTarget, "a placa de vídeo falhou ({}); trocando para H.264 por software", failed->reason);
  pub->gpu_failed = true;
  // 5.
  co_await unpublish_video(pub);
  // 6. The new settings.
  VideoSettings next;
  {
    // Held over both the read and the write, so no change to the video state can fall between
    // them.
    std::lock_guard lock(pub->video.mu);
    auto& current = pub->video.value;
    // The state's settings win over those captured at the start, which may be out of date by now.
    // The size then comes from the frames the failed thread was handling.
    next = current ? current->settings : gpu_settings;
    next.width = failed->handoff.width;
    next.height = failed->handoff.height;
    next.path = VideoPath::H264Software;
    // The path originally asked for is carried over, so the state still tells the request apart
    // from the software path now in use.
    const VideoPath requested = current ? current->requested : VideoPath::H264Gpu;
    current = VideoState{std::nullopt, next, requested};
  }
  // 7. The processor path on the same frame channel; the old GPU thread is waited for by the start.
  VideoHandoff inputs;
  // The receiving end moves to the new thread, so the capture goes on sending into the same queue
  // and need not restart. The last frame gives the new thread a picture to begin with.
  inputs.frames = std::move(failed->handoff.frames);
  inputs.last_frame = std::move(failed->handoff.last_frame);
  inputs.width = next.width;
  inputs.height = next.height;
  failed.reset();
  const std::string label = "processador (a placa de vídeo falhou)";
  // Publishes a new track, since the old one was withdrawn above. An error can only be logged, as
  // nobody waits for this task's result.
  auto status = co_await start_cpu_video(std::move(inputs), next, pub, label);
  // 8.
  if (status) log::error(kTarget, "não foi possível continuar pela CPU: {}", status->display());
  // 9.
}

}  // namespace dc::publisher
