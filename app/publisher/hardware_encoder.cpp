/*
 * Adapts encoder::HardwareEncoder to the GpuEncoder interface that the video thread drives. The
 * factory translates the parameters into the encoder's own configuration, opens it for memory or
 * GPU input, and wraps it in an object that owns it. Results of opening and encoding are converted
 * on the way back, so failures reach the caller as plain text.
 */
#include "app/publisher/hardware_encoder.h"

#include "encoder/windows.h"

namespace dc::publisher {

namespace {

encoder::EncoderConfig config_of(const EncoderParams& p) {
  encoder::EncoderConfig c;
  c.min_qp = p.min_qp;
  c.max_qp = p.max_qp;
  c.width = p.width;
  c.height = p.height;
  c.fps = p.fps;
  c.bitrate = p.bitrate;
  return c;
}

// Takes the result by value so each unit's bytes are moved, not copied. An empty list is a success
// with no units, which callers must not mistake for a failure.
Outcome<Units> units_of(encoder::Result<std::vector<encoder::EncodedAccessUnit>> r) {
  if (!r) return Outcome<Units>::fail(r.error().text());
  Units out;
  out.reserve(r.value().size());
  for (auto& u : r.value())
    out.push_back(AccessUnit{std::move(u.data), static_cast<int64_t>(u.timestamp_us), u.keyframe});
  return Outcome<Units>::ok(std::move(out));
}

class HardwareGpuEncoder : public GpuEncoder {
 public:
  explicit HardwareGpuEncoder(std::unique_ptr<encoder::HardwareEncoder> enc) : enc_(std::move(enc)) {}

  // A null device tells the video thread that this encoder wants its input from memory.
  std::shared_ptr<gfx::Device> gpu_input_device() const override {
    auto [has, device] = enc_->has_gpu_input();
    return has ? device : nullptr;
  }
  uint32_t width() const override { return enc_->config().width; }
  uint32_t height() const override { return enc_->config().height; }
  Outcome<Units> encode_nv12(const Nv12Image& image, int64_t ts, bool idr) override {
    return units_of(enc_->encode_nv12(image.data, static_cast<uint64_t>(ts), idr));
  }
  // The frame must carry a texture, since it is dereferenced unchecked; the video thread tests
  // has_texture first.
  Outcome<Units> encode_texture(const CapturedFrame& f, int64_t ts, bool idr, std::vector<uint8_t>* copy) override {
    return units_of(enc_->encode_texture(f.texture->texture, f.width, f.height, static_cast<uint64_t>(ts), idr, copy));
  }
  Outcome<Units> encode_bgra(const CapturedFrame& f, int64_t ts, bool idr, std::vector<uint8_t>* copy) override {
    return units_of(enc_->encode_bgra(f.data, f.stride, f.width, f.height, static_cast<uint64_t>(ts), idr, copy));
  }
  // Returns the error text on failure and nothing on success, so a true result means the rate was
  // refused.
  std::optional<std::string> set_bitrate(uint32_t bps) override {
    if (auto err = enc_->set_bitrate(bps)) return err->text();
    return std::nullopt;
  }

 private:
  std::unique_ptr<encoder::HardwareEncoder> enc_;
};

Outcome<std::unique_ptr<GpuEncoder>> wrap(encoder::Result<std::unique_ptr<encoder::HardwareEncoder>> r) {
  if (!r) return Outcome<std::unique_ptr<GpuEncoder>>::fail(r.error().text());
  return Outcome<std::unique_ptr<GpuEncoder>>::ok(std::make_unique<HardwareGpuEncoder>(std::move(r.value())));
}

}  // namespace

Outcome<std::unique_ptr<GpuEncoder>> HardwareEncoderFactory::open(const EncoderParams& params, size_t index) {
  return wrap(encoder::HardwareEncoder::open(config_of(params), index));
}

Outcome<std::unique_ptr<GpuEncoder>> HardwareEncoderFactory::open_with_gpu_input(const EncoderParams& params,
                                                                                 size_t index,
                                                                                 std::shared_ptr<gfx::Device> device) {
  return wrap(encoder::HardwareEncoder::with_gpu_input(config_of(params), index, std::move(device)));
}

}  // namespace dc::publisher
