// The hardware encoder on the emulated adapter: output, rate control, the error table and fault paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "encoder/h264.h"
#include "encoder/tests/test_util.h"
#include "encoder/windows.h"

namespace dc::encoder {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Holds only once every encoder opened so far has been destroyed. That is why the tests open
// encoders inside an inner block and call this after it.
bool balanced() {
  auto c = mf::startup_counts();
  return c.startups == c.shutdowns;
}

bool annex_b(const std::vector<uint8_t>& u) {
  // Accepts start codes of three or four bytes. The size test comes first and keeps the indexed
  // reads in range.
  return u.size() > 4 && u[0] == 0 && u[1] == 0 && (u[2] == 1 || (u[2] == 0 && u[3] == 1));
}

bool has_type(const std::vector<uint8_t>& u, int type) {
  auto t = nal_types(u);
  return std::find(t.begin(), t.end(), type) != t.end();
}

// Submits one frame and collects whatever units come back.
void encode(HardwareEncoder& enc, uint32_t index, std::vector<EncodedAccessUnit>& out, bool force = false,
            uint32_t detail = 0) {
  auto frame = nv12_frame(enc.config().width, enc.config().height, index, detail);
  // Timestamps are multiples of 33'333 µs, about 30 frames a second, so a unit can be traced back
  // to its frame: 99'999 is frame 3.
  auto r = enc.encode_nv12(frame, uint64_t{index} * 33'333, force);
  // A failed assertion returns from this helper only; the calling test carries on.
  ASSERT_TRUE(r) << r.error().text();
  for (auto& u : r.value()) out.push_back(std::move(u));
}

// Encodes frames 0..count-1 (forcing IDR on `forced`) and keeps submitting further frames until the
// unit of every one of them has come back; returns those units in frame order.
std::vector<EncodedAccessUnit> collect(HardwareEncoder& enc, uint32_t count, std::set<uint32_t> forced = {},
                                       uint32_t detail = 0) {
  std::vector<EncodedAccessUnit> all;
  // A unit may come back during a later call than the one that submitted its frame, so up to eight
  // further frames are sent to draw out the last ones.
  for (uint32_t i = 0; i < count + 8; ++i) {
    encode(enc, i, all, forced.count(i) > 0, detail);
    // For a count of 5 the limit is 166'665: frame 4 at 133'332 is counted and frame 5, exactly on
    // the limit, is not.
    size_t mine = std::count_if(all.begin(), all.end(), [&](auto& u) { return u.timestamp_us < uint64_t{count} * 33'333; });
    if (i + 1 >= count && mine == count) break;
  }
  std::vector<EncodedAccessUnit> out;
  // If the extra frames were not enough, fewer units than count are returned, so callers assert
  // the size before indexing.
  for (auto& u : all)
    if (u.timestamp_us < uint64_t{count} * 33'333) out.push_back(std::move(u));
  return out;
}

TEST(HardwareEncoder, ThreeHundredFullHdFramesDecodeWithIdrOnRequestAndQpInBounds) {
  // The capture outlives the inner block, so the log can be searched after the encoder has been
  // destroyed.
  log::Capture logs;
  {
    auto cfg = config(1920, 1080, 30, 6'000'000);
    cfg.min_qp = 24;
    cfg.max_qp = 34;
    auto opened = HardwareEncoder::open(cfg, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& enc = *opened.value();
    EXPECT_EQ(enc.index(), 0u);
    EXPECT_EQ(enc.adapter_name(), "desk-cast Emulated GPU");
    EXPECT_FALSE(enc.has_gpu_input().first);

    // The forced frame sits halfway, far from the opening keyframe, so an IDR there can only be
    // the answer to the request.
    auto units = collect(enc, 300, {150}, 24);
    ASSERT_EQ(units.size(), 300u);
    EXPECT_TRUE(units.front().keyframe);
    EXPECT_EQ(units[150].timestamp_us, 150u * 33'333);
    EXPECT_TRUE(units[150].keyframe) << "the unit of a frame with a forced IDR must be an IDR";
    EXPECT_TRUE(has_type(units[150].data, 5));
    // The two are the first frame and the forced one. The GOP of 1800 frames checked below is
    // longer than the 300 encoded, so no periodic keyframe falls in between.
    EXPECT_EQ(std::count_if(units.begin(), units.end(), [](auto& u) { return u.keyframe; }), 2);

    Decoder dec;
    h264::SliceQpMeter meter;
    int frames = 0;
    uint64_t last_ts = 0;
    for (auto& u : units) {
      ASSERT_TRUE(annex_b(u.data));
      EXPECT_GE(u.timestamp_us, last_ts);
      last_ts = u.timestamp_us;
      int n = dec.decode(u.data);
      // Zero is accepted because the decoder may hold a picture back; flush adds what is left, and
      // only the total has to be 300.
      ASSERT_GE(n, 0);
      frames += n;
      // The bounds are checked on output that was really encoded, not just on the values the
      // transform accepted.
      auto qp = meter.average_qp(u.data);
      ASSERT_TRUE(qp);
      EXPECT_GE(*qp, 24.0f);
      EXPECT_LE(*qp, 34.0f);
    }
    frames += dec.flush();
    EXPECT_EQ(frames, 300);
    EXPECT_EQ(dec.width(), 1920);
    EXPECT_EQ(dec.height(), 1080);
    auto obs = enc.transform()->observed();
    EXPECT_EQ(obs.rate_mode, 4u);  // LowDelayVBR
    EXPECT_EQ(obs.min_qp, 24u);
    EXPECT_EQ(obs.max_qp, 34u);
    EXPECT_EQ(obs.gop, 1800u);
    EXPECT_EQ(obs.b_frames, 0u);
    EXPECT_TRUE(obs.low_latency);
    EXPECT_EQ(obs.profile, 256u);
  }
  EXPECT_TRUE(balanced());
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "codificador H.264 por hardware: Codificador H.264 emulado (x264) (VEN_1AF4&DEV_1050, "
                            "desk-cast Emulated GPU), 1920x1080 @ 30 fps, 6000 kbps"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Codificador H.264 emulado (x264): controle de taxa LowDelayVBR"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "encoder::windows", "Codificador H.264 emulado (x264): perfil H.264 256"));
}

TEST(HardwareEncoder, BitRateChangeShowsInTheOutput) {
  auto opened = HardwareEncoder::open(config(1280, 720, 30, 2'000'000), 0);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& enc = *opened.value();
  const uint32_t detail = 160;  // busy enough to use 6 Mbit/s at 720p
  // Sums the units that come back during 150 calls. A few may belong to frames just before the
  // window, and a few of its own may arrive after it, which is small against 150. For example,
  // 1'250'000 bytes give 2'000'000 bits per second.
  auto window_bits = [&](uint32_t first) {
    std::vector<EncodedAccessUnit> units;
    for (uint32_t i = first; i < first + 150; ++i) encode(enc, i, units, false, detail);
    uint64_t bytes = 0;
    for (auto& u : units) bytes += u.data.size();
    return double(bytes) * 8 / 5.0;  // 150 frames at 30 fps: 5 s
  };
  // The result is dropped, which keeps the opening keyframe out of the measured rates. Later calls
  // continue the frame numbers, so timestamps keep rising.
  window_bits(0);  // settle
  double low = window_bits(150);
  EXPECT_NEAR(low, 2'000'000, 2'000'000 * 0.15);
  // set_bitrate returns an error or nothing, so false means success.
  ASSERT_FALSE(enc.set_bitrate(6'000'000));
  EXPECT_EQ(enc.config().bitrate, 6'000'000u);
  double high = window_bits(300);
  // The tolerance of 15 percent allows 5.1 to 6.9 Mbit/s.
  EXPECT_NEAR(high, 6'000'000, 6'000'000 * 0.15);
  // Raising sets the maximum first; lowering sets the mean first.
  ASSERT_FALSE(enc.set_bitrate(3'000'000));
  auto acc = enc.transform()->observed().accepted;
  // Opening the encoder records settings of its own, so only the last four entries belong to the
  // two changes. The order keeps the mean from passing the maximum: on the way from 6 to 3 Mbit/s
  // the pair goes through mean 3, maximum 6.
  ASSERT_GE(acc.size(), 4u);
  using P = mf::CodecProp;
  EXPECT_EQ(acc[acc.size() - 4], (std::pair{P::MaxBitRate, 6'000'000u}));
  EXPECT_EQ(acc[acc.size() - 3], (std::pair{P::MeanBitRate, 6'000'000u}));
  EXPECT_EQ(acc[acc.size() - 2], (std::pair{P::MeanBitRate, 3'000'000u}));
  EXPECT_EQ(acc[acc.size() - 1], (std::pair{P::MaxBitRate, 3'000'000u}));
}

TEST(HardwareEncoder, NoEncoderAndNoSuchIndex) {
  {
    ScopedRegistry none({});
    auto a = HardwareEncoder::open(config(640, 360), std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "nenhum codificador H.264 por hardware disponível");
    auto device = gfx::Device::create_default();
    ASSERT_TRUE(device);
    // Asking for a given index produces the message with the index and the count, even when the
    // list is empty.
    auto b = HardwareEncoder::with_gpu_input(config(640, 360), 0, device.value());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "codificador 0 não existe (há 0)");
  }
  {
    ScopedRegistry two({entry("A"), entry("B")});
    uint64_t activations = mf::activation_count();
    auto c = HardwareEncoder::open(config(640, 360), 3);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "codificador 3 não existe (há 2)");
    EXPECT_EQ(c.error().kind, EncoderError::Kind::NoSuchEncoder);
    // The index is checked against the list before any transform is activated. The counter covers
    // the whole process, so it is compared with its earlier value.
    EXPECT_EQ(mf::activation_count(), activations);
  }
  {
    mf::set_enum_failure(mf::E_FAIL);
    auto d = HardwareEncoder::open(config(640, 360), std::nullopt);
    // Cleared before the assertions, because a failing ASSERT leaves the test and would pass the
    // injected failure on to later tests.
    mf::set_enum_failure(std::nullopt);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "MFTEnumEx: Erro não especificado (0x80004005)");
  }
  {
    // A code without a known description must appear as the bare number.
    mf::set_startup_failure(mf::hr(0xC00D36B0));
    auto e = HardwareEncoder::open(config(640, 360), std::nullopt);
    mf::set_startup_failure(std::nullopt);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "MFStartup: 0xC00D36B0");
  }
  // Openings that failed, including the one whose startup failed, must not leave the counts
  // uneven.
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, SynchronousTransformIsRefusedAndTheNextCandidateTried) {
  log::Capture logs;
  mf::TransformFaults sync;
  sync.synchronous = true;
  ScopedRegistry reg({entry("Sincrono", sync), entry("Bom")});
  {
    // A given index is binding: its refusal is returned as the error and no other candidate is
    // tried.
    auto only = HardwareEncoder::open(config(640, 360), 0);
    ASSERT_FALSE(only);
    EXPECT_EQ(only.error().text(), "MFT de hardware não é assíncrono (não suportado)");
    auto any = HardwareEncoder::open(config(640, 360), std::nullopt);
    ASSERT_TRUE(any) << any.error().text();
    EXPECT_EQ(any.value()->friendly_name(), "Bom");
    // The index is the position in the candidate list, so skipping the first one does not renumber
    // the second.
    EXPECT_EQ(any.value()->index(), 1u);
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows",
                            "codificador Sincrono (VEN_1AF4&DEV_1050) recusou a configuração: MFT de hardware não é "
                            "assíncrono (não suportado)"));
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, NeedsDeviceReopensOnItsAdapter) {
  log::Capture logs;
  mf::TransformFaults needs;
  needs.needs_device = true;
  auto unknown = entry("SemPlaca", needs);
  // With no LUID and vendor digits that are not hexadecimal, this entry matches no adapter. The
  // reopening then has to fall back to the default adapter, which the last warning checks.
  unknown.luid.reset();
  unknown.vendor = "VEN_ZZZZ";
  ScopedRegistry reg({entry("Exigente", needs), unknown});
  {
    auto opened = HardwareEncoder::open(config(640, 360), 0);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& enc = *opened.value();
    // The first attempt has no device and is refused; the manager shows that the transform in use
    // is the one reopened with a device.
    EXPECT_TRUE(enc.transform()->observed().has_device_manager);
    std::vector<EncodedAccessUnit> units;
    for (uint32_t i = 0; i < 3; ++i) encode(enc, i, units);
    EXPECT_FALSE(units.empty());
    auto other = HardwareEncoder::open(config(640, 360), 1);
    ASSERT_TRUE(other) << other.error().text();
  }
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Exigente: exige Direct3D 11; reabrindo com um dispositivo D3D11"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows", "dispositivo D3D11 em: desk-cast Emulated GPU"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows",
                            "placa do codificador desconhecida; dispositivo D3D11 na placa padrão"));
  EXPECT_TRUE(balanced());
}

