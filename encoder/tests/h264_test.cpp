#include "encoder/h264.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace dc::encoder::h264 {
namespace {

using B = std::vector<uint8_t>;

B bytes_of(std::span<const uint8_t> s) { return B(s.begin(), s.end()); }

TEST(SplitNalUnits, ThreeUnitsWithMixedStartCodes) {
  B s = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC};
  auto u = split_nal_units(s);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(bytes_of(u[0]), (B{0x67, 0xAA}));
  EXPECT_EQ(bytes_of(u[1]), (B{0x68, 0xBB}));
  EXPECT_EQ(bytes_of(u[2]), (B{0x65, 0xCC}));
}

TEST(SplitNalUnits, EdgesOfTheStream) {
  // Bytes before the first start code are ignored; a final bare start code gives no unit.
  B a = {9, 9, 0, 0, 1, 0x41, 0x01, 0, 0, 1};
  auto u = split_nal_units(a);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(bytes_of(u[0]), (B{0x41, 0x01}));
  // The last unit keeps trailing zeros; an empty unit between start codes is skipped.
  B b = {0, 0, 1, 0, 0, 1, 0x41, 0x05, 0, 0};
  u = split_nal_units(b);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(bytes_of(u[0]), (B{0x41, 0x05, 0, 0}));
  EXPECT_TRUE(split_nal_units(B{0, 0}).empty());
}

TEST(StripFiller, LeavesUnitsWithoutFillerUntouched) {
  B s = {0, 0, 1, 0x65, 1, 2, 3};
  const uint8_t* before = s.data();
  auto [out, saved] = strip_filler(std::move(s));
  EXPECT_EQ(saved, 0u);
  EXPECT_EQ(out.data(), before);
}

TEST(StripFiller, RebuildsWithFourByteStartCodes) {
  B s = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 2, 0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0x80};
  auto [out, saved] = strip_filler(s);
  EXPECT_EQ(out, (B{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 2}));
  EXPECT_EQ(saved, s.size() - out.size());
}

TEST(ToRbsp, RemovesEmulationPrevention) {
  EXPECT_EQ(to_rbsp(B{0x67, 0, 0, 3, 1}, 100), (B{0, 0, 1}));
  EXPECT_EQ(to_rbsp(B{0x67, 0, 3, 1}, 100), (B{0, 3, 1}));
  EXPECT_EQ(to_rbsp(B{0x67, 1, 2, 3, 4}, 2), (B{1, 2}));
  EXPECT_TRUE(to_rbsp(B{0x67}, 100).empty());
}

TEST(BitReader, ExpGolomb) {
  // 1 | 010 | 011 | 00100 | 00101  => ue 0,1,2,3,4 ; se of 3 = 2, se of 4 = -2
  B d = {0b10100110, 0b01000010, 0b10000000};
  BitReader r(d);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 1u);
  EXPECT_EQ(r.ue(), 2u);
  EXPECT_EQ(r.se(), 2);
  EXPECT_EQ(r.se(), -2);
  EXPECT_EQ(r.bits(0), 0u);
  B zeros(5, 0);
  BitReader z(zeros);
  EXPECT_FALSE(z.ue());  // more than 31 leading zeros
}

