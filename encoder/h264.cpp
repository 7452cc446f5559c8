/*
 * Cuts Annex-B streams into NAL units, then drops filler, puts cached parameter sets in front of
 * keyframes, or reads the slice QP out of the headers. split_nal_units feeds all three jobs. For
 * the QP, units pass through to_rbsp into a BitReader, and the SPS and PPS parsers leave behind
 * the fields that tell slice_qp_delta which header fields are present, so parameter sets must
 * arrive before the slices that use them. ParamSetCache and SliceQpMeter keep state between calls
 * and take no locks.
 */
#include "encoder/h264.h"

#include <algorithm>
#include <climits>

namespace dc::encoder::h264 {

// The spans point into the input, which must outlive them. Bytes before the first start code are
// dropped, and input without one gives no units. Example: 00 00 00 01 67 AA 00 00 00 01 68 gives
// starts 4 and 10; the first unit's end moves from 7 back to 6, leaving 67 AA and then 68.
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> bytes) {
  std::vector<size_t> starts;  // payload offsets
  const size_t n = bytes.size();
  size_t i = 0;
  // Adding to i, rather than subtracting from n, keeps the unsigned test right for inputs under
  // three bytes.
  while (i + 3 <= n) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      i += 1;
    }
  }
  std::vector<std::span<const uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    if (k + 1 < starts.size()) {
      size_t end = starts[k + 1] - 3;
      while (end > begin && bytes[end - 1] == 0) --end;
      // Two start codes in a row leave nothing between them, so no empty unit is reported.
      if (end > begin) units.push_back(bytes.subspan(begin, end - begin));
    } else if (begin < n) {
      units.push_back(bytes.subspan(begin));
    }
  }
  return units;
}

std::pair<Bytes, size_t> strip_filler(Bytes unit) {
  auto units = split_nal_units(unit);
  bool has_filler = false;
  for (auto u : units) has_filler |= nal_type(u) == 12;
  if (!has_filler) return {std::move(unit), 0};
  Bytes out;
  out.reserve(unit.size());
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  for (auto u : units) {
    if (nal_type(u) == 12) continue;
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), u.begin(), u.end());
  }
  // Kept units get four-byte start codes even where the input had three, so the output can outgrow
  // the input; the saving is then 0 instead of a wrapped unsigned value.
  size_t saved = unit.size() > out.size() ? unit.size() - out.size() : 0;
  return {std::move(out), saved};
}

