/*
 * Turns grabbed monitor or window images into BGRA frames and hands them to the caller's sink, as
 * pooled textures or as bytes. video::start checks that the target exists, then gives
 * x11::start_capture a factory for the FrameHandler that receives the frames; the returned
 * VideoCapture owns the control that stops the thread. A flag read for each frame chooses between
 * TexturePool and one reused staging texture. Pool entries are shared with whoever holds a frame,
 * so a texture becomes free again only once those holders let go.
 */
#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/video.h"

#include <cstring>

#include "capture/x11/display.h"
#include "capture/x11/screen_grab.h"
#include "capture/x11/windows.h"

namespace dc::capture {

namespace {
constexpr const char* kVideo = "capture::windows::video";
constexpr const char* kGpu = "capture::windows::gpu";
}  // namespace

// ---- TexturePool ----

void TexturePool::prune(uint32_t width, uint32_t height) {
  // A count of 1 means only the pool holds the entry. Entries still held outside survive a size
  // change and keep their slots: with two old frames in use, four slots are left for the new size.
  std::erase_if(entries_, [&](const std::shared_ptr<PooledTexture>& e) {
    return e.use_count() == 1 && (e->width != width || e->height != height);
  });
}

Result<std::shared_ptr<PooledTexture>> TexturePool::take(const std::shared_ptr<gfx::Device>& device,
                                                         gfx::DeviceContext& context, uint32_t width,
                                                         uint32_t height) {
  // Pruning comes first so that free textures of an old size don't use up the limit checked below.
  prune(width, height);
  for (const auto& e : entries_) {
    // Returning the entry raises its count to 2, which keeps later calls from picking it until the
    // frame's holders drop it.
    if (e.use_count() == 1 && e->width == width && e->height == height && e->device == device) return e;
  }
  // A full pool is a successful result holding null, not an error, so callers test ok() and then
  // value(). With five entries a sixth is still made; with six the answer is null.
  if (entries_.size() > kMaxTextures - 1) return std::shared_ptr<PooledTexture>();
  gfx::Texture2DDesc desc;
  desc.width = width;
  desc.height = height;
  desc.mip_levels = 1;
  desc.array_size = 1;
  desc.format = gfx::Format::B8G8R8A8Unorm;
  desc.usage = gfx::Usage::Default;
  desc.bind_flags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
  auto t = device->create_texture_2d(desc);
  if (!t.ok()) return CaptureError::system("CreateTexture2D (pool): " + t.error().describe());
  if (!t.value()) return CaptureError::system("textura do pool nula");
  auto made = std::make_shared<PooledTexture>(PooledTexture{t.value(), device, &context, width, height});
  entries_.push_back(made);
  return made;
}

Result<std::shared_ptr<PooledTexture>> TexturePool::copy_frame(const std::shared_ptr<gfx::Device>& device,
                                                               gfx::DeviceContext& context,
                                                               const gfx::Texture2D& frame, uint32_t width,
                                                               uint32_t height) {
  auto taken = take(device, context, width, height);
  if (!taken.ok() || !taken.value()) return taken;
  // read_texture_bgra takes the same lock, so a readback on another thread can't interleave with
  // this copy on the shared immediate context.
  gfx::MultithreadLock lock(device->multithread());
  // The far edges are exclusive: this covers columns 0 to width - 1, rows 0 to height - 1 and the
  // single depth slice 0.
  gfx::Box box{0, 0, 0, width, height, 1};
  auto status = context.copy_subresource_region(*taken.value()->texture, 0, 0, 0, 0, frame, 0, &box);
  if (!status.ok()) return CaptureError::system("CopySubresourceRegion (pool): " + status.error().describe());
  return taken;
}

Result<std::shared_ptr<PooledTexture>> TexturePool::copy_pixels(const std::shared_ptr<gfx::Device>& device,
                                                                gfx::DeviceContext& context, const uint8_t* pixels,
                                                                uint32_t stride, uint32_t width, uint32_t height) {
  auto taken = take(device, context, width, height);
  if (!taken.ok() || !taken.value()) return taken;
  gfx::MultithreadLock lock(device->multithread());
  auto& texture = *taken.value()->texture;
  uint8_t* dst = texture.discard_subresource_data(0);  // every row is written below
  x11::copy_rows_opaque(pixels, stride, dst, texture.row_pitch(), width, height);
  return taken;
}

// ---- FrameHandler ----

FrameHandler::FrameHandler(CaptureTarget target, FrameWanted wanted, FrameSink sink,
                           std::shared_ptr<gfx::Device> device, gfx::DeviceContext& context, GpuFramesFlag gpu_frames)
    : target_(target),
      wanted_(std::move(wanted)),
      sink_(std::move(sink)),
      device_(std::move(device)),
      context_(context),
      gpu_frames_(std::move(gpu_frames)) {
  // Depends on the flag being present, not on its value, since it may be switched on later. The
  // device parameter has been moved from by now, hence device_.
  if (gpu_frames_) gpu::enable_multithread_protection(*device_);
}

std::optional<std::string> FrameHandler::on_frame_arrived(const x11::ArrivedFrame& frame,
                                                          gfx::DeviceContext& context) {
  // An admitted frame goes ahead without asking wanted_. Any other unwanted frame is dropped here,
  // before any copying, and nullopt reports no failure.
  if (!frame.admitted && !wanted_()) return std::nullopt;
  int64_t ts = video::timestamp_us(frame.system_relative_time);
  // Loaded anew for each frame, so the flag's owner can switch paths while the capture runs.
  if (gpu_frames_ && gpu_frames_->load(std::memory_order_relaxed)) {
    // One pass from the grabbed image into a pooled texture.
    auto copied = frame.pixels ? pool_.copy_pixels(device_, context, frame.pixels, frame.pixels_stride, frame.width,
                                                   frame.height)
                               : pool_.copy_frame(device_, context, *frame.surface, frame.width, frame.height);
    if (!copied.ok()) {
      std::string text = "falha ao copiar o quadro na placa de vídeo: " + copied.error().display();
      dc::log::error(kVideo, "{}", text);
      return text;
    }
    if (copied.value()) {
      CapturedFrame out;
      out.timestamp_us = ts;
      out.texture = std::move(copied.value());
      out.width = frame.width;
      out.height = frame.height;
      // A texture frame carries no bytes, so it has no stride; read_frame_pixels sets one when it
      // reads the texture back.
      out.stride = 0;
      sink_(std::move(out));
      return std::nullopt;
    }
    // A full pool costs this frame but isn't a failure. The warning is logged once per handler,
    // because the flag is never reset.
    if (!pool_full_warned_) {
      pool_full_warned_ = true;
      dc::log::warn(kVideo, "todas as texturas do pool da captura em uso; descartando quadro");
    }
    return std::nullopt;
  }

  // The staging texture is kept while the size holds.
  std::optional<std::string> failure;
  // After a failed creation staging_ stays empty, so the next frame on this path tries again.
  if (!staging_ || staging_->desc().width != frame.width || staging_->desc().height != frame.height) {
    staging_.reset();
    gfx::Texture2DDesc desc;
    desc.width = frame.width;
    desc.height = frame.height;
    desc.format = gfx::Format::B8G8R8A8Unorm;
    desc.usage = gfx::Usage::Staging;
    desc.cpu_access_flags = gfx::kCpuAccessRead | gfx::kCpuAccessWrite;
    auto made = device_->create_texture_2d(desc);
    if (!made.ok()) {
      failure = "CreateTexture2D (cópia): " + made.error().describe();
    } else {
      staging_ = made.value();
    }
  }
  // Pixels already in memory need no GPU copy; they are written straight into the mapped texture
  // below.
  if (!failure && !frame.pixels) {
    auto copy = context.copy_resource(*staging_, *frame.surface);
    if (!copy.ok()) failure = "CopyResource: " + copy.error().describe();
  }
  if (!failure) {
    // Both accesses are needed: grabbed pixels are written into the mapping, and the finished rows
    // are then read out of it.
    auto mapped = context.map(*staging_, 0, gfx::MapType::ReadWrite);
    if (!mapped.ok()) {
      failure = "Map: " + mapped.error().describe();
    } else {
      if (frame.pixels) {
        x11::copy_rows_opaque(frame.pixels, frame.pixels_stride, mapped->data, mapped->row_pitch, frame.width,
                              frame.height);
      }
      CapturedFrame out;
      // Rows are copied with their padding, so the frame's stride is the row pitch and not width ×
      // 4. For 1366 × 768 with a pitch of 5504, that is 4,227,072 bytes, although each row has
      // only 5464 bytes of pixels.
      size_t bytes = size_t(frame.height) * mapped->row_pitch;
      out.data.assign(mapped->data, mapped->data + bytes);
      // The bytes have been copied out, so the mapping ends before the sink runs, however long the
      // sink takes.
      context.unmap(*staging_, 0);
      out.timestamp_us = ts;
      out.width = frame.width;
      out.height = frame.height;
      out.stride = mapped->row_pitch;
      sink_(std::move(out));
      return std::nullopt;
    }
  }
  // Each path that gets here has set failure, so the dereference holds.
  std::string text = "falha ao ler o quadro capturado: " + *failure;
  dc::log::error(kVideo, "{}", text);
  return text;
}

// Closing counts as a normal end: the method only logs and reports no failure.
std::optional<std::string> FrameHandler::on_closed() {
  if (target_.is_window()) {
    // The details below need an X connection of their own, so they are gathered only if the line
    // will be logged.
    if (!dc::log::enabled(dc::log::Level::Info, kVideo)) return std::nullopt;
    std::string detail = "a janela não existe mais";
    if (auto d = x11::XDisplay::open()) {
      if (x11::is_window(*d, target_.hwnd)) {
        uint32_t cloaked = x11::cloaked(*d, target_.hwnd).value_or(0);
        detail = fmt::format("a janela ainda existe: visível={}, minimizada={}, oculta={}",
                             x11::is_window_visible(*d, target_.hwnd), x11::is_iconic(*d, target_.hwnd), cloaked);
      }
    }
    dc::log::info(kVideo, "o item capturado foi fechado; encerrando a captura de vídeo ({})", detail);
  } else {
    dc::log::info(kVideo, "o item capturado foi fechado; encerrando a captura de vídeo");
  }
  return std::nullopt;
}

// ---- VideoCapture ----

VideoCapture::VideoCapture(VideoCapture&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  control_ = std::move(other.control_);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset, the
  // other object's stop() would still find a control to act on.
  other.control_.reset();
}

VideoCapture& VideoCapture::operator=(VideoCapture&& other) {
  if (this == &other) return *this;
  stop();
  // The control passes through a local so that the two objects' mutexes are never held together;
  // opposite assignments on two threads therefore can't deadlock on them.
  std::optional<x11::CaptureControl> taken;
  {
    std::lock_guard lock(other.mutex_);
    taken = std::move(other.control_);
    other.control_.reset();
  }
  std::lock_guard lock(mutex_);
  control_ = std::move(taken);
  return *this;
}

void VideoCapture::stop() {
  std::lock_guard serial(stop_mutex_);
  // The pointer lets the join run without mutex_, so is_finished() and stats() still answer while
  // the thread winds down. stop_mutex_ is always taken before mutex_.
  x11::CaptureControl* control = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!control_) return;
    control = &*control_;
  }
  // Only a stop touches the control's thread, and stops are serialised: a second one finds no control.
  auto error = control->stop();
  {
    std::lock_guard lock(mutex_);
    // Cleared only after the join, so until then polls see the real control and its counters.
    control_.reset();
  }
  if (error) dc::log::warn(kVideo, "captura de vídeo terminou com erro: {}", *error);
}

