/*
 * Finds hardware H.264 encoders through Media Foundation, configures one and feeds it frames
 * through its asynchronous event model. open and with_gpu_input start the platform, enumerate
 * candidates and call configure, which negotiates types and starts streaming. An encode call waits
 * for an input credit, submits one sample and pumps events; take_output puts finished units in
 * pending_, which the call returns. Credits and awaited_outputs_ carry over between calls, so a
 * frame's output may come back from a later call. The encoder's counters and queue have no lock,
 * so calls on one encoder must not run at the same time.
 */
#include "encoder/windows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "encoder/gpu_input.h"

namespace dc::encoder {
namespace {
constexpr std::string_view kLog = "encoder::windows";
}
namespace windows {
namespace {
// Limit for one blocking wait in pump_events, shared by all encoders in the process.
std::atomic<int64_t> g_event_timeout_ms{2000};

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\v' ||
                        s.back() == '\f' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::string hex(mf::HRESULT code) { return fmt::format("0x{:08X}", static_cast<uint32_t>(code)); }
}  // namespace

void set_event_timeout(std::chrono::milliseconds timeout) { g_event_timeout_ms = timeout.count(); }
std::chrono::milliseconds event_timeout() { return std::chrono::milliseconds(g_event_timeout_ms.load()); }

// Prefers pending error info over the system text for the code. Trailing whitespace is cut so that
// the code follows on the same line; if no text is left, the result is just the hex code, such as
// 0x80004005.
std::string describe_failure(mf::HRESULT code) {
  std::string message = trim_end(mf::take_error_info().value_or(mf::system_message(code)));
  if (message.empty()) return hex(code);
  return fmt::format("{} ({})", message, hex(code));
}

std::string failure_text(std::string_view label, mf::HRESULT code) {
  return fmt::format("{}: {}", label, describe_failure(code));
}

EncoderError failure(std::string_view label, mf::HRESULT code) { return EncoderError::other(failure_text(label, code)); }

// Unlike describe_failure this also renders success, because configure logs the outcome of an
// experiment whether or not it was accepted.
std::string outcome_text(mf::HRESULT code) {
  if (mf::succeeded(code)) return "Ok(())";
  std::string message = trim_end(mf::take_error_info().value_or(mf::system_message(code)));
  return fmt::format("Err(Error {{ code: HRESULT({}), message: \"{}\" }})", hex(code), message);
}

// Each success must be matched by one mf_shutdown. StartupGuard owes it while an encoder is being
// built, and the finished encoder owes it once owns_startup_ is set.
Status mf_startup() {
  // COM initialisation has no counterpart here.
  mf::HRESULT h = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_LITE);
  if (mf::failed(h)) return failure("MFStartup", h);
  return std::nullopt;
}

void mf_shutdown() { mf::MFShutdown(); }

// Reads exactly four hex digits after a case-sensitive VEN_ prefix: "VEN_00ff&DEV_1" gives 255.
// Text under eight bytes or with a non-hex digit among the four gives nullopt.
std::optional<uint32_t> vendor_id_from_text(std::string_view vendor) {
  if (vendor.size() < 8 || vendor.substr(0, 4) != "VEN_") return std::nullopt;
  // Byte 8 must start a character (not a UTF-8 continuation byte).
  if (vendor.size() > 8 && (static_cast<unsigned char>(vendor[8]) & 0xC0) == 0x80) return std::nullopt;
  uint32_t v = 0;
  for (char c : vendor.substr(4, 4)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Builds a list of usable adapters and a list of encoders that refer to adapters by position in
// the first. A missing DXGI factory is not an error: the encoders then have no adapters and keep
// the order of MFTEnumEx.
Result<CandidateLists> enumerate_candidates() {
  CandidateLists lists;
  if (auto factory = gfx::Factory::create()) {
    auto& f = *factory;
    for (uint32_t j = 0;; ++j) {
      auto adapter = f->has_factory6() ? f->enum_adapter_by_gpu_preference(j, gfx::GpuPreference::HighPerformance)
                                       : f->enum_adapters1(j);
      if (!adapter) break;
      auto desc = (*adapter)->get_desc1();
      // Skipped adapters leave no gap, so the positions stored later are indexes into
      // lists.adapters, not the DXGI index j.
      if (!desc || (desc->flags & gfx::kAdapterFlagSoftware) || !(*adapter)->answers_adapter_interface()) continue;
      lists.adapters.push_back(AdapterInfo{desc->description_utf8(), *adapter, desc->adapter_luid, desc->vendor_id});
    }
  }

  std::vector<std::shared_ptr<mf::Activate>> activates;
  const mf::RegisterTypeInfo output{mf::Guid::VideoMajor, mf::Guid::H264};
  mf::HRESULT h = mf::MFTEnumEx(mf::Guid::VideoEncoderCategory,
                                mf::MFT_ENUM_FLAG_HARDWARE | mf::MFT_ENUM_FLAG_SORTANDFILTER, nullptr, &output,
                                &activates);
  if (mf::failed(h)) return failure("MFTEnumEx", h);

  struct Keyed {
    size_t first;
    size_t position;
    EncoderCandidate candidate;
  };
  std::vector<Keyed> keyed;
  size_t position = 0;
  for (auto& activate : activates) {
    if (!activate) continue;
    EncoderCandidate c;
    if (mf::failed(activate->GetAllocatedString(mf::Attr::FriendlyName, &c.friendly_name))) c.friendly_name = "(sem nome)";
    if (mf::failed(activate->GetAllocatedString(mf::Attr::HardwareVendorId, &c.vendor))) c.vendor.clear();
    uint8_t blob[8];
    uint32_t written = 0;
    // A LUID names one exact adapter, so it takes priority. The vendor fallback runs only when the
    // blob cannot be read as 8 bytes; a readable LUID that matches no listed adapter leaves the
    // encoder without one.
    if (mf::succeeded(activate->GetBlob(mf::Attr::AdapterLuid, blob, 8, &written)) && written == 8) {
      gfx::Luid luid;
      std::memcpy(&luid.low_part, blob, 4);
      std::memcpy(&luid.high_part, blob + 4, 4);
      for (size_t k = 0; k < lists.adapters.size(); ++k) {
        if (lists.adapters[k].luid == luid) {
          c.adapters.push_back(k);
          break;
        }
      }
    } else if (auto vid = vendor_id_from_text(c.vendor)) {
      // Several adapters can share a vendor id. All are kept, and open may try a device on each in
      // this order.
      for (size_t k = 0; k < lists.adapters.size(); ++k)
        if (lists.adapters[k].vendor_id == *vid) c.adapters.push_back(k);
    }
    size_t first = c.adapters.empty() ? std::numeric_limits<size_t>::max() : c.adapters.front();
    if (!c.adapters.empty()) c.adapter_name = lists.adapters[first].description;
    c.activate = activate;
    keyed.push_back(Keyed{first, position++, std::move(c)});
  }
  // Orders by first adapter, then by enumeration position; encoders without an adapter have the
  // largest key and go last. Keys {1, max, 0, 1} at positions 0..3 come out as positions 2, 0, 3,
  // 1.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::pair(a.first, a.position) < std::pair(b.first, b.position);
  });
  for (size_t i = 0; i < keyed.size(); ++i) {
    // This final position is the index that open and with_gpu_input accept, so it can change when
    // adapters or encoders change.
    keyed[i].candidate.index = i;
    lists.candidates.push_back(std::move(keyed[i].candidate));
  }
  return lists;
}

const char* rate_control_name(RateControlMode mode) {
  switch (mode) {
    case RateControlMode::Cbr: return "CBR";
    case RateControlMode::PeakConstrainedVbr: return "PeakConstrainedVBR";
    case RateControlMode::Quality: return "Quality";
    case RateControlMode::LowDelayVbr: return "LowDelayVBR";
  }
  return "?";
}

// Tries the modes in the given order and stops at the first one accepted. nullopt means none was,
// which configure logs without failing.
std::optional<RateControlMode> apply_rate_control(mf::CodecApi& api, const std::vector<RateControlMode>& modes) {
  for (auto mode : modes) {
    if (mf::succeeded(api.SetValue(mf::CodecProp::RateControlMode, mf::PropVariant::ui4(static_cast<uint32_t>(mode)))))
      return mode;
  }
  return std::nullopt;
}

Result<DeviceAndManager> create_device_manager(std::shared_ptr<gfx::Device> device) {
  // The transform may use the device from its own threads, so protection is turned on before the
  // manager can lend it out.
  if (auto* mt = device->multithread()) mt->set_multithread_protected(true);
  uint32_t token = 0;
  std::shared_ptr<mf::DeviceManager> manager;
  mf::HRESULT h = mf::MFCreateDXGIDeviceManager(&token, &manager);
  if (mf::failed(h)) return failure("MFCreateDXGIDeviceManager", h);
  if (!manager) return EncoderError::other("MFCreateDXGIDeviceManager sem gerenciador");
  // ResetDevice needs the token that came with this manager, and the manager has no device to lend
  // until it succeeds.
  h = manager->ResetDevice(device, token);
  if (mf::failed(h)) return failure("ResetDevice", h);
  return DeviceAndManager{std::move(device), std::move(manager)};
}

// Leaves *out untouched on failure. configure uses this type for the transform input and
// with_gpu_input passes an equal one to GpuInput, so both agree on size, rate and format.
mf::HRESULT nv12_type(const EncoderConfig& config, std::shared_ptr<mf::MediaType>* out) {
  std::shared_ptr<mf::MediaType> t;
  mf::HRESULT h = mf::MFCreateMediaType(&t);
  if (mf::failed(h)) return h;
  if (mf::failed(h = t->SetGUID(mf::Attr::MajorType, mf::Guid::VideoMajor))) return h;
  if (mf::failed(h = t->SetGUID(mf::Attr::Subtype, mf::Guid::NV12))) return h;
  if (mf::failed(h = t->SetUINT64(mf::Attr::FrameSize, mf::pack2(config.width, config.height)))) return h;
  if (mf::failed(h = t->SetUINT64(mf::Attr::FrameRate, mf::pack2(config.fps, 1)))) return h;
  if (mf::failed(h = t->SetUINT64(mf::Attr::PixelAspectRatio, mf::pack2(1, 1)))) return h;
  if (mf::failed(h = t->SetUINT32(mf::Attr::InterlaceMode, 2))) return h;
  *out = std::move(t);
  return mf::S_OK;
}

}  // namespace windows