// A 03 after two zeros is an escape byte and is dropped, so 00 00 03 01 becomes 00 00 01. The
// limit counts output bytes, not input bytes.
Bytes to_rbsp(std::span<const uint8_t> unit, size_t max) {
  Bytes out;
  if (unit.size() <= 1 || max == 0) return out;
  out.reserve(std::min(unit.size(), max));
  out.push_back(unit[1]);
  unsigned zeros = unit[1] == 0 ? 1 : 0;
  for (size_t i = 2; i < unit.size() && out.size() < max; ++i) {
    uint8_t b = unit[i];
    if (b == 3 && zeros >= 2) {
      // The count restarts after an escape, so 00 00 03 00 00 03 yields four zeros.
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads the most significant bit first. A request past the end fails without moving the position,
// and zero bits succeed even at the end, which ue() needs for the one-bit code "1".
std::optional<uint32_t> BitReader::bits(uint32_t n) {
  if (n == 0) return 0u;
  if (n > 32 || pos_ + n > data_.size() * 8) return std::nullopt;
  uint64_t v = 0;
  for (uint32_t k = 0; k < n; ++k, ++pos_) v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
  return static_cast<uint32_t>(v);
}

// Exp-Golomb: count the leading zeros, then read that many bits after the 1. For 00101 there are
// two zeros and the suffix is 01, so the value is 4 - 1 + 1 = 4.
std::optional<uint32_t> BitReader::ue() {
  uint32_t zeros = 0;
  for (;;) {
    auto bit = bits(1);
    if (!bit) return std::nullopt;
    if (*bit) break;
    // With at most 31 zeros the largest result is 2^32 - 2, which still fits the return type.
    if (++zeros > 31) return std::nullopt;
  }
  auto b = bits(zeros);
  if (!b) return std::nullopt;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *b);
}

// Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
std::optional<int32_t> BitReader::se() {
  auto v = ue();
  if (!v) return std::nullopt;
  if (*v & 1) return static_cast<int32_t>((uint64_t{*v} + 1) / 2);
  return static_cast<int32_t>(-static_cast<int64_t>(*v / 2));
}

// Units are copied because the spans die with the caller's buffer. A later set replaces an earlier
// one, and a kind that is absent leaves its cached copy alone.
void ParamSetCache::seed(std::span<const uint8_t> bytes) {
  for (auto u : split_nal_units(bytes)) {
    if (nal_type(u) == 7) sps_ = Bytes(u.begin(), u.end());
    if (nal_type(u) == 8) pps_ = Bytes(u.begin(), u.end());
  }
}

std::pair<Bytes, bool> ParamSetCache::prefix_idr(Bytes unit) {
  bool idr = false, has_sps = false, has_pps = false;
  for (auto u : split_nal_units(unit)) {
    switch (nal_type(u)) {
      case 5: idr = true; break;
      case 7: sps_ = Bytes(u.begin(), u.end()); has_sps = true; break;
      case 8: pps_ = Bytes(u.begin(), u.end()); has_pps = true; break;
      default: break;
    }
  }
  // Sets found in a non-IDR unit have been cached by now, although the bytes go back unchanged.
  if (!idr || (has_sps && has_pps)) return {std::move(unit), idr};
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  Bytes out;
  // The extra 64 bytes are only a reserve; longer parameter sets just cause a reallocation.
  out.reserve(unit.size() + 64);
  // A set that is neither in the unit nor in the cache is left out, and the unit is still flagged
  // as a keyframe.
  if (!has_sps && sps_) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), sps_->begin(), sps_->end());
  }
  if (!has_pps && pps_) {
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    out.insert(out.end(), pps_->begin(), pps_->end());
  }
  out.insert(out.end(), unit.begin(), unit.end());
  return {std::move(out), true};
}

namespace {
// Declares two names in the current scope and returns from the enclosing function when the data
// runs out, so it cannot be the unbraced body of an if.
#define READ(var, expr)          \
  auto var##_opt = (expr);       \
  if (!var##_opt) return false;  \
  auto var = *var##_opt
}  // namespace

// Members are assigned only after the last read succeeds, so a failed parse never leaves a mix of
// old and new fields.
bool SliceQpMeter::parse_sps(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  READ(profile_idc, r.bits(8));
  READ(constraints, r.bits(8));
  READ(level, r.bits(8));
  READ(sps_id, r.ue());
  (void)constraints, (void)level, (void)sps_id;
  bool separate = false;
  switch (profile_idc) {
    // These profiles carry extra chroma and bit-depth fields here; skipping them would misalign
    // every later read.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      READ(chroma_format_idc, r.ue());
      if (chroma_format_idc == 3) {
        READ(sep, r.bits(1));
        separate = sep != 0;
      }
      READ(depth_luma, r.ue());
      READ(depth_chroma, r.ue());
      READ(bypass, r.bits(1));
      READ(scaling, r.bits(1));
      (void)depth_luma, (void)depth_chroma, (void)bypass;
      // Scaling lists are not decoded, so such an SPS counts as unusable.
      if (scaling) return false;
      break;
    }
    default: break;
  }
  READ(log2_frame_num_minus4, r.ue());
  READ(poc_type, r.ue());
  uint32_t log2_poc_lsb = 0;
  bool always_zero = false;
  if (poc_type == 0) {
    READ(lsb_minus4, r.ue());
    log2_poc_lsb = lsb_minus4 + 4;
  } else if (poc_type == 1) {
    READ(az, r.bits(1));
    always_zero = az != 0;
    READ(non_ref, r.se());
    READ(top_bottom, r.se());
    READ(cycle, r.ue());
    (void)non_ref, (void)top_bottom;
    // A huge cycle count still ends early, because each offset takes at least one bit and READ
    // returns once the data is used up.
    for (uint32_t k = 0; k < cycle; ++k) {
      READ(off, r.se());
      (void)off;
    }
  }
  READ(max_ref, r.ue());
  READ(gaps, r.bits(1));
  READ(width_mbs, r.ue());
  READ(height_units, r.ue());
  READ(frame_mbs_only, r.bits(1));
  (void)max_ref, (void)gaps, (void)width_mbs, (void)height_units;
  log2_max_frame_num_ = log2_frame_num_minus4 + 4;
  pic_order_cnt_type_ = poc_type;
  log2_max_pic_order_cnt_lsb_ = log2_poc_lsb;
  separate_colour_plane_flag_ = separate;
  delta_pic_order_always_zero_flag_ = always_zero;
  frame_mbs_only_flag_ = frame_mbs_only != 0;
  return true;
}

