// SPDX-License-Identifier: Apache-2.0
// Errors as values. Every operation that can fail returns a Result<T>: either
// the value or an Error that carries errno (0 when the failure is not a system
// call's) and a one-line description. An operation that gives no value
// returns a Status (Result<void>): success, or the Error. Nothing in the
// readings throws.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

struct Error {
  int Errno = 0;
  std::string Message;

  bool operator==(const Error&) const = default;
};

// "open /proc/stat: No such file or directory". The one place where errno
// becomes text.
Error systemError(int err, std::string_view what);

// Shaped like std::expected so a later swap is mechanical.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that gives no value, like std::expected<void,
// Error>: a default-made one is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { assert(!ok()); return *error_; }

  bool operator==(const Result&) const = default;

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace base