using namespace windows;

namespace {
// Calls MFShutdown on every failing return after a successful start-up.
class StartupGuard {
 public:
  // Functions that use the guard declare it before their candidate lists and encoder, so it is
  // destroyed after them and MFShutdown runs once their objects are released.
  ~StartupGuard() {
    if (armed_) mf_shutdown();
  }
  void release() { armed_ = false; }

 private:
  bool armed_ = true;
};

// A type without a sequence header is not an error; the cache is then left as it was. take_output
// later uses the cache through prefix_idr.
void seed_from_type(h264::ParamSetCache& cache, const std::shared_ptr<mf::MediaType>& type) {
  uint32_t size = 0;
  if (!type || mf::failed(type->GetBlobSize(mf::Attr::MpegSequenceHeader, &size)) || size == 0) return;
  std::vector<uint8_t> blob(size);
  uint32_t written = 0;
  if (mf::failed(type->GetBlob(mf::Attr::MpegSequenceHeader, blob.data(), size, &written))) return;
  blob.resize(written);
  cache.seed(blob);
}

uint32_t buffer_bits(uint32_t ms, uint32_t bitrate) {
  // The 64-bit product cannot overflow before the division: 500 ms at 4,000,000 bit/s gives
  // 2,000,000 bits. Results that do not fit 32 bits are capped at 4294967295.
  uint64_t v = uint64_t{ms} * bitrate / 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFull));
}
}  // namespace

