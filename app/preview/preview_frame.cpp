/*
 * Turns captured frames into preview pictures and starts the capture that supplies them.
 * start_capture connects a pacing callback and a frame sink to one shared slot; the sink runs
 * store_frame for each frame it receives. Frames already within the bound are swizzled straight to
 * RGBA, while larger ones are shrunk through I420 first.
 */
#include "app/preview/preview_frame.h"

#include "app/publisher/frame_access.h"

namespace dc::preview {

void store_bgra(PreviewSlot& slot, const capture::CapturedFrame& f) {
  store_bgra_pixels(slot, f.data.data(), f.data.size(), f.width, f.height, f.stride);
}

void store_frame(FrameStore& sink, capture::CapturedFrame frame) {
  if (!sink.slot) return;
  const uint32_t w = frame.width, h = frame.height;
  // A missing bound or an empty frame skips the fitting; store_bgra_pixels then rejects a zero
  // width or height.
  bool direct = sink.bound_w == 0 || sink.bound_h == 0 || w == 0 || h == 0;
  if (!direct) {
    auto [fw, fh] = publisher::fit_resolution(w, h, sink.bound_w, sink.bound_h);
    direct = fw == w && fh == h;
  }
  if (direct) {
    store_bgra(*sink.slot, frame);
  } else if (sink.slot->wanted()) {
    // Checked before converting, as store_i420 would look at the flag only after the costly work.
    if (auto i420 = publisher::frame_to_i420(frame, sink.bound_w, sink.bound_h)) store_i420(*sink.slot, *i420);
  }
}

void store_frame(FrameStore&& sink, capture::CapturedFrame frame) {
  FrameStore owned = std::move(sink);
  store_frame(owned, std::move(frame));
}

std::variant<capture::VideoCapture, std::string> start_capture(capture::CaptureTarget target, uint32_t bound_w,
                                                               uint32_t bound_h, publisher::FrameRateCell rate,
                                                               SharedSlot slot) {
  // Copies the slot; the sink below moves it, so this must come first.
  auto step = publisher::PaceStep::for_preview(std::move(rate), slot);
  capture::FrameWanted wanted = [step]() mutable { return publisher::pace(step); };
  capture::FrameSink sink = [store = FrameStore{std::move(slot), bound_w, bound_h}](capture::CapturedFrame f) mutable {
    store_frame(store, std::move(f));
  };
  auto started = capture::start_video(target, std::move(wanted), std::move(sink));
  if (!started) return started.error().display();
  return std::move(started).value();
}

}  // namespace dc::preview