// Reopened with a device and still refused: the refusal with the device is the candidate's error, and the
// opening moves on to the next candidate.
TEST(HardwareEncoder, NeedsDeviceAndStillRefusedWithOne) {
  log::Capture logs;
  mf::TransformFaults stubborn;
  stubborn.needs_device = true;
  // With both profiles refused, SetOutputType still fails once the device is there, so the second
  // attempt ends in a different error from the first.
  stubborn.refused_profiles = {256, 66};
  ScopedRegistry reg({entry("Teimoso", stubborn), entry("Reserva")});
  const std::string refusal = "SetOutputType: O tipo de mídia fornecido é inválido. (0xC00D36B4)";
  {
    auto only = HardwareEncoder::open(config(640, 360), 0);
    ASSERT_FALSE(only);
    // With no index given, the same refusal becomes a warning and the opening goes on to Reserva.
    EXPECT_EQ(only.error().text(), refusal);
    auto any = HardwareEncoder::open(config(640, 360), std::nullopt);
    ASSERT_TRUE(any) << any.error().text();
    EXPECT_EQ(any.value()->friendly_name(), "Reserva");
  }
  EXPECT_TRUE(logs.contains(log::Level::Debug, "encoder::windows", "Teimoso: " + refusal));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows",
                            "codificador Teimoso (VEN_1AF4&DEV_1050) recusou a configuração: " + refusal));
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, DeviceOfAnotherAdapterIsRefused) {
  log::Capture logs;
  gfx::MachineAdapters two = gfx::MachineAdapters::builtin();
  // The second adapter is a copy that differs only in description and LUID. The vendor is the
  // same, so only the LUID can tell the two apart.
  gfx::AdapterSetup second = two.adapters[0];
  second.desc.set_description("Outra placa");
  second.desc.adapter_luid = gfx::Luid{0x2000, 0};
  two.adapters.push_back(second);
  gfx::ScopedMachineAdapters machine(two);
  auto first_entry = entry("Primeira");  // tied to the first adapter
  auto untied = entry("Solta");
  // This LUID belongs to neither adapter, and a LUID that matches nothing is not replaced by a
  // vendor match, so the encoder stays untied.
  untied.luid = mf::luid_blob(0x9999, 0);
  ScopedRegistry reg({first_entry, untied});
  // Direct3D 11 requires the unknown driver type when an explicit adapter is passed.
  auto on_second = gfx::Device::create(std::make_shared<gfx::Adapter>(second), gfx::DriverType::Unknown,
                                       gfx::kCreateDeviceBgraSupport);
  ASSERT_TRUE(on_second);
  {
    auto r = HardwareEncoder::with_gpu_input(config(640, 360), 0, on_second.value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "o codificador é de outra placa de vídeo");
    // An encoder that matched no adapter accepts any device.
    auto any = HardwareEncoder::with_gpu_input(config(640, 360), 1, on_second.value());
    ASSERT_TRUE(any) << any.error().text();
    EXPECT_TRUE(any.value()->has_gpu_input().first);
    EXPECT_EQ(any.value()->has_gpu_input().second, on_second.value());
  }
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "codificador H.264 por hardware com entrada pela placa: Solta (), 640x360 @ 30 fps, 4000 kbps"));
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, FrameSizeIsChecked) {
  struct Case {
    uint32_t w, h;
    size_t expected;
  } cases[] = {{1280, 720, 1280u * 1080}, {1280, 721, 1280u * 1082}, {1279, 720, 0}};
  for (auto c : cases) {
    log::Capture logs;
    auto opened = HardwareEncoder::open(config(c.w, c.h), std::nullopt);
    // Only the even size gets past this branch to the length check; for the odd ones the refused
    // opening is the whole test.
    if (c.w % 2 || c.h % 2) {
      // Odd sizes cannot be encoded in 4:2:0: the output type is refused before any encoder opens.
      ASSERT_FALSE(opened);
      EXPECT_TRUE(logs.any_contains("SetOutputType")) << c.w << "x" << c.h;
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().text();
    // One byte short: 1280 × 1080 is 1'382'400, so 1'382'399 bytes are passed.
    std::vector<uint8_t> frame(c.expected - 1);
    auto r = opened.value()->encode_nv12(frame, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("tamanho de quadro inválido: esperado {} bytes, recebido {}", c.expected,
                                            c.expected - 1));
    EXPECT_EQ(opened.value()->transform()->observed().frames_in, 0u);  // nothing was submitted
  }
  EXPECT_EQ(nv12_frame_size(1280, 721), 1280u * (721 + 361));  // luma rows plus ⌈h/2⌉ chroma rows
  // The height gives 65535 + 32768 = 98303 rows, and 65535 times that is 6'442'287'105, more than
  // 32 bits can hold.
  EXPECT_EQ(nv12_frame_size(65535, 65535), 65535ull * (2 * 65535ull - 32767));  // no 32-bit overflow
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, ErrorEventEndsTheFrameOperation) {
  mf::TransformFaults f;
  // Two inputs are let through, so frames 0 and 1 must encode without error.
  f.error_event_after = 2;
  ScopedRegistry reg({entry("Falho", f)});
  auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
  ASSERT_TRUE(opened);
  auto& enc = *opened.value();
  std::vector<EncodedAccessUnit> units;
  encode(enc, 0, units);
  encode(enc, 1, units);
  std::string error;
  // The event may be noticed only in a later call, so up to three more frames are tried until one
  // fails.
  for (uint32_t i = 2; i < 5 && error.empty(); ++i) {
    auto r = enc.encode_nv12(nv12_frame(320, 240, i, 0), i, false);
    if (!r) error = r.error().text();
  }
  // The status is E_FAIL, the default of error_status, since the test does not set another.
  EXPECT_EQ(error, "o codificador reportou erro (evento 1): HRESULT(0x80004005)");
}

TEST(HardwareEncoder, FillerIsStrippedAndLoggedOnce) {
  log::Capture logs;
  mf::TransformFaults f;
  f.extra_filler = true;
  ScopedRegistry reg({entry("Enchimento", f)});
  // Set before opening, since the rate mode is chosen then; the cbr token is what makes the
  // observed mode 0 below.
  ScopedEnv rc("ENCODER_RC", "cbr");
  auto opened = HardwareEncoder::open(config(320, 240, 30, 3'000'000), std::nullopt);
  ASSERT_TRUE(opened);
  std::vector<EncodedAccessUnit> units;
  for (uint32_t i = 0; i < 10; ++i) encode(*opened.value(), i, units);
  ASSERT_FALSE(units.empty());
  Decoder dec;
  for (auto& u : units) {
    // NAL type 12 is filler data, which the transform adds after every access unit here.
    EXPECT_FALSE(has_type(u.data, 12));
    for (auto u2 : h264::split_nal_units(u.data)) (void)u2;
    // After stripping, a unit must still begin with a four-byte start code.
    EXPECT_TRUE(u.data[0] == 0 && u.data[1] == 0 && u.data[2] == 0 && u.data[3] == 1);
    EXPECT_GE(dec.decode(u.data), 0);
  }
  EXPECT_EQ(opened.value()->transform()->observed().rate_mode, 0u);
  auto records = logs.records();
  // Ten frames each bring filler, yet the message may appear just once.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](auto& r) {
                            return r.message == "Enchimento: removendo bytes de enchimento (filler data) da saída";
                          }),
            1);
}

