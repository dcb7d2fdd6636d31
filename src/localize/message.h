// Texts of HTTP replies: a catalogue text in the request's locale with its
// {{ name }} placeholders filled.
//
//   Message(locale, "api.error.search_failed_81665c",
//           {{"detail", Translate(locale, err.message())}})
//
// is how a handler words a failed service call: the service error's text is
// translated first (localize/translate.h) and then becomes `detail`.
#ifndef QEL_LOCALIZE_MESSAGE_H_
#define QEL_LOCALIZE_MESSAGE_H_

#include <map>
#include <string>
#include <string_view>

namespace qel {

// Placeholder name -> the text that replaces it.
using Args = std::map<std::string, std::string>;

// The id's text in `locale` (RequestLocale() of the request) with every
// placeholder replaced by its value from `args`. Values are inserted as they
// are, never scanned for placeholders again. A placeholder whose name is not
// in `args` is a programming error: it is logged and left in the text.
std::string Message(std::string_view locale, std::string_view id, const Args& args = {});

}  // namespace qel

#endif  // QEL_LOCALIZE_MESSAGE_H_