TEST(ParamSetCache, PrefixesMissingParameterSets) {
  ParamSetCache cache;
  // An IDR before any SPS was ever seen: unchanged, keyframe.
  B idr = {0, 0, 0, 1, 0x65, 0x88};
  auto [u0, k0] = cache.prefix_idr(idr);
  EXPECT_EQ(u0, idr);
  EXPECT_TRUE(k0);

  cache.seed(B{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x67, 0x43});
  EXPECT_EQ(*cache.sps(), (B{0x67, 0x43}));  // the last SPS wins
  EXPECT_EQ(*cache.pps(), (B{0x68, 0xCE}));

  // IDR carrying only a PPS: the cached SPS goes first, no second PPS; the new PPS is cached.
  B with_pps = {0, 0, 0, 1, 0x68, 0xCF, 0, 0, 0, 1, 0x65, 0x88};
  auto [u1, k1] = cache.prefix_idr(with_pps);
  B expected = {0, 0, 0, 1, 0x67, 0x43};
  expected.insert(expected.end(), with_pps.begin(), with_pps.end());
  EXPECT_EQ(u1, expected);
  EXPECT_TRUE(k1);
  EXPECT_EQ(*cache.pps(), (B{0x68, 0xCF}));

  // A non-IDR unit is unchanged and not a keyframe.
  B p = {0, 0, 0, 1, 0x41, 0x9A};
  auto [u2, k2] = cache.prefix_idr(p);
  EXPECT_EQ(u2, p);
  EXPECT_FALSE(k2);
}

