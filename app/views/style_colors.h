// Colours the styles share, with the exact values of those between two 8-bit steps.
#pragma once

#include "gui/look.h"

namespace dc::style::colors {

using gui::Color;

// Usable in constant expressions, so the colours below are fixed at compile time.
constexpr Color hex(std::uint32_t rgb, float alpha = 1.0f) { return Color::hex(rgb, alpha); }

inline constexpr Color kAccent = hex(0xfb7b28);
inline constexpr Color kOnAccent = hex(0x1a0f08);
inline constexpr Color kText = hex(0xf2efec);
inline constexpr Color kMuted = hex(0x8f8780);
inline constexpr Color kMuted2 = hex(0xa39b94);

// These are already blended results, so a change to kAccent does not reach them. kPillHover, for
// example, is 85% kAccent over 0x0f0e0d: red is 0.85 * 0.98431 + 0.15 * 0.05882 = 0.84549. Times
// 255 that is 215.6, between two 8-bit steps, and hex would have to round it.
inline constexpr Color kPillHover{0.84549f, 0.418235f, 0.14098f, 1};       // ≈#d86b24
inline constexpr Color kSecondaryHover{0.208627f, 0.185098f, 0.173333f, 1};  // ≈#352f2c
inline constexpr Color kSelectRestTo{0.188392f, 0.114745f, 0.0658039f, 1};   // ≈#301d11
inline constexpr Color kSelectHoverTo{0.262431f, 0.148941f, 0.0742745f, 1};  // ≈#432613
inline constexpr Color kSelectBorderTo{0.521569f, 0.268627f, 0.103922f, 1};  // ≈#85451b
inline constexpr Color kDangerRest{0.209725f, 0.129412f, 0.12102f, 1};       // ≈#35211f
inline constexpr Color kDangerHover{0.281098f, 0.14902f, 0.140235f, 1};      // ≈#482624
inline constexpr Color kDangerBorder{0.466667f, 0.2f, 0.190196f, 1};         // ≈#773331
// This one is 8% kAccent over 0x141211.
inline constexpr Color kAccentFrame{0.150902f, 0.103529f, 0.0738824f, 1};    // ≈#261a13
inline constexpr Color kSelectedOption{0.187137f, 0.12f, 0.0774902f, 1};     // ≈#301f14

}  // namespace dc::style::colors
