// A printf-style formatter for log lines and message texts (the message
// catalogue's texts are written for these verbs):
//
//   %s %v   the value in its default form (errors print their text, lists
//           print as "[a b c]", booleans as true/false)
//   %d      integer          %x %X  hexadecimal (of integers or of the bytes
//   %q      quoted string           of a string)
//   %w      an error's text (Errorf also keeps it as the cause)
//   %f %g %e with precision, %t, %c, %%
// Width, precision and the flags "-", "0", "+", " " and "#" are accepted.
// A verb without an argument prints "%!d(MISSING)" (with its own letter),
// one given an argument it does not take "%!d(string=x)", and arguments
// left over are added as "%!(EXTRA int=1)".
#ifndef QEL_COMMON_FORMAT_H_
#define QEL_COMMON_FORMAT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qel {

class Error;

// One argument, held by reference: it must outlive the Format call.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kFloat, kBool, kChar, kString, kStrings, kError };

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                         int> = 0>
  FmtArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  template <typename T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}               // NOLINT
  FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}                                // NOLINT
  FmtArg(float v) : kind_(Kind::kFloat), d_(v) {}                                  // NOLINT
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}                                    // NOLINT
  FmtArg(char v) : kind_(Kind::kChar), i_(static_cast<unsigned char>(v)) {}        // NOLINT
  FmtArg(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}                  // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::kString), s_(v) {}                      // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::kString), s_(v) {}                    // NOLINT
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), list_(&v) {}  // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}                        // NOLINT

  Kind kind() const { return kind_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_double() const { return d_; }  // also for kFloat (widened)
  bool as_bool() const { return b_; }
  std::string_view as_string() const { return s_; }
  const std::vector<std::string>& as_strings() const { return *list_; }
  const Error& as_error() const { return *err_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view s_;
  const std::vector<std::string>* list_ = nullptr;
  const Error* err_ = nullptr;
};

// Formats `format` with `args`. When cause_index is not null it receives the
// index of the first argument consumed by %w (or -1).
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, int* cause_index = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// The shortest decimal digits that read back as v (std::to_chars), in the
// exponent form below 1e-4 and from 1e+06 on ("NaN", "+Inf", "-Inf" for
// the special values).
std::string FormatFloatG(double v);

// A double-quoted string: \" and \\, \a \b \f \n \r \t \v, other
// controls as \xhh, other characters that do not print (utf8::IsPrint) as
// \uhhhh or \Uhhhhhhhh, invalid UTF-8 bytes as \xhh.
std::string QuoteString(std::string_view s);

}  // namespace qel

#endif  // QEL_COMMON_FORMAT_H_
