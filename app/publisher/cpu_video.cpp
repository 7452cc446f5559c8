/*
 * Runs the software video loop: take a frame, convert it to I420, then pass it to the preview and
 * the native source. When no frame comes for 500 ms, the last picture is sent again, so a still
 * screen keeps producing video. A set stop flag ends the loop with a HandOver carrying the queue
 * and last frame for a successor; a closed queue ends it with nothing.
 */
#include "app/publisher/cpu_video.h"

#include "app/publisher/frame_access.h"
#include "base/runtime.h"

namespace dc::publisher {

std::optional<HandOver> cpu_video_thread(CpuVideoStart s) {
  const Clock& clock = *s.clock;
  auto& counters = *s.counters;
  if (s.zero_copy) s.zero_copy->store(false);
  I420Ref last;
  auto period_start = clock.now();
  uint32_t period_frames = 0;
  std::optional<CapturedFrame> pending = std::move(s.pending);

  for (;;) {
    if (s.stop && s.stop->load()) {
      counters.fps_x10 = 0;
      HandOver h;
      // Moving the receiver out keeps the queue open for senders; destroying it here would make
      // them refuse frames.
      h.frames = std::move(s.frames);
      h.last_frame = s.last_frame ? s.last_frame->copy() : std::nullopt;
      h.width = last ? static_cast<uint32_t>(last->width()) : 0;
      h.height = last ? static_cast<uint32_t>(last->height()) : 0;
      return h;
    }
    bool repeat = false;
    CapturedFrame frame;
    if (pending) {
      frame = std::move(*pending);
      pending.reset();
    } else {
      switch (s.frames.recv_for(std::chrono::milliseconds(500), frame, s.stop.get())) {
        case RecvStatus::Value:
          break;
        case RecvStatus::Closed:
          counters.fps_x10 = 0;
          return std::nullopt;
        case RecvStatus::Stopped:
          // Back to the top, where the stop flag is checked and the hand-over is built.
          continue;
        case RecvStatus::Timeout:
          // Nothing has been converted yet, so there is nothing to repeat.
          if (!last) continue;
          repeat = true;
          break;
      }
    }
    if (!repeat) {
      I420Ref picture = frame_to_i420(frame, s.width, s.height);
      if (!picture) {
        counters.dropped++;
        continue;
      }
      if (s.preview) preview::store_i420(*s.preview, *picture);
      last = picture;
      // Comes after the conversion, because the frame is moved away here.
      if (s.last_frame) s.last_frame->put(std::move(frame));
    } else if (s.preview && s.preview->wanted() && s.preview->refresh()) {
      preview::store_i420(*s.preview, *last);
    }
    counters.width = static_cast<uint32_t>(last->width());
    counters.height = static_cast<uint32_t>(last->height());
    if (s.source) s.source->capture(last, 0, 0);
    counters.delivered++;
    ++period_frames;
    const auto now = clock.now();
    if (now - period_start >= std::chrono::seconds(1)) {
      const double seconds = std::chrono::duration<double>(now - period_start).count();
      // Tenths of a frame per second over the time really elapsed: 45 frames in 1.5 s give 300.
      // Repeated pictures count too.
      counters.fps_x10 = clamp_u32_round(period_frames / seconds * 10);
      period_start = now;
      period_frames = 0;
    }
  }
}

std::thread start_cpu_video_thread(CpuVideoStart start, std::promise<std::optional<HandOver>> result) {
  return std::thread([s = std::move(start), r = std::move(result)]() mutable {
    set_thread_name("video-convert");
    r.set_value(cpu_video_thread(std::move(s)));
  });
}

}  // namespace dc::publisher