// Runs the start sequence on a fresh encoder: activate, unlock, attach the device, codec settings,
// output type, input type, start streaming. error is filled only for Failed. NeedsD3D comes only
// from a call without a device and asks the caller to repeat with one. After any result but
// Configured, enc is half built: the caller must drop it and shut the activation object down
// before another attempt.
HardwareEncoder::Outcome HardwareEncoder::configure(HardwareEncoder& enc, const EncoderCandidate& candidate,
                                                    const EncoderConfig& config, const DeviceAndManager* device,
                                                    std::optional<EncoderError>& error) {
  const std::string& name = candidate.friendly_name;
  enc.friendly_name_ = candidate.friendly_name;
  enc.vendor_ = candidate.vendor;
  enc.adapter_name_ = candidate.adapter_name;
  enc.index_ = candidate.index;
  enc.config_ = config;
  auto fail = [&](EncoderError e) {
    error = std::move(e);
    return Outcome::Failed;
  };

  std::shared_ptr<mf::H264Transform> transform;
  mf::HRESULT h = candidate.activate->ActivateObject(&transform);
  if (mf::failed(h)) return fail(failure("ActivateObject", h));
  if (!transform) return fail(failure("ActivateObject", mf::S_OK));
  std::shared_ptr<mf::Attributes> attributes;
  h = transform->GetAttributes(&attributes);
  if (mf::failed(h) || !attributes) return fail(failure("GetAttributes", h));
  // The event loop depends on an asynchronous transform, so a missing attribute is treated like a
  // synchronous one and refused.
  uint32_t async = 0;
  if (mf::failed(attributes->GetUINT32(mf::Attr::TransformAsync, &async)) || async == 0)
    return fail(EncoderError::other("MFT de hardware não é assíncrono (não suportado)"));
  // An asynchronous transform rejects most other calls until it is unlocked, so this comes before
  // messages, stream ids and types.
  h = attributes->SetUINT32(mf::Attr::TransformAsyncUnlock, 1);
  if (mf::failed(h)) return fail(failure("MF_TRANSFORM_ASYNC_UNLOCK", h));
  std::shared_ptr<mf::EventQueue> events;
  h = transform->QueryEventGenerator(&events);
  if (mf::failed(h) || !events) return fail(failure("IMFMediaEventGenerator", mf::failed(h) ? h : mf::E_POINTER));
  enc.transform_ = transform;
  enc.events_ = events;
  enc.activate_ = candidate.activate;
  if (device) {
    // Attached before type negotiation, because the types a transform accepts can depend on having
    // a device.
    h = transform->ProcessMessage(mf::MftMessage::SetD3DManager, device->manager);
    if (mf::failed(h)) return fail(failure("SET_D3D_MANAGER", h));
    enc.device_ = *device;
  }
  uint32_t in_id = 0, out_id = 0;
  // Failure is not fatal: transforms with fixed stream numbering may not implement this call, and
  // enc keeps the ids it already has.
  if (mf::succeeded(transform->GetStreamIDs(1, &in_id, 1, &out_id))) {
    enc.input_stream_ = in_id;
    enc.output_stream_ = out_id;
  }

  std::shared_ptr<mf::CodecApi> api;
  // Encoding works without ICodecAPI, but set_bitrate then returns an error and a forced IDR is
  // only logged.
  if (mf::failed(transform->QueryCodecApi(&api)) || !api) {
    log::warn(kLog, "{}: sem ICodecAPI (bitrate dinâmico e IDR sob demanda indisponíveis)", name);
  } else {
    enc.codec_api_ = api;
    std::vector<RateControlMode> modes;
    auto quality = rc_value("quality");
    // The cbr flag wins over a quality value, and either one leaves a single mode to try.
    // Otherwise low delay comes first and CBR last.
    if (rc_flag("cbr")) modes = {RateControlMode::Cbr};
    else if (quality) modes = {RateControlMode::Quality};
    else modes = {RateControlMode::LowDelayVbr, RateControlMode::PeakConstrainedVbr, RateControlMode::Cbr};

    auto set_qp = [&](mf::CodecProp prop, const char* label, std::optional<uint32_t> v) {
      if (!v) return;
      mf::HRESULT r = api->SetValue(prop, mf::PropVariant::ui4(*v));
      if (mf::succeeded(r)) log::debug(kLog, "{}: {} = {}", name, label, *v);
      else log::warn(kLog, "{}: {} = {} não aceito: {}", name, label, *v, describe_failure(r));
    };
    set_qp(mf::CodecProp::MinQP, "AVEncVideoMinQP", config.min_qp);
    set_qp(mf::CodecProp::MaxQP, "AVEncVideoMaxQP", config.max_qp);

    // Runs after the limits from config, so an accepted minqp or maxqp experiment replaces the
    // configured value.
    auto experiment = [&](mf::CodecProp prop, const char* token, std::optional<uint32_t> v) {
      if (!v) return;
      mf::HRESULT r = api->SetValue(prop, mf::PropVariant::ui4(*v));
      log::info(kLog, "{}: experimento {}={}: {}", name, token, *v, outcome_text(r));
    };
    experiment(mf::CodecProp::Quality, "quality", quality);
    experiment(mf::CodecProp::MinQP, "minqp", rc_value("minqp"));
    experiment(mf::CodecProp::MaxQP, "maxqp", rc_value("maxqp"));

    if (auto mode = apply_rate_control(*api, modes)) log::info(kLog, "{}: controle de taxa {}", name, rate_control_name(*mode));
    else log::warn(kLog, "{}: nenhum modo de controle de taxa aceito", name);

    // Sixty seconds of frames between regular keyframes: 30 fps gives 1800. With fps 0 the size
    // becomes 1 instead of 0.
    const uint32_t gop = config.fps * 60u == 0 ? 1u : config.fps * 60u;
    // Mean and maximum start out equal. With no B pictures, output does not have to wait for later
    // frames. Encoders differ in what they support, so a refusal here is only a debug line.
    const std::pair<const char*, std::pair<mf::CodecProp, mf::PropVariant>> fixed[] = {
        {"AVLowLatencyMode", {mf::CodecProp::LowLatencyMode, mf::PropVariant::boolean(true)}},
        {"AVEncCommonMaxBitRate", {mf::CodecProp::MaxBitRate, mf::PropVariant::ui4(config.bitrate)}},
        {"AVEncCommonMeanBitRate", {mf::CodecProp::MeanBitRate, mf::PropVariant::ui4(config.bitrate)}},
        {"AVEncMPVDefaultBPictureCount", {mf::CodecProp::BPictureCount, mf::PropVariant::ui4(0)}},
        {"AVEncMPVGOPSize", {mf::CodecProp::GOPSize, mf::PropVariant::ui4(gop)}},
    };
    for (const auto& [label, pv] : fixed) {
      mf::HRESULT r = api->SetValue(pv.first, pv.second);
      if (mf::failed(r)) log::debug(kLog, "{}: {} não aceito: {}", name, label, describe_failure(r));
    }
    if (auto ms = rc_value("buffer")) {
      uint32_t bits = buffer_bits(*ms, config.bitrate);
      mf::HRESULT r = api->SetValue(mf::CodecProp::BufferSize, mf::PropVariant::ui4(bits));
      log::info(kLog, "{}: experimento buffer={} ms ({} bits): {}", name, *ms, bits, outcome_text(r));
    }
  }

  // Output type: constrained baseline, then baseline.
  mf::HRESULT last = mf::S_OK;
  bool output_set = false;
  for (uint32_t profile : {256u, 66u}) {
    std::shared_ptr<mf::MediaType> type;
    h = mf::MFCreateMediaType(&type);
    if (mf::failed(h)) return fail(failure("MFCreateMediaType", h));
    mf::HRESULT s = mf::S_OK;
    // Keeps the first error while the remaining calls still run, so one check after the last
    // attribute is enough.
    auto set = [&](mf::HRESULT r) {
      if (mf::succeeded(s)) s = r;
    };
    set(type->SetGUID(mf::Attr::MajorType, mf::Guid::VideoMajor));
    set(type->SetGUID(mf::Attr::Subtype, mf::Guid::H264));
    set(type->SetUINT32(mf::Attr::AvgBitrate, config.bitrate));
    set(type->SetUINT64(mf::Attr::FrameSize, mf::pack2(config.width, config.height)));
    set(type->SetUINT64(mf::Attr::FrameRate, mf::pack2(config.fps, 1)));
    set(type->SetUINT64(mf::Attr::PixelAspectRatio, mf::pack2(1, 1)));
    set(type->SetUINT32(mf::Attr::InterlaceMode, 2));
    set(type->SetUINT32(mf::Attr::Mpeg2Profile, profile));
    if (mf::failed(s)) return fail(failure("tipo de saída", s));
    // The output type goes before the input type because H.264 encoder transforms expect that
    // order. last keeps the result of the latest profile for the decision after the loop.
    last = transform->SetOutputType(enc.output_stream_, type, 0);
    if (mf::succeeded(last)) {
      log::debug(kLog, "{}: perfil H.264 {}", name, profile);
      output_set = true;
      break;
    }
  }
  if (!output_set) {
    // Only the error of the last profile counts. Without a device, the D3D-type error asks for a
    // retry with one; with a device it is final.
    if (device || last != mf::MF_E_UNSUPPORTED_D3D_TYPE) return fail(failure("SetOutputType", last));
    return Outcome::NeedsD3D;
  }

  std::shared_ptr<mf::MediaType> input;
  h = nv12_type(config, &input);
  if (mf::failed(h)) return fail(failure("tipo de entrada", h));
  h = transform->SetInputType(enc.input_stream_, input, 0);
  if (mf::failed(h)) {
    // An encoder can accept the output type and still demand Direct3D for its input, so the same
    // retry rule applies.
    if (device || h != mf::MF_E_UNSUPPORTED_D3D_TYPE) return fail(failure("SetInputType (NV12)", h));
    return Outcome::NeedsD3D;
  }

  mf::OutputStreamInfo info;
  h = transform->GetOutputStreamInfo(enc.output_stream_, &info);
  if (mf::failed(h)) return fail(failure("GetOutputStreamInfo", h));
  // These two values steer take_output: if either bit of 0x300 is set it passes no sample of its
  // own, otherwise it allocates a buffer of at least this size.
  enc.output_buffer_size_ = info.size;
  enc.provides_samples_ = (info.flags & 0x300) != 0;

  std::shared_ptr<mf::MediaType> current;
  // The negotiated type may already carry the sequence header, so the cache can be filled before
  // the first output.
  if (mf::succeeded(transform->GetOutputCurrentType(enc.output_stream_, &current))) seed_from_type(enc.param_sets_, current);

  h = transform->ProcessMessage(mf::MftMessage::NotifyBeginStreaming);
  if (mf::failed(h)) return fail(failure("BEGIN_STREAMING", h));
  // Records that an end-streaming message is due. The destructor sends it only if the caller has
  // also set owns_startup_.
  enc.streaming_ = true;
  // An asynchronous transform sends its input requests only after this message, and those requests
  // are what fill input_credits_.
  h = transform->ProcessMessage(mf::MftMessage::NotifyStartOfStream);
  if (mf::failed(h)) return fail(failure("START_OF_STREAM", h));

  if (enc.codec_api_) {
    // The same limits as minqp and maxqp, applied after streaming has begun, so the log shows
    // whether a running encoder takes them.
    for (auto [token, prop] : {std::pair{"minqp-late", mf::CodecProp::MinQP}, std::pair{"maxqp-late", mf::CodecProp::MaxQP}}) {
      if (auto v = rc_value(token)) {
        mf::HRESULT r = enc.codec_api_->SetValue(prop, mf::PropVariant::ui4(*v));
        log::info(kLog, "{}: experimento {}{}: {}", name, token, *v, outcome_text(r));
      }
    }
  }
  return Outcome::Configured;
}

