// Devices, textures and the immediate context, shaped like Direct3D 11. Textures live in memory;
// the device's multithread lock is a real lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gfx/dxgi.h"
#include "gfx/result.h"

namespace dc::gfx {

enum class Format : uint32_t { Unknown = 0, B8G8R8A8Unorm = 87, NV12 = 103 };
// Bytes per pixel of the first plane (BGRA 4, NV12 luma 1); 0 for unknown formats.
uint32_t format_bytes_per_pixel(Format format);

enum class Usage : uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

inline constexpr uint32_t kBindShaderResource = 0x8;
inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kBindUnorderedAccess = 0x80;
inline constexpr uint32_t kBindDecoder = 0x200;
inline constexpr uint32_t kBindVideoEncoder = 0x400;

inline constexpr uint32_t kCpuAccessWrite = 0x10000;
inline constexpr uint32_t kCpuAccessRead = 0x20000;

inline constexpr uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr uint32_t kCreateDeviceVideoSupport = 0x800;

enum class DriverType : uint32_t { Unknown = 0, Hardware = 1, Reference = 2, Null = 3, Software = 4, Warp = 5 };
enum class FeatureLevel : uint32_t { L10_0 = 0xa000, L10_1 = 0xa100, L11_0 = 0xb000, L11_1 = 0xb100 };

enum class MapType : uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4, WriteNoOverwrite = 5 };

// D3D11_TEXTURE2D_DESC.
struct Texture2DDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t array_size = 1;
  Format format = Format::B8G8R8A8Unorm;
  uint32_t sample_count = 1;
  uint32_t sample_quality = 0;
  Usage usage = Usage::Default;
  uint32_t bind_flags = 0;
  uint32_t cpu_access_flags = 0;
  uint32_t misc_flags = 0;
  bool operator==(const Texture2DDesc&) const = default;
};

// Initial data of one subresource.
struct SubresourceData {
  const void* data = nullptr;
  uint32_t row_pitch = 0;
};

// D3D11_BOX: [left, right) × [top, bottom) × [front, back).
struct Box {
  uint32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

struct MappedSubresource {
  uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
  uint32_t depth_pitch = 0;
};

class Device;

// A 2-D texture (array) held in memory. Each array slice is one subresource (one mip level only).
// Rows are padded: row pitch = bytes of a row rounded up to 256. NV12 stores the luma rows, then
// ⌈height/2⌉ interleaved chroma rows at the same pitch.
class Texture2D {
 public:
  const Texture2DDesc& desc() const { return desc_; }
  // The device that made it (a texture keeps its device alive).
  std::shared_ptr<Device> device() const { return device_; }
  uint32_t row_pitch() const { return row_pitch_; }
  // Rows of one subresource (height, or height + ⌈height/2⌉ for NV12).
  uint32_t rows() const { return rows_; }
  uint32_t subresource_count() const { return desc_.array_size * desc_.mip_levels; }
  // Raw memory of one subresource, for the emulated GPU's own units (video processor, copies).
  // Callers hold the device's lock when other threads may use the texture.
  uint8_t* subresource_data(uint32_t subresource);
  const uint8_t* subresource_data(uint32_t subresource) const;
  // Writable memory of one subresource whose present content the caller gives up (it overwrites it
  // all): the same memory, or other memory of undefined content when the present one is shared.
  uint8_t* discard_subresource_data(uint32_t subresource);
  bool is_mapped(uint32_t subresource) const;
  // Distinct per texture for the life of the process.
  uint64_t id() const { return id_; }

 private:
  friend class Device;
  friend class DeviceContext;
  Texture2D(std::shared_ptr<Device> device, const Texture2DDesc& desc);

 public:
  ~Texture2D();
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;

 private:
  std::shared_ptr<Device> device_;
  Texture2DDesc desc_;
  uint32_t row_pitch_ = 0;
  uint32_t rows_ = 0;
  uint64_t id_ = 0;
  // Whole-subresource copies share memory until either side is written (the emulated GPU's copies
  // then cost nothing); writes through `writable` take a private copy first.
  std::vector<std::shared_ptr<uint8_t[]>> slices_;
  std::vector<bool> mapped_;

