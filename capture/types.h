// Shared types of the capture module: targets, errors, frames, sound chunks and source records.
#pragma once

#include "base/result.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gfx/d3d11.h"

namespace dc::capture {

// A top-level window (an X11 window id).
using WindowHandle = uint64_t;

// What to capture: a monitor (its id) or a window (its handle).
struct CaptureTarget {
  enum class Kind : uint32_t { Monitor = 0, Window = 1 };
  Kind kind = Kind::Monitor;
  uint32_t id = 0;           // Monitor
  WindowHandle hwnd = 0;     // Window

  static CaptureTarget monitor(uint32_t id) { return {Kind::Monitor, id, 0}; }
  static CaptureTarget window(WindowHandle hwnd) { return {Kind::Window, 0, hwnd}; }
  bool is_monitor() const { return kind == Kind::Monitor; }
  bool is_window() const { return kind == Kind::Window; }
  bool operator==(const CaptureTarget& o) const {
    return kind == o.kind && (kind == Kind::Monitor ? id == o.id : hwnd == o.hwnd);
  }
};

// The one error type of the capture module.
class CaptureError {
 public:
  enum class Kind { Unsupported, NotFound, System };
  static CaptureError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static CaptureError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CaptureError system(std::string text) { return {Kind::System, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text.
  const std::string& text() const { return text_; }
  // The display text: "não encontrado: …", "falha do sistema: …", …
  std::string display() const;
  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A value or a CaptureError.
template <class T>
using Result = ValueOr<T, CaptureError>;

// Caller-owned switch: true delivers frames as pooled textures, false as bytes.
using GpuFramesFlag = std::shared_ptr<std::atomic<bool>>;
inline GpuFramesFlag make_gpu_frames_flag(bool on) { return std::make_shared<std::atomic<bool>>(on); }

// One BGRA texture of a capture's pool (width × height, default usage, shader resource and render target).
struct PooledTexture {
  std::shared_ptr<gfx::Texture2D> texture;
  std::shared_ptr<gfx::Device> device;
  gfx::DeviceContext* context = nullptr;  // the device's immediate context
  uint32_t width = 0;
  uint32_t height = 0;
};

// One captured BGRA frame: bytes (memory path) or a pooled texture (GPU path).
struct CapturedFrame {
  std::vector<uint8_t> data;
  int64_t timestamp_us = 0;
  std::shared_ptr<PooledTexture> texture;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
};

using FrameWanted = std::function<bool()>;
using FrameSink = std::function<void(CapturedFrame)>;

// Which sound to capture.
struct AudioSource {
  enum class Kind : uint32_t { None = 0, System = 1, Process = 2 };
  Kind kind = Kind::None;
  uint32_t pid = 0;
  static AudioSource none() { return {Kind::None, 0}; }
  static AudioSource system() { return {Kind::System, 0}; }
  static AudioSource process(uint32_t pid) { return {Kind::Process, pid}; }
  bool operator==(const AudioSource&) const = default;
};

// 960 interleaved i16 samples: 480 stereo frames at 48 kHz (10 ms).
using AudioChunk = std::vector<int16_t>;
inline constexpr size_t kAudioChunkSamples = 960;
using AudioSink = std::function<void(AudioChunk)>;

struct MonitorSource {
  std::string name;
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorSource&) const = default;
};

struct WindowSource {
  std::string title;
  WindowHandle hwnd = 0;
  std::string process_name;
  uint32_t pid = 0;
  bool operator==(const WindowSource&) const = default;
};

// RGBA pixels, rows top to bottom.
struct WindowIcon {
  std::shared_ptr<const std::vector<uint8_t>> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace dc::capture