// With an index only that candidate is tried; without one, candidates are tried in list order and
// the first that configures is returned. Each starts without a device and gets Direct3D attempts
// only if it answers NeedsD3D. When all fail, the caller receives the last candidate's error.
Result<std::unique_ptr<HardwareEncoder>> HardwareEncoder::open(const EncoderConfig& config,
                                                               std::optional<size_t> index) {
  if (auto e = mf_startup()) return *e;
  StartupGuard guard;
  auto lists = enumerate_candidates();
  if (!lists) return lists.error();
  auto& candidates = lists->candidates;
  if (candidates.empty()) return EncoderError::no_hardware_encoder();
  if (index && *index >= candidates.size()) return EncoderError::no_such_encoder(*index, candidates.size());

  std::vector<const EncoderCandidate*> to_try;
  if (index) to_try.push_back(&candidates[*index]);
  else
    for (auto& c : candidates) to_try.push_back(&c);

  std::optional<EncoderError> last_error;
  for (const EncoderCandidate* cand : to_try) {
    std::unique_ptr<HardwareEncoder> enc(new HardwareEncoder);
    std::optional<EncoderError> error;
    Outcome outcome = configure(*enc, *cand, config, nullptr, error);
    if (outcome == Outcome::NeedsD3D) {
      log::info(kLog, "{}: exige Direct3D 11; reabrindo com um dispositivo D3D11", cand->friendly_name);
      std::vector<const AdapterInfo*> targets;
      for (size_t pos : cand->adapters) targets.push_back(&lists->adapters[pos]);
      // A null target stands for the default adapter, used when the encoder could not be tied to a
      // listed one.
      if (targets.empty()) targets.push_back(nullptr);
      for (const AdapterInfo* target : targets) {
        // ActivateObject hands back the same transform until ShutdownObject is called, so each
        // device attempt drops the old encoder and shuts it down to get a fresh one.
        enc.reset();
        cand->activate->ShutdownObject();
        enc.reset(new HardwareEncoder);
        error.reset();
        const std::vector<gfx::FeatureLevel> levels = {gfx::FeatureLevel::L11_1, gfx::FeatureLevel::L11_0,
                                                       gfx::FeatureLevel::L10_1, gfx::FeatureLevel::L10_0};
        const uint32_t flags = gfx::kCreateDeviceBgraSupport | gfx::kCreateDeviceVideoSupport;
        std::optional<gfx::Result<std::shared_ptr<gfx::Device>>> created;
        // D3D11 requires the Unknown driver type when an adapter is given and a real type, here
        // Hardware, when it is not.
        if (target) {
          log::info(kLog, "dispositivo D3D11 em: {}", target->description);
          created.emplace(gfx::Device::create(target->adapter, gfx::DriverType::Unknown, flags, levels));
        } else {
          log::warn(kLog, "placa do codificador desconhecida; dispositivo D3D11 na placa padrão");
          created.emplace(gfx::Device::create(nullptr, gfx::DriverType::Hardware, flags, levels));
        }
        if (!*created) {
          error = failure("D3D11CreateDevice", static_cast<mf::HRESULT>(created->error().code));
          outcome = Outcome::Failed;
        } else if (!created->value()) {
          error = EncoderError::other("D3D11CreateDevice sem dispositivo");
          outcome = Outcome::Failed;
        } else if (auto dm = create_device_manager(created->value()); !dm) {
          error = dm.error();
          outcome = Outcome::Failed;
        } else {
          outcome = configure(*enc, *cand, config, &dm.value(), error);
        }
        // A failure moves on to the next adapter, so if none configures, outcome and error
        // describe the last adapter tried.
        if (outcome == Outcome::Configured) break;
        if (outcome == Outcome::Failed) log::debug(kLog, "{}: {}", cand->friendly_name, error->text());
      }
      if (outcome == Outcome::NeedsD3D) {
        outcome = Outcome::Failed;
        error = EncoderError::other("exige um tipo Direct3D não suportado");
      }
    }
    if (outcome == Outcome::Failed) {
      log::warn(kLog, "codificador {} ({}) recusou a configuração: {}", cand->friendly_name, cand->vendor,
                error->text());
      // owns_startup_ has not been set on this encoder, so the activation object is shut down here
      // and not by the destructor.
      enc.reset();
      cand->activate->ShutdownObject();
      last_error = std::move(error);
      continue;
    }
    log::info(kLog, "codificador H.264 por hardware: {} ({}, {}), {}x{} @ {} fps, {} kbps", enc->friendly_name_,
              enc->vendor_, enc->adapter_name_, config.width, config.height, config.fps, config.bitrate / 1000);
    // Hands the duty to call MFShutdown from the guard to the encoder. The two steps belong
    // together: one alone would give two shutdowns or none.
    guard.release();
    enc->owns_startup_ = true;
    return enc;
  }
  // to_try has at least one entry and each failed pass stores its error, so last_error holds a
  // value here.
  return *last_error;
}

