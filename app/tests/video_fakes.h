// Test doubles of the room's sources, the direct-connection manager and the encoder.
#pragma once

#include "app/publisher/video_io.h"
#include "gfx/d3d11.h"

#include <dirent.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>

namespace dc::publisher::testing {

struct PushedUnit {
  std::vector<uint8_t> data;
  uint32_t width, height;
  bool delta;
};

// Stands in for the room's encoded track. The code under test pushes units while the test sets
// requests and waits; mu guards rate and units, and the two flags are atomic.
class FakeEncodedSource : public EncodedVideoSource {
 public:
  // Reading clears the request, so setting keyframe once yields a single true.
  bool take_keyframe_request() override { return keyframe.exchange(false); }
  std::optional<uint64_t> take_rate_update() override {
    std::lock_guard l(mu);
    auto r = rate;
    // A rate is handed out once. Asking again before it is taken replaces the earlier value.
    rate.reset();
    return r;
  }
  bool push(const std::vector<uint8_t>& unit, uint32_t w, uint32_t h, bool delta) override {
    {
      std::lock_guard l(mu);
      // The unit is recorded even when accept is false, so a test can count the attempts that were
      // refused.
      units.push_back({unit, w, h, delta});
    }
    cv.notify_all();
    return accept.load();
  }
  void ask_rate(uint64_t r) {
    std::lock_guard l(mu);
    rate = r;
  }
  size_t count() {
    std::lock_guard l(mu);
    return units.size();
  }
  // Waits (bounded) until at least n units arrived.
  bool wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu);
    // The condition is checked under the lock and counts units since creation, so those that came
    // before the call count too. False means the limit passed.
    return cv.wait_for(l, limit, [&] { return units.size() >= n; });
  }
  // Returns a copy, so the test can go through it while more units arrive.
  std::vector<PushedUnit> snapshot() {
    std::lock_guard l(mu);
    return units;
  }

  std::atomic<bool> keyframe{false};
  std::atomic<bool> accept{true};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<uint64_t> rate;
  std::vector<PushedUnit> units;
};

class FakeNativeSource : public NativeVideoSource {
 public:
  // Keeps the buffers in order of arrival; rotation and timestamp are dropped.
  void capture(const I420Ref& buffer, int rotation, int64_t ts) override {
    {
      std::lock_guard l(mu);
      frames.push_back(buffer);
    }
    cv.notify_all();
  }
  bool wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return frames.size() >= n; });
  }
  std::vector<I420Ref> snapshot() {
    std::lock_guard l(mu);
    return frames;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<I420Ref> frames;
};

class FakeDirect : public DirectLink {
 public:
  BandwidthHint bandwidth_hint() override {
    std::lock_guard l(mu);
    // The reply is built before the flag is cleared, so a keyframe request is reported once, while
    // hint stays until the test changes it.
    BandwidthHint h{keyframe, hint};
    keyframe = false;
    return h;
  }
  // Read without the mutex, so ratio should be set before other threads use the link.
  std::optional<uint32_t> bitrate_ratio() const override { return ratio; }
  // Counts units and key units; the bytes and dimensions are not kept.
  void push_encoded_frame(const std::vector<uint8_t>& unit, bool key, uint32_t w, uint32_t h) override {
    std::lock_guard l(mu);
    ++pushed;
    if (key) ++keys;
  }
  std::mutex mu;
  bool keyframe = false;
  std::optional<uint64_t> hint;
  std::optional<uint32_t> ratio;
  int pushed = 0;
  int keys = 0;
};

// Encoder double: one unit per encode, `unit_bytes` long, key when an IDR is forced.
struct FakeEncoderLog {
  // Guards the lists below, which the factory and its encoders share. The log is held by shared
  // pointer, so it can be read after an encoder is gone.
  std::mutex mu;
  std::vector<EncoderParams> opened;
  // Filled together with opened, so the same index describes the same attempt.
  std::vector<bool> opened_gpu;
  std::vector<uint32_t> bitrates;
  // Filled together with kinds, one entry per encode call.
  std::vector<bool> idr;
  std::vector<std::string> kinds;  // "nv12", "texture", "bgra"
  bool refuse_bitrate = false;     // set_bitrate fails (the attempt is still recorded)
};

class FakeEncoder : public GpuEncoder {
 public:
  FakeEncoder(EncoderParams p, std::shared_ptr<gfx::Device> dev, std::shared_ptr<FakeEncoderLog> log, size_t bytes)
      : p_(p), dev_(std::move(dev)), log_(std::move(log)), bytes_(bytes) {}
  // Null for an encoder from open, and the given device for one from open_with_gpu_input.
  std::shared_ptr<gfx::Device> gpu_input_device() const override { return dev_; }
  uint32_t width() const override { return p_.width; }
  uint32_t height() const override { return p_.height; }
  Outcome<Units> encode_nv12(const Nv12Image& image, int64_t ts, bool idr) override { return unit("nv12", ts, idr); }
  Outcome<Units> encode_texture(const CapturedFrame&, int64_t ts, bool idr, std::vector<uint8_t>* copy) override {
    // A requested copy gets the size of an NV12 image with a constant content: 1920 by 1080 gives
    // 3110400 bytes. The size_t keeps the product from being computed in 32 bits.
    if (copy) copy->assign(size_t{p_.width} * p_.height * 3 / 2, 16);
    return unit("texture", ts, idr);
  }
  Outcome<Units> encode_bgra(const CapturedFrame&, int64_t ts, bool idr, std::vector<uint8_t>* copy) override {
    if (copy) copy->assign(size_t{p_.width} * p_.height * 3 / 2, 16);
    return unit("bgra", ts, idr);
  }
  std::optional<std::string> set_bitrate(uint32_t bps) override {
    std::lock_guard l(log_->mu);
    log_->bitrates.push_back(bps);
    // A returned text means refusal and nullopt means success.
    if (log_->refuse_bitrate) return std::string("recusado");
    return std::nullopt;
  }