TEST(HardwareEncoder, ParameterSetsFromTheSequenceHeaderArePrefixed) {
  mf::TransformFaults f;
  f.sequence_header_only = true;
  ScopedRegistry reg({entry("SoCabecalho", f)});
  auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
  ASSERT_TRUE(opened);
  auto& enc = *opened.value();
  // Both parameter sets are known before the first frame is submitted, since they come from the
  // sequence header of the output type.
  ASSERT_TRUE(enc.param_sets().sps());
  ASSERT_TRUE(enc.param_sets().pps());
  auto units = collect(enc, 6, {4});
  ASSERT_EQ(units.size(), 6u);
  Decoder dec;
  int frames = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    auto t = nal_types(units[i].data);
    bool idr = i == 0 || i == 4;
    EXPECT_EQ(units[i].keyframe, idr) << i;
    if (idr) {
      // A keyframe must hold SPS (7), PPS (8) and at least one slice, in that order. The count of
      // one below rules out a second copy of the SPS.
      ASSERT_GE(t.size(), 3u);
      EXPECT_EQ(t[0], 7);
      EXPECT_EQ(t[1], 8);
      EXPECT_EQ(std::count(t.begin(), t.end(), 7), 1);
    } else {
      // Frames other than IDRs must not get the parameter sets.
      EXPECT_FALSE(has_type(units[i].data, 7));
    }
    frames += dec.decode(units[i].data);
  }
  frames += dec.flush();
  EXPECT_EQ(frames, 6);
}

