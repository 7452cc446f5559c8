// H.264 Annex-B helpers: NAL splitting, filler removal, parameter-set cache, slice QP meter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace dc::encoder::h264 {

using Bytes = std::vector<uint8_t>;

// Views of the NAL units (header byte first, no start code) inside `bytes`.
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> bytes);

inline uint8_t nal_type(std::span<const uint8_t> unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

// Removes filler-data units (type 12); returns the bytes and how many bytes were saved.
// Without filler the bytes come back untouched.
std::pair<Bytes, size_t> strip_filler(Bytes unit);

// The NAL payload after its header byte, emulation-prevention bytes removed, at most `max` bytes.
Bytes to_rbsp(std::span<const uint8_t> unit, size_t max);

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  std::optional<uint32_t> bits(uint32_t n);
  std::optional<uint32_t> ue();
  std::optional<int32_t> se();

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;  // in bits
};

class ParamSetCache {
 public:
  // Keeps the SPS and PPS found in a sequence header.
  void seed(std::span<const uint8_t> bytes);
  // Updates the cache from the unit and puts the cached SPS/PPS in front of an IDR unit that lacks them.
  // Returns the (possibly rebuilt) bytes and the keyframe flag.
  std::pair<Bytes, bool> prefix_idr(Bytes unit);

  const std::optional<Bytes>& sps() const { return sps_; }
  const std::optional<Bytes>& pps() const { return pps_; }

 private:
  std::optional<Bytes> sps_;
  std::optional<Bytes> pps_;
};

// Mean slice QP of access units, from the slice headers and the last SPS/PPS seen.
class SliceQpMeter {
 public:
  std::optional<float> average_qp(std::span<const uint8_t> unit);

 private:
  bool parse_sps(std::span<const uint8_t> rbsp);
  bool parse_pps(std::span<const uint8_t> rbsp);
  std::optional<int32_t> slice_qp_delta(std::span<const uint8_t> rbsp, uint8_t header, uint8_t type) const;

  uint32_t log2_max_frame_num_ = 0;
  uint32_t pic_order_cnt_type_ = 0;
  uint32_t log2_max_pic_order_cnt_lsb_ = 0;
  bool separate_colour_plane_flag_ = false;
  bool delta_pic_order_always_zero_flag_ = false;
  std::optional<bool> frame_mbs_only_flag_;
  uint32_t weighted_bipred_idc_ = 0;
  int32_t init_qp_ = 0;
  bool entropy_coding_mode_flag_ = false;
  bool bottom_field_pic_order_in_frame_present_flag_ = false;
  bool weighted_pred_flag_ = false;
  std::optional<bool> redundant_pic_cnt_present_flag_;
};

}  // namespace dc::encoder::h264