// Writes RBSP bits and wraps them as a NAL unit with emulation prevention.
class BitWriter {
 public:
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(static_cast<uint32_t>(x), len + 1);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * int64_t{v} - 1) : uint32_t(-2 * int64_t{v})); }
  B nal(uint8_t header) {
    bit(1);
    while (n_ % 8) bit(0);
    B out = {0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t b : data_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(uint32_t b) {
    if (n_ % 8 == 0) data_.push_back(0);
    if (b) data_.back() |= uint8_t(0x80 >> (n_ % 8));
    ++n_;
  }
  B data_;
  size_t n_ = 0;
};

B sps(bool scaling_matrix = false) {
  BitWriter w;
  w.bits(scaling_matrix ? 100 : 66, 8);
  w.bits(0, 8);
  w.bits(30, 8);
  w.ue(0);
  if (scaling_matrix) {
    w.ue(1);  // chroma_format_idc
    w.ue(0);
    w.ue(0);
    w.bits(0, 1);
    w.bits(1, 1);  // seq_scaling_matrix_present_flag
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(0);  // pic_order_cnt_type 0
  w.ue(0);  // log2_max_pic_order_cnt_lsb_minus4
  w.ue(1);
  w.bits(0, 1);
  w.ue(10);
  w.ue(10);
  w.bits(1, 1);  // frame_mbs_only_flag
  return w.nal(0x67);
}

B pps(int qp_minus26, uint32_t slice_groups = 0) {
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.bits(0, 1);
  w.bits(0, 1);
  w.ue(slice_groups);
  w.ue(0);
  w.ue(0);
  w.bits(0, 1);
  w.bits(0, 2);
  w.se(qp_minus26);
  w.se(0);
  w.se(0);
  w.bits(1, 1);
  w.bits(0, 1);
  w.bits(0, 1);
  return w.nal(0x68);
}

B idr_slice(uint32_t first_mb, int delta) {
  BitWriter w;
  w.ue(first_mb);
  w.ue(7);       // I
  w.ue(0);
  w.bits(0, 4);  // frame_num
  w.ue(0);       // idr_pic_id
  w.bits(0, 4);  // pic_order_cnt_lsb
  w.bits(0, 2);  // dec_ref_pic_marking of an IDR
  w.se(delta);
  return w.nal(0x65);
}

B cat(std::initializer_list<B> parts) {
  B out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SliceQpMeter, AveragesSliceQpOfHandWrittenUnits) {
  SliceQpMeter m;
  EXPECT_FALSE(m.average_qp(idr_slice(0, 4)));  // nothing known before an SPS and a PPS
  auto qp = m.average_qp(cat({sps(), pps(0), idr_slice(0, 4), idr_slice(10, 6)}));
  ASSERT_TRUE(qp);
  EXPECT_FLOAT_EQ(*qp, 31.0f);
  EXPECT_FLOAT_EQ(*m.average_qp(idr_slice(0, -6)), 20.0f);  // the parameter sets are remembered
}

TEST(SliceQpMeter, SkipsWhatItCannotParse) {
  SliceQpMeter m;
  ASSERT_TRUE(m.average_qp(cat({sps(), pps(0), idr_slice(0, 0)})));
  EXPECT_FALSE(m.average_qp(cat({pps(0, 2), idr_slice(0, 0)})));        // slice groups
  EXPECT_FALSE(m.average_qp(cat({sps(true), pps(0), idr_slice(0, 0)})));  // scaling matrices
  EXPECT_FALSE(m.average_qp(B{0, 0, 1, 0x65}));                          // header cut short
}

TEST(SliceQpMeter, ExtremeParameterSetsGiveNoQp) {
  // 26 + pic_init_qp_minus26 beyond 32 bits: wrapped around, this slice would read as QP 14.
  SliceQpMeter m;
  EXPECT_FALSE(m.average_qp(cat({sps(), pps(INT32_MAX), idr_slice(0, INT32_MAX - 10)})));
  EXPECT_FALSE(m.average_qp(cat({sps(), pps(-INT32_MAX), idr_slice(0, -INT32_MAX)})));
  // The parameter set found by fuzzing reads without harm.
  const B fuzzed = {0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x00, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0x62};
  EXPECT_FALSE(m.average_qp(fuzzed));
  EXPECT_FLOAT_EQ(*m.average_qp(cat({pps(0), idr_slice(0, 4)})), 30.0f);
}

// A real constant-QP stream: every slice reads exactly the configured QP.
struct CqpCase {
  const char* profile;
  int qp;
  bool cabac;
};

class ConstantQp : public ::testing::TestWithParam<CqpCase> {};

TEST_P(ConstantQp, MeterReadsTheConstantQp) {
  const auto c = GetParam();
  const int w = 320, h = 192;
  x264_param_t p;
  ASSERT_EQ(x264_param_default_preset(&p, "veryfast", "zerolatency"), 0);
  p.i_threads = 1;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  p.i_log_level = X264_LOG_NONE;
  p.i_bframe = 0;
  p.b_cabac = c.cabac;
  p.i_slice_count = 2;
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = c.qp;
  p.rc.f_ip_factor = 1.0f;
  p.rc.f_pb_factor = 1.0f;
  p.i_keyint_max = 5;
  p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;  // explicit weights are not read
  ASSERT_EQ(x264_param_apply_profile(&p, c.profile), 0);
  x264_t* enc = x264_encoder_open(&p);
  ASSERT_NE(enc, nullptr);
  x264_picture_t pic, out;
  ASSERT_EQ(x264_picture_alloc(&pic, X264_CSP_I420, w, h), 0);
  SliceQpMeter meter;
  int measured = 0;
  for (int f = 0; f < 12; ++f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pic.img.plane[0][y * pic.img.i_stride[0] + x] = uint8_t((x * 3 + y * 5 + f * 7) ^ (x * y));
    std::memset(pic.img.plane[1], 128, size_t(pic.img.i_stride[1]) * h / 2);
    std::memset(pic.img.plane[2], 128, size_t(pic.img.i_stride[2]) * h / 2);
    pic.i_pts = f;
    x264_nal_t* nals;
    int n;
    int size = x264_encoder_encode(enc, &nals, &n, &pic, &out);
    ASSERT_GE(size, 0);
    if (size == 0) continue;
    B unit(nals[0].p_payload, nals[0].p_payload + size);
    auto qp = meter.average_qp(unit);
    ASSERT_TRUE(qp) << "frame " << f;
    EXPECT_FLOAT_EQ(*qp, float(c.qp)) << "frame " << f;
    ++measured;
  }
  EXPECT_EQ(measured, 12);
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ConstantQp,
                         ::testing::Values(CqpCase{"baseline", 30, false}, CqpCase{"main", 24, true},
                                           CqpCase{"high", 37, true}));

}  // namespace
}  // namespace dc::encoder::h264
