// Built-in assets kept in the program: the logo and mascot pixels and the join-request sound.
#pragma once

#include <cstdint>
#include <span>

namespace dc::assets {

inline constexpr int kLogoWidth = 640, kLogoHeight = 464;
inline constexpr int kMascotSize = 128;

// Straight-alpha RGBA, rows top to bottom.
std::span<const std::uint8_t> logo_rgba();
std::span<const std::uint8_t> mascot_head_rgba();
// A complete WAV file image (16-bit stereo PCM at 44,100 Hz).
std::span<const std::uint8_t> join_sound_wav();

}  // namespace dc::assets
