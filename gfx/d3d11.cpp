/*
 * Emulates Direct3D 11 textures, an immediate context and devices in process memory. A device
 * creates textures, and each texture holds one reference-counted buffer per array slice, drawn
 * from a small pool of spare buffers. Whole-slice copies only share the buffer, and the first
 * write to a shared one moves the writer to memory of its own. Context calls run under a guard
 * that either takes the device lock or counts overlapping use. Copies, maps and texture creation
 * first ask the device for an injected fault, then check their arguments and report errors as
 * Direct3D-style codes.
 */
#include "gfx/d3d11.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace dc::gfx {

namespace {

// One counter serves both textures and devices, so a texture id never equals a device id. Counting
// starts at 1, which leaves 0 as the unset value.
std::atomic<uint64_t> g_next_id{1};

// Works for any non-zero a, not just powers of two: 5464 with a = 256 gives 5719 / 256 = 22, times
// 256 = 5632.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

Error invalid_arg() { return Error::of(kEInvalidArg); }

// Subresource memory given up by textures, kept for the next one of the same size (frame-sized
// buffers come and go at every frame).
class SpareSlices {
 public:
  // A buffer of `bytes`, zero-filled when asked, else of undefined content.
  std::shared_ptr<uint8_t[]> take(size_t bytes, bool zero) {
    uint8_t* p = nullptr;
    {
      // The lock covers only the list search. Once an entry is erased this caller alone owns the
      // buffer, so the clearing below can run unlocked.
      std::lock_guard lock(mutex_);
      for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        // Only an exact size match is reused, because the deleter hands the buffer back under the
        // size requested here.
        if (it->first == bytes) {
          p = it->second;
          spare_.erase(it);
          break;
        }
      }
    }
    if (!p) {
      // New memory is zeroed whether asked or not; only a reused buffer can carry the bytes of an
      // earlier texture.
      p = new uint8_t[bytes]();
    } else if (zero) {
      std::memset(p, 0, bytes);
    }
    // The deleter returns the buffer to the pool instead of freeing it. It captures the size
    // because the bare pointer does not carry it.
    return std::shared_ptr<uint8_t[]>(p, [bytes](uint8_t* q) { spare().give(bytes, q); });
  }
  static SpareSlices& spare() {
    static auto* s = new SpareSlices();  // never destroyed: buffers may be released during exit
    return *s;
  }

 private:
  // Keeps the most recent few; the oldest goes when the list is full.
  void give(size_t bytes, uint8_t* p) {
    // The evicted buffer is remembered and freed after the lock is released, so other threads do
    // not wait on the heap.
    uint8_t* oldest = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (spare_.size() == kKept) {
        oldest = spare_.front().second;
        spare_.erase(spare_.begin());
      }
      spare_.emplace_back(bytes, p);
    }
    delete[] oldest;
  }
  static constexpr size_t kKept = 3;
  std::mutex mutex_;
  // Size and buffer, oldest first. Entries are raw pointers owned by the list until take removes
  // them or give evicts them.
  std::vector<std::pair<size_t, uint8_t*>> spare_;
};

}  // namespace

// The 0 for other formats doubles as the test by which create_texture_2d refuses them.
uint32_t format_bytes_per_pixel(Format format) {
  switch (format) {
    case Format::B8G8R8A8Unorm: return 4;
    case Format::NV12: return 1;
    default: return 0;
  }
}

// ---- Texture2D ----

Texture2D::Texture2D(std::shared_ptr<Device> device, const Texture2DDesc& desc)
    : device_(std::move(device)), desc_(desc), id_(g_next_id++) {
  // For a 1366×768 BGRA texture a row is 5464 bytes and the pitch 5632. The same size in NV12
  // gives a 1366-byte row, a pitch of 1536 and 768 + 384 = 1152 rows. An odd NV12 width is rounded
  // up so that the last chroma pair fits.
  uint32_t row_bytes = desc.width * format_bytes_per_pixel(desc.format);
  if (desc.format == Format::NV12) row_bytes = align_up(desc.width, 2);
  row_pitch_ = align_up(row_bytes, 256);
  rows_ = desc.format == Format::NV12 ? desc.height + (desc.height + 1) / 2 : desc.height;
  slices_.resize(desc.array_size);
  // Zeroing matters here because a pooled buffer may still hold an old frame.
  for (auto& s : slices_) s = SpareSlices::spare().take(slice_bytes(), true);
  mapped_.assign(desc.array_size, false);
  device_->live_textures_++;
}

