// What tests change of the vault open (service/vault/vault.h).
#ifndef QEL_SERVICE_VAULT_VAULT_TEST_UTIL_H_
#define QEL_SERVICE_VAULT_VAULT_TEST_UTIL_H_

#include "service/vault/vault.h"

namespace qel {

// Runs `fn` in place of the boot pipeline at every open, so that a test
// sees (or skips) its steps; null restores the real one.
void SetBootPipelineForTest(BootPipelineFn fn);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_VAULT_TEST_UTIL_H_
