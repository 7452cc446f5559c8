// A value or an error, for modules whose calls report failures as values.
#pragma once

#include <utility>
#include <variant>

namespace dc {

template <class T, class E>
class ValueOr {
 public:
  ValueOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(runtime/explicit)
  ValueOr(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(runtime/explicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace dc
