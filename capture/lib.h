// The capture module's public interface: video and sound capture, source lists and window helpers.
#pragma once

#include "capture/audio.h"
#include "capture/list.h"
#include "capture/types.h"
#include "capture/video.h"
