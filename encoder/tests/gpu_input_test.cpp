// GPU input: BGRA textures and memory frames converted on the device and encoded.
#include <gtest/gtest.h>

#include <cstring>

#include "base/log.h"
#include "encoder/gpu_input.h"
#include "encoder/tests/test_util.h"
#include "encoder/windows.h"
#include "gfx/video_processor.h"

namespace dc::encoder {
namespace {

using namespace testing;

// These tests drive a hardware encoder opened with GPU input, feeding it textures and memory
// frames and then checking the encoded units, the converted NV12 bytes, the log lines and the
// error texts. Input frames go through the encoder's GPU input object, which scales and converts
// them to the encoder's size before encoding. The two helpers build a device and a filled texture;
// a texture is created on the same device that was handed to the encoder. Two further tests switch
// off a capability before opening the encoder and expect encoding to keep working.
std::shared_ptr<gfx::Device> device() {
  auto d = gfx::Device::create_default();
  EXPECT_TRUE(d);
  return d.value();
}

// `stride` is the distance in bytes between rows and may exceed `w * 4`, so `pixels` has to cover
// the padding too.
std::shared_ptr<gfx::Texture2D> bgra_texture(const std::shared_ptr<gfx::Device>& dev, uint32_t w, uint32_t h,
                                             const std::vector<uint8_t>& pixels, uint32_t stride) {
  gfx::Texture2DDesc d;
  d.width = w;
  d.height = h;
  d.bind_flags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
  gfx::SubresourceData init{pixels.data(), stride};
  auto t = dev->create_texture_2d(d, &init);
  EXPECT_TRUE(t);
  return t.value();
}

TEST(GpuInput, TexturesAndMemoryFramesAreScaledConvertedAndEncoded) {
  // Declared outside the inner block so that it captures messages from the encoder's opening
  // through its destruction.
  log::Capture logs;
  auto dev = device();
  {
    auto opened = HardwareEncoder::with_gpu_input(config(1280, 720), 0, dev);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& enc = *opened.value();
    EXPECT_TRUE(dev->multithread()->get_multithread_protected());
    auto [has, its_device] = enc.has_gpu_input();
    EXPECT_TRUE(has);
    EXPECT_EQ(its_device, dev);

    std::vector<EncodedAccessUnit> units;
    std::vector<uint8_t> copy;
    // A failed ASSERT inside this lambda returns from the lambda only; the test itself carries on
    // with the next frame.
    auto take = [&](Result<std::vector<EncodedAccessUnit>> r) {
      ASSERT_TRUE(r) << r.error().text();
      for (auto& u : r.value()) units.push_back(std::move(u));
    };
    // 7680 bytes of pixels plus 64 of padding per row: a conversion that ignored the row pitch
    // would skew the picture.
    const uint32_t stride = 1920 * 4 + 64;
    for (uint32_t i = 0; i < 4; ++i) {
      auto tex = bgra_texture(dev, 1920, 1080, bgra_frame(1920, 1080, stride, i), stride);
      take(enc.encode_texture(tex, 1920, 1080, i * 33'333, false, i == 3 ? &copy : nullptr));
    }
    // NV12 takes 3/2 bytes per pixel, so 1280 * 720 * 3/2 = 1280 * 1080 = 1382400 bytes.
    EXPECT_EQ(copy.size(), 1280u * 1080);  // packed NV12 at the encoder's size
    for (uint32_t i = 4; i < 8; ++i) take(enc.encode_bgra(bgra_frame(1280, 720, 1280 * 4, i), 1280 * 4, 1280, 720,
                                                          i * 33'333, i == 6, nullptr));
    EXPECT_EQ(enc.gpu_input()->processors_built(), 2u);  // one per input size
    EXPECT_EQ(enc.gpu_input()->allocator()->bind_flags(), gfx::kBindRenderTarget | gfx::kBindVideoEncoder);

    Decoder dec;
    int frames = 0;
    // The decoder may hold frames back, so the total matches the units only once the flush is
    // added.
    for (auto& u : units) frames += dec.decode(u.data);
    frames += dec.flush();
    EXPECT_EQ(frames, int(units.size()));
    EXPECT_GE(units.size(), 6u);  // at most two units may still be on their way
    EXPECT_EQ(dec.width(), 1280);
    EXPECT_EQ(dec.height(), 720);

    // Wrong kinds of input for this encoder.
    auto nv12 = enc.encode_nv12(nv12_frame(1280, 720, 0, 0), 0, false);
    ASSERT_FALSE(nv12);
    EXPECT_EQ(nv12.error().text(), "codificador com entrada pela placa");
    // The rows are one byte too narrow: 399 * 50 = 19950 bytes are expected, and the 20000
    // supplied are refused although there are more of them.
    auto short_rows = enc.encode_bgra(std::vector<uint8_t>(100 * 4 * 50), 100 * 4 - 1, 100, 50, 0, false, nullptr);
    ASSERT_FALSE(short_rows);
    EXPECT_EQ(short_rows.error().text(), "tamanho de quadro inválido: esperado 19950 bytes, recebido 20000");
    auto short_data = enc.encode_bgra(std::vector<uint8_t>(100 * 4 * 50 - 1), 100 * 4, 100, 50, 0, false, nullptr);
    ASSERT_FALSE(short_data);
    EXPECT_EQ(short_data.error().text(), "tamanho de quadro inválido: esperado 20000 bytes, recebido 19999");
  }
  EXPECT_TRUE(logs.contains(log::Level::Debug, "encoder::gpu_input",
                            "processador de vídeo da placa: 1920x1080 -> 1280x720 (NV12)"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "encoder::gpu_input",
                            "processador de vídeo da placa: 1280x720 -> 1280x720 (NV12)"));
  auto plain = HardwareEncoder::open(config(320, 240), 0);
  ASSERT_TRUE(plain);
  auto r = plain.value()->encode_bgra(bgra_frame(320, 240, 1280, 0), 1280, 320, 240, 0, false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "codificador sem entrada pela placa");
}

// BT.601 studio range: black 16, white 235, pure red Y 82 Cb 90 Cr 240 (±2).
TEST(GpuInput, ConvertsWithBt601StudioRangeIntoArraySlices) {
  auto dev = device();
  auto opened = HardwareEncoder::with_gpu_input(config(64, 32), 0, dev);
  ASSERT_TRUE(opened) << opened.error().text();
  // A raw pointer obtained from the encoder, so `opened` has to stay alive while it is used.
  auto* gpu = opened.value()->gpu_input();
  struct Case {
    uint8_t b, g, r;
    int y, u, v;
  } cases[] = {{0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
               {255, 0, 0, 41, 240, 110}};
  // Hold samples so that later conversions land in later slices of the allocator's texture array.
  std::vector<std::shared_ptr<mf::Sample>> held;
  for (const auto& c : cases) {
    std::vector<uint8_t> px(32 * 16 * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = c.b, px[i + 1] = c.g, px[i + 2] = c.r, px[i + 3] = 255;
    auto tex = bgra_texture(dev, 32, 16, px, 32 * 4);  // scaled up 2x
    std::vector<uint8_t> nv12;
    auto sample = gpu->convert(tex, 32, 16, &nv12);
    ASSERT_TRUE(sample) << sample.error().text();
    ASSERT_EQ(nv12.size(), 64u * 48);
    // The colour is uniform, so one interior pixel is enough. Luma is read at row 10, column 20;
    // the interleaved chroma plane starts after 64 * 32 bytes, with U at even offsets and V at odd
    // ones.
    EXPECT_NEAR(nv12[10 * 64 + 20], c.y, 2);
    EXPECT_NEAR(nv12[64 * 32 + 8 * 64 + 20], c.u, 2);
    EXPECT_NEAR(nv12[64 * 32 + 8 * 64 + 21], c.v, 2);
    std::shared_ptr<mf::MediaBuffer> buffer;
    sample.value()->GetBufferByIndex(0, &buffer);
    // Starts at a value no case expects, so a call that leaves it unwritten cannot pass as slice
    // 0.
    uint32_t sub = 99;
    std::dynamic_pointer_cast<mf::DxgiBuffer>(buffer)->GetSubresourceIndex(&sub);
    // With a single mip level the subresource index equals the array slice, so four held samples
    // should give 0, 1, 2 and 3.
    EXPECT_EQ(sub, held.size());
    held.push_back(sample.value());
  }
}

TEST(GpuInput, AllocatorFallsBackWithoutTheEncoderBinding) {
  log::Capture logs;
  mf::set_allocator_refuses_encoder_binding(true);
  auto opened = HardwareEncoder::with_gpu_input(config(320, 240), 0, device());
  // Reset before the first ASSERT, since an early return would otherwise leave the refusal
  // switched on for later tests.
  mf::set_allocator_refuses_encoder_binding(false);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened.value()->gpu_input()->allocator()->bind_flags(), gfx::kBindRenderTarget);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "encoder::gpu_input",
                            "alocador com D3D11_BIND_VIDEO_ENCODER recusado (O parâmetro está incorreto. "
                            "(0x80070057)); sem ele"));
  auto r = opened.value()->encode_bgra(bgra_frame(320, 240, 1280, 0), 1280, 320, 240, 0, false, nullptr);
  ASSERT_TRUE(r) << r.error().text();
}

TEST(GpuInput, DeviceWithoutMultithreadInterfaceStillWorks) {
  auto dev = device();
  // Has to precede opening the encoder, which is where the first test sees multithread protection
  // already turned on.
  dev->set_answers_multithread(false);
  auto opened = HardwareEncoder::with_gpu_input(config(320, 240), 0, dev);
  ASSERT_TRUE(opened) << opened.error().text();
  auto r = opened.value()->encode_bgra(bgra_frame(320, 240, 1280, 0), 1280, 320, 240, 0, true, nullptr);
  ASSERT_TRUE(r) << r.error().text();
}

}  // namespace
}  // namespace dc::encoder
