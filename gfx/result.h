// Status codes and results of the emulated graphics layer (HRESULT-style codes).
#pragma once

#include "base/result.h"
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace dc::gfx {

// HRESULT values the layer reports.
inline constexpr uint32_t kEFail = 0x80004005;
inline constexpr uint32_t kENoInterface = 0x80004002;
inline constexpr uint32_t kEInvalidArg = 0x80070057;
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;
inline constexpr uint32_t kDxgiErrorInvalidCall = 0x887A0001;
inline constexpr uint32_t kDxgiErrorNotFound = 0x887A0002;
inline constexpr uint32_t kDxgiErrorDeviceRemoved = 0x887A0005;
inline constexpr uint32_t kDxgiErrorUnsupported = 0x887A0004;

// A failed call: its code and the system's message for it.
struct Error {
  uint32_t code = kEFail;
  std::string message;

  // "message (0x80070057)", or only "0x80070057" without a message.
  std::string describe() const;
  // "0x80070057": "0x" and eight upper-case hexadecimal digits.
  static std::string hex(uint32_t code);
  // The system message of a known code ("" for unknown codes).
  static std::string message_for(uint32_t code);
  static Error of(uint32_t code) { return Error{code, message_for(code)}; }
};

// A value or an Error.
template <class T>
using Result = ValueOr<T, Error>;

// Success or an Error.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}
  static Status success() { return Status(); }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace dc::gfx