TEST(HardwareEncoder, SlowDeadAndSamplelessTransforms) {
  {
    mf::TransformFaults slow;
    // At 400 ms a frame the worker cannot answer within the first call's window, so that call
    // returns empty and one output stays awaited.
    slow.worker_delay = 400ms;
    ScopedRegistry reg({entry("Lento", slow)});
    auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
    ASSERT_TRUE(opened);
    auto& enc = *opened.value();
    auto first = enc.encode_nv12(nv12_frame(320, 240, 0, 0), 0, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first.value().empty());  // not within the window; the encoder still has a credit
    EXPECT_EQ(enc.awaited_outputs(), 1u);
    std::vector<EncodedAccessUnit> later;
    for (uint32_t i = 1; i < 6 && later.empty(); ++i) encode(enc, i, later);
    ASSERT_FALSE(later.empty());
    // A unit carries the timestamp of the frame it encodes, not that of the call that returned it.
    EXPECT_EQ(later[0].timestamp_us, 0u);  // the first frame's unit came with a later call
  }
  {
    mf::TransformFaults dead;
    dead.dead_worker = true;
    ScopedRegistry reg({entry("Morto", dead)});
    // The timeout is shared by all encoders. It is shortened to keep the wait brief and put back
    // right after the call, before the result is checked.
    windows::set_event_timeout(300ms);
    auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
    ASSERT_TRUE(opened);
    auto r = opened.value()->encode_nv12(nv12_frame(320, 240, 0, 0), 0, false);
    windows::set_event_timeout(2000ms);
    ASSERT_FALSE(r);
    // 0x80070102 is the Win32 code WAIT_TIMEOUT, 0x102, wrapped in an HRESULT.
    EXPECT_EQ(r.error().text(), "GetEvent: A operação de espera atingiu o tempo limite. (0x80070102)");
  }
  {
    mf::TransformFaults empty;
    empty.empty_outputs = 1;
    ScopedRegistry reg({entry("Vazio", empty)});
    auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
    ASSERT_TRUE(opened);
    auto& enc = *opened.value();
    // The first frame's output comes without a sample. It still counts as taken: otherwise the count of
    // awaited outputs would never reach zero again and every later call would wait out its window.
    std::vector<EncodedAccessUnit> units;
    bool drained = false;
    for (uint32_t i = 0; i < 30 && !drained; ++i) {
      encode(enc, i, units);
      // Frame 0 alone does not count as proof: the awaited count has to reach zero in a later
      // call, after ordinary outputs have been taken too.
      drained = i > 0 && enc.awaited_outputs() == 0;
    }
    EXPECT_TRUE(drained);
    // Timestamp 0 belongs to frame 0 alone, as every later frame has a positive multiple of
    // 33'333.
    for (auto& u : units) EXPECT_NE(u.timestamp_us, 0u);  // frame 0 produced no unit
  }
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, StreamChangeCallerSamplesAndSpuriousOutput) {
  mf::TransformFaults change;
  // The three faults act together: the first ProcessOutput reports a format change, samples must
  // be supplied by the caller, and one have-output event too many is sent after the first output.
  change.stream_change_first = true;
  change.caller_allocates = true;
  change.spurious_have_output = true;
  ScopedRegistry reg({entry("Mudanca", change)});
  auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
  ASSERT_TRUE(opened);
  auto units = collect(*opened.value(), 5);
  ASSERT_EQ(units.size(), 5u);
  // The format change must not cost the first frame: its unit still comes out, and as a keyframe.
  EXPECT_TRUE(units[0].keyframe);
  Decoder dec;
  int frames = 0;
  for (auto& u : units) frames += dec.decode(u.data);
  frames += dec.flush();
  EXPECT_EQ(frames, 5);
}

