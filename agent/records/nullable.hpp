#pragma once
// A record field that may be missing, null or hold a value. Records keep the three apart
// because a missing field stays missing when the record is written back, and a null that
// was sent is written back as null.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace cairnfield::records {

template <class T>
class Nullable {
 public:
  // A missing field.
  Nullable() = default;
  // A field that holds null.
  Nullable(std::nullptr_t) : state_(State::null) {}
  // A field that holds `value`.
  Nullable(T value) : state_(State::value), value_(std::move(value)) {}

  // A field that holds null.
  static Nullable null() { return Nullable(nullptr); }

  bool isMissing() const { return state_ == State::missing; }
  bool isNull() const { return state_ == State::null; }
  bool hasValue() const { return state_ == State::value; }
  // True when the field is present in the record (null or a value).
  bool isPresent() const { return state_ != State::missing; }

  // The value; throws std::logic_error when the field is missing or null.
  const T& value() const {
    if (state_ != State::value) throw std::logic_error("nullable field holds no value");
    return *value_;
  }
  T& value() {
    if (state_ != State::value) throw std::logic_error("nullable field holds no value");
    return *value_;
  }
  const T* operator->() const { return &value(); }
  const T& operator*() const { return value(); }

  // The value, or `fallback` when the field is missing or null.
  T valueOr(T fallback) const { return hasValue() ? *value_ : std::move(fallback); }
  // The value, or nothing when the field is missing or null.
  std::optional<T> toOptional() const { return value_; }

  friend bool operator==(const Nullable&, const Nullable&) = default;

 private:
  enum class State { missing, null, value };
  State state_ = State::missing;
  std::optional<T> value_;
};

}  // namespace cairnfield::records
