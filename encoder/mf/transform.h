// Emulated asynchronous hardware H.264 encoder transform (libx264), with its activation object and
// the encoder enumeration. Faults can be injected for tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoder/mf/core.h"

namespace dc::encoder::mf {

class DeviceManager;

enum class CodecProp {
  RateControlMode,
  Quality,
  MinQP,
  MaxQP,
  MeanBitRate,
  MaxBitRate,
  BufferSize,
  LowLatencyMode,
  BPictureCount,
  GOPSize,
  ForceKeyFrame,
};
const char* codec_prop_name(CodecProp p);

struct PropVariant {
  enum class Type { UI4, Bool, UI8 } vt = Type::UI4;
  uint64_t value = 0;
  static PropVariant ui4(uint32_t v) { return {Type::UI4, v}; }
  static PropVariant boolean(bool b) { return {Type::Bool, b ? 0xFFFFull : 0}; }
};

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual HRESULT SetValue(CodecProp prop, const PropVariant& value) = 0;
  virtual HRESULT GetValue(CodecProp prop, PropVariant* value) = 0;
};

enum class MftMessage : uint32_t {
  CommandDrain = 0x00000001,
  SetD3DManager = 0x00000002,
  NotifyBeginStreaming = 0x10000000,
  NotifyEndStreaming = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};

constexpr uint32_t MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
constexpr uint32_t MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;

struct OutputStreamInfo {
  uint32_t flags = 0;
  uint32_t size = 0;  // cbSize
  uint32_t alignment = 0;
};

struct OutputDataBuffer {
  uint32_t stream_id = 0;
  std::shared_ptr<Sample> sample;
  uint32_t status = 0;
  std::shared_ptr<void> events;
};

// Behaviour a test can give a transform.
struct TransformFaults {
  bool synchronous = false;            // MF_TRANSFORM_ASYNC = 0
  bool no_codec_api = false;           // no ICodecAPI
  bool needs_device = false;           // media types refused with MF_E_UNSUPPORTED_D3D_TYPE without a device
  std::set<CodecProp> refused_properties;
  std::set<uint32_t> refused_rate_modes;
  std::set<uint32_t> refused_profiles;
  bool sequence_header_only = false;   // SPS/PPS only in the output type's sequence header
  bool caller_allocates = false;       // output samples come from the caller
  std::optional<uint32_t> error_event_after;  // after this many inputs an error event replaces the output
  HRESULT error_status = E_FAIL;
  std::chrono::milliseconds worker_delay{0};  // per frame
  bool dead_worker = false;            // takes no input after the first request
  bool stream_change_first = false;    // the first ProcessOutput reports a format change
  uint32_t empty_outputs = 0;          // the first N outputs come without a sample
  bool spurious_have_output = false;   // one extra have-output event after the first output
  bool streaming_refused = false;      // BEGIN_STREAMING fails
  bool extra_filler = false;           // a filler-data unit follows every access unit
};

struct EncodedOutput;
struct X264State;

class H264Transform final : public CodecApi, public std::enable_shared_from_this<H264Transform> {
 public:
  H264Transform(TransformFaults faults, std::string name);
  ~H264Transform() override;

  HRESULT GetAttributes(std::shared_ptr<Attributes>* out);
  HRESULT QueryEventGenerator(std::shared_ptr<EventQueue>* out);
  HRESULT QueryCodecApi(std::shared_ptr<CodecApi>* out);
  HRESULT ProcessMessage(MftMessage message, std::shared_ptr<DeviceManager> manager = nullptr);
  HRESULT GetStreamIDs(uint32_t input_count, uint32_t* input_ids, uint32_t output_count, uint32_t* output_ids);
  HRESULT SetOutputType(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t flags);
  HRESULT SetInputType(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t flags);
  HRESULT GetOutputStreamInfo(uint32_t stream, OutputStreamInfo* info);
  HRESULT GetOutputCurrentType(uint32_t stream, std::shared_ptr<MediaType>* out);
  HRESULT GetOutputAvailableType(uint32_t stream, uint32_t index, std::shared_ptr<MediaType>* out);
  HRESULT ProcessInput(uint32_t stream, const std::shared_ptr<Sample>& sample, uint32_t flags);
  HRESULT ProcessOutput(uint32_t flags, uint32_t count, OutputDataBuffer* buffers, uint32_t* status);