// The body runs before the members are destroyed, so device_ is still valid here even if this
// texture holds the last reference to it.
Texture2D::~Texture2D() { device_->live_textures_--; }

// Every write to existing slice memory must go through here. A use count above 1 means another
// slice shares the buffer, so this slice moves to its own buffer and the other keeps the old
// content. Without keep_content the new buffer holds leftovers, and the caller must overwrite all
// of it.
uint8_t* Texture2D::writable(uint32_t subresource, bool keep_content) {
  auto& slice = slices_[subresource];
  if (slice.use_count() > 1) {
    auto own = SpareSlices::spare().take(slice_bytes(), false);
    if (keep_content) std::memcpy(own.get(), slice.get(), slice_bytes());
    slice = std::move(own);
  }
  return slice.get();
}

uint8_t* Texture2D::subresource_data(uint32_t subresource) {
  return subresource < slices_.size() ? writable(subresource) : nullptr;
}

const uint8_t* Texture2D::subresource_data(uint32_t subresource) const {
  return subresource < slices_.size() ? slices_[subresource].get() : nullptr;
}

uint8_t* Texture2D::discard_subresource_data(uint32_t subresource) {
  return subresource < slices_.size() ? writable(subresource, false) : nullptr;
}

bool Texture2D::is_mapped(uint32_t subresource) const {
  return subresource < mapped_.size() && mapped_[subresource];
}

// ---- DeviceContext ----

// Takes the device lock when protection is on; otherwise records overlapping use.
class DeviceContext::Guard {
 public:
  // The choice is remembered in locked_, so the destructor undoes what was done here even if
  // protection is switched during the call. The lock is recursive, so a thread that already
  // entered it can still make context calls.
  explicit Guard(Device* d) : d_(d) {
    if (d_->multithread_.get_multithread_protected()) {
      d_->multithread_.enter();
      // Without protection, fetch_add returns the number of calls already running; anything above
      // 0 is an overlap. It is only counted, and the call goes ahead.
      locked_ = true;
    } else if (d_->context_users_.fetch_add(1) > 0) {
      d_->violations_++;
    }
  }
  ~Guard() {
    if (locked_) {
      d_->multithread_.leave();
    } else {
      d_->context_users_.fetch_sub(1);
    }
  }

 private:
  Device* d_;
  bool locked_ = false;
};

Status DeviceContext::copy_resource(Texture2D& dst, const Texture2D& src) {
  Guard guard(owner_);
  // The fault is taken before any argument check, so a call with bad arguments also uses one up.
  if (auto f = owner_->take_fault(FaultPoint::Copy)) return *f;
  if (&dst == &src) return invalid_arg();
  const auto& a = dst.desc();
  const auto& b = src.desc();
  if (a.width != b.width || a.height != b.height || a.format != b.format || a.array_size != b.array_size ||
      a.mip_levels != b.mip_levels || a.usage == Usage::Immutable) {
    return invalid_arg();
  }
  // All slices are checked before any is replaced, so a refused copy leaves the destination
  // untouched.
  for (uint32_t i = 0; i < dst.subresource_count(); ++i) {
    if (dst.is_mapped(i) || src.is_mapped(i)) return Error::of(kDxgiErrorInvalidCall);
  }
  // No pixels move: each destination slice drops its old buffer and refers to the source's. A
  // later write to either side separates them in writable.
  for (uint32_t i = 0; i < dst.subresource_count(); ++i) dst.slices_[i] = src.slices_[i];
  return {};
}

