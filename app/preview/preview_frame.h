// The preview capture: its frame sink and its start.
#pragma once

#include "app/preview/preview.h"
#include "app/publisher/pacing.h"
#include "capture/types.h"
#include "capture/video.h"

#include <string>
#include <variant>

#include <memory>

namespace dc::preview {

// The preview capture's frame sink: fits each frame into the bound and stores it.
struct FrameStore {
  SharedSlot slot;
  uint32_t bound_w = 0;
  uint32_t bound_h = 0;
};
void store_frame(FrameStore& sink, capture::CapturedFrame frame);
void store_frame(FrameStore&& sink, capture::CapturedFrame frame);

// Starts a capture of the target with frames in memory, paced by the cell's rate while the slot is wanted.
std::variant<capture::VideoCapture, std::string> start_capture(capture::CaptureTarget target, uint32_t bound_w,
                                                               uint32_t bound_h, publisher::FrameRateCell rate,
                                                               SharedSlot slot);

}  // namespace dc::preview
