// Locale values: exactly "zh-CN" or "en-US" once normalised.
#ifndef QEL_COMMON_LOCALE_H_
#define QEL_COMMON_LOCALE_H_

#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view kLocaleZh = "zh-CN";
inline constexpr std::string_view kLocaleEn = "en-US";

// "en-US" when the text begins with "en" (after "_" becomes "-", ignoring
// case), else "zh-CN".
std::string NormalizeLocale(std::string_view text);
// The first of LC_ALL, LC_MESSAGES, LANG that is set to something other than
// C, POSIX or C.*, normalised; else "zh-CN".
std::string SystemLocale();

}  // namespace qel

#endif  // QEL_COMMON_LOCALE_H_
