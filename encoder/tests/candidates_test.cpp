// Encoder candidates: adapters by GPU preference, encoders tied by LUID or vendor, order and numbering.
#include <gtest/gtest.h>

#include "encoder/tests/test_util.h"
#include "encoder/windows.h"
#include "gfx/dxgi.h"

namespace dc::encoder::windows {
namespace {

using dc::encoder::testing::ScopedRegistry;

gfx::AdapterSetup adapter(const char* name, uint32_t vendor, uint32_t luid, uint32_t flags = 0) {
  gfx::AdapterSetup a;
  a.desc.set_description(name);
  a.desc.vendor_id = vendor;
  // Only the low half of the LUID varies; the high half is 0 here and in enc, so equal numbers
  // mean a match.
  a.desc.adapter_luid = gfx::Luid{luid, 0};
  a.desc.flags = flags;
  return a;
}

mf::EncoderEntry enc(std::optional<std::string> name, std::optional<std::string> vendor,
                     std::optional<uint32_t> luid) {
  mf::EncoderEntry e;
  e.friendly_name = std::move(name);
  e.vendor = std::move(vendor);
  // Without a LUID the entry can be tied to adapters only through its vendor text.
  if (luid) e.luid = mf::luid_blob(*luid, 0);
  return e;
}

std::vector<std::string> names(const CandidateLists& l) {
  std::vector<std::string> out;
  for (auto& c : l.candidates) out.push_back(c.friendly_name);
  return out;
}

TEST(Candidates, HighPerformanceAdapterComesFirst) {
  gfx::MachineAdapters m;
  m.adapters = {adapter("Integrada", 0x8086, 1), adapter("Dedicada", 0x10DE, 2)};
  // These are positions in m.adapters, so {1, 0} puts the second adapter, Dedicada, first.
  m.high_performance_order = {1, 0};
  gfx::ScopedMachineAdapters machine(m);
  ScopedRegistry reg({enc("IntelEnc", "VEN_8086", 1), enc("NvEnc", "VEN_10DE", 2)});
  auto l = enumerate_candidates();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->adapters.size(), 2u);
  EXPECT_EQ(l->adapters[0].description, "Dedicada");
  EXPECT_EQ(names(*l), (std::vector<std::string>{"NvEnc", "IntelEnc"}));
  EXPECT_EQ(l->candidates[0].index, 0u);
  EXPECT_EQ(l->candidates[0].adapter_name, "Dedicada");
  // Positions refer to the sorted adapter list: Dedicada is 1 on the machine but 0 here.
  EXPECT_EQ(l->candidates[0].adapters, std::vector<size_t>{0});
  EXPECT_EQ(l->candidates[1].index, 1u);

  // Without IDXGIFactory6 the system order holds.
  m.factory6_available = false;
  // The registered encoders stay the same, so a changed candidate order can come only from the
  // adapter order.
  gfx::ScopedMachineAdapters plain(m);
  auto p = enumerate_candidates();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->adapters[0].description, "Integrada");
  EXPECT_EQ(names(*p), (std::vector<std::string>{"IntelEnc", "NvEnc"}));
}

TEST(Candidates, VendorMatchingLuidMismatchAndUnnamed) {
  gfx::MachineAdapters m;
  // The software adapter shares vendor 0x10DE with two others. If it were not left out, vendor
  // matching would give {1, 2, 3} instead of {1, 2}.
  m.adapters = {adapter("Intel", 0x8086, 1), adapter("Nv A", 0x10DE, 2), adapter("Nv B", 0x10DE, 3),
                adapter("Software", 0x10DE, 4, gfx::kAdapterFlagSoftware)};
  gfx::ScopedMachineAdapters machine(m);
  mf::EncoderEntry null_entry;
  null_entry.null_entry = true;
  // FF FE is not valid UTF-8, so this name must end up as the same placeholder as a missing one.
  mf::EncoderEntry bad_name = enc(std::string("\xFF\xFE"), "VEN_8086", std::nullopt);
  ScopedRegistry reg({
      enc("LuidPerdido", "VEN_10DE", 99),         // LUID matches nothing: the vendor is not consulted
      null_entry,
      enc("Nv1", "VEN_10DE&DEV_1234", std::nullopt),
      enc("Soft", "", 4),                         // tied only to a software adapter: unmatched
      enc(std::nullopt, "VEN_10de", std::nullopt),  // hexadecimal digits of either case
      enc("Nv2", "VEN_10DE", std::nullopt),
      bad_name,
  });
  auto l = enumerate_candidates();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->adapters.size(), 3u);  // the software adapter is left out
  // Encoders follow the order of their first adapter, so the Intel one leads although it is
  // registered last. Those on the same adapters keep registry order, and the unmatched ones come
  // at the end, also in registry order. The null entry gives no candidate, which turns seven
  // entries into six.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"(sem nome)", "Nv1", "(sem nome)", "Nv2", "LuidPerdido", "Soft"}));
  EXPECT_EQ(l->candidates[0].vendor, "VEN_8086");
  EXPECT_EQ(l->candidates[1].adapters, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(l->candidates[1].adapter_name, "Nv A");
  EXPECT_EQ(l->candidates[2].adapters, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(l->candidates[3].adapters, (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(l->candidates[4].adapters.empty());
  EXPECT_EQ(l->candidates[4].adapter_name, "");
  EXPECT_TRUE(l->candidates[5].adapters.empty());
  // Numbers are given after sorting and have no gap for the null entry.
  for (size_t i = 0; i < l->candidates.size(); ++i) EXPECT_EQ(l->candidates[i].index, i);
}

TEST(Candidates, VendorIdText) {
  struct Case {
    const char* text;
    std::optional<uint32_t> id;
  } cases[] = {{"VEN_10DE", 0x10DE},         {"VEN_10de", 0x10DE},          {"ven_10de", std::nullopt},
               {"VEN_10D", std::nullopt},    {"VEN_XYZW", std::nullopt},    {"VEN_10DE&DEV_1234", 0x10DE},
               {"", std::nullopt},           {"VEN_10DE\xC3\xA9", 0x10DE},  {"VEN_10D\xC3\xA9", std::nullopt}};
  // The prefix must be in capitals and exactly four hexadecimal digits are read after it; whatever
  // follows them is ignored. In the last case the fourth digit position holds the first byte of a
  // two-byte character, so cutting there must fail cleanly with no value.
  for (auto& c : cases) EXPECT_EQ(vendor_id_from_text(c.text), c.id) << c.text;
}

TEST(Candidates, NoFactoryStillListsEncoders) {
  gfx::MachineAdapters m = gfx::MachineAdapters::builtin();
  // With no factory there are no adapters to tie to, so even an entry with a LUID stays unmatched
  // but is still listed.
  m.factory_available = false;
  gfx::ScopedMachineAdapters machine(m);
  ScopedRegistry reg({enc("Sozinho", "VEN_1AF4", 0x1000)});
  auto l = enumerate_candidates();
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->adapters.empty());
  ASSERT_EQ(l->candidates.size(), 1u);
  EXPECT_TRUE(l->candidates[0].adapters.empty());
}

TEST(Candidates, TheMachineOffersTheEmulatedEncoder) {
  // No registry or adapter override is in scope, so this runs against the defaults.
  auto l = enumerate_candidates();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->candidates.size(), 1u);
  EXPECT_EQ(l->candidates[0].friendly_name, "Codificador H.264 emulado (x264)");
  EXPECT_EQ(l->candidates[0].adapter_name, "desk-cast Emulated GPU");
}

}  // namespace
}  // namespace dc::encoder::windows