bool VideoCapture::is_finished() const {
  std::lock_guard lock(mutex_);
  // No control counts as finished, whether the object was default-constructed, moved from or
  // stopped.
  return !control_ || control_->thread_finished();
}

x11::CaptureStats VideoCapture::stats() const {
  std::lock_guard lock(mutex_);
  return control_ ? control_->stats() : x11::CaptureStats{};
}

namespace video {

int64_t timestamp_us(std::optional<int64_t> system_relative_time) {
  // Ten ticks make a microsecond: 166,667 ticks give 16,666, and -15 give -1.
  return system_relative_time ? *system_relative_time / 10 : 0;
}

Result<VideoCapture> start(CaptureTarget target, FrameWanted wanted, FrameSink sink, GpuFramesFlag gpu_frames) {
  x11::CaptureSettings settings;
  std::string open_error;
  // This connection only serves to check the target and ends with this function; start_capture
  // receives just the settings and the factory.
  auto display = x11::XDisplay::open(&open_error);
  if (target.is_monitor()) {
    if (!display) return CaptureError::system("falha ao listar monitores: " + open_error);
    std::string error;
    std::optional<std::vector<x11::Monitor>> monitors;
    try {
      monitors = x11::enum_monitors(*display, &error);
    } catch (const x11::ConnectionLost& e) {
      // ConnectionLost is thrown from Xlib's I/O error handler in the middle of a call, so this
      // connection can take no further requests.
      display->abandon();
      return CaptureError::system(std::string("falha ao listar monitores: ") + e.what());
    }
    if (!monitors) return CaptureError::system("falha ao listar monitores: " + error);
    bool found = false;
    for (const auto& m : *monitors) {
      // A monitor's id is the atom of its name, cut to 32 bits, and not its position in the list.
      if (static_cast<uint32_t>(m.name_atom) == target.id) {
        found = true;
        break;
      }
    }
    if (!found) return CaptureError::not_found("monitor " + std::to_string(target.id));
    settings.item = x11::CaptureItem{true, target.id, 0};
  } else {
    // Stays false without a display or after a lost connection too, so for a window these cases
    // end as not found, while for a monitor they are system errors.
    bool exists = false;
    if (display) {
      try {
        exists = x11::is_window(*display, target.hwnd);
      } catch (const x11::ConnectionLost&) {
        display->abandon();
      }
    }
    if (!exists) return CaptureError::not_found("janela " + std::to_string(target.hwnd));
    settings.item = x11::CaptureItem{false, 0, target.hwnd};
  }
  // On X11 the cursor is drawn into the frames and no border is ever drawn: both toggles are present.
  settings.cursor_capture = true;
  settings.border_required = false;

  // The factory moves wanted, sink and gpu_frames out of this function's own parameters, so it can
  // serve one call only, made before start returns.
  auto started = x11::start_capture(
      settings, [&](std::shared_ptr<gfx::Device> device, gfx::DeviceContext& context) {
        return std::make_unique<FrameHandler>(target, std::move(wanted), std::move(sink), std::move(device), context,
                                              std::move(gpu_frames));
      });
  if (auto* error = std::get_if<std::string>(&started)) {
    return CaptureError::system("falha ao iniciar a captura de vídeo: " + *error);
  }
  return VideoCapture(std::move(std::get<x11::CaptureControl>(started)));
}

}  // namespace video

