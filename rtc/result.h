// Results of the WebRTC layer: a value or the error text of the interface.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace dc::rtc {

// Empty on success, else the error text.
using Status = std::optional<std::string>;

template <class T>
class Result {
 public:
  // An empty result is a failure without text (asio needs a default value).
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT(runtime/explicit)
  static Result failure(std::string error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& value() const& { return *value_; }
  T* operator->() { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

}  // namespace dc::rtc