// Opens one chosen encoder on the caller's device and adds the GpuInput that encode_texture and
// encode_bgra need. It does not fall back to another encoder or adapter.
Result<std::unique_ptr<HardwareEncoder>> HardwareEncoder::with_gpu_input(const EncoderConfig& config, size_t index,
                                                                         std::shared_ptr<gfx::Device> device) {
  if (auto e = mf_startup()) return *e;
  StartupGuard guard;
  auto lists = enumerate_candidates();
  if (!lists) return lists.error();
  auto& candidates = lists->candidates;
  if (index >= candidates.size()) return EncoderError::no_such_encoder(index, candidates.size());
  const EncoderCandidate& cand = candidates[index];

  // The encoder and the caller's textures must be on the same adapter. If the device's adapter or
  // the encoder's adapter list is unknown, the match is not tested.
  if (device && device->adapter() && !cand.adapters.empty()) {
    if (auto desc = device->adapter()->get_desc()) {
      bool match = false;
      for (size_t pos : cand.adapters) match |= lists->adapters[pos].luid == desc->adapter_luid;
      if (!match) return EncoderError::other_adapter();
    }
  }
  if (!device) return EncoderError::other("D3D11CreateDevice sem dispositivo");
  auto dm = create_device_manager(device);
  if (!dm) return dm.error();

  std::unique_ptr<HardwareEncoder> enc(new HardwareEncoder);
  std::optional<EncoderError> error;
  Outcome outcome = configure(*enc, cand, config, &dm.value(), error);
  if (outcome != Outcome::Configured) {
    enc.reset();
    cand.activate->ShutdownObject();
    if (outcome == Outcome::NeedsD3D) return EncoderError::other("exige um tipo Direct3D não suportado");
    return *error;
  }
  // From here the encoder is whole: dropping it shuts it down and balances the start-up.
  guard.release();
  enc->owns_startup_ = true;
  std::shared_ptr<mf::MediaType> type;
  mf::HRESULT h = nv12_type(config, &type);
  if (mf::failed(h)) return failure("tipo NV12", h);
  // Uses the same device and manager as the transform, so the transform can read the samples
  // GpuInput produces.
  auto gpu = GpuInput::create(dm->device, dm->manager, type, config.width, config.height, config.fps);
  if (!gpu) return gpu.error();
  enc->gpu_input_ = std::move(gpu.value());
  log::info(kLog, "codificador H.264 por hardware com entrada pela placa: {} ({}), {}x{} @ {} fps, {} kbps",
            enc->friendly_name_, enc->adapter_name_, config.width, config.height, config.fps, config.bitrate / 1000);
  return enc;
}