Status DeviceContext::copy_subresource_region(Texture2D& dst, uint32_t dst_subresource, uint32_t dst_x,
                                              uint32_t dst_y, uint32_t dst_z, const Texture2D& src,
                                              uint32_t src_subresource, const Box* box) {
  Guard guard(owner_);
  if (auto f = owner_->take_fault(FaultPoint::Copy)) return *f;
  const auto& dd = dst.desc();
  const auto& sd = src.desc();
  if (dst_subresource >= dst.subresource_count() || src_subresource >= src.subresource_count()) {
    return invalid_arg();
  }
  if (dd.format != sd.format || dd.usage == Usage::Immutable || dst_z != 0) return invalid_arg();
  if (&dst == &src && dst_subresource == src_subresource) return invalid_arg();
  if (dst.is_mapped(dst_subresource) || src.is_mapped(src_subresource)) return Error::of(kDxgiErrorInvalidCall);
  // Box fields run left, top, front, right, bottom, back, so this default spans the whole source
  // at depth 0 to 1.
  Box b = box ? *box : Box{0, 0, 0, sd.width, sd.height, 1};
  if (b.left >= b.right || b.top >= b.bottom || b.right > sd.width || b.bottom > sd.height || b.front != 0 ||
      b.back != 1) {
    return invalid_arg();
  }
  // A target origin outside the destination clips to nothing and counts as success. It also keeps
  // the subtractions below from wrapping around.
  if (dst_x >= dd.width || dst_y >= dd.height) return {};
  // Sharing needs the same pitch and row count as well as a full-size region, since the buffer is
  // taken over with its layout. Unlike copy_resource, the array sizes may differ.
  if (&dst != &src && dd.width == sd.width && dd.height == sd.height && dst.row_pitch_ == src.row_pitch_ &&
      dst.rows_ == src.rows_ && dst_x == 0 && dst_y == 0 && b.left == 0 && b.top == 0 && b.right == sd.width &&
      b.bottom == sd.height) {
    dst.slices_[dst_subresource] = src.slices_[src_subresource];  // the whole subresource: shared
    return {};
  }
  // Clipped to the destination: a 64-pixel-wide box placed at x = 1900 in a 1920-wide texture
  // copies 20 pixels.
  uint32_t w = std::min(b.right - b.left, dd.width - dst_x);
  uint32_t h = std::min(b.bottom - b.top, dd.height - dst_y);
  // Same slice of the same texture: read and write the one buffer.
  uint8_t* d = dst.writable(dst_subresource);
  // If both slices shared a buffer, writable has just given the destination its own, so the source
  // bytes stay intact while it is written.
  const uint8_t* s = src.slices_[src_subresource].get();
  if (sd.format == Format::NV12) {
    // One chroma pair covers 2×2 luma pixels, so an odd origin would fall inside a pair.
    if ((b.left | b.top | dst_x | dst_y) & 1) return invalid_arg();
    for (uint32_t r = 0; r < h; ++r) {
      std::memcpy(d + size_t(dst_y + r) * dst.row_pitch_ + dst_x, s + size_t(b.top + r) * src.row_pitch_ + b.left, w);
    }
    // Chroma takes two bytes per pair, so an odd width rounds up: w = 5 copies 6 bytes. The two
    // limits keep that extra byte within the padded rows of both textures.
    uint32_t cw = (w + 1) / 2 * 2;
    cw = std::min(cw, align_up(dd.width, 2) - dst_x);
    cw = std::min(cw, align_up(sd.width, 2) - b.left);
    for (uint32_t r = 0; r < (h + 1) / 2; ++r) {
      // Chroma rows follow the luma rows at half the vertical position: with height 1080 and top
      // 100, the first one read is row 1080 + 50 = 1130.
      uint32_t sr = sd.height + b.top / 2 + r;
      uint32_t dr = dd.height + dst_y / 2 + r;
      if (sr >= src.rows_ || dr >= dst.rows_) break;
      std::memcpy(d + size_t(dr) * dst.row_pitch_ + dst_x, s + size_t(sr) * src.row_pitch_ + b.left, cw);
    }
    return {};
  }
  uint32_t bpp = format_bytes_per_pixel(sd.format);
  for (uint32_t r = 0; r < h; ++r) {
    std::memmove(d + size_t(dst_y + r) * dst.row_pitch_ + size_t(dst_x) * bpp,
                 s + size_t(b.top + r) * src.row_pitch_ + size_t(b.left) * bpp, size_t(w) * bpp);
  }
  return {};
}

