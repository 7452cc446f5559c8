// Changing the video settings of a running publication: the video path is rebuilt, the room stays.
#include "app/publisher/live.h"
#include "base/log.h"

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";

PublishError failure(std::string text) { return PublishError::video_capture(std::move(text)); }

}  // namespace

// Holds operation_lock for the whole change. An error before step 7 leaves the old video running;
// after it the old thread is gone. stop() does not take this lock, so it can run in the middle,
// which is why later steps check again what they find.
awaitable<PublishStatus> reconfigure_video(Shared pub, quality::Quality preset, std::optional<uint64_t> encoder_index,
                                           VideoPath requested) {
  // 1.
  auto guard = co_await pub->operation_lock.lock();
  // 2.
  auto stored = pub->video.get();
  if (!stored) co_return failure("o vídeo não está publicado");
  const VideoSettings old = stored->settings;
  // 3. Nothing to do (the server bit rate takes no part).
  if (requested == stored->requested && preset.width == old.max_width && preset.height == old.max_height &&
      preset.fps == old.fps && preset.max_bitrate == old.bitrate && preset.min_qp == old.min_qp &&
      preset.max_qp == old.max_qp)
    co_return std::nullopt;
  // 4.
  {
    // stop() empties the producer under this same lock, so an empty one here means the publication
    // is ending.
    std::lock_guard lock(pub->captures_lock);
    if (!pub->captures.producer) co_return failure("a transmissão foi encerrada");
  }
  // 5.
  std::string label = pub->encoder_label.get();
  // 6. The path in use, the encoder and the label.
  std::optional<GpuEncoderInfo> encoder;
  VideoPath path = requested;
  // An unchanged request keeps the encoder and the path really in use. A publication that asked
  // for the GPU but runs in software stays in software here, without a new probe.
  if (requested == stored->requested) {
    encoder = stored->encoder;
    path = old.path;
  } else if (requested == VideoPath::H264Gpu) {
    uint32_t w = old.width, h = old.height;
    const auto [cw, ch] = capture_size(*pub);
    // The capture's present size wins over the stored one, unless either side is 0. Both sides are
    // then rounded down to even before fitting: 1367x769 becomes 1366x768.
    if (cw != 0 && ch != 0) w = cw, h = ch;
    std::tie(w, h) = fit_resolution(w & ~1u, h & ~1u, preset.width, preset.height);
    encoder::EncoderConfig config;
    config.min_qp = preset.min_qp;
    config.max_qp = preset.max_qp;
    config.width = w;
    config.height = h;
    config.fps = preset.fps == 0 ? 1 : preset.fps;
    config.bitrate = static_cast<uint32_t>(preset.max_bitrate);
    // The probe runs while the old video thread still works, so a probe that throws costs the
    // viewers nothing.
    auto probe = [config, encoder_index] { return probe_gpu_encoder(config, encoder_index); };
    std::optional<encoder::Result<GpuEncoderInfo>> probed;
    std::string broken;
    try {
      probed.emplace(co_await blocking(std::move(probe)));
    } catch (const std::exception& e) {
      broken = e.what();
    }
    if (!probed) co_return failure(broken);
    if (probed->ok()) {
      path = VideoPath::H264Gpu;
      encoder = probed->value();
    } else {
      log::warn(kTarget, "sem H.264 pela placa de vídeo ({}); usando H.264 por software", probed->error().text());
      path = VideoPath::H264Software;
      label = "processador (sem placa de vídeo compatível)";
    }
  } else {
    label = "processador";
  }
  // 7.
  std::optional<VideoThread> thread;
  {
    std::lock_guard lock(pub->video_thread_lock);
    thread = std::move(pub->video_thread);
    // A moved-from optional still counts as filled; the reset is what tells stop() and the next
    // call that no thread is left to join.
    pub->video_thread.reset();
  }
  if (!thread) co_return failure("a thread de vídeo não está rodando");
  // 8.
  pub->video_stop->store(true);
  auto join = [t = std::move(*thread)]() mutable { return t.join(); };
  thread.reset();
  std::optional<HandOver> handoff;
  try {
    handoff = co_await blocking(std::move(join));
  } catch (...) {
  }
  // Lowered whether or not the join threw, because the same flag object stays in the record.
  pub->video_stop->store(false);
  if (!handoff) co_return failure("o vídeo parou enquanto a configuração era trocada");
  // 9.
  co_await unpublish_video(pub);
  // 10.
  pub->fps->store(preset.fps == 0 ? 1 : preset.fps);
  // 11.
  uint32_t w = handoff->width, h = handoff->height;
  // The last frame may be newer than the size the thread ran with, so its size takes precedence
  // when there is one.
  if (handoff->last_frame) w = handoff->last_frame->width & ~1u, h = handoff->last_frame->height & ~1u;
  std::tie(w, h) = fit_resolution(w, h, preset.width, preset.height);
  // 12.
  VideoSettings settings;
  settings.min_qp = preset.min_qp;
  settings.max_qp = preset.max_qp;
  settings.width = w;
  settings.height = h;
  settings.max_width = preset.width;
  settings.max_height = preset.height;
  settings.bitrate = preset.max_bitrate;
  // Keeps the preset's own value, even 0, while the shared rate cell above gets at least 1. Step 3
  // of the next call compares against this field, so the same preset is recognised as unchanged.
  settings.fps = preset.fps;
  settings.path = path;
  pub->video.set(VideoState{encoder, settings, requested});
  // 13.
  if (requested != stored->requested) pub->gpu_failed = false;
  // 14.
  log::info(kTarget, "trocando o vídeo para {}, {}", preset.key(), path_name(path));
  // 15.
  VideoHandoff inputs = std::move(*handoff);
  handoff.reset();
  inputs.width = w;
  inputs.height = h;
  // The label goes to the software path alone; the GPU path receives the encoder's description
  // instead.
  if (path == VideoPath::H264Gpu && encoder) co_return co_await start_gpu_video(std::move(inputs), *encoder, settings, pub);
  co_return co_await start_cpu_video(std::move(inputs), settings, pub, label);
}

}  // namespace dc::publisher
