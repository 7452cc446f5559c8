/*
 * Exercises adapter enumeration, textures, context copies and maps, the multithread lock and
 * injected faults through the public calls. Adapter tests swap the process-wide adapter set for a
 * scope and then create factories and devices, which see the set in force at that moment. Several
 * texture tests fill a source with a pattern whose pixels depend on their position, copy it, then
 * read it back through a mapped staging texture. A staging texture is unmapped before the next
 * copy into it, since a mapped one refuses copies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "gfx/d3d11.h"
#include "gfx/dxgi.h"

namespace dc::gfx {
namespace {

// Uses EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
// function that returns one. The device uses the default adapter in force when this runs.
std::shared_ptr<Device> make_device() {
  auto d = Device::create_default();
  EXPECT_TRUE(d.ok());
  return d.value();
}

Texture2DDesc bgra(uint32_t w, uint32_t h, Usage usage = Usage::Default) {
  Texture2DDesc d;
  d.width = w;
  d.height = h;
  d.usage = usage;
  if (usage == Usage::Staging) d.cpu_access_flags = kCpuAccessRead | kCpuAccessWrite;
  if (usage == Usage::Default) d.bind_flags = kBindShaderResource | kBindRenderTarget;
  return d;
}

// Pixel (x, y) of a test pattern.
uint32_t pattern(uint32_t x, uint32_t y) { return 0xFF000000u | (x * 7919u + y * 104729u) % 0xFFFFFFu; }

// Rows are packed without padding, so the pitch of an upload from this image is w * 4. Sample
// values: pattern(0, 0) is 0xFF000000, and pattern(1, 1) is 7919 + 104729 = 112648, or 0xFF01B808.
std::vector<uint32_t> pattern_image(uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) px[size_t(y) * w + x] = pattern(x, y);
  return px;
}

TEST(Adapters, BuiltinMachineHasOneHardwareAdapter) {
  auto f = Factory::create();
  ASSERT_TRUE(f.ok());
  auto a = f.value()->enum_adapters1(0);
  ASSERT_TRUE(a.ok());
  auto desc = a.value()->get_desc1();
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(desc->flags & kAdapterFlagSoftware, 0u);
  EXPECT_FALSE(desc->description_utf8().empty());
  EXPECT_NE(desc->vendor_id, 0u);
  auto end = f.value()->enum_adapters1(1);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, kDxgiErrorNotFound);
  EXPECT_EQ(end.error().describe(), "O objeto não foi encontrado. (0x887A0002)");
}

TEST(Adapters, InjectedAdaptersFollowGpuPreferenceAndDevicesKnowTheirAdapter) {
  MachineAdapters m;
  for (int i = 0; i < 3; ++i) {
    AdapterSetup s;
    // Both branches become std::string; the temporary lives until the call ends, and
    // set_description copies the text. The accent makes the name test the UTF-8 and UTF-16
    // conversions too.
    s.desc.set_description(i == 2 ? "Básico" : "GPU " + std::to_string(i));
    s.desc.vendor_id = 0x10DE + i;
    s.desc.adapter_luid = Luid{uint32_t(100 + i), -i};
    s.desc.flags = i == 2 ? kAdapterFlagSoftware : 0;
    m.adapters.push_back(s);
  }
  // Positions in system order: the first by performance is adapter 1, vendor 0x10DE + 1 = 0x10DF,
  // while enum_adapters1(0) still gives 0x10DE.
  m.high_performance_order = {1, 0, 2};
  ScopedMachineAdapters scoped(m);
  auto f = Factory::create().value();
  EXPECT_EQ(f->enum_adapter_by_gpu_preference(0, GpuPreference::HighPerformance).value()->get_desc1()->vendor_id,
            0x10DFu);
  EXPECT_EQ(f->enum_adapters1(0).value()->get_desc1()->vendor_id, 0x10DEu);
  EXPECT_EQ(f->enum_adapters1(2).value()->get_desc1()->description_utf8(), "Básico");
  EXPECT_FALSE(f->enum_adapter_by_gpu_preference(3, GpuPreference::HighPerformance).ok());

  auto second = f->enum_adapters1(1).value();
  EXPECT_FALSE(Device::create(second, DriverType::Hardware, 0).ok());  // an adapter wants Unknown
  auto dev = Device::create(second, DriverType::Unknown, kCreateDeviceBgraSupport | kCreateDeviceVideoSupport);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev.value()->adapter()->get_desc1()->adapter_luid, (Luid{101, -1}));
  EXPECT_EQ(make_device()->adapter()->get_desc1()->adapter_luid, (Luid{100, 0}));  // default adapter

  // The installed set is a copy, so editing m has no effect until it is installed again. The
  // scopes unwind in reverse: again restores the first set, then scoped restores what was there
  // before the test.
  m.factory6_available = false;
  m.adapters[0].device_creation_fails = true;
  ScopedMachineAdapters again(m);
  auto f2 = Factory::create().value();
  EXPECT_EQ(f2->enum_adapter_by_gpu_preference(0, GpuPreference::HighPerformance).error().code, kENoInterface);
  EXPECT_FALSE(Device::create_default().ok());
}

TEST(Textures, RowPitchIsPaddedAndStagingRoundTripsThroughCopy) {
  auto dev = make_device();
  auto& ctx = dev->immediate_context();
  const uint32_t w = 101, h = 37;
  auto img = pattern_image(w, h);
  SubresourceData init{img.data(), w * 4};
  auto tex = dev->create_texture_2d(bgra(w, h), &init).value();
  // 101 pixels take 404 bytes, so a padded pitch that is a multiple of 256 is at least 512.
  EXPECT_GT(tex->row_pitch(), w * 4);
  EXPECT_EQ(tex->row_pitch() % 256, 0u);

  auto staging = dev->create_texture_2d(bgra(w, h, Usage::Staging)).value();
  ASSERT_TRUE(ctx.copy_resource(*staging, *tex).ok());
  auto m = ctx.map(*staging, 0, MapType::Read);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->row_pitch, tex->row_pitch());
  for (uint32_t y = 0; y < h; ++y) {
    // Compares the 404 pixel bytes of a row and leaves the padding out; the mapped rows advance by
    // row_pitch, the image by w.
    ASSERT_EQ(std::memcmp(m->data + size_t(y) * m->row_pitch, &img[size_t(y) * w], w * 4), 0) << y;
  }
  // A mapped subresource cannot be mapped again nor copied into.
  EXPECT_EQ(ctx.map(*staging, 0, MapType::Read).error().code, kDxgiErrorInvalidCall);
  EXPECT_FALSE(ctx.copy_resource(*staging, *tex).ok());
  ctx.unmap(*staging, 0);
  EXPECT_TRUE(ctx.map(*staging, 0, MapType::ReadWrite).ok());
  ctx.unmap(*staging, 0);
  // Default textures are not mappable; sizes must agree for a whole copy.
  EXPECT_EQ(ctx.map(*tex, 0, MapType::Read).error().code, kEInvalidArg);
  auto other = dev->create_texture_2d(bgra(w + 1, h)).value();
  EXPECT_FALSE(ctx.copy_resource(*other, *tex).ok());
}

// Whole copies share memory until a side is written: every texture keeps its own picture.
TEST(Textures, WholeCopiesStayIndependentOfLaterWrites) {
  auto dev = make_device();
  auto& ctx = dev->immediate_context();
  const uint32_t w = 40, h = 30;
  auto img = pattern_image(w, h);
  SubresourceData init{img.data(), w * 4};
  auto src = dev->create_texture_2d(bgra(w, h), &init).value();
  auto a = dev->create_texture_2d(bgra(w, h)).value();
  auto b = dev->create_texture_2d(bgra(w, h)).value();
  auto staging = dev->create_texture_2d(bgra(w, h, Usage::Staging)).value();
  auto first_pixel = [](const Texture2D& t) {
    uint32_t px;
    std::memcpy(&px, t.subresource_data(0), 4);
    return px;
  };
  auto set_first_pixel = [](uint8_t* data, uint32_t px) { std::memcpy(data, &px, 4); };
  ASSERT_TRUE(ctx.copy_resource(*a, *src).ok());
  // A box with the full size goes through the region call, so b checks that path beside
  // copy_resource on a.
  Box whole{0, 0, 0, w, h, 1};
  ASSERT_TRUE(ctx.copy_subresource_region(*b, 0, 0, 0, 0, *src, 0, &whole).ok());
  ASSERT_TRUE(ctx.copy_resource(*staging, *src).ok());
  // Writing the source (in place, or giving up its content) leaves the copies as they were.
  set_first_pixel(src->subresource_data(0), 1);
  EXPECT_EQ(first_pixel(*a), pattern(0, 0));
  EXPECT_EQ(first_pixel(*b), pattern(0, 0));
  set_first_pixel(src->discard_subresource_data(0), 2);
  EXPECT_EQ(first_pixel(*a), pattern(0, 0));
  // Writing a copy (through a map, an update or a region copy) leaves the others as they were.
  auto m = ctx.map(*staging, 0, MapType::ReadWrite);
  ASSERT_TRUE(m.ok());
  set_first_pixel(m->data, 3);
  ctx.unmap(*staging, 0);
  uint32_t four = 4;
  Box one{0, 0, 0, 1, 1, 1};
  ASSERT_TRUE(ctx.update_subresource(*a, 0, &one, &four, 4).ok());
  // One pixel at (1, 1). The update changed only (0, 0) of a, so b receives pattern(1, 1) and not
  // 4.
  Box corner{1, 1, 0, 2, 2, 1};
  ASSERT_TRUE(ctx.copy_subresource_region(*b, 0, 0, 0, 0, *a, 0, &corner).ok());
  EXPECT_EQ(first_pixel(*src), 2u);
  EXPECT_EQ(first_pixel(*staging), 3u);
  EXPECT_EQ(first_pixel(*a), 4u);
  EXPECT_EQ(first_pixel(*b), pattern(1, 1));
  auto again = ctx.map(*staging, 0, MapType::Read);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::memcmp(again->data + 4, &img[1], (w - 1) * 4), 0);
  ctx.unmap(*staging, 0);
}

TEST(Textures, RegionCopyAndArraySlices) {
  auto dev = make_device();
  auto& ctx = dev->immediate_context();
  const uint32_t w = 64, h = 48;
  auto img = pattern_image(w, h);
  SubresourceData init{img.data(), w * 4};
  auto src = dev->create_texture_2d(bgra(w, h), &init).value();
  auto desc = bgra(32, 32, Usage::Staging);
  desc.array_size = 4;
  auto arr = dev->create_texture_2d(desc).value();
  EXPECT_EQ(arr->subresource_count(), 4u);
  // Right and bottom are exclusive: 30 - 10 and 25 - 5 give 20 x 20 pixels, whose first pixel
  // lands at (4, 2) of slice 3.
  Box box{10, 5, 0, 30, 25, 1};
  ASSERT_TRUE(ctx.copy_subresource_region(*arr, 3, 4, 2, 0, *src, 0, &box).ok());
  auto m = ctx.map(*arr, 3, MapType::Read).value();
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 20; ++x) {
      uint32_t px;
      std::memcpy(&px, m.data + size_t(y + 2) * m.row_pitch + (x + 4) * 4, 4);
      ASSERT_EQ(px, pattern(x + 10, y + 5));
    }
  }
  uint32_t untouched;
  std::memcpy(&untouched, m.data, 4);
  EXPECT_EQ(untouched, 0u);
  ctx.unmap(*arr, 3);
  auto s0 = ctx.map(*arr, 0, MapType::Read).value();
  // Alpha of pixel (4, 2) in slice 0. The pattern sets alpha to 0xFF, so 0 shows that nothing was
  // copied here.
  EXPECT_EQ(s0.data[(2 * s0.row_pitch) + 4 * 4 + 3], 0);  // other slices untouched
  ctx.unmap(*arr, 0);
  Box outside{0, 0, 0, w + 1, 1, 1};
  EXPECT_FALSE(ctx.copy_subresource_region(*arr, 0, 0, 0, 0, *src, 0, &outside).ok());
  // Slices 0 to 3 exist, so destination subresource 4 is out of range.
  EXPECT_FALSE(ctx.copy_subresource_region(*arr, 4, 0, 0, 0, *src, 0).ok());
}

TEST(Textures, Nv12LayoutHasChromaAfterLuma) {
  auto dev = make_device();
  auto& ctx = dev->immediate_context();
  const uint32_t w = 6, h = 5;  // chroma rows: 3
  // Five luma rows plus (5 + 1) / 2 = 3 chroma rows of 6 bytes make 48 bytes, numbered 1 to 48, so
  // a shifted row shows up.
  std::vector<uint8_t> planes(size_t(w) * (h + 3));
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint8_t(i + 1);
  Texture2DDesc d;
  d.width = w;
  d.height = h;
  d.format = Format::NV12;
  d.bind_flags = kBindRenderTarget | kBindVideoEncoder;
  auto tex = dev->create_texture_2d(d).value();
  ASSERT_TRUE(ctx.update_subresource(*tex, 0, nullptr, planes.data(), w).ok());
  d.usage = Usage::Staging;
  d.bind_flags = 0;
  d.cpu_access_flags = kCpuAccessRead;
  auto st = dev->create_texture_2d(d).value();
  ASSERT_TRUE(ctx.copy_subresource_region(*st, 0, 0, 0, 0, *tex, 0).ok());
  auto m = ctx.map(*st, 0, MapType::Read).value();
  EXPECT_EQ(m.depth_pitch, m.row_pitch * 8);
  // Chroma starts at row 5 and keeps the luma pitch, so one loop checks both planes.
  for (uint32_t r = 0; r < h + 3; ++r) {
    ASSERT_EQ(std::memcmp(m.data + size_t(r) * m.row_pitch, &planes[size_t(r) * w], w), 0) << r;
  }
  ctx.unmap(*st, 0);
}

TEST(Multithread, LockSerialisesContextUseAcrossThreads) {
  auto dev = make_device();
  auto* mt = dev->multithread();
  ASSERT_NE(mt, nullptr);
  // The call returns the earlier setting, which is off on a new device.
  EXPECT_FALSE(mt->set_multithread_protected(true));
  EXPECT_TRUE(mt->get_multithread_protected());
  auto src = dev->create_texture_2d(bgra(64, 64)).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto st = dev->create_texture_2d(bgra(64, 64, Usage::Staging)).value();
      for (int i = 0; i < 200; ++i) {
        // Held over copy, map and unmap together, so no other thread's context call falls between
        // them. Each thread has its own staging texture and shares src.
        MultithreadLock lock(dev->multithread());
        ASSERT_TRUE(dev->immediate_context().copy_resource(*st, *src).ok());
        ASSERT_TRUE(dev->immediate_context().map(*st, 0, MapType::Read).ok());
        dev->immediate_context().unmap(*st, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dev->context_violations(), 0u);

  // Held by one thread, the lock keeps another thread's protected context call waiting.
  std::atomic<bool> copied{false};
  auto st = dev->create_texture_2d(bgra(64, 64, Usage::Staging)).value();
  // Taken before the thread starts, so the copy cannot get ahead of it.
  mt->enter();
  std::thread other([&] {
    dev->immediate_context().copy_resource(*st, *src);
    copied = true;
  });
  // If the thread starts late, the check below still passes, so the wait can weaken the test but
  // not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(copied.load());
  // Must come before join(): the thread waits for this lock, and joining first would deadlock.
  mt->leave();
  other.join();
  EXPECT_TRUE(copied.load());
}

TEST(Faults, InjectedFailuresAndLifetimes) {
  auto dev = make_device();
  // The fault is used up by one call: the first creation fails, the second succeeds and is the
  // only live texture.
  dev->inject_fault(FaultPoint::CreateTexture2D, Error::of(kEOutOfMemory));
  auto t = dev->create_texture_2d(bgra(8, 8));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code, kEOutOfMemory);
  auto tex = dev->create_texture_2d(bgra(8, 8)).value();
  EXPECT_EQ(dev->live_textures(), 1u);
  // A weak pointer watches the device without keeping it alive, so only tex holds it after
  // dev.reset().
  std::weak_ptr<Device> weak = dev;
  dev.reset();
  EXPECT_FALSE(weak.expired());  // a texture keeps its device
  tex.reset();
  EXPECT_TRUE(weak.expired());
  // Invalid descriptions.
  auto d2 = make_device();
  auto bad = bgra(8, 8, Usage::Staging);
  bad.bind_flags = kBindRenderTarget;
  EXPECT_EQ(d2->create_texture_2d(bad).error().code, kEInvalidArg);
  EXPECT_FALSE(d2->create_texture_2d(bgra(0, 8)).ok());
  d2->set_answers_multithread(false);
  EXPECT_EQ(d2->multithread(), nullptr);
}

}  // namespace
}  // namespace dc::gfx
