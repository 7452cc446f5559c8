/*
 * Embeds three binary files through the assembler and hands each out as a read-only span between
 * its start and end labels. Nothing is loaded, copied or freed at run time, and the spans stay
 * valid for the life of the program.
 */
#include "app/views/assets.h"

// The files are placed in the read-only data section as they are; DC_ASSETS_DIR comes from the build.
#define DC_INCBIN(name, file)                                           \
  __asm__(".section .rodata\n"                                          \
          ".global dc_asset_" #name "\n"                                \
          ".balign 16\n"                                                \
          "dc_asset_" #name ":\n"                                       \
          ".incbin \"" DC_ASSETS_DIR "/" file "\"\n"                    \
          ".global dc_asset_" #name "_end\n"                            \
          "dc_asset_" #name "_end:\n"                                   \
          ".byte 0\n"                                                   \
          ".previous\n");                                               \
  extern "C" const std::uint8_t dc_asset_##name[];                      \
  extern "C" const std::uint8_t dc_asset_##name##_end[];

// The first argument becomes part of two global symbols, so it must be a unique identifier.
DC_INCBIN(logo, "logo.rgba")
DC_INCBIN(mascot, "mascot_head.rgba")
DC_INCBIN(join, "join.wav")

namespace dc::assets {

// The length comes from the labels alone, so the pixel file must agree with the size constants:
// 640 × 464 × 4 = 1,187,840 bytes.
std::span<const std::uint8_t> logo_rgba() { return {dc_asset_logo, dc_asset_logo_end}; }
std::span<const std::uint8_t> mascot_head_rgba() { return {dc_asset_mascot, dc_asset_mascot_end}; }
std::span<const std::uint8_t> join_sound_wav() { return {dc_asset_join, dc_asset_join_end}; }

}  // namespace dc::assets