Status DeviceContext::update_subresource(Texture2D& dst, uint32_t dst_subresource, const Box* box, const void* data,
                                         uint32_t row_pitch, uint32_t depth_pitch) {
  Guard guard(owner_);
  const auto& dd = dst.desc();
  if (dst_subresource >= dst.subresource_count() || data == nullptr || dd.usage != Usage::Default) {
    return invalid_arg();
  }
  if (dst.is_mapped(dst_subresource)) return Error::of(kDxgiErrorInvalidCall);
  Box b = box ? *box : Box{0, 0, 0, dd.width, dd.height, 1};
  if (b.left >= b.right || b.top >= b.bottom || b.right > dd.width || b.bottom > dd.height) return invalid_arg();
  const auto* s = static_cast<const uint8_t*>(data);
  // The old content is kept, since a box may replace only part of the slice.
  uint8_t* d = dst.writable(dst_subresource);
  if (dd.format == Format::NV12) {
    if (box) return invalid_arg();
    uint32_t w = align_up(dd.width, 2);
    if (row_pitch < w) return invalid_arg();
    // The caller's data must hold luma and chroma rows back to back at one pitch; for height 1080
    // that is 1620 rows.
    for (uint32_t r = 0; r < dst.rows_; ++r) std::memcpy(d + size_t(r) * dst.row_pitch_, s + size_t(r) * row_pitch, w);
    return {};
  }
  uint32_t bpp = format_bytes_per_pixel(dd.format);
  uint32_t bytes = (b.right - b.left) * bpp;
  if (row_pitch < bytes) return invalid_arg();
  for (uint32_t r = 0; r < b.bottom - b.top; ++r) {
    std::memcpy(d + size_t(b.top + r) * dst.row_pitch_ + size_t(b.left) * bpp, s + size_t(r) * row_pitch, bytes);
  }
  return {};
}

Result<MappedSubresource> DeviceContext::map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t flags) {
  Guard guard(owner_);
  if (auto f = owner_->take_fault(FaultPoint::Map)) return *f;
  const auto& d = texture.desc();
  if (subresource >= texture.subresource_count()) return invalid_arg();
  bool read = type == MapType::Read || type == MapType::ReadWrite;
  bool write = type != MapType::Read;
  // Staging textures need the CPU access flag for each direction asked for, dynamic ones take only
  // the two write modes, and other usages cannot be mapped.
  if (d.usage == Usage::Staging) {
    if (type == MapType::WriteDiscard || type == MapType::WriteNoOverwrite) return invalid_arg();
    if (read && !(d.cpu_access_flags & kCpuAccessRead)) return invalid_arg();
    if (write && !(d.cpu_access_flags & kCpuAccessWrite)) return invalid_arg();
  } else if (d.usage == Usage::Dynamic) {
    if (type != MapType::WriteDiscard && type != MapType::WriteNoOverwrite) return invalid_arg();
  } else {
    return invalid_arg();
  }
  if (texture.mapped_[subresource]) return Error::of(kDxgiErrorInvalidCall);
  texture.mapped_[subresource] = true;
  MappedSubresource m;
  // The pointer refers to memory no other texture shares. Copies and updates refuse a mapped
  // subresource, so the buffer is neither shared nor replaced until unmap.
  m.data = texture.writable(subresource);
  m.row_pitch = texture.row_pitch_;
  m.depth_pitch = texture.row_pitch_ * texture.rows_;
  return m;
}

void DeviceContext::unmap(Texture2D& texture, uint32_t subresource) {
  Guard guard(owner_);
  if (subresource < texture.mapped_.size()) texture.mapped_[subresource] = false;
}

// ---- Device ----

