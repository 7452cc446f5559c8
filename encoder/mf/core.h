// Emulated Media Foundation: result codes, attribute stores, media types, buffers, samples and events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::encoder::mf {

using HRESULT = int32_t;
constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }
inline bool failed(HRESULT h) { return h < 0; }
inline bool succeeded(HRESULT h) { return h >= 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
constexpr HRESULT E_POINTER = hr(0x80004003);
constexpr HRESULT E_FAIL = hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr(0x80070057);
constexpr HRESULT E_WAIT_TIMEOUT = hr(0x80070102);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = hr(0xC00D36B4);
constexpr HRESULT MF_E_NOTACCEPTING = hr(0xC00D36B5);
constexpr HRESULT MF_E_BUFFERTOOSMALL = hr(0xC00D36B1);
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hr(0xC00D36E6);
constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = hr(0xC00D3E80);
constexpr HRESULT MF_E_SHUTDOWN = hr(0xC00D3E85);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = hr(0xC00D6D60);
constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = hr(0xC00D6D61);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = hr(0xC00D6D72);
constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = hr(0xC00D6D76);
constexpr HRESULT MF_E_PROPERTY_NOT_SUPPORTED = hr(0xC00D36F6);

// The system's message for a code ("" when it has none).
std::string system_message(HRESULT code);
// Thread error information: a description left by the last failing call on this thread.
void set_error_info(std::string description);
std::optional<std::string> take_error_info();

enum class Guid { VideoMajor, H264, NV12, VideoEncoderCategory };

enum class Attr {
  MajorType,
  Subtype,
  AvgBitrate,
  FrameSize,
  FrameRate,
  PixelAspectRatio,
  InterlaceMode,
  Mpeg2Profile,
  MpegSequenceHeader,
  TransformAsync,
  TransformAsyncUnlock,
  FriendlyName,
  HardwareVendorId,
  AdapterLuid,
  D3D11BindFlags,
};

inline uint64_t pack2(uint32_t hi, uint32_t lo) { return (uint64_t{hi} << 32) | lo; }

class Attributes {
 public:
  using Value = std::variant<uint32_t, uint64_t, Guid, std::string, std::vector<uint8_t>>;
  virtual ~Attributes() = default;

  HRESULT GetUINT32(Attr key, uint32_t* out) const;
  HRESULT SetUINT32(Attr key, uint32_t v);
  HRESULT GetUINT64(Attr key, uint64_t* out) const;
  HRESULT SetUINT64(Attr key, uint64_t v);
  HRESULT GetGUID(Attr key, Guid* out) const;
  HRESULT SetGUID(Attr key, Guid v);
  // Strings are UTF-8 here; a stored text that is not valid UTF-8 cannot be read.
  HRESULT GetAllocatedString(Attr key, std::string* out) const;
  HRESULT SetString(Attr key, std::string v);
  HRESULT GetBlobSize(Attr key, uint32_t* size) const;
  HRESULT GetBlob(Attr key, uint8_t* buf, uint32_t size, uint32_t* written) const;
  HRESULT SetBlob(Attr key, const uint8_t* data, uint32_t size);
  bool has(Attr key) const;
  void copy_to(Attributes& other) const;
  // Test hook: the next Set of `key` fails with `code`.
  void fail_set(Attr key, HRESULT code);

 protected:
  mutable std::mutex mu_;
  std::map<Attr, Value> values_;
  std::map<Attr, HRESULT> failing_sets_;
};

class MediaType : public Attributes {};
HRESULT MFCreateMediaType(std::shared_ptr<MediaType>* out);
HRESULT MFCreateAttributes(std::shared_ptr<Attributes>* out, uint32_t initial_size);

class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual HRESULT Lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(uint32_t* out) const = 0;
  virtual HRESULT SetCurrentLength(uint32_t length) = 0;
  virtual HRESULT GetMaxLength(uint32_t* out) const = 0;
};

class MemoryBuffer final : public MediaBuffer {
 public:
  explicit MemoryBuffer(uint32_t max) : data_(new uint8_t[max]), max_(max) {}
  HRESULT Lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) override;
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(uint32_t* out) const override { *out = current_; return S_OK; }
  HRESULT SetCurrentLength(uint32_t length) override;
  HRESULT GetMaxLength(uint32_t* out) const override { *out = max_; return S_OK; }

 private:
  std::unique_ptr<uint8_t[]> data_;  // not cleared: callers write before they read
  uint32_t max_;
  uint32_t current_ = 0;
};

HRESULT MFCreateMemoryBuffer(uint32_t max_length, std::shared_ptr<MediaBuffer>* out);

class Sample {
 public:
  virtual ~Sample() = default;
  HRESULT SetSampleTime(int64_t t) { time_ = t; return S_OK; }
  HRESULT GetSampleTime(int64_t* t) const;
  HRESULT SetSampleDuration(int64_t d) { duration_ = d; return S_OK; }
  HRESULT GetSampleDuration(int64_t* d) const;
  HRESULT AddBuffer(std::shared_ptr<MediaBuffer> buffer);
  HRESULT GetBufferByIndex(uint32_t index, std::shared_ptr<MediaBuffer>* out) const;
  uint32_t buffer_count() const { return static_cast<uint32_t>(buffers_.size()); }
  // One buffer holding all bytes of the sample (the buffer itself when there is only one).
  HRESULT ConvertToContiguousBuffer(std::shared_ptr<MediaBuffer>* out);

 private:
  std::optional<int64_t> time_;
  std::optional<int64_t> duration_;
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
};

HRESULT MFCreateSample(std::shared_ptr<Sample>* out);

// Event types.
constexpr uint32_t MEError = 1;
constexpr uint32_t METransformNeedInput = 601;
constexpr uint32_t METransformHaveOutput = 602;
constexpr uint32_t METransformDrainComplete = 603;
constexpr uint32_t MF_EVENT_FLAG_NO_WAIT = 1;

class MediaEvent {
 public:
  MediaEvent(uint32_t type, HRESULT status) : type_(type), status_(status) {}
  HRESULT GetType(uint32_t* out) const { *out = type_; return S_OK; }
  HRESULT GetStatus(HRESULT* out) const { *out = status_; return S_OK; }

 private:
  uint32_t type_;
  HRESULT status_;
};

class EventQueue {
 public:
  // flags 0 blocks until an event arrives; MF_EVENT_FLAG_NO_WAIT returns MF_E_NO_EVENTS_AVAILABLE at once.
  HRESULT GetEvent(uint32_t flags, std::shared_ptr<MediaEvent>* out);
  // Blocks at most `timeout`; E_WAIT_TIMEOUT when nothing came.
  HRESULT GetEventTimed(std::chrono::milliseconds timeout, std::shared_ptr<MediaEvent>* out);
  void QueueEvent(uint32_t type, HRESULT status);
  void Shutdown();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<MediaEvent>> events_;
  bool shut_down_ = false;
};

// Start-up / shut-down of the platform, counted.
constexpr uint32_t MF_VERSION = 0x20070;
constexpr uint32_t MFSTARTUP_LITE = 1;
HRESULT MFStartup(uint32_t version, uint32_t flags);
HRESULT MFShutdown();
struct StartupCounts {
  uint64_t startups = 0;   // successful MFStartup calls
  uint64_t shutdowns = 0;  // MFShutdown calls
};
StartupCounts startup_counts();
// Test hook: MFStartup fails with this code while set.
void set_startup_failure(std::optional<HRESULT> code);

}  // namespace dc::encoder::mf
