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

// The `locale` saved in the global UI preferences as written, or "" when
// none is saved or the file cannot be read. The file is looked at on every
// call, and read again whenever it may have changed since.
std::string SavedLocale();

// The interface language outside a request (the desktop window's own
// menus, dialogs and notices): the saved `locale`, normalised, else
// SystemLocale(). The page follows the same rule, the web view's
// Accept-Language being the system's.
std::string InterfaceLocale();

// The locale of a reply to an HTTP request, computed anew on every call: the
// `locale` saved in the global UI preferences (UIConfigPath()), else the
// Accept-Language header (only its first two characters count, so
// "fr-FR,en;q=0.8" gives "zh-CN"), else SystemLocale(). A preferences file
// that cannot be read or parsed counts as holding no locale.
std::string RequestLocale(std::string_view accept_language);

}  // namespace qel

#endif  // QEL_COMMON_LOCALE_H_