Result<VideoCapture> start_video_with_gpu(CaptureTarget target, FrameWanted wanted, GpuFramesFlag gpu_frames,
                                          FrameSink sink) {
  return video::start(target, std::move(wanted), std::move(sink), std::move(gpu_frames));
}

Result<VideoCapture> start_video(CaptureTarget target, FrameWanted wanted, FrameSink sink) {
  // The null flag fixes the memory path for the whole capture and skips the multithread
  // protection.
  return video::start(target, std::move(wanted), std::move(sink), nullptr);
}

namespace gpu {

void enable_multithread_protection(gfx::Device& device) {
  auto* mt = device.multithread();
  if (!mt) {
    dc::log::warn(kGpu, "dispositivo da captura sem ID3D11Multithread: {}", gfx::Error::of(gfx::kENoInterface).describe());
    return;
  }
  mt->set_multithread_protected(true);
}

Result<std::vector<uint8_t>> read_texture_bgra(const PooledTexture& texture) {
  // Held until the return, so copy, map and unmap run as one unit on the immediate context.
  gfx::MultithreadLock lock(texture.device->multithread());
  gfx::Texture2DDesc desc;
  desc.width = texture.width;
  desc.height = texture.height;
  desc.format = gfx::Format::B8G8R8A8Unorm;
  desc.usage = gfx::Usage::Staging;
  desc.cpu_access_flags = gfx::kCpuAccessRead;
  auto staging = texture.device->create_texture_2d(desc);
  if (!staging.ok()) return CaptureError::system("CreateTexture2D (leitura): " + staging.error().describe());
  if (!staging.value()) return CaptureError::system("textura de leitura nula");
  auto& context = texture.device->immediate_context();
  // Pool textures have default usage, which the CPU can't map for reading, hence the staging copy.
  // A null box copies the whole texture.
  auto copy = context.copy_subresource_region(*staging.value(), 0, 0, 0, 0, *texture.texture, 0, nullptr);
  if (!copy.ok()) return CaptureError::system("Map (leitura): " + copy.error().describe());
  auto mapped = context.map(*staging.value(), 0, gfx::MapType::Read);
  if (!mapped.ok()) return CaptureError::system("Map (leitura): " + mapped.error().describe());
  size_t row = size_t(texture.width) * 4;
  std::vector<uint8_t> out(row * texture.height);
  for (uint32_t r = 0; r < texture.height; ++r) {
    // Copying row by row drops the padding. At width 1366 and a pitch of 5504, row 1 is read from
    // offset 5504 and written at 5464.
    std::memcpy(out.data() + r * row, mapped->data + size_t(r) * mapped->row_pitch, row);
  }
  context.unmap(*staging.value(), 0);
  return out;
}

}  // namespace gpu

std::optional<FramePixels> read_frame_pixels(const CapturedFrame& frame) {
  // The result points at the caller's frame, which must outlive it.
  if (!frame.texture) return FramePixels::borrow(frame);
  auto pixels = gpu::read_texture_bgra(*frame.texture);
  if (!pixels.ok()) {
    dc::log::warn("capture", "não foi possível ler o quadro da placa de vídeo: {}", pixels.error().display());
    return std::nullopt;
  }
  CapturedFrame out;
  out.data = std::move(pixels.value());
  out.timestamp_us = frame.timestamp_us;
  out.width = frame.width;
  out.height = frame.height;
  // Matches the packed rows of read_texture_bgra: 1280 pixels give 5120 bytes. This needs the
  // frame and its texture to have the same width, as on_frame_arrived makes them.
  out.stride = frame.width * 4;
  return FramePixels::own(std::move(out));
}

}  // namespace dc::capture
