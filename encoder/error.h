// Failures of the hardware encoder; text() is the Portuguese message shown or logged.
#pragma once

#include "base/result.h"
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dc::encoder {

struct EncoderError {
  enum class Kind { NoHardwareEncoder, Unsupported, NoSuchEncoder, OtherAdapter, BadFrameSize, Other };

  static EncoderError no_hardware_encoder() { return {Kind::NoHardwareEncoder, 0, 0, {}}; }
  static EncoderError unsupported() { return {Kind::Unsupported, 0, 0, {}}; }
  static EncoderError no_such_encoder(size_t index, size_t count) { return {Kind::NoSuchEncoder, index, count, {}}; }
  static EncoderError other_adapter() { return {Kind::OtherAdapter, 0, 0, {}}; }
  static EncoderError bad_frame_size(size_t expected, size_t got) { return {Kind::BadFrameSize, expected, got, {}}; }
  static EncoderError other(std::string text) { return {Kind::Other, 0, 0, std::move(text)}; }

  std::string text() const;

  Kind kind = Kind::Other;
  // NoSuchEncoder: index, count. BadFrameSize: expected, got.
  size_t a = 0;
  size_t b = 0;
  std::string message;  // Other
};

// A value or an EncoderError.
template <class T>
using Result = ValueOr<T, EncoderError>;

// Success, or the failure.
using Status = std::optional<EncoderError>;

}  // namespace dc::encoder
