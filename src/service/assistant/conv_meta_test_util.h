// What tests change and watch of the conversation metadata (service/assistant/conv_meta.h).
#ifndef QEL_SERVICE_ASSISTANT_CONV_META_TEST_UTIL_H_
#define QEL_SERVICE_ASSISTANT_CONV_META_TEST_UTIL_H_

#include <cstddef>

#include "service/assistant/conv_meta.h"

namespace qel {

// Tests: replaces the calls (DefaultConvMetaDeps() restores them).
void SetConvMetaDepsForTest(ConvMetaDeps deps);
// Tests: the number of armed timers of the session's vault.
size_t ConvMetaPendingForTest(const VaultSession& session);

// Stops every armed timer of the session's vault and empties its table; a
// run in progress is left to end without going again. The vault's close
// does the same.
void stopConvMetaWork(const VaultSession& session);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_CONV_META_TEST_UTIL_H_