Device::Device(std::shared_ptr<Adapter> adapter, uint32_t flags, FeatureLevel level)
    : adapter_(std::move(adapter)), flags_(flags), level_(level), id_(g_next_id++), context_(this) {}

Device::~Device() = default;

Result<std::shared_ptr<Device>> Device::create(std::shared_ptr<Adapter> adapter, DriverType driver_type,
                                               uint32_t flags, const std::vector<FeatureLevel>& levels) {
  if (adapter) {
    if (driver_type != DriverType::Unknown) return invalid_arg();
  } else {
    if (driver_type != DriverType::Hardware) return invalid_arg();
    adapter = default_adapter();
    if (!adapter) return Error::of(kDxgiErrorUnsupported);
  }
  if (adapter->setup().device_creation_fails) return Error::of(kDxgiErrorUnsupported);
  // The first listed level is granted as it stands; the rest of the list is not consulted.
  FeatureLevel level = levels.empty() ? FeatureLevel::L11_0 : levels.front();
  auto device = std::shared_ptr<Device>(new Device(std::move(adapter), flags, level));
  // The context holds its device weakly, as a strong reference from a member would keep the device
  // alive forever. It can only be set once the shared pointer exists.
  device->context_.device_ = device;
  return device;
}

Result<std::shared_ptr<Device>> Device::create_default() {
  return create(nullptr, DriverType::Hardware, kCreateDeviceBgraSupport, {FeatureLevel::L11_1, FeatureLevel::L11_0});
}

Result<std::shared_ptr<Texture2D>> Device::create_texture_2d(const Texture2DDesc& desc, const SubresourceData* initial) {
  if (auto f = take_fault(FaultPoint::CreateTexture2D)) return *f;
  if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384) return invalid_arg();
  if (desc.mip_levels != 1 || desc.array_size == 0 || desc.array_size > 2048) return invalid_arg();
  if (format_bytes_per_pixel(desc.format) == 0 || desc.sample_count != 1 || desc.sample_quality != 0) {
    return invalid_arg();
  }
  switch (desc.usage) {
    case Usage::Staging:
      if (desc.bind_flags != 0 || desc.cpu_access_flags == 0) return invalid_arg();
      break;
    case Usage::Default:
      if (desc.cpu_access_flags != 0) return invalid_arg();
      break;
    case Usage::Dynamic:
      if (desc.cpu_access_flags != kCpuAccessWrite || desc.array_size != 1) return invalid_arg();
      break;
    case Usage::Immutable:
      if (desc.cpu_access_flags != 0 || initial == nullptr) return invalid_arg();
      break;
  }
  // The texture takes a shared reference to this device, which works because create puts every
  // device in a shared_ptr.
  auto texture = std::shared_ptr<Texture2D>(new Texture2D(shared_from_this(), desc));
  if (initial) {
    uint32_t row_bytes = desc.format == Format::NV12 ? align_up(desc.width, 2) : desc.width * 4;
    for (uint32_t i = 0; i < texture->subresource_count(); ++i) {
      // `initial` must point to one entry per array slice. The slices are new and unshared, so
      // they are filled directly without writable.
      const auto& init = initial[i];
      if (init.data == nullptr || init.row_pitch < row_bytes) return invalid_arg();
      const auto* s = static_cast<const uint8_t*>(init.data);
      for (uint32_t r = 0; r < texture->rows_; ++r) {
        std::memcpy(texture->slices_[i].get() + size_t(r) * texture->row_pitch_, s + size_t(r) * init.row_pitch,
                    row_bytes);
      }
    }
  }
  return texture;
}

void Device::inject_fault(FaultPoint point, Error error, int count) {
  std::lock_guard lock(faults_mutex_);
  faults_.push_back(Fault{point, std::move(error), count});
}

std::optional<Error> Device::take_fault(FaultPoint point) {
  std::lock_guard lock(faults_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->point != point) continue;
    // The error is copied out first because erasing invalidates the entry. Faults for one point
    // are served in the order they were added: with a count of 2, two calls fail and the entry is
    // then gone.
    Error e = it->error;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return e;
  }
  return std::nullopt;
}

}  // namespace dc::gfx