bool SliceQpMeter::parse_pps(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  READ(pps_id, r.ue());
  READ(sps_id, r.ue());
  READ(entropy, r.bits(1));
  READ(bottom_present, r.bits(1));
  READ(slice_groups, r.ue());
  (void)pps_id, (void)sps_id;
  // More than one slice group would put extra map fields here, which are not decoded.
  if (slice_groups != 0) return false;
  READ(l0, r.ue());
  READ(l1, r.ue());
  READ(wp, r.bits(1));
  READ(bipred, r.bits(2));
  READ(qp_minus26, r.se());
  READ(qs_minus26, r.se());
  READ(chroma_offset, r.se());
  READ(deblock, r.bits(1));
  READ(constrained, r.bits(1));
  READ(redundant, r.bits(1));
  (void)l0, (void)l1, (void)qs_minus26, (void)chroma_offset, (void)deblock, (void)constrained;
  entropy_coding_mode_flag_ = entropy != 0;
  bottom_field_pic_order_in_frame_present_flag_ = bottom_present != 0;
  weighted_pred_flag_ = wp != 0;
  weighted_bipred_idc_ = bipred;
  // A crafted value would overflow 32 bits: it is kept at the nearest 32-bit value (no QP comes of it).
  init_qp_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t{26} + qp_minus26, INT32_MIN, INT32_MAX));
  redundant_pic_cnt_present_flag_ = redundant != 0;
  return true;
}

