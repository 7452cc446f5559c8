// Starting a publication: producer, first frame, room, video path, sound, pause mark.
#include "app/p2p/direct_connections.h"
#include "app/publisher/live.h"
#include "app/publisher/pacing.h"
#include "app/publisher/publisher.h"
#include "base/log.h"
#include "encoder/rc_tokens.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";
// Bounds step 4 of start; running out of it is not an error, the start goes on with an assumed
// size.
constexpr auto kFirstFrameWait = std::chrono::seconds(5);

// Brings the receiver back from the blocking pool together with the frame, since the waiting
// closure had to take ownership of it.
struct FirstFrame {
  FrameQueueReceiver frames;
  std::optional<CapturedFrame> frame;
};

// The producer's start on the blocking pool: the test pattern or the capture, both behind the pacer.
PublishResult<VideoProducer> open_video_capture(FrameQueueSender sender, capture::CaptureTarget target,
                                                std::shared_ptr<FrameCounters> counters, FrameRateCell fps,
                                                capture::GpuFramesFlag gpu_frames, std::optional<uint8_t> pattern) {
  auto step = PaceStep::for_publication(fps, counters);
  if (pattern) {
    // The test pattern is paced here inside its sink. The capture below receives the pacing step
    // as an argument of its own, so its sink just offers the frame; pacing there as well would
    // apply the step twice.
    auto sink = [step, sender, counters](CapturedFrame frame) mutable {
      pace_and_offer(step, std::move(frame), sender, *counters);
    };
    auto started = test_pattern::start(*pattern, std::move(sink));
    if (auto* error = std::get_if<std::string>(&started)) return PublishError::video_capture(*error);
    return VideoProducer(std::move(std::get<test_pattern::TestPattern>(started)));
  }
  auto sink = [sender, counters](CapturedFrame frame) mutable { offer_frame(std::move(frame), sender, *counters); };
  auto started = capture::start_video_with_gpu(target, std::move(step), std::move(gpu_frames), std::move(sink));
  if (!started) return PublishError::video_capture(started.error().display());
  return VideoProducer(std::move(started.value()));
}

awaitable<PublishResult<VideoProducer>> start_video_capture(FrameQueueSender sender, capture::CaptureTarget target,
                                                            std::shared_ptr<FrameCounters> counters, FrameRateCell fps,
                                                            capture::GpuFramesFlag gpu_frames,
                                                            std::optional<uint8_t> pattern) {
  // The closure owns everything it needs, as it runs on another thread. The counters and the rate
  // cell are shared with the publication, so a later rate change reaches a producer that is
  // already running.
  auto open = [sender = std::move(sender), target, counters = std::move(counters), fps = std::move(fps),
               gpu_frames = std::move(gpu_frames), pattern]() mutable {
    return open_video_capture(std::move(sender), target, std::move(counters), std::move(fps), std::move(gpu_frames),
                              pattern);
  };
  std::string failure;
  try {
    co_return co_await blocking(std::move(open));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return PublishError::video_capture(failure);
}

// Releases a producer on the blocking pool (a capture or a test pattern joins its thread).
awaitable<void> drop_producer(std::optional<VideoProducer> producer) {
  // The producer moves into the closure so that its destructor, which may block on a join, runs on
  // the pool and not on the runtime. Exceptions are swallowed because the callers already have an
  // error to return.
  auto drop = [p = std::move(producer)]() mutable { p.reset(); };
  try {
    co_await blocking(std::move(drop));
  } catch (...) {
  }
}

}  // namespace

// The same fitting as the video threads, so the probed encoder and the thread agree on the size.
std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t max_width, uint32_t max_height) {
  return fit_resolution(w, h, max_width, max_height);
}

capture::CapturedFrame blank_still_frame(uint32_t max_width, uint32_t max_height) {
  auto [w, h] = fit_into_box(1920, 1080, max_width, max_height);
  capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  // Rows are packed without padding, four bytes per pixel.
  f.stride = 4 * w;
  f.timestamp_us = 0;
  // Starting from a size_t keeps the product out of 32-bit arithmetic. A fitted size of 1280x720
  // takes 3686400 bytes.
  f.data.resize(size_t{4} * w * h);
  for (size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = 0x1A;
    f.data[i + 1] = 0x16;
    f.data[i + 2] = 0x14;
    f.data[i + 3] = 0xFF;
  }
  return f;
}