HardwareEncoder::~HardwareEncoder() {
  // Only an encoder that was handed out ends streaming and shuts its activation object down;
  // during a failed build the opening function does the latter.
  if (owns_startup_) {
    if (transform_ && streaming_) transform_->ProcessMessage(mf::MftMessage::NotifyEndStreaming);
    if (activate_) activate_->ShutdownObject();
  }
  // Released by hand because members are otherwise destroyed after this body, which would be after
  // MFShutdown.
  gpu_input_.reset();
  transform_.reset();
  events_.reset();
  codec_api_.reset();
  activate_.reset();
  pending_.clear();
  device_.reset();
  if (owns_startup_) mf_shutdown();
}

// An encoder from open may hold a device and still report false, because only with_gpu_input
// creates gpu_input_.
std::pair<bool, std::shared_ptr<gfx::Device>> HardwareEncoder::has_gpu_input() const {
  if (device_ && gpu_input_) return {true, device_->device};
  return {false, nullptr};
}

// Handles at most one event. true means one was handled; false means a non-blocking call found
// none. A failed blocking wait is an error, not false.
Result<bool> HardwareEncoder::pump_events(bool blocking) {
  std::shared_ptr<mf::MediaEvent> event;
  mf::HRESULT h = blocking ? events_->GetEventTimed(event_timeout(), &event)
                           : events_->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, &event);
  if (!blocking && h == mf::MF_E_NO_EVENTS_AVAILABLE) return false;
  if (mf::failed(h)) return failure("GetEvent", h);
  uint32_t type = 0;
  if (mf::failed(h = event->GetType(&type))) return failure("GetType", h);
  // An event can arrive correctly and still carry an encoder failure, so its own status is checked
  // as well.
  mf::HRESULT status = mf::S_OK;
  if (mf::failed(h = event->GetStatus(&status))) return failure("GetStatus", h);
  if (mf::failed(status))
    return EncoderError::other(fmt::format("o codificador reportou erro (evento {}): HRESULT(0x{:08X})", type,
                                           static_cast<uint32_t>(status)));
  switch (type) {
    // Each request permits one ProcessInput, which submit_sample spends; each output event permits
    // one ProcessOutput, made by take_output.
    case mf::METransformNeedInput: ++input_credits_; break;
    case mf::METransformHaveOutput:
      if (auto e = take_output()) return *e;
      break;
    case mf::METransformDrainComplete: break;
    default: log::debug(kLog, "evento do MFT ignorado: {}", type); break;
  }
  return true;
}

