/*
 * Runs one loop that takes captured frames from a queue, brings each into a form the encoder
 * accepts, encodes it and passes the units to the room source and the direct link. The encoder is
 * reopened whenever its picture size or input kind stops matching the next input. Rate control
 * moves the encoder's bitrate and the leaky bucket's rate together, and the bucket decides which
 * frames are held back. A stop request returns the frame queue to the caller, while a run of
 * failures sends it through the fall-back promise instead. Counters and flags are shared with
 * other threads; the remaining loop state is private to this one.
 */
#include "app/publisher/gpu_video.h"

#include "app/publisher/frame_access.h"
#include "app/publisher/hardware_encoder.h"
#include "app/publisher/pacing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "encoder/h264.h"
#include "encoder/leaky_bucket.h"
#include "encoder/rc_tokens.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

namespace dc::publisher {

namespace {
constexpr const char* kTarget = "app::publisher";
constexpr uint32_t kMinRate = 150000;

using Input = std::variant<SharedNv12, CapturedFrame>;

bool is_frame(const Input& in) { return std::holds_alternative<CapturedFrame>(in); }

Input copy_input(const Input& in) {
  if (auto* f = std::get_if<CapturedFrame>(&in)) return copy_frame(*f);
  return std::get<SharedNv12>(in);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// A lone "+" is caught by the second empty check; a minus sign, a space or a second "+" fails the
// digit test.
std::optional<uint64_t> parse_fail_after(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a final digit 5 gives exactly the 64-bit maximum and passes, while 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The outer optional says whether the caller decides at all: once it is set, even to an inner
// nothing, the environment is not read.
GpuTuning read_gpu_tuning(const std::optional<std::optional<std::string>>& fail_after_text) {
  namespace rc = encoder::windows;
  GpuTuning t;
  // Out-of-range percentages move to the nearer end, so 30 becomes 50, and the encoder is never
  // asked for more than the full target.
  if (auto h = rc::rc_value("headroom")) t.headroom = std::clamp<uint32_t>(*h, 50, 100);
  if (auto w = rc::rc_value("wobble")) t.wobble = std::chrono::milliseconds(*w);
  if (auto g = rc::rc_value("guard")) t.guard = std::chrono::milliseconds(*g);
  t.zero_copy = !rc::rc_flag("nozerocopy");
  std::optional<std::string> text;
  if (fail_after_text) {
    text = *fail_after_text;
  } else if (const char* env = std::getenv("ENCODER_FAIL_AFTER")) {
    text = env;
  }
  if (text) t.fail_after = parse_fail_after(*text);
  return t;
}

// Rounds down and saturates at the largest 32-bit value. With the default headroom, 5000000 * 88 /
// 100 gives 4400000.
uint32_t scale_rate(uint64_t rate, uint64_t num, uint64_t den) {
  if (den == 0) return 0;
  // rate and num are at most 2^32 each here, so the product stays inside 64 bits.
  const unsigned __int128 v = static_cast<unsigned __int128>(rate) * num / den;
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

// The smallest candidate wins, then the ceiling caps it and kMinRate lifts it: ceiling 4000000,
// room 2500000 and hint 90000 give 150000. Without candidates the ceiling is returned as it is, so
// the caller raises it to the minimum beforehand.
uint32_t choose_target(uint32_t ceiling, std::optional<uint64_t> room, std::optional<uint64_t> hint) {
  std::optional<uint64_t> smallest;
  for (auto c : {room, hint})
    if (c) smallest = smallest ? std::min(*smallest, *c) : *c;
  if (!smallest) return ceiling;
  return static_cast<uint32_t>(std::max<uint64_t>(kMinRate, std::min<uint64_t>(ceiling, *smallest)));
}

// From 2000000 the threshold is 100000, so 1900000 is ignored and 1899999 is applied. The ceiling
// clause lets the last small step through: 1950000 to 2000000 is under 5 % but would otherwise
// never be taken.
bool should_apply(uint32_t current, uint32_t next, uint32_t ceiling) {
  const uint64_t diff = next > current ? next - current : current - next;
  return diff > current / 20 || (next == ceiling && next != current);
}

namespace {

class GpuVideo {
 public:
  // clock_ is bound through s_, not the moved-from argument, so s_ must stay declared before
  // clock_.
  explicit GpuVideo(GpuVideoStart s) : s_(std::move(s)), clock_(*s_.clock) {}

  std::optional<HandOver> run();

 private:
  // Clears the per-second figures, which would otherwise stay frozen at their last values once the
  // loop ends. Sizes and running totals are kept.
  void zero_figures() {
    s_.counters->fps_x10 = 0;
    s_.counters->mean_qp_x10 = 0;
    s_.counters->held_back_rate_x10 = 0;
  }
  // Moves the frame queue out of s_, so nothing may receive from it afterwards; both callers leave
  // the loop next.
  HandOver bundle() {
    HandOver h;
    h.frames = std::move(s_.frames);
    h.last_frame = s_.last_frame ? s_.last_frame->copy() : std::nullopt;
    h.width = setup_w_;
    h.height = setup_h_;
    return h;
  }
  // Lasts for the rest of the run: only the start of run() sets the flag from the tuning again.
  void set_zero_copy_off() {
    zero_copy_ = false;
    if (s_.zero_copy) s_.zero_copy->store(false);
  }
  void rate_control(Clock::time_point now, bool& force_idr);
  void wobble_control(Clock::time_point now);
  void statistics(Clock::time_point now);

  GpuVideoStart s_;
  const Clock& clock_;
  GpuTuning tuning_;
  std::unique_ptr<GpuEncoder> encoder_;
  // The last input that reached the encoder stage, already converted if it went through memory; it
  // is encoded again when the queue stays silent.
  std::optional<Input> kept_;
  // Remembers which device the textures came from, so that an encoder reopened for a frame without
  // a texture can still use that device.
  std::optional<CapturedFrame> last_texture_frame_;
  // The rate before headroom is taken off; the bucket works with this value and the encoder with
  // the reduced one.
  uint32_t target_ = 0;
  std::optional<uint64_t> room_target_;
  bool zero_copy_ = true;
  // Failures in a row, from opening and encoding alike. Only a successful encode resets it;
  // opening an encoder does not.
  uint32_t failures_ = 0;
  uint64_t encoded_ = 0;
  std::optional<encoder::LeakyBucket> bucket_;
  encoder::h264::SliceQpMeter qp_meter_;
  uint32_t low_wobble_ = 0;
  bool wobble_phase_ = false;
  Clock::time_point start_, last_encode_, last_wobble_, period_start_;
  uint32_t period_frames_ = 0;
  uint64_t period_bytes_ = 0;
  float qp_sum_ = 0;
  uint32_t qp_samples_ = 0;
  uint32_t period_held_ = 0;
  Clock::duration encode_time_{};
  uint64_t held_total_ = 0;
  uint64_t keyframes_total_ = 0;
  std::vector<uint8_t> nv12_copy_;
  uint32_t setup_w_ = 0, setup_h_ = 0;
};

// An accepted target reaches the encoder, target_ and the bucket in that order, so a refused
// bitrate leaves the other two untouched and the change is tried again with a later frame.
void GpuVideo::rate_control(Clock::time_point, bool& force_idr) {
  if (auto update = s_.source ? s_.source->take_rate_update() : std::nullopt) room_target_ = *update;
  // Comes after the update is taken, so a room target that arrives while the video is unpublished
  // is discarded too.
  if (!s_.video_published || !s_.video_published->load()) room_target_.reset();
  uint32_t ceiling = s_.settings.bitrate;
  std::optional<uint64_t> hint;
  if (s_.direct) {
    BandwidthHint bh = s_.direct->bandwidth_hint();
    if (bh.keyframe_wanted) force_idr = true;
    hint = bh.hint;
    // The ratio counts in thousandths: 750 turns a configured 4000000 into a ceiling of 3000000.
    if (auto ratio = s_.direct->bitrate_ratio()) ceiling = scale_rate(s_.settings.bitrate, *ratio, 1000);
  }
  ceiling = std::max(ceiling, kMinRate);
  const uint32_t next = choose_target(ceiling, room_target_, hint);
  if (!encoder_ || !should_apply(target_, next, ceiling)) return;
  if (auto err = encoder_->set_bitrate(scale_rate(next, tuning_.headroom, 100))) {
    log::warn(kTarget, "bitrate não aplicado: {}", *err);
    return;
  }
  log::debug(kTarget, "bitrate da GPU: {} -> {} kbps", target_ / 1000, next / 1000);
  target_ = next;
  bucket_->rate = next;
}

// Replaces rate_control while a wobble interval is set, switching between the low and the full
// bitrate and starting with the low one. Room updates are taken and thrown away so they cannot
// disturb the pattern.
void GpuVideo::wobble_control(Clock::time_point now) {
  if (s_.source) (void)s_.source->take_rate_update();
  if (now - last_wobble_ < *tuning_.wobble) return;
  last_wobble_ = now;
  const uint32_t value = wobble_phase_ ? s_.settings.bitrate : low_wobble_;
  // The phase flips even if the encoder then refuses the value, so the next interval tries the
  // other rate.
  wobble_phase_ = !wobble_phase_;
  if (!encoder_ || encoder_->set_bitrate(scale_rate(value, tuning_.headroom, 100))) return;
  log::info(kTarget, "wobble: bitrate -> {} kbps", value / 1000);
  target_ = value;
  bucket_->rate = value;
}

void GpuVideo::statistics(Clock::time_point now) {
  const auto span = now - period_start_;
  // Runs only after a successful encode, so a period can last well over a second; the rates below
  // divide by its real length.
  if (span < std::chrono::seconds(1)) return;
  const double seconds = secs(span);
  const double fps = period_frames_ / seconds;
  auto& c = *s_.counters;
  c.fps_x10 = clamp_u32_round(fps * 10);
  std::string qp_text = "?";
  if (qp_samples_ > 0) {
    const double mean = qp_sum_ / qp_samples_;
    // Zero is kept for "no sample in this period", so a measured mean that rounds to 0 is stored
    // as 1.
    c.mean_qp_x10 = std::max<uint32_t>(1, clamp_u32_round(mean * 10));
    qp_text = fmt::format("{:.1f}", mean);
  } else {
    c.mean_qp_x10 = 0;
  }
  c.held_back_rate_x10 = clamp_u32_round(period_held_ / seconds * 10);
  log::debug(kTarget,
             "GPU: {:.1f} fps, {:.2f} ms/quadro, alvo {} kbps, saída {:.0f} kbps, QP {}, {:.1f} descartes por bitrate/s "
             "({} até agora), {} quadros-chave",
             fps, secs(encode_time_) * 1000.0 / std::max<uint32_t>(period_frames_, 1), target_ / 1000,
             period_bytes_ * 8 / 1000.0 / seconds, qp_text, period_held_ / seconds, held_total_, keyframes_total_);
  period_start_ = now;
  period_frames_ = 0;
  period_bytes_ = 0;
  qp_sum_ = 0;
  qp_samples_ = 0;
  period_held_ = 0;
  encode_time_ = {};
}

std::optional<HandOver> GpuVideo::run() {
  if (!s_.encoders) s_.encoders = std::make_shared<HardwareEncoderFactory>();
  tuning_ = read_gpu_tuning(s_.fail_after_text);
  zero_copy_ = tuning_.zero_copy;
  if (s_.zero_copy) s_.zero_copy->store(zero_copy_);
  target_ = s_.settings.bitrate;
  bucket_.emplace(static_cast<double>(target_), std::chrono::nanoseconds(tuning_.guard));
  // Dividing first keeps the product within 32 bits: 5000000 gives 3000000.
  low_wobble_ = s_.settings.bitrate / 10 * 6;
  start_ = last_encode_ = last_wobble_ = period_start_ = clock_.now();
  auto& counters = *s_.counters;
  bool force_idr = true;
  std::optional<CapturedFrame> pending = std::move(s_.pending);

  for (;;) {
    // 1. Stop request.
    if (s_.stop && s_.stop->load()) {
      zero_figures();
      // The encoder is released before the queue is returned. Destroying the promise next wakes
      // anyone waiting on its future with a broken promise instead of leaving them blocked.
      encoder_.reset();
      { auto gone = std::move(s_.fall_back); }
      return bundle();
    }
    // 2. Next input.
    Input input;
    bool repeat = false;
    if (pending) {
      input = std::move(*pending);
      pending.reset();
    } else {
      CapturedFrame frame;
      switch (s_.frames.recv_for(s_.queue_wait, frame, s_.stop.get())) {
        case RecvStatus::Value:
          input = std::move(frame);
          break;
        case RecvStatus::Closed:
          zero_figures();
          return std::nullopt;
        case RecvStatus::Stopped:
          continue;
        case RecvStatus::Timeout:
          // Before the first kept input there is nothing to repeat, so the wait starts over.
          if (!kept_) continue;
          input = copy_input(*kept_);
          repeat = true;
          break;
      }
    }
    // 3. A new frame: even sides, remembered.
    if (!repeat) {
      auto& f = std::get<CapturedFrame>(input);
      // NV12 halves the chroma in both directions, so sides must be even: 1921 becomes 1920, and a
      // side of 1 becomes 0 and drops the frame.
      f.width &= ~1u;
      f.height &= ~1u;
      if (f.width == 0 || f.height == 0) {
        counters.dropped++;
        continue;
      }
      if (s_.last_frame) s_.last_frame->put(copy_frame(f));
      if (has_texture(f)) last_texture_frame_ = copy_frame(f);
    }
    // 4. Too many failures in a row.
    if (failures_ > 4) {
      std::string reason = fmt::format("{} falhas seguidas", failures_);
      log::error(kTarget, "desistindo da codificação pela GPU: {}", reason);
      zero_figures();
      HandOver h = bundle();
      if (h.width == 0 && h.height == 0) {
        h.width = counters.width.load();
        h.height = counters.height.load();
      }
      // set_value throws if the promise was already satisfied or has no state; giving up must
      // still finish then.
      try {
        s_.fall_back.set_value(GpuFailure{std::move(h), std::move(reason)});
      } catch (const std::future_error&) {
      }
      encoder_.reset();
      return std::nullopt;
    }
    // 5. Input path.
    if (auto* f = std::get_if<CapturedFrame>(&input)) {
      // A frame without a texture stays a captured frame only if the open encoder takes GPU input.
      // This avoids reopening the encoder when both kinds of frame alternate.
      const bool through_memory =
          !zero_copy_ || (!has_texture(*f) && (!encoder_ || encoder_->gpu_input_device() == nullptr));
      if (through_memory) {
        SharedNv12 nv12 = frame_to_nv12(*f, s_.settings.width, s_.settings.height);
        if (!nv12) {
          counters.dropped++;
          continue;
        }
        input = std::move(nv12);
      }
    }
    // 6. Picture size.
    uint32_t pw, ph;
    if (auto* n = std::get_if<SharedNv12>(&input)) {
      pw = (*n)->width;
      ph = (*n)->height;
    } else {
      const auto& f = std::get<CapturedFrame>(input);
      std::tie(pw, ph) = s_.settings.width == 0 || s_.settings.height == 0
                             ? std::pair(f.width, f.height)
                             : fit_resolution(f.width, f.height, s_.settings.width, s_.settings.height);
    }
    setup_w_ = pw;
    setup_h_ = ph;
    // 7. Encoder check.
    bool fits = encoder_ && encoder_->width() == pw && encoder_->height() == ph;
    if (fits) {
      const auto* f = std::get_if<CapturedFrame>(&input);
      // A GPU-input encoder takes textures from its own device and plain frames, but not NV12
      // images; a memory encoder takes anything without a texture.
      if (auto dev = encoder_->gpu_input_device()) {
        fits = f && (!has_texture(*f) || texture_device(*f) == dev);
      } else {
        fits = !f || !has_texture(*f);
      }
    }
    if (!fits) {
      // Released first, so this thread never holds two encoders. If opening fails, encoder_ stays
      // empty and the next input tries again.
      encoder_.reset();
      EncoderParams params{s_.settings.min_qp, s_.settings.max_qp, pw, ph, s_.settings.fps,
                           scale_rate(target_, tuning_.headroom, 100)};
      Outcome<std::unique_ptr<GpuEncoder>> made;
      if (auto* f = std::get_if<CapturedFrame>(&input)) {
        std::shared_ptr<gfx::Device> device = has_texture(*f) ? texture_device(*f)
                                              : last_texture_frame_ ? texture_device(*last_texture_frame_)
                                                                    : nullptr;
        if (device) {
          made = s_.encoders->open_with_gpu_input(params, s_.settings.encoder_index, device);
          if (!made) {
            log::warn(kTarget,
                      "codificação pela placa sem passar pela memória indisponível ({}); usando a cópia pela memória",
                      made.error);
            // The refusal costs no frame: this same one is converted and given to a memory
            // encoder, and later ones go through memory directly.
            set_zero_copy_off();
            SharedNv12 nv12 = frame_to_nv12(*f, s_.settings.width, s_.settings.height);
            if (!nv12) {
              counters.dropped++;
              continue;
            }
            input = std::move(nv12);
            made = s_.encoders->open(params, s_.settings.encoder_index);
          }
        } else {
          made = s_.encoders->open(params, s_.settings.encoder_index);
        }
      } else {
        made = s_.encoders->open(params, s_.settings.encoder_index);
      }
      if (!made) {
        ++failures_;
        log::error(kTarget, "falha ao criar o codificador da GPU ({}x): {}", failures_, made.error);
        counters.dropped++;
        continue;
      }
      encoder_ = std::move(*made.value);
      // A new encoder has no earlier pictures to refer to, so its stream must begin with a key
      // frame.
      force_idr = true;
    }
    // 8. Kept input.
    kept_ = copy_input(input);
    // 9/10. Rate control.
    const auto now = clock_.now();
    if (tuning_.wobble) {
      wobble_control(now);
    } else {
      rate_control(now, force_idr);
    }
    // 11. Key frames asked for by the room.
    if (s_.source && s_.source->take_keyframe_request()) force_idr = true;
    // 12. Admission.
    if (!(now - last_encode_ >= std::chrono::seconds(1) || bucket_->admit(now, force_idr))) {
      ++period_held_;
      ++held_total_;
      counters.held_back++;
      continue;
    }
    // 13. Encode.
    last_encode_ = now;
    const auto encode_start = clock_.now();
    const int64_t ts = std::chrono::duration_cast<std::chrono::microseconds>(encode_start - start_).count();
    // A repeated picture goes to the preview only if the slot asks for a refresh.
    const bool preview_wanted = s_.preview && s_.preview->wanted() && (!repeat || s_.preview->refresh());
    const bool input_is_frame = is_frame(input);
    Outcome<Units> result;
    // Only successes are counted, so a value of 3 lets three encodes through and fails each later
    // one until the loop gives up.
    if (tuning_.fail_after && encoded_ >= *tuning_.fail_after) {
      result = Outcome<Units>::fail("falha simulada (ENCODER_FAIL_AFTER)");
    } else if (auto* n = std::get_if<SharedNv12>(&input)) {
      if (preview_wanted) preview::store_nv12(*s_.preview, (*n)->data.data(), (*n)->data.size(), pw, ph);
      result = encoder_->encode_nv12(**n, ts, force_idr);
    } else {
      auto& f = std::get<CapturedFrame>(input);
      // Emptied first, so that a non-empty buffer afterwards means the encoder filled it for this
      // frame.
      nv12_copy_.clear();
      result = has_texture(f) ? encoder_->encode_texture(f, ts, force_idr, preview_wanted ? &nv12_copy_ : nullptr)
                              : encoder_->encode_bgra(f, ts, force_idr, preview_wanted ? &nv12_copy_ : nullptr);
      if (result && preview_wanted && !nv12_copy_.empty())
        preview::store_nv12(*s_.preview, nv12_copy_.data(), nv12_copy_.size(), pw, ph);
    }
    // 14. Failure.
    if (!result) {
      ++failures_;
      log::error(kTarget, "erro ao codificar na GPU ({}x): {}", failures_, result.error);
      counters.dropped++;
      counters.encode_errors++;
      // The next captured frame then takes the memory route, with a newly opened encoder.
      if (input_is_frame && zero_copy_) {
        log::warn(kTarget, "desligando a codificação sem passar pela memória");
        set_zero_copy_off();
      }
      encoder_.reset();
      continue;
    }
    // 15. Fan-out.
    failures_ = 0;
    const auto after = clock_.now();
    encode_time_ += after - encode_start;
    // Read once, so all units of one picture take the same route.
    const bool published = s_.video_published && s_.video_published->load();
    for (const AccessUnit& unit : *result.value) {
      if (unit.keyframe) ++keyframes_total_;
      // The bucket is charged with the real encoded size, which later admissions depend on.
      bucket_->add(after, unit.data.size());
      if (auto qp = qp_meter_.average_qp(unit.data)) {
        qp_sum_ += *qp;
        ++qp_samples_;
      }
      if (s_.direct) s_.direct->push_encoded_frame(unit.data, unit.keyframe, pw, ph);
      if (published && s_.source) {
        if (s_.source->push(unit.data, pw, ph, !unit.keyframe)) {
          counters.delivered++;
        } else {
          counters.dropped++;
        }
      } else {
        // With no published room track the unit still counts as delivered.
        counters.delivered++;
      }
      period_bytes_ += unit.data.size();
    }
    // 16. Figures.
    counters.width = pw;
    counters.height = ph;
    ++period_frames_;
    statistics(after);
    // 17.
    force_idr = false;
    ++encoded_;
  }
}

}  // namespace

std::optional<HandOver> gpu_video_thread(GpuVideoStart start) {
  GpuVideo v(std::move(start));
  return v.run();
}

std::thread start_gpu_video_thread(GpuVideoStart start, std::promise<std::optional<HandOver>> result) {
  return std::thread([s = std::move(start), r = std::move(result)]() mutable {
    set_thread_name("video-gpu");
    // GpuVideo is destroyed before the result is set, so whoever receives it finds the encoder
    // already released.
    r.set_value(gpu_video_thread(std::move(s)));
  });
}

}  // namespace dc::publisher