TEST(HardwareEncoder, RefusedPropertiesAndMissingCodecApi) {
  log::Capture logs;
  mf::TransformFaults refuse;
  refuse.refused_properties = {mf::CodecProp::MeanBitRate, mf::CodecProp::MaxQP, mf::CodecProp::ForceKeyFrame};
  // With mode 4 refused, the opening settles on PeakConstrainedVBR, as the log check below shows.
  refuse.refused_rate_modes = {4};
  mf::TransformFaults no_api;
  no_api.no_codec_api = true;
  mf::TransformFaults no_modes;
  no_modes.refused_rate_modes = {0, 1, 3, 4};
  ScopedRegistry reg({entry("Recusa", refuse), entry("SemApi", no_api), entry("SemModos", no_modes)});
  {
    auto cfg = config(320, 240, 0, 1'000'000);
    cfg.max_qp = 40;
    // Refused properties do not stop the opening; the refused maximum QP only leaves a warning.
    auto opened = HardwareEncoder::open(cfg, 0);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& enc = *opened.value();
    EXPECT_EQ(enc.transform()->observed().gop, 1u);  // fps 0: GOP of one frame
    auto r = enc.set_bitrate(2'000'000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "AVEncCommonMeanBitRate: O parâmetro está incorreto. (0x80070057)");
    // The configuration keeps the old bit rate when the transform refuses the new one.
    EXPECT_EQ(enc.config().bitrate, 1'000'000u);
    std::vector<EncodedAccessUnit> units;
    encode(enc, 0, units);
    encode(enc, 1, units, true);  // a refused IDR request only warns
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows",
                            "pedido de IDR recusado: O parâmetro está incorreto. (0x80070057)"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows", "Recusa: controle de taxa PeakConstrainedVBR"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows",
                            "Recusa: AVEncVideoMaxQP = 40 não aceito: O parâmetro está incorreto. (0x80070057)"));
  {
    auto opened = HardwareEncoder::open(config(320, 240), 1);
    ASSERT_TRUE(opened);
    auto& enc = *opened.value();
    auto r = enc.set_bitrate(2'000'000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "sem ICodecAPI");
    std::vector<EncodedAccessUnit> units;
    encode(enc, 0, units, true);  // the frame is still encoded
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows",
                            "SemApi: sem ICodecAPI (bitrate dinâmico e IDR sob demanda indisponíveis)"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows", "pedido de IDR ignorado: sem ICodecAPI"));
  {
    // Even with none of the tried modes accepted, the encoder opens and only a warning is logged.
    auto opened = HardwareEncoder::open(config(320, 240), 2);
    ASSERT_TRUE(opened);
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "encoder::windows", "SemModos: nenhum modo de controle de taxa aceito"));
  EXPECT_TRUE(balanced());
}