// Takes one output and adds at most one unit to pending_. nullopt means no error, not that a unit
// was added: a format change, a request for more input, an empty sample or a unit of only filler
// adds nothing.
Status HardwareEncoder::take_output() {
  std::shared_ptr<mf::Sample> sample;
  if (!provides_samples_) {
    // The larger of the reported size and one raw NV12 frame, so a reported size of 0 at 640x480
    // still gives 460800 bytes.
    uint64_t size = std::max<uint64_t>(output_buffer_size_, nv12_frame_size(config_.width, config_.height));
    std::shared_ptr<mf::MediaBuffer> buffer;
    mf::HRESULT h = mf::MFCreateMemoryBuffer(static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFull)), &buffer);
    if (mf::failed(h)) return failure("MFCreateMemoryBuffer", h);
    if (mf::failed(h = mf::MFCreateSample(&sample))) return failure("MFCreateSample", h);
    if (mf::failed(h = sample->AddBuffer(buffer))) return failure("AddBuffer", h);
  }
  mf::OutputDataBuffer out;
  out.stream_id = output_stream_;
  out.sample = sample;
  uint32_t status = 0;
  mf::HRESULT h = transform_->ProcessOutput(0, 1, &out, &status);
  out.events.reset();
  // The transform wants a new output format: its first offered type is accepted and the cache
  // reseeded from it. No frame was delivered, so awaited_outputs_ stays as it is and the output is
  // taken on a later event.
  if (h == mf::MF_E_TRANSFORM_STREAM_CHANGE) {
    std::shared_ptr<mf::MediaType> type;
    h = transform_->GetOutputAvailableType(output_stream_, 0, &type);
    if (mf::failed(h)) return failure("GetOutputAvailableType", h);
    h = transform_->SetOutputType(output_stream_, type, 0);
    if (mf::failed(h)) return failure("SetOutputType (mudança de formato)", h);
    seed_from_type(param_sets_, type);
    return std::nullopt;
  }
  if (h == mf::MF_E_TRANSFORM_NEED_MORE_INPUT) return std::nullopt;
  if (mf::failed(h)) return failure("ProcessOutput", h);

  // The output of one submitted frame was taken, with or without a sample.
  if (awaited_outputs_ > 0) --awaited_outputs_;
  if (!out.sample) return std::nullopt;
  int64_t time = 0;
  if (mf::failed(out.sample->GetSampleTime(&time))) time = 0;
  std::shared_ptr<mf::MediaBuffer> buffer;
  h = out.sample->ConvertToContiguousBuffer(&buffer);
  if (mf::failed(h)) return failure("ConvertToContiguousBuffer", h);
  uint8_t* data = nullptr;
  uint32_t length = 0;
  h = buffer->Lock(&data, nullptr, &length);
  if (mf::failed(h)) return failure("Lock (saída)", h);
  // The pointer is valid only between Lock and Unlock, so the bytes are copied out first.
  std::vector<uint8_t> bytes(data, data + length);
  buffer->Unlock();
  if (bytes.empty()) return std::nullopt;
  // Filler is removed before prefix_idr runs, and a unit with nothing else in it is dropped. The
  // log line appears once per encoder.
  auto [stripped, saved] = h264::strip_filler(std::move(bytes));
  if (saved > 0 && !filler_logged_) {
    log::info(kLog, "{}: removendo bytes de enchimento (filler data) da saída", friendly_name_);
    filler_logged_ = true;
  }
  if (stripped.empty()) return std::nullopt;
  auto [unit, keyframe] = param_sets_.prefix_idr(std::move(stripped));
  // Sample times are in 100 ns units, so this reverses the scaling in submit_sample: 333330
  // becomes 33333 microseconds. Negative or unreadable times count as 0.
  pending_.push_back(EncodedAccessUnit{std::move(unit), static_cast<uint64_t>(time < 0 ? 0 : time) / 10, keyframe});
  return std::nullopt;
}

// Outputs that arrive during the wait go to pending_ and are returned with the coming frame. The
// timeout applies to each event, not to the wait as a whole.
Status HardwareEncoder::wait_input(bool force_idr) {
  while (input_credits_ == 0) {
    auto r = pump_events(true);
    if (!r) return r.error();
  }
  // Requested once a credit is held, ahead of the coming ProcessInput. A refusal is only logged
  // and the frame is still encoded.
  if (force_idr) {
    if (codec_api_) {
      mf::HRESULT h = codec_api_->SetValue(mf::CodecProp::ForceKeyFrame, mf::PropVariant::ui4(1));
      if (mf::failed(h)) log::warn(kLog, "pedido de IDR recusado: {}", describe_failure(h));
    } else {
      log::warn(kLog, "pedido de IDR ignorado: sem ICodecAPI");
    }
  }
  return std::nullopt;
}

