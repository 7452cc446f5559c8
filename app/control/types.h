// Small records of the application control: windows, images, source rows, publication settings and status.
#pragma once

#include "app/quality.h"
#include "capture/types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::control {

// A window's id, chosen before the window exists.
using WindowId = std::uint64_t;
// A fresh id (process-wide counter, never 0).
WindowId next_window_id();

// RGBA pixels prepared for drawing; `id` is fresh for every new picture.
struct Image {
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t id = 0;
  bool opaque = false;  // every alpha is 255 (a captured picture)
  bool operator==(const Image& o) const { return id == o.id && rgba == o.rgba; }
};
std::uint64_t next_image_id();

// One line of the source picker; its identity is `target`.
struct SourceRow {
  std::optional<Image> icon;
  std::string title;
  std::string subtitle;
  capture::CaptureTarget target;
  bool operator==(const SourceRow&) const = default;
};

struct SourceLists {
  std::vector<SourceRow> screens;
  std::vector<SourceRow> windows;
  std::vector<capture::WindowSource> window_sources;
  std::vector<std::string> errors;
};

enum class PauseReason { Host, Source };
// "host", "source".
const char* pause_reason_text(PauseReason r);

enum class VideoPath { Vp8Software, H264Software, H264Gpu };
VideoPath video_path_for(bool codec_vp8, bool use_gpu);

// What a publication is asked to do.
struct PublishSettings {
  capture::CaptureTarget target;
  capture::AudioSource audio;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint64_t max_bitrate = 0;
  std::uint64_t server_bitrate = 0;
  std::optional<std::uint32_t> min_qp;
  std::optional<std::uint32_t> max_qp;
  VideoPath video_path = VideoPath::H264Gpu;
  std::optional<PauseReason> paused;
  std::optional<std::uint8_t> test_pattern;
  bool operator==(const PublishSettings&) const = default;
};
// Takes the preset's size, rate, bit rates and quantiser limits.
void apply_preset(PublishSettings& s, const quality::Quality& q);

struct Guest {
  std::string identity;  // "guest-<request id>" for viewers this host admitted
  std::string name;
  bool operator==(const Guest&) const = default;
};

struct RoomState {
  enum class Kind { Connected, Reconnecting, Disconnected };
  Kind kind = Kind::Connected;
  std::string reason;  // Disconnected
  bool operator==(const RoomState&) const = default;
};

// A snapshot of the publication's shared status.
struct PublisherStatus {
  std::vector<Guest> guests;
  RoomState room;
  std::optional<PauseReason> paused;
  bool gpu_failed = false;
  bool overloaded = false;
  float dropped_fps = 0;
  std::optional<std::string> audio_notice;
  bool operator==(const PublisherStatus&) const = default;
};

// What a publication transmits now.
struct TransmittedSource {
  capture::CaptureTarget target;
  capture::AudioSource audio;
};

// One frame taken out of a preview slot.
struct SlotFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
  std::uint64_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The update check's state shown by the start-up window.
struct UpdateStatus {
  enum class Kind { Checking, Progress, ReadyToInstall, UpToDate, Failed };
  Kind kind = Kind::Checking;
  std::uint8_t progress = 0;
  std::string text;  // Failed
  bool operator==(const UpdateStatus&) const = default;
};

// A window event's geometry: where it moved, or its new size.
struct Moved {
  float x = 0, y = 0;
  bool operator==(const Moved&) const = default;
};
struct Resized {
  float width = 0, height = 0;
  bool operator==(const Resized&) const = default;
};
using WindowChange = std::variant<Moved, Resized>;

enum class NoticeSlot : std::uint8_t { LoginScreen = 0, IdleError = 1, GuestAction = 2, SourceChange = 3, QualityChange = 4 };

}  // namespace dc::control