TEST(HardwareEncoder, TuningTokensReachTheTransform) {
  log::Capture logs;
  struct Case {
    const char* rc;
    uint32_t bitrate;
    // An empty expectation means the property must never have been set. The buffer is the bit rate
    // times the milliseconds over 1000: 4'000'000 × 500 / 1000 is 2'000'000 bits, while 4'000'000
    // ms would give 16'000'000'000 and is capped at 4294967295. A quality token selects mode 3
    // unless cbr is present, and the quality is set in both cases.
    std::optional<uint32_t> mode, buffer, quality, min_qp, max_qp;
  } cases[] = {
      {"buffer:500", 4'000'000, 4u, 2'000'000u, {}, {}, {}},
      {"buffer:4000000", 4'000'000, 4u, 4294967295u, {}, {}, {}},
      {"quality:70", 4'000'000, 3u, {}, 70u, {}, {}},
      {"quality:70+cbr", 4'000'000, 0u, {}, 70u, {}, {}},
      {"minqp:20+maxqp:30", 4'000'000, 4u, {}, {}, 20u, 30u},
      {"minqp-late:22+maxqp-late:33", 4'000'000, 4u, {}, {}, 22u, 33u},
  };
  for (const auto& c : cases) {
    ScopedEnv rc("ENCODER_RC", c.rc);
    auto opened = HardwareEncoder::open(config(320, 240, 30, c.bitrate), std::nullopt);
    ASSERT_TRUE(opened) << c.rc;
    // Read before any frame is encoded, so the late QP bounds must already have been applied by
    // the time opening returns.
    auto obs = opened.value()->transform()->observed();
    EXPECT_EQ(obs.rate_mode, c.mode) << c.rc;
    EXPECT_EQ(obs.buffer_size, c.buffer) << c.rc;
    EXPECT_EQ(obs.quality, c.quality) << c.rc;
    EXPECT_EQ(obs.min_qp, c.min_qp) << c.rc;
    EXPECT_EQ(obs.max_qp, c.max_qp) << c.rc;
    std::vector<EncodedAccessUnit> units;
    encode(*opened.value(), 0, units);
  }
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Codificador H.264 emulado (x264): experimento buffer=500 ms (2000000 bits): Ok(())"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Codificador H.264 emulado (x264): experimento quality=70: Ok(())"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Codificador H.264 emulado (x264): experimento minqp-late22: Ok(())"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Codificador H.264 emulado (x264): experimento minqp=20: Ok(())"));
  {
    // 60 is above 51, the highest QP of 8-bit H.264, so the transform refuses it. The refusal is
    // only logged and the encoder still opens.
    ScopedEnv rc("ENCODER_RC", "maxqp:60");
    auto opened = HardwareEncoder::open(config(320, 240), std::nullopt);
    ASSERT_TRUE(opened);
  }
  EXPECT_TRUE(logs.contains(log::Level::Info, "encoder::windows",
                            "Codificador H.264 emulado (x264): experimento maxqp=60: Err(Error { code: "
                            "HRESULT(0x80070057), message: \"O parâmetro está incorreto.\" })"));
  EXPECT_TRUE(balanced());
}

}  // namespace
}  // namespace dc::encoder