// Needs a credit from wait_input, since input_credits_ is decremented without a check. The result
// holds everything queued so far: possibly nothing, possibly several units from earlier frames, so
// callers should match by timestamp.
Result<std::vector<EncodedAccessUnit>> HardwareEncoder::submit_sample(const std::shared_ptr<mf::Sample>& sample,
                                                                      uint64_t timestamp_us) {
  mf::HRESULT h = sample->SetSampleTime(static_cast<int64_t>(timestamp_us * 10));
  if (mf::failed(h)) return failure("SetSampleTime", h);
  // Also in 100 ns units: 30 fps gives 333333. Zero fps counts as 1 to avoid a division by zero.
  h = sample->SetSampleDuration(10'000'000 / (config_.fps ? config_.fps : 1));
  if (mf::failed(h)) return failure("SetSampleDuration", h);
  h = transform_->ProcessInput(input_stream_, sample, 0);
  if (mf::failed(h)) return failure("ProcessInput", h);
  // Counted only after ProcessInput accepts the sample, so a refused frame keeps its credit and is
  // not awaited.
  --input_credits_;
  ++awaited_outputs_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
  while (awaited_outputs_ != 0) {
    auto handled = pump_events(false);
    if (!handled) return handled.error();
    if (*handled) continue;
    // With a credit available the encoder may be holding the frame until it gets more input, so
    // the wait ends after about 40 ms. The missing output stays in awaited_outputs_, and later
    // calls wait for it too.
    if (input_credits_ > 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Without a credit the next frame could not be submitted anyway, so this blocks under the
    // event timeout and the 40 ms limit does not apply.
    auto blocked = pump_events(true);
    if (!blocked) return blocked.error();
  }
  return std::exchange(pending_, {});
}

Result<std::vector<EncodedAccessUnit>> HardwareEncoder::encode_nv12(std::span<const uint8_t> data,
                                                                     uint64_t timestamp_us, bool force_idr) {
  // All argument checks come before wait_input, so a rejected frame neither waits nor requests an
  // IDR.
  const uint64_t expected = nv12_frame_size(config_.width, config_.height);
  if (data.size() != expected) return EncoderError::bad_frame_size(expected, data.size());
  if (gpu_input_) return EncoderError::other("codificador com entrada pela placa");
  if (expected > 0xFFFFFFFFull) return EncoderError::bad_frame_size(expected, data.size());
  if (auto e = wait_input(force_idr)) return *e;
  std::shared_ptr<mf::MediaBuffer> buffer;
  mf::HRESULT h = mf::MFCreateMemoryBuffer(static_cast<uint32_t>(data.size()), &buffer);
  if (mf::failed(h)) return failure("MFCreateMemoryBuffer", h);
  uint8_t* dst = nullptr;
  if (mf::failed(h = buffer->Lock(&dst, nullptr, nullptr))) return failure("Lock", h);
  std::memcpy(dst, data.data(), data.size());
  if (mf::failed(h = buffer->Unlock())) return failure("Unlock", h);
  // A new memory buffer reports length 0 until this is set, whatever was copied into it.
  if (mf::failed(h = buffer->SetCurrentLength(static_cast<uint32_t>(data.size())))) return failure("SetCurrentLength", h);
  std::shared_ptr<mf::Sample> sample;
  if (mf::failed(h = mf::MFCreateSample(&sample))) return failure("MFCreateSample", h);
  if (mf::failed(h = sample->AddBuffer(buffer))) return failure("AddBuffer", h);
  return submit_sample(sample, timestamp_us);
}

Result<std::vector<EncodedAccessUnit>> HardwareEncoder::encode_texture(const std::shared_ptr<gfx::Texture2D>& texture,
                                                                        uint32_t width, uint32_t height,
                                                                        uint64_t timestamp_us, bool force_idr,
                                                                        std::vector<uint8_t>* nv12_copy) {
  if (!gpu_input_) return EncoderError::other("codificador sem entrada pela placa");
  return encode_texture_after_upload(texture, width, height, timestamp_us, force_idr, nv12_copy);
}

Result<std::vector<EncodedAccessUnit>> HardwareEncoder::encode_texture_after_upload(
    const std::shared_ptr<gfx::Texture2D>& texture, uint32_t width, uint32_t height, uint64_t timestamp_us,
    bool force_idr, std::vector<uint8_t>* nv12_copy) {
  // The credit comes first, so no conversion is done for a frame the encoder cannot take yet.
  if (auto e = wait_input(force_idr)) return *e;
  auto sample = gpu_input_->convert(texture, width, height, nv12_copy);
  if (!sample) return sample.error();
  return submit_sample(sample.value(), timestamp_us);
}

Result<std::vector<EncodedAccessUnit>> HardwareEncoder::encode_bgra(std::span<const uint8_t> bgra, uint32_t stride,
                                                                     uint32_t width, uint32_t height,
                                                                     uint64_t timestamp_us, bool force_idr,
                                                                     std::vector<uint8_t>* nv12_copy) {
  if (!gpu_input_) return EncoderError::other("codificador sem entrada pela placa");
  // The upload runs before the wait for a credit, so if it fails no IDR has been requested and no
  // event consumed.
  auto texture = gpu_input_->upload(bgra, stride, width, height);
  if (!texture) return texture.error();
  return encode_texture_after_upload(texture.value(), width, height, timestamp_us, force_idr, nv12_copy);
}

Status HardwareEncoder::set_bitrate(uint32_t bitrate) {
  if (!codec_api_) return EncoderError::other("sem ICodecAPI");
  mf::HRESULT mean;
  // The order keeps the mean at or below the maximum: going from 4 to 6 Mbit/s raises the maximum
  // first, going from 6 to 4 lowers the mean first. Only the result for the mean decides success.
  if (bitrate > config_.bitrate) {
    codec_api_->SetValue(mf::CodecProp::MaxBitRate, mf::PropVariant::ui4(bitrate));
    mean = codec_api_->SetValue(mf::CodecProp::MeanBitRate, mf::PropVariant::ui4(bitrate));
  } else {
    mean = codec_api_->SetValue(mf::CodecProp::MeanBitRate, mf::PropVariant::ui4(bitrate));
    if (mf::succeeded(mean)) codec_api_->SetValue(mf::CodecProp::MaxBitRate, mf::PropVariant::ui4(bitrate));
  }
  if (mf::failed(mean)) return failure("AVEncCommonMeanBitRate", mean);
  // The buffer is given as a duration, so its bit count must follow the rate: 500 ms at 6,000,000
  // bit/s is 3,000,000 bits.
  if (auto ms = rc_value("buffer"))
    codec_api_->SetValue(mf::CodecProp::BufferSize, mf::PropVariant::ui4(buffer_bits(*ms, bitrate)));
  // The next call compares against this value to choose its order, so it changes only after the
  // mean was accepted.
  config_.bitrate = bitrate;
  return std::nullopt;
}

}  // namespace dc::encoder
