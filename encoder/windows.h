// Hardware H.264 encoder on the platform's encoder transforms: candidates, set-up, frame submission.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder/error.h"
#include "encoder/h264.h"
#include "encoder/mf/core.h"
#include "encoder/mf/dxgi.h"
#include "encoder/mf/transform.h"
#include "encoder/rc_tokens.h"
#include "gfx/d3d11.h"

namespace dc::encoder {

class GpuInput;

// Settings of one encoder, from a quality preset.
struct EncoderConfig {
  std::optional<uint32_t> min_qp;
  std::optional<uint32_t> max_qp;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;  // bit/s
};

// One Annex-B access unit.
struct EncodedAccessUnit {
  std::vector<uint8_t> data;
  uint64_t timestamp_us = 0;
  bool keyframe = false;
};

// Bytes of an NV12 frame: luma w×h, then interleaved chroma w×⌈h/2⌉.
inline uint64_t nv12_frame_size(uint32_t w, uint32_t h) { return uint64_t{w} * (2 * uint64_t{h} - h / 2); }

namespace windows {

struct AdapterInfo {
  std::string description;
  std::shared_ptr<gfx::Adapter> adapter;
  gfx::Luid luid;
  uint32_t vendor_id = 0;
};

struct EncoderCandidate {
  std::string friendly_name;
  std::string vendor;
  std::string adapter_name;
  size_t index = 0;
  std::vector<size_t> adapters;  // positions in the adapter list returned with it
  std::shared_ptr<mf::Activate> activate;
};

struct CandidateLists {
  std::vector<AdapterInfo> adapters;
  std::vector<EncoderCandidate> candidates;
};

Result<CandidateLists> enumerate_candidates();
// The PCI vendor id in a vendor text such as "VEN_10DE&DEV_1234".
std::optional<uint32_t> vendor_id_from_text(std::string_view vendor);

Status mf_startup();
void mf_shutdown();

enum class RateControlMode : uint32_t { Cbr = 0, PeakConstrainedVbr = 1, Quality = 3, LowDelayVbr = 4 };
const char* rate_control_name(RateControlMode mode);
std::optional<RateControlMode> apply_rate_control(mf::CodecApi& api, const std::vector<RateControlMode>& modes);

// "label: message (0x80004005)", or "label: 0x80004005" without a system message.
std::string failure_text(std::string_view label, mf::HRESULT code);
// The failure part alone: "message (0x80004005)" or "0x80004005".
std::string describe_failure(mf::HRESULT code);
EncoderError failure(std::string_view label, mf::HRESULT code);
// The debug form of a call's outcome: Ok(()) or Err(Error { code: HRESULT(0x…), message: "…" }).
std::string outcome_text(mf::HRESULT code);

struct DeviceAndManager {
  std::shared_ptr<gfx::Device> device;
  std::shared_ptr<mf::DeviceManager> manager;
};
Result<DeviceAndManager> create_device_manager(std::shared_ptr<gfx::Device> device);
mf::HRESULT nv12_type(const EncoderConfig& config, std::shared_ptr<mf::MediaType>* out);

// Longest wait on the transform's event queue before an encode counts as failed.
void set_event_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds event_timeout();

}  // namespace windows

class HardwareEncoder {
 public:
  // Opens candidate `index`, or tries every candidate in order without one.
  static Result<std::unique_ptr<HardwareEncoder>> open(const EncoderConfig& config, std::optional<size_t> index);
  // Opens candidate `index` on the caller's device with GPU input (BGRA textures converted on the device).
  static Result<std::unique_ptr<HardwareEncoder>> with_gpu_input(const EncoderConfig& config, size_t index,
                                                                 std::shared_ptr<gfx::Device> device);
  ~HardwareEncoder();
  HardwareEncoder(const HardwareEncoder&) = delete;
  HardwareEncoder& operator=(const HardwareEncoder&) = delete;

  const std::string& friendly_name() const { return friendly_name_; }
  const std::string& vendor() const { return vendor_; }
  const std::string& adapter_name() const { return adapter_name_; }
  size_t index() const { return index_; }
  const EncoderConfig& config() const { return config_; }
  // Whether the encoder converts textures itself, and its device.
  std::pair<bool, std::shared_ptr<gfx::Device>> has_gpu_input() const;

  Result<std::vector<EncodedAccessUnit>> encode_nv12(std::span<const uint8_t> data, uint64_t timestamp_us,
                                                      bool force_idr);
  Result<std::vector<EncodedAccessUnit>> encode_texture(const std::shared_ptr<gfx::Texture2D>& texture, uint32_t width,
                                                         uint32_t height, uint64_t timestamp_us, bool force_idr,
                                                         std::vector<uint8_t>* nv12_copy);
  Result<std::vector<EncodedAccessUnit>> encode_bgra(std::span<const uint8_t> bgra, uint32_t stride, uint32_t width,
                                                      uint32_t height, uint64_t timestamp_us, bool force_idr,
                                                      std::vector<uint8_t>* nv12_copy);
  Status set_bitrate(uint32_t bitrate);

  // Inspection (tests, benchmarks).
  uint32_t input_credits() const { return input_credits_; }
  uint32_t awaited_outputs() const { return awaited_outputs_; }
  const h264::ParamSetCache& param_sets() const { return param_sets_; }
  std::shared_ptr<mf::H264Transform> transform() const { return transform_; }
  GpuInput* gpu_input() const { return gpu_input_.get(); }

 private:
  enum class Outcome { Configured, NeedsD3D, Failed };
  HardwareEncoder() = default;
  static Outcome configure(HardwareEncoder& enc, const windows::EncoderCandidate& candidate,
                           const EncoderConfig& config, const windows::DeviceAndManager* device,
                           std::optional<EncoderError>& error);
  Status wait_input(bool force_idr);
  Result<std::vector<EncodedAccessUnit>> submit_sample(const std::shared_ptr<mf::Sample>& sample,
                                                       uint64_t timestamp_us);
  Result<bool> pump_events(bool blocking);
  Status take_output();
  Result<std::vector<EncodedAccessUnit>> encode_texture_after_upload(const std::shared_ptr<gfx::Texture2D>& texture,
                                                                     uint32_t width, uint32_t height,
                                                                     uint64_t timestamp_us, bool force_idr,
                                                                     std::vector<uint8_t>* nv12_copy);

  std::string friendly_name_, vendor_, adapter_name_;
  size_t index_ = 0;
  h264::ParamSetCache param_sets_;
  EncoderConfig config_;
  std::shared_ptr<mf::H264Transform> transform_;
  std::shared_ptr<mf::EventQueue> events_;
  std::shared_ptr<mf::Activate> activate_;
  std::shared_ptr<mf::CodecApi> codec_api_;
  std::optional<windows::DeviceAndManager> device_;
  uint32_t input_stream_ = 0, output_stream_ = 0;
  uint32_t output_buffer_size_ = 0;
  bool provides_samples_ = false;
  std::vector<EncodedAccessUnit> pending_;
  uint32_t input_credits_ = 0;
  uint32_t awaited_outputs_ = 0;
  bool filler_logged_ = false;
  std::unique_ptr<GpuInput> gpu_input_;
  bool streaming_ = false;     // BEGIN_STREAMING was sent
  bool owns_startup_ = false;  // balances one MFStartup when dropped
};

}  // namespace dc::encoder