  size_t slice_bytes() const { return size_t(row_pitch_) * rows_; }
  uint8_t* writable(uint32_t subresource, bool keep_content = true);
};

// ID3D11Multithread: the device's lock. Enter/Leave always lock; with protection on, every
// immediate-context call also takes it.
class Multithread {
 public:
  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  // Returns the previous setting.
  bool set_multithread_protected(bool on) { return protected_.exchange(on); }
  bool get_multithread_protected() const { return protected_.load(); }
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  std::recursive_mutex mutex_;
  std::atomic<bool> protected_{false};
};

// RAII Enter/Leave; does nothing for a null lock.
class MultithreadLock {
 public:
  explicit MultithreadLock(Multithread* mt) : mt_(mt) {
    if (mt_) mt_->enter();
  }
  ~MultithreadLock() {
    if (mt_) mt_->leave();
  }
  MultithreadLock(const MultithreadLock&) = delete;
  MultithreadLock& operator=(const MultithreadLock&) = delete;

 private:
  Multithread* mt_;
};

// The immediate context. Not thread-safe unless the device's multithread protection is on;
// overlapping calls from two threads without protection are counted as violations.
class DeviceContext {
 public:
  // CopyResource: same size, format, array size; not onto itself; no mapped subresource.
  Status copy_resource(Texture2D& dst, const Texture2D& src);
  // CopySubresourceRegion: `box` (or the whole source) into dst at (x, y); the region is clipped
  // to the destination. NV12 regions need even coordinates.
  Status copy_subresource_region(Texture2D& dst, uint32_t dst_subresource, uint32_t dst_x, uint32_t dst_y,
                                 uint32_t dst_z, const Texture2D& src, uint32_t src_subresource,
                                 const Box* box = nullptr);
  // UpdateSubresource: writes `data` (rows of `row_pitch` bytes) into a default-usage texture.
  Status update_subresource(Texture2D& dst, uint32_t dst_subresource, const Box* box, const void* data,
                            uint32_t row_pitch, uint32_t depth_pitch = 0);
  // Map: staging (or dynamic) textures with the matching CPU access only; a subresource maps once.
  Result<MappedSubresource> map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t flags = 0);
  void unmap(Texture2D& texture, uint32_t subresource);

  std::shared_ptr<Device> device() const { return device_.lock(); }

 private:
  friend class Device;
  explicit DeviceContext(Device* owner) : owner_(owner) {}
  class Guard;
  Device* owner_;
  std::weak_ptr<Device> device_;
};

// Operations a test can make fail on one device.
enum class FaultPoint { CreateTexture2D, Map, Copy };

class Device : public std::enable_shared_from_this<Device> {
 public:
  // D3D11CreateDevice. `adapter` null: the default adapter (driver type Hardware); with an adapter
  // the driver type must be Unknown. Fails when no adapter exists or the adapter refuses.
  static Result<std::shared_ptr<Device>> create(std::shared_ptr<Adapter> adapter, DriverType driver_type,
                                                uint32_t flags,
                                                const std::vector<FeatureLevel>& levels = {FeatureLevel::L11_0});
  // A hardware device with BGRA support on the default adapter.
  static Result<std::shared_ptr<Device>> create_default();

  Result<std::shared_ptr<Texture2D>> create_texture_2d(const Texture2DDesc& desc,
                                                       const SubresourceData* initial = nullptr);
  DeviceContext& immediate_context() { return context_; }
  // IDXGIDevice::GetAdapter.
  std::shared_ptr<Adapter> adapter() const { return adapter_; }
  // The ID3D11Multithread interface; null when the device does not answer it (tests).
  Multithread* multithread() { return answers_multithread_ ? &multithread_ : nullptr; }
  uint32_t creation_flags() const { return flags_; }
  FeatureLevel feature_level() const { return level_; }
  uint64_t id() const { return id_; }

  // Test hooks.
  void set_answers_multithread(bool on) { answers_multithread_ = on; }
  // The next `count` calls at `point` fail with `error` (count < 0: all of them).
  void inject_fault(FaultPoint point, Error error, int count = 1);
  // Immediate-context calls that overlapped on two threads without multithread protection.
  uint64_t context_violations() const { return violations_.load(); }
  // Textures of this device still alive.
  uint64_t live_textures() const { return live_textures_.load(); }

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

 private:
  friend class DeviceContext;
  friend class Texture2D;
  Device(std::shared_ptr<Adapter> adapter, uint32_t flags, FeatureLevel level);
  std::optional<Error> take_fault(FaultPoint point);

  std::shared_ptr<Adapter> adapter_;
  uint32_t flags_;
  FeatureLevel level_;
  uint64_t id_;
  DeviceContext context_;
  Multithread multithread_;
  bool answers_multithread_ = true;
  std::atomic<int> context_users_{0};
  std::atomic<uint64_t> violations_{0};
  std::atomic<uint64_t> live_textures_{0};
  std::mutex faults_mutex_;
  struct Fault {
    FaultPoint point;
    Error error;
    int count;
  };
  std::vector<Fault> faults_;
};

}  // namespace dc::gfx
