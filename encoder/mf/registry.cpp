/*
 * Builds the default encoder list from the machine's graphics adapters, one emulated H.264 entry
 * for each adapter not flagged as software. Without a graphics factory the list is empty.
 */
#include <fmt/format.h>

#include "encoder/mf/transform.h"
#include "gfx/dxgi.h"

namespace dc::encoder::mf {

std::vector<EncoderEntry> default_encoder_entries() {
  std::vector<EncoderEntry> out;
  auto factory = gfx::Factory::create();
  if (!factory) return out;
  for (uint32_t i = 0;; ++i) {
    auto adapter = (*factory)->enum_adapters1(i);
    if (!adapter) break;
    auto desc = (*adapter)->get_desc1();
    if (!desc || (desc->flags & gfx::kAdapterFlagSoftware)) continue;
    EncoderEntry e;
    e.friendly_name = "Codificador H.264 emulado (x264)";
    // Four upper-case hex digits, zero-padded: ids 0x1234 and 0xAB give "VEN_1234&DEV_00AB".
    e.vendor = fmt::format("VEN_{:04X}&DEV_{:04X}", desc->vendor_id, desc->device_id);
    e.luid = luid_blob(desc->adapter_luid.low_part, desc->adapter_luid.high_part);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace dc::encoder::mf
