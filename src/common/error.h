// Error values and Result<T>.
//
// An Error is either "no error" (the default) or an immutable record: the text
// shown to whoever reads it, an optional message id, and an optional wrapped
// cause. Copies share the record, so a sentinel defined once can be recognised
// anywhere through IsError(), which compares the error and each cause it
// wraps, in turn, with the sentinel by identity.
#ifndef QEL_COMMON_ERROR_H_
#define QEL_COMMON_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/format.h"

namespace qel {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A fresh error with a fixed text.
  static Error New(std::string text);
  // A fresh error with a text, its message id and the cause it wraps.
  static Error WithCause(std::string text, std::string id, Error cause);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true = failed

  // The full text ("lock vault: vault already open in another process").
  const std::string& message() const;
  // Message id from the catalogue, or empty for a fixed text.
  const std::string& id() const;
  // The error this one wraps (ok() when none).
  Error cause() const;

  // Same record (identity, not text).
  bool operator==(const Error& other) const { return rep_ == other.rep_; }
  bool operator!=(const Error& other) const { return rep_ != other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::string id;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err, or any error it wraps, is target (identity comparison).
bool IsError(const Error& err, const Error& target);

// Formats once and keeps the first %w cause. Used by Errorf and by the
// catalogue, which passes its own id.
Error FormatError(std::string_view format, std::span<const FmtArg> args, std::string id = {});

// Formats with the verbs of common/format.h; the first %w argument becomes
// the cause of the result, the others print as their text.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatError(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatError(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// Result<T>: a value or an error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &std::get<T>(v_); }
  T* operator->() { return &std::get<T>(v_); }

  // The error; ok() when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qel

#endif  // QEL_COMMON_ERROR_H_
