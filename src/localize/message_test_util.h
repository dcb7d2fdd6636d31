// What tests run of the message filling (localize/message.h).
#ifndef QEL_LOCALIZE_MESSAGE_TEST_UTIL_H_
#define QEL_LOCALIZE_MESSAGE_TEST_UTIL_H_

#include <string>
#include <string_view>

#include "localize/message.h"

namespace qel {

// The placeholder step of Message() on any text. A placeholder is "{{",
// optional white space, a name of ASCII letters, digits, "_" and ".",
// optional white space, "}}"; they are replaced leftmost first.
std::string FillPlaceholders(std::string_view text, const Args& args);

}  // namespace qel

#endif  // QEL_LOCALIZE_MESSAGE_TEST_UTIL_H_