  HRESULT SetValue(CodecProp prop, const PropVariant& value) override;
  HRESULT GetValue(CodecProp prop, PropVariant* value) override;

  // Ends the worker and the event queue (ShutdownObject of the activation object).
  void Shutdown();

  // Observations for tests.
  struct Observed {
    std::optional<uint32_t> rate_mode;
    std::optional<uint32_t> quality, min_qp, max_qp, mean_bitrate, max_bitrate, buffer_size, gop;
    std::optional<uint32_t> b_frames;
    bool low_latency = false;
    uint32_t profile = 0;
    bool has_device_manager = false;
    uint64_t frames_in = 0;
    uint64_t forced_idr = 0;
    std::vector<std::pair<CodecProp, uint32_t>> accepted;  // every accepted SetValue, in order
  };
  Observed observed() const;

 private:
  struct Input;
  void worker();
  HRESULT open_encoder_locked();
  void reconfigure_locked();

  const TransformFaults faults_;
  const std::string name_;
  std::shared_ptr<Attributes> attributes_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<DeviceManager> manager_;
  std::shared_ptr<MediaType> output_type_;
  std::shared_ptr<MediaType> input_type_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Observed obs_;
  bool force_key_ = false;
  bool streaming_ = false;
  bool stopping_ = false;
  uint32_t requested_ = 0;  // input requests not yet answered
  std::deque<std::unique_ptr<Input>> inputs_;
  std::deque<std::unique_ptr<EncodedOutput>> outputs_;
  bool stream_change_done_ = false;
  uint32_t empty_outputs_left_;
  bool spurious_sent_ = false;
  uint32_t width_ = 0, height_ = 0, fps_ = 0;
  std::unique_ptr<X264State> x264_;  // guarded by x264_mu_
  std::mutex x264_mu_;
  bool reopen_ = false;  // QP bounds changed while streaming: reopen before the next frame
  std::thread worker_;
};

// Activation object of one encoder transform.
class Activate : public Attributes {
 public:
  Activate(TransformFaults faults, std::string name);
  HRESULT ActivateObject(std::shared_ptr<H264Transform>* out);
  HRESULT ShutdownObject();

 private:
  TransformFaults faults_;
  std::string name_;
  std::mutex act_mu_;
  std::shared_ptr<H264Transform> transform_;
};

// One registered encoder transform.
struct EncoderEntry {
  std::optional<std::string> friendly_name;
  std::optional<std::string> vendor;            // MFT_ENUM_HARDWARE_VENDOR_ID_Attribute
  std::optional<std::array<uint8_t, 8>> luid;  // MFT_ENUM_ADAPTER_LUID
  TransformFaults faults;
  bool null_entry = false;  // a null slot in the returned array
};

std::array<uint8_t, 8> luid_blob(uint32_t low, int32_t high);

constexpr uint32_t MFT_ENUM_FLAG_HARDWARE = 0x04;
constexpr uint32_t MFT_ENUM_FLAG_SORTANDFILTER = 0x40;
struct RegisterTypeInfo {
  Guid major;
  Guid subtype;
};

// Hardware H.264 encoders: the registered entries (by default one per hardware graphics adapter).
HRESULT MFTEnumEx(Guid category, uint32_t flags, const RegisterTypeInfo* input, const RegisterTypeInfo* output,
                  std::vector<std::shared_ptr<Activate>>* activates);

// Test hooks: replace the registered encoders (nullptr restores the default), make the enumeration fail.
void set_encoder_registry(std::function<std::vector<EncoderEntry>()> registry);
void set_enum_failure(std::optional<HRESULT> code);
// How many transforms have been activated so far.
uint64_t activation_count();
// The default entries: one emulated encoder per hardware adapter of the graphics layer.
std::vector<EncoderEntry> default_encoder_entries();

}  // namespace dc::encoder::mf