// Cleanup changes hands midway. Until the state record exists, a failure releases the producer
// through drop_producer; once the record holds the producer, sender and room, a failure goes
// through stop(), which takes them from there.
awaitable<PublishResult<Publication>> start(PublishSettings settings, std::optional<capture::CapturedFrame> initial_frame,
                                            std::string url, std::string token,
                                            std::shared_ptr<p2p::DirectConnections> direct) {
  auto ex = co_await asio::this_coro::executor;
  // 1. Counters, frame channel, rate and the GPU-frames flag.
  auto counters = std::make_shared<FrameCounters>();
  // The producer gets a copy of the sender and the original ends up in the record. The channel
  // therefore stays open until both are dropped, which stop() relies on to end the video thread.
  auto [sender, receiver] = make_frame_queue<CapturedFrame>(2);
  // A rate of 0 is raised to 1 here, and this value serves the pacer, the probe and the video
  // settings alike.
  const uint32_t fps_value = std::max<uint32_t>(settings.fps, 1);
  auto fps = make_frame_rate_cell(fps_value);
  // GPU frames are wanted when the hardware path was requested and the nozerocopy token is not
  // set. The software path starts with the flag off.
  auto gpu_frames = capture::make_gpu_frames_flag(settings.path == VideoPath::H264Gpu &&
                                                  !encoder::windows::rc_flag("nozerocopy"));

  // 2./3. The producer.
  std::optional<VideoProducer> producer;
  if (settings.pause) {
    // The still is queued before the wait in step 4, so a paused start finds its first frame at
    // once and opens no capture. The channel is new and holds two, so there is room for it.
    CapturedFrame still = initial_frame ? std::move(*initial_frame) : blank_still_frame(settings.max_width, settings.max_height);
    (void)sender.try_send(std::move(still));
    producer.emplace(PausedProducer{*settings.pause});
  } else {
    // The sender is passed by copy on purpose; step 6 still needs this one.
    auto started = co_await start_video_capture(sender, settings.target, counters, fps, gpu_frames, settings.pattern);
    if (!started) co_return started.error();
    producer.emplace(std::move(started.value()));
  }

  // 4. The first frame.
  auto wait = [frames = std::move(receiver)]() mutable {
    FirstFrame out;
    CapturedFrame frame;
    if (frames.recv_for(kFirstFrameWait, frame) == RecvStatus::Value) out.frame = std::move(frame);
    // Returned after a timeout too, because the video thread will read from this same receiver.
    out.frames = std::move(frames);
    return out;
  };
  std::optional<FirstFrame> first;
  // The text is carried out of the handler because the cleanup that follows needs co_await, which
  // C++ does not allow inside a catch block.
  std::string wait_failure;
  try {
    first.emplace(co_await blocking(std::move(wait)));
  } catch (const std::exception& e) {
    wait_failure = e.what();
  }
  if (!first) {
    co_await drop_producer(std::move(producer));
    co_return PublishError::video_capture(wait_failure);
  }
  uint32_t width, height;
  if (first->frame) {
    std::tie(width, height) = fit_into_box(first->frame->width, first->frame->height, settings.max_width, settings.max_height);
  } else {
    log::warn(kTarget, "nenhum quadro de vídeo em {}s; usando 1280x720 como tamanho inicial", kFirstFrameWait.count());
    // A source that has shown nothing yet, such as a screen that does not change, still gets a
    // working encoder size. It goes through the same box as a real frame.
    std::tie(width, height) = fit_into_box(1280, 720, settings.max_width, settings.max_height);
  }

  // 5. The room.
  livekit::ConnectOptions options;
  // The publication sends and does not watch, so tracks of other participants are not subscribed
  // to.
  options.auto_subscribe = false;
  options.adaptive_stream = false;
  auto joined = co_await livekit::connect(std::move(url), std::move(token), std::move(options));
  if (!joined) {
    std::string text = joined.error();
    first.reset();
    co_await drop_producer(std::move(producer));
    co_return PublishError::connect(text);
  }
  log::info(kTarget, "conectado ao LiveKit");

  // 6. The state record and the room watcher.
  auto pub = std::make_shared<PublicationState>(ex);
  pub->room = joined.value().room;
  pub->frame_counters = counters;
  pub->disconnect_reason = std::make_shared<Guarded<std::optional<std::string>>>();
  pub->video_track = std::make_shared<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>>();
  // Starts as true because the connection has just succeeded; watch_room changes it from then on.
  pub->connected = std::make_shared<std::atomic<bool>>(true);
  pub->overloaded = std::make_shared<std::atomic<bool>>(false);
  pub->fps = fps;
  pub->gpu_frames = gpu_frames;
  pub->video_stop = make_stop_flag();
  pub->video_published = std::make_shared<std::atomic<bool>>(false);
  pub->preview_slot = std::make_shared<preview::PreviewSlot>();
  pub->last_frame = std::make_shared<LastFrameSlot>();
  pub->captures.producer = std::move(producer);
  pub->frame_sender = std::move(sender);
  pub->sources.set({settings.target, settings.audio});
  pub->direct = direct;
  {
    auto events = std::move(joined.value().events);
    // The watcher receives these three shared cells instead of pub, so the running task does not
    // keep the whole record alive.
    auto reason = pub->disconnect_reason;
    auto track = pub->video_track;
    auto connected = pub->connected;
    add_task(*pub, Task::spawn(ex, "watch_room", [&events, reason, track, connected](AbortFlag aborted) {
               return watch_room(std::move(events), reason, track, connected, std::move(aborted));
             }));
  }
  Publication publication(pub);

  // 7. The video path.
  VideoSettings video;
  video.min_qp = settings.min_qp;
  video.max_qp = settings.max_qp;
  // The fitted size is what the encoder runs at, while max_width and max_height keep the box
  // itself. reconfigure_video compares a new preset against the box, not against the fitted size.
  video.width = width;
  video.height = height;
  video.max_width = settings.max_width;
  video.max_height = settings.max_height;
  video.bitrate = settings.bitrate;
  video.fps = fps_value;
  VideoHandoff inputs;
  inputs.frames = std::move(first->frames);
  // The first frame has already left the channel, so it is handed over separately. For a paused
  // start it is the one picture there is, and losing it would leave the video thread with nothing
  // to show.
  inputs.last_frame = std::move(first->frame);
  first.reset();
  // Empty means success; the three video routes and the sound step report through it.
  PublishStatus failed;
  if (settings.path == VideoPath::H264Gpu) {
    encoder::EncoderConfig config;
    config.min_qp = settings.min_qp;
    config.max_qp = settings.max_qp;
    config.width = width;
    config.height = height;
    config.fps = fps_value;
    config.bitrate = static_cast<uint32_t>(settings.bitrate);
    auto probe = [config, index = settings.encoder_index] { return probe_gpu_encoder(config, index); };
    std::optional<encoder::Result<GpuEncoderInfo>> probed;
    std::string probe_failure;
    try {
      probed.emplace(co_await blocking(std::move(probe)));
    } catch (const std::exception& e) {
      probe_failure = e.what();
    }
    if (!probed) {
      failed = PublishError::video_capture(probe_failure);
    } else if (probed->ok()) {
      video.path = VideoPath::H264Gpu;
      // Stored before the video starts, so the record already describes the path when the video
      // code runs.
      pub->video.set(VideoState{probed->value(), video, VideoPath::H264Gpu});
      failed = co_await start_gpu_video(std::move(inputs), probed->value(), video, pub);
    } else {
      log::warn(kTarget, "sem H.264 pela placa de vídeo ({}); usando H.264 por software", probed->error().text());
      video.path = VideoPath::H264Software;
      // The record keeps both the software path in use and the GPU path that was asked for. That
      // difference lets reconfigure_video see a repeated GPU request as unchanged.
      pub->video.set(VideoState{std::nullopt, video, VideoPath::H264Gpu});
      failed = co_await start_cpu_video(std::move(inputs), video, pub, "processador (sem placa de vídeo compatível)");
    }
  } else {
    video.path = settings.path;
    pub->video.set(VideoState{std::nullopt, video, settings.path});
    failed = co_await start_cpu_video(std::move(inputs), video, pub, "processador");
  }
  if (failed) {
    co_await stop(publication);
    co_return *failed;
  }

  // 8. Sound.
  if (settings.audio.kind != capture::AudioSource::Kind::None) {
    // Held over both calls, so the feed passed to the capture belongs to the track that was just
    // published.
    auto guard = co_await pub->audio_lock.lock();
    failed = co_await publish_audio(pub);
    // A paused start publishes the track but leaves the sound capture closed.
    if (!failed && !settings.pause) {
      std::optional<AudioFeed> feed;
      if (pub->audio_track) feed = pub->audio_track->feed;
      failed = co_await start_audio_capture(settings.audio, std::move(feed), pub);
    }
    // Must come before stop(), which takes audio_lock itself in its step 3 and would otherwise
    // wait for this guard forever.
    guard.unlock();
    if (failed) {
      co_await stop(publication);
      co_return *failed;
    }
  }

  // Reached once nothing can fail any more, so a failed start leaves no live tasks behind.
  start_live_tasks(pub);

  // 9. The pause mark.
  if (settings.pause) co_await mark_pause(pub, settings.pause);

  co_return publication;
}

}  // namespace dc::publisher
