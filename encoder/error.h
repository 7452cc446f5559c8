// Failures of the hardware encoder; text() is the Portuguese message shown or logged.
#pragma once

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
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(EncoderError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const EncoderError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, EncoderError> v_;
};

// Success, or the failure.
using Status = std::optional<EncoderError>;

}  // namespace dc::encoder
