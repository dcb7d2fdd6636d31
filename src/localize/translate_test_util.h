// What tests check of the translation table (localize/translate.h).
#ifndef QEL_LOCALIZE_TRANSLATE_TEST_UTIL_H_
#define QEL_LOCALIZE_TRANSLATE_TEST_UTIL_H_

#include "localize/translate.h"

namespace qel {

// Builds the table above from the packed catalogue (localize/catalog.h) if
// that has not happened yet; the catalogue's error, or ok. The first
// English translation builds it too, so no command pays for it before it
// words an English error. Later calls return the same result.
Error LoadLocalization();

}  // namespace qel

#endif  // QEL_LOCALIZE_TRANSLATE_TEST_UTIL_H_