#undef READ
#define READ(var, expr)                 \
  auto var##_opt = (expr);              \
  if (!var##_opt) return std::nullopt;  \
  auto var = *var##_opt

// Steps over each field ahead of the QP delta, as none has a fixed position. Both optional flags
// must hold values, which average_qp checks first.
std::optional<int32_t> SliceQpMeter::slice_qp_delta(std::span<const uint8_t> rbsp, uint8_t header,
                                                    uint8_t nal) const {
  BitReader r(rbsp);
  READ(first_mb, r.ue());
  READ(raw_type, r.ue());
  READ(pps_id, r.ue());
  (void)first_mb, (void)pps_id;
  const uint32_t type = raw_type % 5;
  const bool is_p = type == 0, is_b = type == 1, is_sp = type == 3;
  const bool intra = type == 2 || type == 4;
  if (separate_colour_plane_flag_) {
    READ(plane, r.bits(2));
    (void)plane;
  }
  READ(frame_num, r.bits(log2_max_frame_num_));
  (void)frame_num;
  bool field_pic = false;
  if (!*frame_mbs_only_flag_) {
    READ(fp, r.bits(1));
    field_pic = fp != 0;
    if (field_pic) {
      READ(bottom, r.bits(1));
      (void)bottom;
    }
  }
  if (nal == 5) {
    READ(idr_id, r.ue());
    (void)idr_id;
  }
  if (pic_order_cnt_type_ == 0) {
    READ(lsb, r.bits(log2_max_pic_order_cnt_lsb_));
    (void)lsb;
    if (bottom_field_pic_order_in_frame_present_flag_ && !field_pic) {
      READ(d, r.se());
      (void)d;
    }
  } else if (pic_order_cnt_type_ == 1 && !delta_pic_order_always_zero_flag_) {
    READ(d0, r.se());
    (void)d0;
    if (bottom_field_pic_order_in_frame_present_flag_ && !field_pic) {
      READ(d1, r.se());
      (void)d1;
    }
  }
  if (*redundant_pic_cnt_present_flag_) {
    READ(rc, r.ue());
    (void)rc;
  }
  if (is_b) {
    READ(direct, r.bits(1));
    (void)direct;
  }
  if (is_p || is_sp || is_b) {
    READ(override_flag, r.bits(1));
    if (override_flag) {
      READ(n0, r.ue());
      (void)n0;
      if (is_b) {
        READ(n1, r.ue());
        (void)n1;
      }
    }
  }
  const int lists = is_b ? 2 : (is_p || is_sp) ? 1 : 0;
  for (int l = 0; l < lists; ++l) {
    READ(mod_flag, r.bits(1));
    if (!mod_flag) continue;
    for (;;) {
      READ(idc, r.ue());
      if (idc == 3) break;
      if (idc > 3) return std::nullopt;
      READ(v, r.ue());
      (void)v;
    }
  }
  // A weight table would follow here; it is not decoded, so the slice gives no QP.
  if (((is_p || is_sp) && weighted_pred_flag_) || (is_b && weighted_bipred_idc_ == 1)) return std::nullopt;
  // These two bits are nal_ref_idc. When they are zero the picture is not a reference and has no
  // marking fields.
  if (header & 0x60) {
    if (nal == 5) {
      READ(flags, r.bits(2));
      (void)flags;
    } else {
      READ(adaptive, r.bits(1));
      if (adaptive) {
        for (;;) {
          READ(op, r.ue());
          if (op == 0) break;
          if (op > 6) return std::nullopt;
          // Operation 3 has two operands, 5 has none, and 1, 2, 4 and 6 have one.
          int reads = (op == 3) ? 2 : (op == 5) ? 0 : 1;
          for (int k = 0; k < reads; ++k) {
            READ(v, r.ue());
            (void)v;
          }
        }
      }
    }
  }
  if (entropy_coding_mode_flag_ && !intra) {
    READ(cabac, r.ue());
    (void)cabac;
  }
  return r.se();
}
#undef READ

std::optional<float> SliceQpMeter::average_qp(std::span<const uint8_t> unit) {
  uint32_t sum = 0, count = 0;
  for (auto u : split_nal_units(unit)) {
    switch (nal_type(u)) {
      case 7:
        // The reset makes later slices be skipped until a readable SPS arrives, rather than be
        // parsed with stale field widths.
        if (!parse_sps(to_rbsp(u, 256))) frame_mbs_only_flag_.reset();
        break;
      case 8:
        if (!parse_pps(to_rbsp(u, 256))) redundant_pic_cnt_present_flag_.reset();
        break;
      case 1:
      case 5: {
        if (!frame_mbs_only_flag_ || !redundant_pic_cnt_present_flag_) break;
        auto delta = slice_qp_delta(to_rbsp(u, 64), u[0], nal_type(u));
        if (!delta) break;
        int64_t qp = int64_t{init_qp_} + *delta;
        // Values outside 0 to 51 are left out of the mean. With init_qp_ 26, deltas 4 and 7 give
        // 30 and 33, so the result is 31.5.
        if (qp >= 0 && qp < 52) {
          sum += static_cast<uint32_t>(qp);
          ++count;
        }
        break;
      }
      default: break;
    }
  }
  // No value means no slice could be read, which differs from a mean QP of 0.
  if (count == 0) return std::nullopt;
  return static_cast<float>(sum) / static_cast<float>(count);
}

}  // namespace dc::encoder::h264
