/*
 * Emulates an asynchronous hardware H.264 encoder on top of x264, together with its enumeration
 * and activation. Setting the output type and then the input type opens the encoder, and the start
 * of the stream queues the first request for input. ProcessInput spends one request and queues a
 * frame; the worker thread takes it, asks for the next, encodes, queues the result and announces
 * it for ProcessOutput. mu_ guards the settings and queues, x264_mu_ the encoder; where both are
 * held, mu_ is taken first. The values in faults_ make chosen steps fail or misbehave on purpose.
 */
#include "encoder/mf/transform.h"

#include "base/runtime.h"
#include "encoder/mf/dxgi.h"

#include <cstring>

extern "C" {
#include <x264.h>
}

namespace dc::encoder::mf {

const char* codec_prop_name(CodecProp p) {
  switch (p) {
    case CodecProp::RateControlMode: return "AVEncCommonRateControlMode";
    case CodecProp::Quality: return "AVEncCommonQuality";
    case CodecProp::MinQP: return "AVEncVideoMinQP";
    case CodecProp::MaxQP: return "AVEncVideoMaxQP";
    case CodecProp::MeanBitRate: return "AVEncCommonMeanBitRate";
    case CodecProp::MaxBitRate: return "AVEncCommonMaxBitRate";
    case CodecProp::BufferSize: return "AVEncCommonBufferSize";
    case CodecProp::LowLatencyMode: return "AVLowLatencyMode";
    case CodecProp::BPictureCount: return "AVEncMPVDefaultBPictureCount";
    case CodecProp::GOPSize: return "AVEncMPVGOPSize";
    case CodecProp::ForceKeyFrame: return "AVEncVideoForceKeyFrame";
  }
  return "?";
}

// One accepted frame on its way to the worker. force_key is fixed when the frame is accepted, so a
// later key-frame request applies to a later frame.
struct H264Transform::Input {
  std::shared_ptr<Sample> sample;  // held until encoded; its buffer is read in place
  int64_t time = 0;
  bool force_key = false;
};

struct EncodedOutput {
  std::vector<uint8_t> bytes;
  int64_t time = 0;
};

// Owns an x264 encoder along with the parameters it runs on. reconfigure_locked starts from param
// and the worker reopens from it, so the two must stay in step. Replacing the state closes the old
// encoder.
struct X264State {
  x264_t* enc = nullptr;
  x264_param_t param{};
  ~X264State() {
    if (enc) x264_encoder_close(enc);
  }
};

namespace {
constexpr uint32_t kProfileConstrainedBase = 256;
constexpr uint32_t kProfileBase = 66;
constexpr uint32_t kModeCbr = 0, kModePeakVbr = 1, kModeQuality = 3, kModeLowDelayVbr = 4;

// x264 takes rates in kilobits. The result is at least 1, since x264 reads a zero VBV value as no
// limit: 2'000'000 gives 2000, 500 gives 1.
int kbps(uint32_t bps) { return static_cast<int>(std::max<uint32_t>(1, bps / 1000)); }

// Fills the rate-control part of the x264 parameters from the codec properties.
void apply_rc(x264_param_t& p, const H264Transform::Observed& o, uint32_t type_bitrate) {
  // The mean rate comes from the codec property, else from the output type, else it is 2 Mbit/s.
  const uint32_t mean = o.mean_bitrate.value_or(type_bitrate ? type_bitrate : 2'000'000);
  // The peak cannot drop below the mean: a mean of 4'000'000 with a maximum of 3'000'000 gives a
  // peak of 4'000'000.
  const uint32_t peak = std::max(mean, o.max_bitrate.value_or(mean));
  const uint32_t mode = o.rate_mode.value_or(kModeLowDelayVbr);
  // With no explicit size, the buffer holds one second at the mean rate, or half a second in
  // low-delay mode: a mean of 4'000'000 then gives 2'000'000 bits.
  const uint32_t vbv_bits = o.buffer_size.value_or(mode == kModeLowDelayVbr ? mean / 2 : mean);
  // Cleared first because p may be a copy of parameters that were set up for CBR.
  p.rc.b_filler = 0;
  switch (mode) {
    case kModeQuality:
      p.rc.i_rc_method = X264_RC_CRF;
      // Quality runs opposite to x264's rate factor: 0 maps to 51, 50 to 25.5 and 80 to 10.2.
      p.rc.f_rf_constant = 51.0f - static_cast<float>(o.quality.value_or(50)) * 51.0f / 100.0f;
      p.rc.i_vbv_max_bitrate = kbps(peak);
      break;
    case kModeCbr:
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = kbps(mean);
      p.rc.i_vbv_max_bitrate = kbps(mean);
      // Capping the rate at the mean stops overshoot; filler makes up the undershoot, which keeps
      // the rate constant.
      p.rc.b_filler = 1;
      break;
    case kModePeakVbr:
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = kbps(mean);
      p.rc.i_vbv_max_bitrate = kbps(peak);
      break;
    // Low-delay VBR, also the mode used when none was set: capped at the mean like CBR, but
    // without filler.
    default:
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = kbps(mean);
      p.rc.i_vbv_max_bitrate = kbps(mean);
      break;
  }
  p.rc.i_vbv_buffer_size = kbps(std::max<uint32_t>(vbv_bits, 1000));
  p.rc.i_qp_min = static_cast<int>(o.min_qp.value_or(0));
  p.rc.i_qp_max = static_cast<int>(o.max_qp.value_or(51));
}
}  // namespace

H264Transform::H264Transform(TransformFaults faults, std::string name)
    : faults_(std::move(faults)),
      name_(std::move(name)),
      attributes_(std::make_shared<Attributes>()),
      events_(std::make_shared<EventQueue>()),
      empty_outputs_left_(faults_.empty_outputs) {
  // QueryEventGenerator reads this attribute back, so a synchronous transform offers no event
  // queue.
  attributes_->SetUINT32(Attr::TransformAsync, faults_.synchronous ? 0 : 1);
  // Started last, because the worker uses the members initialised above as soon as it runs.
  worker_ = std::thread([this] { worker(); });
}

H264Transform::~H264Transform() { Shutdown(); }

// Stops the worker and then the event queue. Frames still waiting in inputs_ are dropped, as the
// worker checks stopping_ first. A second call finds nothing left to join.
void H264Transform::Shutdown() {
  {
    // Set under mu_ so that the change cannot fall between the worker's check of its condition and
    // its going to sleep, which would lose the wake-up.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, hence the id check. Joining comes before the queue's shutdown
  // because the worker may still post events until it returns.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  events_->Shutdown();
}

H264Transform::Observed H264Transform::observed() const {
  std::lock_guard l(mu_);
  return obs_;
}

HRESULT H264Transform::GetAttributes(std::shared_ptr<Attributes>* out) {
  *out = attributes_;
  return S_OK;
}

HRESULT H264Transform::QueryEventGenerator(std::shared_ptr<EventQueue>* out) {
  uint32_t async = 0;
  if (failed(attributes_->GetUINT32(Attr::TransformAsync, &async)) || !async) return E_NOINTERFACE;
  *out = events_;
  return S_OK;
}

// The returned pointer shares ownership with the transform, so holding the codec interface keeps
// the transform alive. The transform must itself be owned by a shared_ptr, or shared_from_this
// throws.
HRESULT H264Transform::QueryCodecApi(std::shared_ptr<CodecApi>* out) {
  if (faults_.no_codec_api) return E_NOINTERFACE;
  *out = std::shared_ptr<CodecApi>(shared_from_this(), static_cast<CodecApi*>(this));
  return S_OK;
}

HRESULT H264Transform::ProcessMessage(MftMessage message, std::shared_ptr<DeviceManager> manager) {
  std::lock_guard l(mu_);
  switch (message) {
    // A null manager detaches the device; with needs_device set, later type changes are then
    // refused.
    case MftMessage::SetD3DManager:
      manager_ = std::move(manager);
      obs_.has_device_manager = manager_ != nullptr;
      return S_OK;
    case MftMessage::NotifyBeginStreaming:
      if (faults_.streaming_refused) return E_FAIL;
      if (!x264_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      return S_OK;
    case MftMessage::NotifyStartOfStream: {
      uint32_t unlocked = 0;
      // The client must set the unlock attribute before it starts an asynchronous transform; the
      // start is refused otherwise.
      attributes_->GetUINT32(Attr::TransformAsyncUnlock, &unlocked);
      if (!unlocked) return hr(0xC00D6D77);  // MF_E_TRANSFORM_ASYNC_LOCKED
      if (!x264_) return MF_E_TRANSFORM_TYPE_NOT_SET;
      // Repeating the message while streaming adds no second request.
      if (!streaming_) {
        streaming_ = true;
        // requested_ counts the input requests not yet answered. It rises together with each
        // NeedInput event and falls by one for each frame ProcessInput accepts.
        ++requested_;
        events_->QueueEvent(METransformNeedInput, S_OK);
      }
      return S_OK;
    }
    case MftMessage::NotifyEndStreaming:
      // Further input is refused from here on. Frames already queued are still encoded, but the
      // worker stops asking for more.
      streaming_ = false;
      return S_OK;
    case MftMessage::CommandDrain:
      events_->QueueEvent(METransformDrainComplete, S_OK);
      return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT H264Transform::GetStreamIDs(uint32_t, uint32_t*, uint32_t, uint32_t*) { return E_NOTIMPL; }

// Must be called before SetInputType, which checks the frame size against the one stored here.
// Width and height must be non-zero and even, and a type without a profile is refused because
// profile stays 0.
HRESULT H264Transform::SetOutputType(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t) {
  if (stream != 0) return hr(0xC00D36B3);  // MF_E_INVALIDSTREAMNUMBER
  std::lock_guard l(mu_);
  if (faults_.needs_device && !manager_) return MF_E_UNSUPPORTED_D3D_TYPE;
  Guid major{}, sub{};
  uint64_t size = 0;
  uint32_t profile = 0;
  if (failed(type->GetGUID(Attr::MajorType, &major)) || major != Guid::VideoMajor ||
      failed(type->GetGUID(Attr::Subtype, &sub)) || sub != Guid::H264 ||
      failed(type->GetUINT64(Attr::FrameSize, &size)) || (size >> 32) == 0 || (size & 0xFFFFFFFF) == 0)
    return MF_E_INVALIDMEDIATYPE;
  // 4:2:0 needs even sizes; x264 would refuse them only after allocating (and leak).
  if (((size >> 32) & 1) != 0 || (size & 1) != 0) return MF_E_INVALIDMEDIATYPE;
  type->GetUINT32(Attr::Mpeg2Profile, &profile);
  if ((profile != kProfileConstrainedBase && profile != kProfileBase) || faults_.refused_profiles.count(profile))
    return MF_E_INVALIDMEDIATYPE;
  // The transform keeps its own copy, so later edits to the caller's type have no effect and the
  // sequence header can be added without touching the caller's object.
  auto copy = std::make_shared<MediaType>();
  type->copy_to(*copy);
  output_type_ = copy;
  obs_.profile = profile;
  width_ = static_cast<uint32_t>(size >> 32);
  height_ = static_cast<uint32_t>(size);
  uint64_t rate = 0;
  type->GetUINT64(Attr::FrameRate, &rate);
  // Keeps the numerator from the upper half. The encoder is opened with a denominator of 1, so
  // 60/1 gives 60.
  fps_ = static_cast<uint32_t>(rate >> 32);
  // With an input type already set, a new output type has to reopen the encoder at once to pick up
  // the new size and rate.
  if (input_type_) return open_encoder_locked();
  return S_OK;
}

HRESULT H264Transform::SetInputType(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t) {
  if (stream != 0) return hr(0xC00D36B3);
  std::lock_guard l(mu_);
  if (faults_.needs_device && !manager_) return MF_E_UNSUPPORTED_D3D_TYPE;
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  Guid sub{};
  uint64_t size = 0;
  if (failed(type->GetGUID(Attr::Subtype, &sub)) || sub != Guid::NV12 || failed(type->GetUINT64(Attr::FrameSize, &size)) ||
      size != pack2(width_, height_))
    return MF_E_INVALIDMEDIATYPE;
  auto copy = std::make_shared<MediaType>();
  type->copy_to(*copy);
  input_type_ = copy;
  return open_encoder_locked();
}

// Builds an encoder from the stored types and properties; the caller holds mu_. The new state is
// assembled in a local and swapped in at the end, so a failure on the way leaves the previous
// encoder running.
HRESULT H264Transform::open_encoder_locked() {
  auto st = std::make_unique<X264State>();
  x264_param_t& p = st->param;
  // The zerolatency tune turns off lookahead and frame reordering, so a picture comes out of the
  // same encode call it went into. The worker relies on this when it pairs each input with one
  // output.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return E_FAIL;
  p.i_threads = 1;
  p.i_width = static_cast<int>(width_);
  p.i_height = static_cast<int>(height_);
  p.i_csp = X264_CSP_NV12;
  // A missing frame rate becomes 1, as x264 needs a non-zero rate.
  p.i_fps_num = fps_ ? fps_ : 1;
  p.i_fps_den = 1;
  // Rate control follows the nominal frame rate; sample times are just carried through as picture
  // timestamps.
  p.b_vfr_input = 0;
  // Normally SPS and PPS precede each key frame. With sequence_header_only they are found just in
  // the sequence header attribute set below.
  p.b_repeat_headers = faults_.sequence_header_only ? 0 : 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  p.i_bframe = 0;
  // Unless a GOP size was set, key frames are at most 60 seconds apart: 30 fps gives 1800 frames.
  p.i_keyint_max = static_cast<int>(obs_.gop.value_or(fps_ ? fps_ * 60 : 1));
  p.i_keyint_min = std::min(p.i_keyint_max, 1);
  p.b_intra_refresh = 0;
  uint32_t type_bitrate = 0;
  output_type_->GetUINT32(Attr::AvgBitrate, &type_bitrate);
  apply_rc(p, obs_, type_bitrate);
  // Applied after the other settings, since it adjusts them to what the baseline profile permits.
  if (x264_param_apply_profile(&p, "baseline") < 0) return MF_E_INVALIDMEDIATYPE;
  st->enc = x264_encoder_open(&p);
  if (!st->enc) return MF_E_INVALIDMEDIATYPE;
  x264_nal_t* nals = nullptr;
  int count = 0;
  std::vector<uint8_t> header;
  if (x264_encoder_headers(st->enc, &nals, &count) >= 0) {
    // x264 also returns an SEI unit here; the attribute takes the parameter sets alone.
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
        header.insert(header.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  output_type_->SetBlob(Attr::MpegSequenceHeader, header.data(), static_cast<uint32_t>(header.size()));
  // Held just for the swap, which waits for a frame being encoded and closes the old encoder.
  std::lock_guard xl(x264_mu_);
  x264_ = std::move(st);
  return S_OK;
}

// Recomputes rate control from obs_ and applies it to the running encoder; the caller holds mu_.
// It works on a copy and stores that copy when x264 accepts it, so param keeps describing the live
// encoder. Changed QP bounds are stored as pending instead, and the worker reopens the encoder
// before its next frame, which makes that frame an IDR.
void H264Transform::reconfigure_locked() {
  std::lock_guard xl(x264_mu_);
  if (!x264_) return;
  x264_param_t p = x264_->param;
  uint32_t type_bitrate = 0;
  if (output_type_) output_type_->GetUINT32(Attr::AvgBitrate, &type_bitrate);
  apply_rc(p, obs_, type_bitrate);
  if (p.rc.i_qp_min != x264_->param.rc.i_qp_min || p.rc.i_qp_max != x264_->param.rc.i_qp_max) {
    reopen_ = true;  // x264 cannot change QP bounds in place
    x264_->param = p;
    return;
  }
  if (x264_encoder_reconfig(x264_->enc, &p) == 0) x264_->param = p;
}

// Checks type and range before storing, so a refused value leaves the previous one in place.
// Accepted values are also logged in obs_.accepted in the order they arrived.
HRESULT H264Transform::SetValue(CodecProp prop, const PropVariant& v) {
  std::lock_guard l(mu_);
  if (faults_.refused_properties.count(prop)) return E_INVALIDARG;
  const bool ui4 = v.vt == PropVariant::Type::UI4;
  const auto val = static_cast<uint32_t>(v.value);
  switch (prop) {
    case CodecProp::RateControlMode:
      if (!ui4 || faults_.refused_rate_modes.count(val) ||
          (val != kModeCbr && val != kModePeakVbr && val != kModeQuality && val != kModeLowDelayVbr))
        return E_INVALIDARG;
      // The rate-control mode is fixed once streaming has begun; the rates, quality and QP bounds
      // may still change.
      if (streaming_) return MF_E_PROPERTY_NOT_SUPPORTED;
      obs_.rate_mode = val;
      break;
    case CodecProp::Quality:
      if (!ui4 || val > 100) return E_INVALIDARG;
      obs_.quality = val;
      break;
    case CodecProp::MinQP:
    case CodecProp::MaxQP:
      if (!ui4 || val > 51) return E_INVALIDARG;
      (prop == CodecProp::MinQP ? obs_.min_qp : obs_.max_qp) = val;
      break;
    case CodecProp::MeanBitRate:
    case CodecProp::MaxBitRate:
    case CodecProp::BufferSize:
      if (!ui4 || val == 0) return E_INVALIDARG;
      (prop == CodecProp::MeanBitRate ? obs_.mean_bitrate
                                      : prop == CodecProp::MaxBitRate ? obs_.max_bitrate : obs_.buffer_size) = val;
      break;
    case CodecProp::LowLatencyMode:
      if (v.vt != PropVariant::Type::Bool) return E_INVALIDARG;
      obs_.low_latency = v.value != 0;
      break;
    case CodecProp::BPictureCount:
      // Zero is the one value accepted, as the baseline profile has no B-frames.
      if (!ui4 || val != 0) return E_INVALIDARG;
      obs_.b_frames = val;
      break;
    case CodecProp::GOPSize:
      if (!ui4 || val == 0) return E_INVALIDARG;
      if (streaming_) return MF_E_PROPERTY_NOT_SUPPORTED;
      obs_.gop = val;
      break;
    case CodecProp::ForceKeyFrame:
      if (!ui4) return E_INVALIDARG;
      // A one-shot request that the next accepted frame consumes. It returns early because no
      // encoder setting changes.
      force_key_ = val != 0;
      obs_.accepted.emplace_back(prop, val);
      return S_OK;
  }
  obs_.accepted.emplace_back(prop, val);
  // Low latency and the B-frame count are recorded but feed no x264 parameter, so they need no
  // reconfiguration.
  if (x264_ && prop != CodecProp::LowLatencyMode && prop != CodecProp::BPictureCount) reconfigure_locked();
  return S_OK;
}

// Reports what was stored, not the defaults the encoder falls back on: a property without a value
// returns MF_E_PROPERTY_NOT_SUPPORTED. ForceKeyFrame reads 1 until a frame takes up the request.
HRESULT H264Transform::GetValue(CodecProp prop, PropVariant* v) {
  std::lock_guard l(mu_);
  std::optional<uint32_t> val;
  switch (prop) {
    case CodecProp::RateControlMode: val = obs_.rate_mode; break;
    case CodecProp::Quality: val = obs_.quality; break;
    case CodecProp::MinQP: val = obs_.min_qp; break;
    case CodecProp::MaxQP: val = obs_.max_qp; break;
    case CodecProp::MeanBitRate: val = obs_.mean_bitrate; break;
    case CodecProp::MaxBitRate: val = obs_.max_bitrate; break;
    case CodecProp::BufferSize: val = obs_.buffer_size; break;
    case CodecProp::GOPSize: val = obs_.gop; break;
    case CodecProp::BPictureCount: val = obs_.b_frames; break;
    case CodecProp::LowLatencyMode: *v = PropVariant::boolean(obs_.low_latency); return S_OK;
    case CodecProp::ForceKeyFrame: val = force_key_ ? 1 : 0; break;
  }
  if (!val) return MF_E_PROPERTY_NOT_SUPPORTED;
  *v = PropVariant::ui4(*val);
  return S_OK;
}

HRESULT H264Transform::GetOutputStreamInfo(uint32_t stream, OutputStreamInfo* info) {
  if (stream != 0) return hr(0xC00D36B3);
  std::lock_guard l(mu_);
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  // Tells the client who supplies output samples. ProcessOutput follows the same fault flag, so
  // the two must agree.
  info->flags = faults_.caller_allocates ? 0 : MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
  info->size = width_ * height_;
  info->alignment = 0;
  return S_OK;
}

HRESULT H264Transform::GetOutputCurrentType(uint32_t stream, std::shared_ptr<MediaType>* out) {
  if (stream != 0) return hr(0xC00D36B3);
  std::lock_guard l(mu_);
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  *out = output_type_;
  return S_OK;
}

// Offers a single type, a copy of the current output type, which the caller can edit without
// changing the one in use.
HRESULT H264Transform::GetOutputAvailableType(uint32_t stream, uint32_t index, std::shared_ptr<MediaType>* out) {
  if (stream != 0) return hr(0xC00D36B3);
  std::lock_guard l(mu_);
  if (index != 0) return hr(0xC00D36B9);  // MF_E_NO_MORE_TYPES
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  auto copy = std::make_shared<MediaType>();
  output_type_->copy_to(*copy);
  *out = copy;
  return S_OK;
}

// Accepts a frame if a request is open. The sample is kept and read later by the worker, so its
// pixels must stay unchanged until the transform releases it.
HRESULT H264Transform::ProcessInput(uint32_t stream, const std::shared_ptr<Sample>& sample, uint32_t) {
  if (stream != 0) return hr(0xC00D36B3);
  if (!sample) return E_POINTER;
  auto in = std::make_unique<Input>();
  {
    std::lock_guard l(mu_);
    // An early refusal that spares work on the sample. The state can change once the lock is
    // dropped, so the check is repeated where the frame is queued.
    if (!streaming_ || requested_ == 0) return MF_E_NOTACCEPTING;
  }
  sample->GetSampleTime(&in->time);
  std::shared_ptr<MediaBuffer> buffer;
  if (HRESULT h = sample->ConvertToContiguousBuffer(&buffer); failed(h)) return h;
  uint32_t len = 0;
  if (HRESULT h = buffer->GetCurrentLength(&len); failed(h)) return h;
  // NV12 size is full-height luma plus half-height chroma of the same row width: 1280 x 720 needs
  // 921600 + 460800 = 1382400 bytes.
  const uint64_t need = uint64_t{width_} * height_ + uint64_t{width_} * ((height_ + 1) / 2);
  if (len < need) return E_INVALIDARG;
  in->sample = sample;
  {
    std::lock_guard l(mu_);
    if (!streaming_ || requested_ == 0) return MF_E_NOTACCEPTING;
    --requested_;
    // Taken and cleared under one lock, so a request turns a single frame into a key frame.
    in->force_key = force_key_;
    if (force_key_) ++obs_.forced_idr;
    force_key_ = false;
    ++obs_.frames_in;
    inputs_.push_back(std::move(in));
  }
  cv_.notify_all();
  return S_OK;
}

// Hands over the oldest encoded frame, one per call. An empty queue gives
// MF_E_TRANSFORM_NEED_MORE_INPUT, which is also what a client sees after a spurious HaveOutput
// event.
HRESULT H264Transform::ProcessOutput(uint32_t, uint32_t count, OutputDataBuffer* buffers, uint32_t* status) {
  if (count != 1 || !buffers) return E_INVALIDARG;
  if (status) *status = 0;
  std::unique_ptr<EncodedOutput> out;
  {
    std::lock_guard l(mu_);
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (faults_.stream_change_first && !stream_change_done_) {
      stream_change_done_ = true;
      buffers[0].status = 0x100;  // MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE
      // The frame stays queued, so its event is posted again; without it the client would not know
      // to come back after handling the format change.
      events_->QueueEvent(METransformHaveOutput, S_OK);
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    out = std::move(outputs_.front());
    outputs_.pop_front();
    // Simulates success without data: the encoded frame is consumed and lost.
    if (empty_outputs_left_ > 0) {
      --empty_outputs_left_;
      if (!faults_.caller_allocates) buffers[0].sample.reset();
      return S_OK;
    }
  }
  if (faults_.caller_allocates) {
    auto& s = buffers[0].sample;
    if (!s) return E_INVALIDARG;
    std::shared_ptr<MediaBuffer> b;
    if (HRESULT h = s->GetBufferByIndex(0, &b); failed(h)) return h;
    uint8_t* data;
    uint32_t max = 0;
    b->Lock(&data, &max, nullptr);
    if (max < out->bytes.size()) {
      b->Unlock();
      return MF_E_BUFFERTOOSMALL;
    }
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out->bytes.empty()) std::memcpy(data, out->bytes.data(), out->bytes.size());
    b->Unlock();
    b->SetCurrentLength(static_cast<uint32_t>(out->bytes.size()));
    s->SetSampleTime(out->time);
  } else {
    std::shared_ptr<Sample> s;
    MFCreateSample(&s);
    auto b = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(out->bytes.size()));
    uint8_t* data;
    b->Lock(&data, nullptr, nullptr);
    if (!out->bytes.empty()) std::memcpy(data, out->bytes.data(), out->bytes.size());
    b->SetCurrentLength(static_cast<uint32_t>(out->bytes.size()));
    s->AddBuffer(b);
    s->SetSampleTime(out->time);
    buffers[0].sample = s;
  }
  return S_OK;
}

// Encodes queued frames one by one until Shutdown. mu_ is released before encoding, so clients can
// queue input and collect output meanwhile.
void H264Transform::worker() {
  set_thread_name("mft-x264");  // the encoding itself, apart from the caller's thread in CPU figures
  for (;;) {
    std::unique_ptr<Input> in;
    uint64_t frame_no;
    {
      std::unique_lock l(mu_);
      // With dead_worker set just a stop ends the wait, so input is accepted but nothing is ever
      // encoded.
      cv_.wait(l, [&] { return stopping_ || (!inputs_.empty() && !faults_.dead_worker); });
      if (stopping_) return;
      in = std::move(inputs_.front());
      inputs_.pop_front();
      frame_no = obs_.frames_in;
      // Asking before the encode lets the client queue its next frame while this one is still
      // being worked on.
      if (streaming_) {
        ++requested_;
        events_->QueueEvent(METransformNeedInput, S_OK);
      }
    }
    // The frame is dropped and an error event takes the place of its output: a limit of 5 lets
    // five frames through and fails from the sixth on.
    if (faults_.error_event_after && frame_no > *faults_.error_event_after) {
      events_->QueueEvent(MEError, faults_.error_status);
      continue;
    }
    if (faults_.worker_delay.count() > 0) {
      std::unique_lock l(mu_);
      // Waits on the condition variable rather than sleeping so that Shutdown can cut the delay
      // short. Wake-ups for new input merely recheck stopping_.
      if (cv_.wait_for(l, faults_.worker_delay, [&] { return stopping_; })) return;
    }
    auto out = std::make_unique<EncodedOutput>();
    out->time = in->time;
    {
      // Held for the whole encode, so a property or type change cannot replace the encoder in
      // mid-frame; such calls wait here for the frame to finish.
      std::lock_guard xl(x264_mu_);
      if (!x264_) continue;
      // Carries out the QP change left pending by reconfigure_locked. If reopening fails, the
      // state is discarded and later frames are dropped at the check above.
      if (reopen_) {
        reopen_ = false;
        x264_encoder_close(x264_->enc);
        x264_->enc = x264_encoder_open(&x264_->param);
        if (!x264_->enc) {
          x264_.reset();
          events_->QueueEvent(MEError, E_FAIL);
          continue;
        }
      }
      std::shared_ptr<MediaBuffer> buffer;
      uint8_t* data = nullptr;
      uint32_t len = 0;
      int32_t pitch = x264_->param.i_width;
      if (failed(in->sample->ConvertToContiguousBuffer(&buffer))) {
        events_->QueueEvent(MEError, E_FAIL);
        continue;
      }
      // Texture buffers are read in place at their own row pitch, which avoids the packed copy
      // DxgiBuffer::Lock would make. Other buffers must hold tightly packed rows, so the pitch
      // stays at the width.
      auto surface = std::dynamic_pointer_cast<DxgiBuffer>(buffer);
      HRESULT locked = surface ? surface->Lock2D(&data, &pitch) : buffer->Lock(&data, nullptr, &len);
      if (failed(locked)) {
        events_->QueueEvent(MEError, locked);
        continue;
      }
      const int h = x264_->param.i_height;
      x264_picture_t pic, pic_out;
      x264_picture_init(&pic);
      pic.img.i_csp = X264_CSP_NV12;
      pic.img.i_plane = 2;
      pic.img.plane[0] = data;
      pic.img.i_stride[0] = pitch;
      // Chroma starts after h full rows of luma, padding included: a pitch of 2048 and a height of
      // 1080 put it at byte 2211840. Its interleaved half-width pairs fill as many bytes as a luma
      // row, so both planes share one stride.
      pic.img.plane[1] = data + static_cast<size_t>(pitch) * h;
      pic.img.i_stride[1] = pitch;
      pic.i_pts = in->time;
      pic.i_type = in->force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
      x264_nal_t* nals = nullptr;
      int count = 0;
      int size = x264_encoder_encode(x264_->enc, &nals, &count, &pic, &pic_out);
      if (surface) surface->Unlock2D();
      else buffer->Unlock();
      // x264 has copied the picture by now. Dropping the sample here lets an allocator slice be
      // reused before the client collects the output.
      in->sample.reset();
      if (size < 0) {
        events_->QueueEvent(MEError, E_FAIL);
        continue;
      }
      for (int i = 0; i < count; ++i)
        out->bytes.insert(out->bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      // If x264 produced nothing, the time of the input stays and an empty output is still queued.
      if (size > 0) out->time = pic_out.i_pts;
    }
    if (faults_.extra_filler && !out->bytes.empty()) {
      static constexpr uint8_t kFiller[] = {0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
      out->bytes.insert(out->bytes.end(), std::begin(kFiller), std::end(kFiller));
    }
    bool spurious = false;
    {
      std::lock_guard l(mu_);
      outputs_.push_back(std::move(out));
      // The surplus event is sent once in the life of a transform.
      if (faults_.spurious_have_output && !spurious_sent_) spurious = spurious_sent_ = true;
    }
    // Posted after the output is queued, so a client that reacts at once finds it there.
    events_->QueueEvent(METransformHaveOutput, S_OK);
    if (spurious) events_->QueueEvent(METransformHaveOutput, S_OK);
  }
}

// ---- activation and enumeration

Activate::Activate(TransformFaults faults, std::string name) : faults_(std::move(faults)), name_(std::move(name)) {}

namespace {
std::atomic<uint64_t> activations{0};
// Guards the two settings below, which MFTEnumEx reads and the setters at the end change.
std::mutex registry_mu;
std::function<std::vector<EncoderEntry>()> registry_override;
std::optional<HRESULT> enum_failure;
}  // namespace

// Repeated calls return the same transform until ShutdownObject lets go of it; the next call then
// creates, and counts, a new one.
HRESULT Activate::ActivateObject(std::shared_ptr<H264Transform>* out) {
  std::lock_guard l(act_mu_);
  if (!transform_) {
    transform_ = std::make_shared<H264Transform>(faults_, name_);
    ++activations;
  }
  *out = transform_;
  return S_OK;
}

HRESULT Activate::ShutdownObject() {
  std::shared_ptr<H264Transform> t;
  {
    std::lock_guard l(act_mu_);
    t = std::move(transform_);
  }
  // Called outside act_mu_ because Shutdown waits for the worker to end, and other callers should
  // not be held up by that.
  if (t) t->Shutdown();
  return S_OK;
}

// Writes the low part and then the high part, least significant byte first on any host: a low part
// of 0x00012345 becomes 45 23 01 00.
std::array<uint8_t, 8> luid_blob(uint32_t low, int32_t high) {
  std::array<uint8_t, 8> b{};
  auto h = static_cast<uint32_t>(high);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(low >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(h >> (8 * i));
  }
  return b;
}

// Lists the encoders matching the request. A category other than video encoder, a missing hardware
// flag or an output type other than H.264 gives success with an empty list, while a configured
// failure returns before the caller's list is touched.
HRESULT MFTEnumEx(Guid category, uint32_t flags, const RegisterTypeInfo*, const RegisterTypeInfo* output,
                  std::vector<std::shared_ptr<Activate>>* activates) {
  std::function<std::vector<EncoderEntry>()> registry;
  {
    std::lock_guard l(registry_mu);
    if (enum_failure) return *enum_failure;
    // Copied so that it runs after the lock is released; a registry function may then call the
    // setters without deadlock.
    registry = registry_override;
  }
  activates->clear();
  if (category != Guid::VideoEncoderCategory || !(flags & MFT_ENUM_FLAG_HARDWARE)) return S_OK;
  if (output && (output->major != Guid::VideoMajor || output->subtype != Guid::H264)) return S_OK;
  auto entries = registry ? registry() : default_encoder_entries();
  for (auto& e : entries) {
    // Puts a null pointer in the list, so callers must check each element.
    if (e.null_entry) {
      activates->push_back(nullptr);
      continue;
    }
    // The placeholder names the object alone; the friendly-name attribute stays unset when the
    // entry has none.
    auto a = std::make_shared<Activate>(e.faults, e.friendly_name.value_or("(sem nome)"));
    if (e.friendly_name) a->SetString(Attr::FriendlyName, *e.friendly_name);
    if (e.vendor) a->SetString(Attr::HardwareVendorId, *e.vendor);
    if (e.luid) a->SetBlob(Attr::AdapterLuid, e.luid->data(), 8);
    activates->push_back(std::move(a));
  }
  return S_OK;
}

// An empty function brings back the list built from the graphics adapters.
void set_encoder_registry(std::function<std::vector<EncoderEntry>()> registry) {
  std::lock_guard l(registry_mu);
  registry_override = std::move(registry);
}

// The code is returned by each enumeration until std::nullopt clears it.
void set_enum_failure(std::optional<HRESULT> code) {
  std::lock_guard l(registry_mu);
  enum_failure = code;
}

uint64_t activation_count() { return activations.load(); }

}  // namespace dc::encoder::mf