 private:
  Outcome<Units> unit(const char* kind, int64_t ts, bool idr) {
    {
      std::lock_guard l(log_->mu);
      log_->idr.push_back(idr);
      log_->kinds.push_back(kind);
    }
    Units u;
    // The fill byte depends on idr, so key and other units can also be told apart by their
    // content. The timestamp is passed on unchanged.
    u.push_back(AccessUnit{std::vector<uint8_t>(bytes_, idr ? 0x65 : 0x41), ts, idr});
    return Outcome<Units>::ok(std::move(u));
  }
  EncoderParams p_;
  std::shared_ptr<gfx::Device> dev_;
  std::shared_ptr<FakeEncoderLog> log_;
  size_t bytes_;
};

class FakeEncoderFactory : public GpuEncoderFactory {
 public:
  Outcome<std::unique_ptr<GpuEncoder>> open(const EncoderParams& p, size_t) override {
    // Recorded before the failure check, so refused attempts appear in the log too.
    record(p, false);
    if (fail_open) return Outcome<std::unique_ptr<GpuEncoder>>::fail("sem codificador");
    return Outcome<std::unique_ptr<GpuEncoder>>::ok(std::make_unique<FakeEncoder>(p, nullptr, log, unit_bytes));
  }
  Outcome<std::unique_ptr<GpuEncoder>> open_with_gpu_input(const EncoderParams& p, size_t,
                                                           std::shared_ptr<gfx::Device> dev) override {
    record(p, true);
    // refuse_gpu affects this path and fail_open the other, so a test can refuse GPU input and
    // still let a plain open succeed; opened_gpu then reads true, false.
    if (refuse_gpu) return Outcome<std::unique_ptr<GpuEncoder>>::fail("outra placa de vídeo");
    return Outcome<std::unique_ptr<GpuEncoder>>::ok(std::make_unique<FakeEncoder>(p, dev, log, unit_bytes));
  }
  void record(const EncoderParams& p, bool gpu) {
    std::lock_guard l(log->mu);
    log->opened.push_back(p);
    log->opened_gpu.push_back(gpu);
  }
  std::shared_ptr<FakeEncoderLog> log = std::make_shared<FakeEncoderLog>();
  // Copied into an encoder when it is opened, so a later change affects the ones opened
  // afterwards.
  size_t unit_bytes = 1000;
  bool refuse_gpu = false;
  bool fail_open = false;
};

// Whether a thread of this process carries the name.
inline bool has_thread_named(const std::string& name) {
  bool found = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Linux keeps at most 15 characters of a thread name, so a longer name never matches. A
      // thread that ends during the scan leaves nothing to read and is passed over.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      std::getline(comm, n);
      found = found || n == name;
    }
    closedir(d);
  }
  return found;
}

inline CapturedFrame memory_frame(uint32_t w, uint32_t h, uint8_t value = 80, uint32_t stride = 0) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  // A stride of 0 means tightly packed rows. For a width of 1920 that is 7680 bytes, while passing
  // 8192 adds 512 bytes of padding per row, filled with the same value.
  f.stride = stride ? stride : w * 4;
  f.data.assign(static_cast<size_t>(f.stride) * h, value);
  return f;
}

// A frame in a texture of its own device.
inline CapturedFrame gpu_frame(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r,
                               std::shared_ptr<gfx::Device> device = nullptr) {
  // Passing a device puts the frame on the same one as other frames or an encoder; without it the
  // frame gets its own.
  if (!device) device = gfx::Device::create_default().value();
  std::vector<uint8_t> px(4ull * w * h);
  // Bytes are in blue, green, red, alpha order, fully opaque.
  for (size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 255;
  gfx::Texture2DDesc desc;
  desc.width = w;
  desc.height = h;
  desc.bind_flags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
  // Points into px, which must therefore live until the texture has been created.
  gfx::SubresourceData init{px.data(), w * 4};
  auto pooled = std::make_shared<capture::PooledTexture>();
  pooled->texture = device->create_texture_2d(desc, &init).value();
  // Kept next to the texture so the device lives as long as the frame; the context stored below is
  // a plain address obtained from it.
  pooled->device = device;
  pooled->context = &device->immediate_context();
  pooled->width = w;
  pooled->height = h;
  CapturedFrame f;
  // The pixels are in the texture alone; data is left empty.
  f.texture = pooled;
  f.width = w;
  f.height = h;
  return f;
}

}  // namespace dc::publisher::testing
